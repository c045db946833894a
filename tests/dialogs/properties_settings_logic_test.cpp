// The server properties and advanced settings dialogs without their windows:
// what each row shows, what each click and bus event posts or ends, and how
// Save turns the edits into settings.
#include <gtest/gtest.h>

#include <set>

#include "common/base58.h"
#include "common/bus.h"
#include "common/bus_values.h"
#include "common/payloads.h"
#include "dialogs/logic/server_properties.h"
#include "dialogs/logic/settings_model.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/bus_recorder.h"
#include "tests/support/pump.h"
#include "tests/support/scripted_prompts.h"

namespace tw {
namespace {

// Answers the address queries, and refuses the writes of the keys in failing.
class App : public test::FakeApplication {
 public:
  // Only connection 7, the id loggedIn() uses, gets a real answer. A model that asked with another
  // id would put "?" into the address row.
  wxString getConnectionIpAsString(int id) override { return id == 7 ? "10.0.0.5" : "?"; }
  wxString getSSLPeerInfoString(int id) override { return id == 7 ? "CN=hub" : "?"; }
  // The base write comes first in the condition, so a refused key is still attempted and
  // journalled. AFailedWriteSaysSoAndDoesNotRestart relies on this when it counts 13 entries with
  // two keys refused.
  bool configWriteString(const wxString& key, const wxString& value) override {
    return FakeApplication::configWriteString(key, value) && !failing.count(key);
  }
  bool configWriteInt(const wxString& key, int value, bool flush) override {
    return FakeApplication::configWriteInt(key, value, flush) && !failing.count(key);
  }
  // Empty unless a test fills it, and then each write reports what the base class returned.
  std::set<wxString> failing;
};

// Marks looked-up text: the key DISABLE_LINK comes back as "<DISABLE_LINK>". An expected text
// without angle brackets therefore did not come through this function.
wxString tr(const wxString& key) { return "<" + key + ">"; }

// The starting point that tests copy and then change. It is logged in, allows remote
// administration and has no rendezvous fields set, so tests of that row must fill them in
// themselves.
ConnectionEvent loggedIn() {
  ConnectionEvent e;
  e.serverName = "Desk Hub";
  e.serverSerial = "SER-1";
  e.host = "hub.local";
  e.port = 7575;
  e.interfaceName = "eth0";
  e.serverMajor = 4;
  e.serverMinor = 1;
  e.serverRevision = 9;
  e.connectionId = 7;
  // The states used here are 1 for connected, 3 for logged in and 4 for connecting, as the table
  // in StateRowAndTheLinksItShows pins down.
  e.state = 3;
  e.connectedTime = 1000;
  e.remoteAdmin = true;
  return e;
}

// The recorder is built from these ids, so an expectation of zero posts speaks for these events
// alone. Add an id here before testing a click that posts something new.
const int kPosts[] = {BUS_RENAME_SERVER,   BUS_SHOW_STATISTICS,          BUS_REQUEST_SERVER_ADMIN,
                      BUS_SHOW_MESSAGE,    BUS_TOGGLE_SERVER_RENDEZVOUS, BUS_SHOW_IGNORED_DEVICES,
                      BUS_APP_EXIT_REQUEST};

class PropertiesTest : public ::testing::Test {
 protected:
  // The default time lies 5 seconds after the connectedTime of 1000 in loggedIn(), so a model
  // opens with "5 sec" unless a test passes another time.
  ServerPropertiesModel make(const ConnectionEvent& e, int64_t now = 1005) {
    return ServerPropertiesModel(app, e, tr, now);
  }
  App app;
  // Posts are queued on the bus, so a test calls test::pumpPending() before it reads or counts
  // them.
  test::BusRecorder posts{std::vector<int>(std::begin(kPosts), std::end(kPosts))};
};

TEST_F(PropertiesTest, StateRowAndTheLinksItShows) {
  struct Case {
    int32_t state;
    bool error;
    const char* text;
    // One flag stands for both the rename and the latency link, which must appear and vanish
    // together. It depends on the state alone: an error adds its suffix to the text but leaves the
    // links as they were.
    bool linksShown;
  };
  const Case cases[] = {
      {4, false, "Connecting", false},
      {4, true, "Connecting (error)", false},
      {1, false, "Connected", true},
      {3, true, "Logged in (error)", true},
  };
  for (const Case& c : cases) {
    ConnectionEvent e = loggedIn();
    e.state = c.state;
    e.error = c.error;
    auto m = make(e);
    EXPECT_EQ(m.view().state, c.text);
    EXPECT_EQ(m.view().renameShown, c.linksShown) << c.text;
    EXPECT_EQ(m.view().latencyShown, c.linksShown) << c.text;
  }
  // A connecting server's later change does not bring the links back.
  ConnectionEvent e = loggedIn();
  e.state = 4;
  auto m = make(e);
  // The id matches the model's connection, so the event is taken in. The new name checked below
  // proves that, and that the link is not hidden merely because the event was dropped.
  m.onConfigChanged(ServerConfigChangedEvent(7, "New", "SER-1", false, false, {}, {}));
  EXPECT_FALSE(m.view().renameShown);
  EXPECT_EQ(m.view().name, "New");
}

TEST_F(PropertiesTest, VersionGateAndTheRowsOfAnUnsetClock) {
  // The row starts at version 3.9.0. A comparison part by part would go wrong here: 3.8.9 has a
  // high revision but is too old, and 4.0.0 has a low minor number but is new enough.
  const std::tuple<int, int, int, bool> versions[] = {{3, 8, 9, false}, {3, 9, 0, true}, {4, 0, 0, true}};
  for (auto [major, minor, rev, shown] : versions) {
    ConnectionEvent e = loggedIn();
    e.serverMajor = uint8_t(major);
    e.serverMinor = uint8_t(minor);
    e.serverRevision = uint8_t(rev);
    EXPECT_EQ(make(e).view().ignoredRowShown, shown) << major << "." << minor << "." << rev;
  }
  auto m = make(loggedIn());
  EXPECT_EQ(m.view().version, "4.1.9");
  EXPECT_EQ(m.view().serial, "SER-1");
  EXPECT_EQ(m.view().connectionId, "7");
  EXPECT_EQ(m.view().interfaceName, "eth0");
  // 0 is "not yet", -1 an unreadable time from the front-end's report.
  for (int64_t unset : {int64_t(0), int64_t(-1)}) {
    // The event still carries a version and a serial, yet an unset time must blank those rows too,
    // not just the duration.
    ConnectionEvent e = loggedIn();
    e.connectedTime = unset;
    auto u = make(e);
    EXPECT_EQ(u.view().connectedFor, "") << unset;
    EXPECT_EQ(u.view().version, "") << unset;
    EXPECT_EQ(u.view().serial, "") << unset;
    // A tick must not start a count from an unset time, or the row would show a duration for a
    // connection that has none.
    u.tick();
    EXPECT_EQ(u.view().connectedFor, "") << unset;
  }
}

TEST_F(PropertiesTest, ConnectedForCountsOnFromTheShownValue) {
  // The first value is 1005 - 1000 = 5 seconds. tick() is given no time, so it adds one second to
  // what is shown and relies on being called once a second.
  auto m = make(loggedIn(), 1005);
  EXPECT_EQ(m.view().connectedFor, "5 sec");
  m.tick();
  EXPECT_EQ(m.view().connectedFor, "6 sec");
}

TEST_F(PropertiesTest, AddressRow) {
  const std::array<uint8_t, 16> id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Case {
    const char* host;
    bool secure;
    bool overRendezvous;  // transportId equals the rendezvous id
    bool zeroIds;         // both ids zero: a plain TCP link
    const char* text;
  };
  const Case cases[] = {
      {"hub.local", false, false, false, "hub.local:7575 (10.0.0.5:7575)"},
      {"10.0.0.5", false, false, false, "10.0.0.5:7575"},
      {"10.0.0.5", true, false, false, "10.0.0.5:7575 (CN=hub)"},
      {"hub.local", true, false, false, "hub.local:7575 (10.0.0.5:7575) (CN=hub)"},
      {"hub.local", false, true, false, "via Skyreach"},
      {"hub.local", true, true, false, "via Skyreach (CN=hub)"},
      {"10.0.0.5", false, true, true, "10.0.0.5:7575"},
  };
  for (const Case& c : cases) {
    ConnectionEvent e = loggedIn();
    e.host = c.host;
    e.secure = c.secure;
    // Set in each case, so that a server which merely offers rendezvous, but was reached directly,
    // still shows its host and port.
    e.skyReachAvailable = true;
    e.skyReachId = c.zeroIds ? std::array<uint8_t, 16>{} : id;
    // Equal ids mean the link runs over rendezvous. With zeroIds this copies zeros, so the two ids
    // match as well, and the model has to tell that case apart and show the plain address.
    if (c.overRendezvous) e.transportId = e.skyReachId;
    EXPECT_EQ(make(e).view().address, c.text);
  }
}

TEST_F(PropertiesTest, RendezvousRowFollowsTheServer) {
  ConnectionEvent e = loggedIn();
  // Rendezvous is not marked available in the base event, so the whole row stays hidden.
  auto hidden = make(e);
  EXPECT_FALSE(hidden.view().rendezvousShown);

  e.skyReachAvailable = true;
  e.skyReachEnabled = true;
  // The remaining 13 bytes are zero. The address encodes all 16 bytes, including the zeros at both
  // ends, then a dash and the 4 bytes of the pin.
  e.skyReachId = {0, 0, 1};
  e.skyReachPin = {0xde, 0xad, 0xbe, 0xef};
  auto m = make(e);
  const wxString address = wxString(base58Encode(e.skyReachId.data(), 16)) + "-" +
                           wxString(base58Encode(e.skyReachPin.data(), 4));
  EXPECT_TRUE(m.view().rendezvousShown);
  EXPECT_TRUE(m.view().rendezvousLinksShown);
  EXPECT_EQ(m.view().rendezvousText, address);
  EXPECT_EQ(m.view().rendezvousToolTip, "Send this Skyreach address to anyone and they can connect to this server");
  EXPECT_EQ(m.view().rendezvousLinkLabel, "<DISABLE_LINK>");
  EXPECT_FALSE(m.view().rendezvousGrey);

  // False keeps the dialog open. The request is the opposite of the last known state, here off,
  // and the row shows a waiting text without links until the server reports back.
  EXPECT_FALSE(m.toggleRendezvous());
  EXPECT_EQ(m.view().rendezvousText, "Please wait...");
  EXPECT_FALSE(m.view().rendezvousLinksShown);
  test::pumpPending();
  ASSERT_EQ(posts.size(), 1u);
  auto toggle = posts.at(0).payload<ToggleSkyreachPayload>();
  ASSERT_TRUE(toggle);
  EXPECT_EQ(toggle->serverSerial, "SER-1");
  EXPECT_FALSE(toggle->on);

  // Another connection's change is not this dialog's; its own refills the row.
  m.onConfigChanged(ServerConfigChangedEvent(8, "Other", "X", true, true, {}, {}));
  // The event for connection 8 has left the row waiting. Without the id check, another server's
  // change would end the wait and overwrite this dialog's name.
  EXPECT_EQ(m.view().rendezvousText, "Please wait...");
  // The server now reports rendezvous as available but switched off. The address stays readable in
  // grey, and the link offers to enable it.
  m.onConfigChanged(ServerConfigChangedEvent(7, "Renamed", "SER-1", true, false, e.skyReachId, e.skyReachPin));
  EXPECT_EQ(m.view().name, "Renamed");
  EXPECT_EQ(m.view().rendezvousText, address);
  EXPECT_TRUE(m.view().rendezvousLinksShown);
  EXPECT_TRUE(m.view().rendezvousGrey);
  EXPECT_EQ(m.view().rendezvousToolTip, "<SKYREACH_IS_DISABLED>");
  EXPECT_EQ(m.view().rendezvousLinkLabel, "<ENABLE_LINK>");
  m.toggleRendezvous();
  test::pumpPending();
  ASSERT_EQ(posts.size(), 2u);
  // The toggle follows the state from the event just handled, not the one the dialog opened with,
  // so this second click asks for on.
  EXPECT_TRUE(posts.at(1).payload<ToggleSkyreachPayload>()->on);

  // The client switching rendezvous off goes through the open dialog.
  m.onDisableRendezvous();
  test::pumpPending();
  ASSERT_EQ(posts.size(), 3u);
  // The last reported state is off, where a toggle would ask for on. This path asks for off
  // whatever the row shows.
  EXPECT_FALSE(posts.at(2).payload<ToggleSkyreachPayload>()->on);
  EXPECT_EQ(posts.at(2).payload<ToggleSkyreachPayload>()->serverSerial, "SER-1");
}

TEST_F(PropertiesTest, ClicksPostAndEnd) {
  auto m = make(loggedIn());
  EXPECT_TRUE(m.view().configureShown);
  // The prompt hands back what was typed even on Cancel.
  EXPECT_FALSE(m.rename("Typed", false));
  // Confirming the unchanged name is no rename and posts nothing.
  EXPECT_FALSE(m.rename("Desk Hub", true));
  test::pumpPending();
  EXPECT_EQ(posts.size(), 0u);
  EXPECT_FALSE(m.rename("Front Desk", true));
  // The return value tells the window whether to close. Rename leaves the dialog open, while
  // latency, configure and ignored devices end it.
  EXPECT_TRUE(m.latency());
  std::vector<int> expected;
  // The callback receives the connection id, so that the window can recognise the document that
  // answers the request and refuse one nobody asked for.
  EXPECT_TRUE(m.configure([&](int id) { expected.push_back(id); }));
  EXPECT_TRUE(m.ignoredDevices());
  test::pumpPending();
  EXPECT_EQ(expected, std::vector<int>{7}) << "the window expects the document before the request goes";
  ASSERT_EQ(posts.ids(), (std::vector<int>{BUS_RENAME_SERVER, BUS_SHOW_STATISTICS, BUS_REQUEST_SERVER_ADMIN,
                                           BUS_SHOW_IGNORED_DEVICES}));
  auto rename = posts.at(0).payload<RenameServerPayload>();
  EXPECT_EQ(rename->serverSerial, "SER-1");
  EXPECT_EQ(rename->serverName, "Front Desk");
  // The administration request carries the connection id as the event's integer, unlike the
  // neighbouring posts, which use payload objects.
  EXPECT_EQ(posts.at(2).integer, 7);
  auto ignored = posts.at(3).payload<AddressConnIdStringPayload>();
  EXPECT_EQ(ignored->connectionId, 7);
  // The ignored devices are asked for by connection id alone, and the address stays zero.
  EXPECT_EQ(ignored->address, 0u);

  ConnectionEvent noAdmin = loggedIn();
  noAdmin.remoteAdmin = false;
  EXPECT_FALSE(make(noAdmin).view().configureShown);
}

TEST_F(PropertiesTest, OnlyItsOwnConnectionClosingEndsIt) {
  auto m = make(loggedIn());
  ConnectionEvent other = loggedIn();
  other.connectionId = 8;
  other.state = ConnectionEvent::kClosed;
  // Even a closing event is ignored when its id is not 7. Otherwise one server going away would
  // end the dialog of another.
  EXPECT_FALSE(m.onConnectionChanged(other));
  ConnectionEvent renamed = loggedIn();
  renamed.serverName = "Ignored on the desktop";
  EXPECT_FALSE(m.onConnectionChanged(renamed));
  EXPECT_EQ(m.view().name, "Desk Hub") << "the desktop's renames come as configuration changes";
  ConnectionEvent closed = loggedIn();
  closed.state = ConnectionEvent::kClosed;
  EXPECT_TRUE(m.onConnectionChanged(closed));
}

TEST_F(PropertiesTest, FrontEndRefusesWhatItCannotRelay) {
  // Set before the model is built, because the view checked below already depends on it: the
  // latency link is hidden from the start.
  app.isServiceFrontEnd = true;
  app.set("/General/SkyreachInfoURL", "https://example.test/info");
  ConnectionEvent e = loggedIn();
  e.skyReachAvailable = true;
  e.skyReachEnabled = true;
  auto m = make(e);
  EXPECT_FALSE(m.view().latencyShown);
  bool expected = false;
  EXPECT_FALSE(m.configure([&](int) { expected = true; }));
  EXPECT_FALSE(m.ignoredDevices());
  EXPECT_FALSE(m.toggleRendezvous());
  // A second model opened with rendezvous off brings out the "Cannot start" text. Both models post
  // to the same recorder, so its box is the fourth.
  e.skyReachEnabled = false;
  auto off = make(e);
  EXPECT_FALSE(off.toggleRendezvous());
  test::pumpPending();
  EXPECT_FALSE(expected);
  // Four refused clicks give exactly four posts, and the loop shows each to be a message box. So
  // no administration, ignored devices or toggle request went out.
  ASSERT_EQ(posts.size(), 4u);
  const char* texts[] = {"Currently unavailable when running the client as a service",
                         "Currently unavailable when running the client as a service",
                         "Cannot stop Skyreach when running the client as a service",
                         "Cannot start Skyreach when running the client as a service"};
  for (size_t i = 0; i < 4; ++i) {
    auto box = posts.at(i).payload<MessageBoxEvent>();
    ASSERT_TRUE(box) << i;
    EXPECT_EQ(box->text, texts[i]);
    EXPECT_EQ(box->style, 260);
  }
  EXPECT_EQ(m.view().rendezvousLinkLabel, "<DISABLE_LINK>") << "a refusal changes nothing";

  // Its poller reports a rename as a connection change.
  ConnectionEvent renamed = e;
  renamed.serverName = "Front Desk";
  EXPECT_FALSE(m.onConnectionChanged(renamed));
  EXPECT_EQ(m.view().name, "Front Desk");
  EXPECT_EQ(m.serverName(), "Front Desk");
  EXPECT_EQ(m.infoUrl(), "https://example.test/info");
  // infoUrl() reads the setting at each call, so erasing the key takes effect on the existing
  // model and brings up the built-in address.
  app.erase("/General/SkyreachInfoURL");
  EXPECT_EQ(m.infoUrl(), "https://www.tarnwell.example/skyreach");
}

// ---- settings ---------------------------------------------------------------

class SettingsTest : public ::testing::Test {
 protected:
  SettingsModel make() {
    // Stands in for the pipe to the service. It reads pipeUp and pipeReply when called, so a test
    // may change them after the model is built. False comes with an error text, true with a reply
    // that can itself be a refusal.
    return SettingsModel(app, prompts, tr, [this](const wxString& req, wxString& reply, wxString& error) {
      // Recorded before the pipe is checked, so sent also shows requests that failed to get
      // through.
      sent.push_back(req);
      if (!pipeUp) {
        error = "The service is not running";
        return false;
      }
      reply = pipeReply;
      return true;
    });
  }
  // Turns the journal into "type key" strings in writing order, such as "int
  // /Transport/PingTimeout". Values are left out and are checked through stored().
  std::vector<std::string> keys() const {
    std::vector<std::string> k;
    for (const auto& w : app.journal()) k.push_back(w.type + " " + std::string(w.key.utf8_str()));
    return k;
  }
  // The fallback text sets a key that was never written apart from one stored as an empty string.
  wxString stored(const char* key) { return app.configReadString(key, "absent"); }

  App app;
  test::ScriptedPrompts prompts;
  std::vector<wxString> sent;
  bool pipeUp = true;
  wxString pipeReply = "OK";
  test::BusRecorder posts{{BUS_APP_EXIT_REQUEST, BUS_SHOW_MESSAGE}};
};

TEST_F(SettingsTest, OpensWithTheStoredValuesAndTheStartFlags) {
  app.set("/Transport/PingInterval", "7");
  app.set("/General/Language", "DE-DE");
  app.set("/General/QualifyByName", "1");  // edited since the start: the flag wins
  // The opposite case to the line above: nothing is stored, but the flag from the start is on, so
  // the dialog shows it as set.
  app.qualifyByInterface = true;
  auto m = make();
  const SettingsValues& v = m.opening();
  EXPECT_EQ(v.language, "DE-DE");
  EXPECT_EQ(v.pingPeriod, "7");
  // From here on nothing is stored, so the values are the defaults. They matter to other tests
  // too, since an edit equal to its default counts as no change.
  EXPECT_EQ(v.pingTimeout, "10");
  EXPECT_EQ(v.compression, "384");
  EXPECT_EQ(v.lookupPeriod, "30");
  EXPECT_EQ(v.lookupWait, "4");
  EXPECT_EQ(v.resolutionWait, "2");
  EXPECT_EQ(v.autoUseDelay, "0");
  EXPECT_EQ(v.retryDelay, "2");
  EXPECT_FALSE(v.qualifyByName);
  EXPECT_TRUE(v.qualifyByInterface);
}

TEST_F(SettingsTest, NoChangeAndNoAreNothing) {
  auto m = make();
  // Saving the opening values must return before any question. The single entry in prompts.seen
  // further down belongs to the second save.
  EXPECT_EQ(m.save(m.opening(), nullptr), SettingsModel::SaveOutcome::NoChange);
  SettingsValues edited = m.opening();
  edited.pingPeriod = "30";
  prompts.button("yesNo", wxNO);
  EXPECT_EQ(m.save(edited, nullptr), SettingsModel::SaveOutcome::Declined);
  test::pumpPending();
  ASSERT_EQ(prompts.seen.size(), 1u);
  EXPECT_EQ(prompts.seen[0].text, "<SAVE_SETTINGS_RESTART_QUESTION>");
  EXPECT_EQ(prompts.seen[0].caption, "Tarnwell Client");
  EXPECT_EQ(prompts.seen[0].style, 1034);
  EXPECT_TRUE(app.journal().empty());
  EXPECT_EQ(posts.size(), 0u);
  EXPECT_FALSE(app.relaunchOnExit);
}

TEST_F(SettingsTest, NumbersAreStoredWithTheirLimits) {
  struct Case {
    // A pointer to member lets each row name the field it edits, so that one loop can serve all
    // the settings.
    wxString SettingsValues::*field;
    const char* key;
    const char* typed;
    const char* stored;
  };
  // Text is read as a number first and limited afterwards: an empty ping period becomes 0 and is
  // raised to 2, and 99999999999 stops at the largest int, 2147483647. Compression has no lower
  // limit, so -5 stays. The auto-use delay is kept as typed, which is why "1.5" survives.
  const Case cases[] = {
      {&SettingsValues::pingPeriod, "/Transport/PingInterval", "1", "2"},
      {&SettingsValues::pingPeriod, "/Transport/PingInterval", "", "2"},
      {&SettingsValues::pingPeriod, "/Transport/PingInterval", " 30", "30"},
      {&SettingsValues::pingPeriod, "/Transport/PingInterval", "99999999999", "2147483647"},
      {&SettingsValues::pingTimeout, "/Transport/PingTimeout", "0", "1"},
      {&SettingsValues::lookupPeriod, "/General/AutoRefreshLookupPeriod", "5", "10"},
      {&SettingsValues::lookupWait, "/General/BonjourLookupTimeout", "1", "2"},
      {&SettingsValues::resolutionWait, "/General/BonjourResolverTimeout", "1", "2"},
      {&SettingsValues::compression, "/Transport/CompressionLimit", "", "0"},
      {&SettingsValues::compression, "/Transport/CompressionLimit", "-5", "-5"},
      {&SettingsValues::autoUseDelay, "/General/AutoUseDelaySec", "1.5", "1.5"},
  };
  for (const Case& c : cases) {
    // A new App for each case keeps an earlier case's stored value from becoming the next one's
    // opening value, which could turn the edit into no change.
    App fresh;
    test::ScriptedPrompts yes;
    yes.button("yesNo", wxYES);
    SettingsModel m(fresh, yes, tr, {});
    SettingsValues edited = m.opening();
    edited.*c.field = c.typed;
    EXPECT_EQ(m.save(edited, nullptr), SettingsModel::SaveOutcome::Restarting) << c.key << " '" << c.typed << "'";
    EXPECT_EQ(fresh.configReadString(c.key, "absent"), c.stored) << c.key << " '" << c.typed << "'";
  }
  // Each successful save leaves an exit request in the queue. Running them here keeps them out of
  // a later test.
  test::pumpPending();
}

TEST_F(SettingsTest, SaveWritesEveryKeyInOrderThenRestarts) {
  auto m = make();
  SettingsValues edited = m.opening();
  edited.language = "FR-FR";
  edited.qualifyByName = true;
  prompts.button("yesNo", wxYES);
  EXPECT_EQ(m.save(edited, nullptr), SettingsModel::SaveOutcome::Restarting);
  // Only two fields were edited, yet all 13 keys are written, in this fixed order with the
  // language last.
  EXPECT_EQ(keys(), (std::vector<std::string>{
                        "string /General/SSLClientCert", "string /General/SSLCAFile", "bool /General/QualifyByName",
                        "bool /General/QualifyByInterface", "string /General/AutoUseDelaySec",
                        "string /General/RetryAutoUseDelaySec", "int /Transport/PingInterval",
                        "int /Transport/PingTimeout", "int /Transport/CompressionLimit",
                        "int /General/AutoRefreshLookupPeriod", "int /General/BonjourLookupTimeout",
                        "int /General/BonjourResolverTimeout", "string /General/Language"}));
  for (const auto& w : app.journal()) EXPECT_TRUE(w.flush) << w.key;
  EXPECT_EQ(stored("/General/Language"), "FR-FR");
  EXPECT_EQ(stored("/General/QualifyByName"), "1");
  EXPECT_TRUE(app.relaunchOnExit);
  EXPECT_FALSE(app.restartServiceOnExit);
  test::pumpPending();
  ASSERT_EQ(posts.ids(), std::vector<int>{BUS_APP_EXIT_REQUEST});
  // The user has already agreed to the restart in the save question, so the exit must not ask
  // again.
  EXPECT_FALSE(posts.at(0).payload<AppExitRequestPayload>()->confirm);

  // The front-end restarts the service instead.
  App service;
  service.isServiceFrontEnd = true;
  test::ScriptedPrompts yes;
  yes.button("yesNo", wxYES);
  SettingsModel f(service, yes, tr, {});
  SettingsValues e2 = f.opening();
  e2.caFile = "/etc/ca.pem";
  EXPECT_EQ(f.save(e2, nullptr), SettingsModel::SaveOutcome::Restarting);
  EXPECT_TRUE(service.restartServiceOnExit);
  EXPECT_FALSE(service.relaunchOnExit);
  test::pumpPending();
}

TEST_F(SettingsTest, AFailedWriteSaysSoAndDoesNotRestart) {
  // One string key and one int key, so that both overridden writes in App get to refuse.
  app.failing = {"/General/SSLCAFile", "/Transport/PingTimeout"};
  auto m = make();
  SettingsValues edited = m.opening();
  // This edit only gets the save past the no-change check. The keys that fail belong to fields
  // nobody touched, and they still count because every key is written.
  edited.pingPeriod = "9";
  prompts.button("yesNo", wxYES);
  EXPECT_EQ(m.save(edited, nullptr), SettingsModel::SaveOutcome::Failed);
  EXPECT_EQ(app.journal().size(), 13u) << "every write is still tried";
  EXPECT_FALSE(app.relaunchOnExit);
  test::pumpPending();
  // The message is the only post. An exit request here would restart the client with half of its
  // settings stored.
  ASSERT_EQ(posts.ids(), std::vector<int>{BUS_SHOW_MESSAGE});
  auto box = posts.at(0).payload<MessageBoxEvent>();
  EXPECT_EQ(box->text, "Settings not saved: /General/SSLCAFile, /Transport/PingTimeout");
  EXPECT_EQ(box->style, 516);
}

TEST_F(SettingsTest, AnUnknownStoredLanguageIsKept) {
  app.set("/General/Language", "XX-YY");
  auto m = make();
  SettingsValues edited = m.opening();
  edited.language = "";  // no item carries the code
  EXPECT_EQ(m.save(edited, nullptr), SettingsModel::SaveOutcome::NoChange);
  // With a real edit the save goes through and writes the language as well. It must write the
  // stored code back, not the empty text from the selection.
  edited.pingTimeout = "20";
  prompts.button("yesNo", wxYES);
  EXPECT_EQ(m.save(edited, nullptr), SettingsModel::SaveOutcome::Restarting);
  EXPECT_EQ(stored("/General/Language"), "XX-YY");
  test::pumpPending();
}

TEST_F(SettingsTest, RestoreDefaults) {
  // No: the dialog stays, nothing is marked.
  auto m = make();
  prompts.button("yesNo", wxNO);
  EXPECT_FALSE(m.restoreDefaults(nullptr));
  EXPECT_FALSE(app.relaunchOnExit || app.deleteConfigOnExit);
  EXPECT_EQ(prompts.seen.at(0).text, "<CLEAR_SETTINGS_TO_DEFAULTS_QUESTION>");
  EXPECT_EQ(prompts.seen.at(0).style, 1034);

  // The same model is asked again after the No, so declining must leave nothing behind that blocks
  // a later Yes.
  prompts.button("yesNo", wxYES);
  EXPECT_TRUE(m.restoreDefaults(nullptr));
  EXPECT_TRUE(app.relaunchOnExit);
  EXPECT_TRUE(app.deleteConfigOnExit);
  EXPECT_TRUE(sent.empty()) << "the desktop deletes its own file";
  test::pumpPending();
  EXPECT_EQ(posts.ids(), std::vector<int>{BUS_APP_EXIT_REQUEST});
  // Drops the desktop's exit request, so that each case below can expect exactly one post.
  posts.clear();

  // The front-end asks the service, which must agree.
  struct Case {
    bool up;
    const char* reply;
    bool restarts;
    // Null means that the service agreed and an exit request is expected in place of a message.
    const char* message;
  };
  const Case cases[] = {
      {true, "OK", true, nullptr},
      {true, "ERROR Unknown request", false, "Settings not saved: ERROR Unknown request"},
      {false, "", false, "Settings not saved: The service is not running"},
  };
  for (const Case& c : cases) {
    App service;
    service.isServiceFrontEnd = true;
    pipeUp = c.up;
    pipeReply = c.reply;
    sent.clear();
    prompts.button("yesNo", wxYES);
    SettingsModel f(service, prompts, tr, [this](const wxString& req, wxString& reply, wxString& error) {
      sent.push_back(req);
      // The comma expression sets the error text first and then returns false.
      if (!pipeUp) return error = "The service is not running", false;
      reply = pipeReply;
      return true;
    });
    EXPECT_EQ(f.restoreDefaults(nullptr), c.restarts) << c.reply;
    // The request goes out once in each case, even when the service cannot be reached.
    EXPECT_EQ(sent, std::vector<wxString>{"DELETE_CONFIG_ON_EXIT"});
    EXPECT_EQ(service.restartServiceOnExit, c.restarts);
    // The service deletes its own settings, so the front-end must not mark a deletion or a
    // relaunch of itself, even when the service agrees.
    EXPECT_FALSE(service.deleteConfigOnExit || service.relaunchOnExit);
    test::pumpPending();
    ASSERT_EQ(posts.size(), 1u) << c.reply;
    if (c.message)
      EXPECT_EQ(posts.at(0).payload<MessageBoxEvent>()->text, c.message);
    else
      EXPECT_EQ(posts.at(0).id, BUS_APP_EXIT_REQUEST);
    posts.clear();
  }
}

TEST_F(SettingsTest, FilePickersAskOverTheDialog) {
  auto m = make();
  // The answers are used up in order: the first picker gets a path, the second an empty result
  // that stands for Cancel and must be passed on as such.
  prompts.text("open", wxString("/home/u/client.pem"));
  prompts.text("open", std::nullopt);
  EXPECT_EQ(m.pickClientCert(nullptr), wxString("/home/u/client.pem"));
  EXPECT_EQ(m.pickCaFile(nullptr), std::nullopt);
  ASSERT_EQ(prompts.seen.size(), 2u);
  EXPECT_EQ(prompts.seen[0].text, "Certificate file");
  EXPECT_EQ(prompts.seen[1].text, "CA Certificate file");
  // For a file prompt the recorder keeps the filter in caption and the title in text.
  EXPECT_EQ(prompts.seen[0].caption, "Certificate files (*.pem)|*.pem");
  EXPECT_EQ(prompts.seen[1].caption, "CA Certificate files (*.pem)|*.pem");
  // Picking a file only hands back a path. Nothing is written until the dialog is saved.
  EXPECT_TRUE(app.journal().empty());
}

}  // namespace
}  // namespace tw
