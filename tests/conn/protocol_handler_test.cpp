// The ProtocolHandler between simhub and the bus: server messages into bus
// events and driver hand-overs, bus requests into server messages.
#include <cstring>

#include "common/device_event.h"
#include "common/payloads.h"
#include "tests/conn/conn_fixture.h"

namespace tw {
namespace {

using test::LogCapture;

// Builds a message whose text starts at textOffset, counted from the start of the message, whose
// header takes 33 bytes. The offset must be at least 33 or the unsigned subtraction wraps. "hello
// user" at 65 gives a body of 32 + 10 + 1 = 43 bytes. The terminator is only counted in the size
// and never written; without it the body ends at the last character.
std::vector<uint8_t> textMessage(uint8_t type, size_t textOffset, const std::string& text, bool terminator = true) {
  auto m = simhub::buildMessage(type, uint32_t(textOffset - 33 + text.size() + (terminator ? 1 : 0)));
  std::memcpy(&m[textOffset], text.data(), text.size());
  return m;
}

// Adds one simhub and one connection with id 1 to the connection fixture. Tests drive it from both
// ends: hub->send() plays the server and busPost() plays the rest of the program, while the
// results are read from bus collectors, the recording driver and the messages that the hub
// received.
struct HandlerTest : test::ConnFixture {
  // Returns once the link is usable: the devices are set before the connection opens, and
  // connection 1 must have reported state 3. A second call replaces the hub, so the old connection
  // has to be torn down first.
  void start(simhub::Options o = test::hubOptions(), std::vector<simhub::Device> devices = {}) {
    hub = std::make_unique<simhub::SimHub>(o);
    ASSERT_EQ(hub->startError(), "");
    hub->setDevices(std::move(devices));
    conn = &open(hub->port());
    ASSERT_TRUE(ready(*conn, *hub));
    ASSERT_TRUE(reached(1, 3));
  }
  void TearDown() override {
    // The base fixture winds up its connections while the hub still exists; only then may the hub
    // go.
    ConnFixture::TearDown();
    hub.reset();
  }
  // attach and detach are the statuses the hub answers with when this device is requested or given
  // back. The defaults, 1 and 0, are the successful answers.
  static simhub::Device device(uint32_t address, int32_t attach = 1, int32_t detach = 0) {
    simhub::Device d;
    d.address = address;
    d.idVendor = 0x1234;
    d.idProduct = 0x5678;
    d.vendor = "Vendor";
    d.product = "Product";
    d.serial = "SERIAL-1";
    d.attachStatus = attach;
    d.detachStatus = detach;
    return d;
  }
  std::unique_ptr<simhub::SimHub> hub;
  // Not owned: it points at the connection that open() handed out and is stale once conns is
  // cleared, until start() sets it again.
  Connection* conn = nullptr;
};

TEST_F(HandlerTest, DeviceInfoShortAndFull) {
  start();
  test::BusCollector<DeviceEvent> devices(BUS_DEVICE_CHANGED);
  auto d = device(0x42);
  // 226 bytes is the shortest body accepted, as MalformedMessagesAreDropped shows with 225. The
  // longer form adds the client and binding fields.
  hub->send(simhub::buildDeviceInfo(d, 226));
  hub->send(simhub::buildDeviceInfo(d, 499));
  ASSERT_TRUE(test::pumpUntil([&] { return devices.size() == 2; }));
  const DeviceEvent& s = *devices.at(0).payload;
  EXPECT_EQ(s.idVendor, 0x1234);
  EXPECT_EQ(s.product, "Product");
  EXPECT_EQ(s.address, 0x42u);
  EXPECT_EQ(s.state, 1);
  // The hub builds the nickname from the address in decimal, and 0x42 is 66.
  EXPECT_EQ(s.nickname, "nick-66");
  EXPECT_EQ(s.firstInterfaceProtocol, 5);
  // The short form does not reach these fields, so they must hold their defaults and not bytes
  // from beyond the message.
  EXPECT_EQ(s.clientId, "");
  EXPECT_EQ(s.deviceSerial, "");
  EXPECT_FALSE(s.hideClientInfo);
  // From here on the values do not come from the device message: the handler adds them from the
  // connection it arrived on.
  EXPECT_EQ(s.connectionId, 1);
  EXPECT_EQ(s.serverSerial, "SIM-0001");
  EXPECT_EQ(s.serverName, "simhub");
  EXPECT_EQ(s.serverInterfaceName, "lo");
  EXPECT_EQ(s.connectionUUID, conn->uuid());
  const DeviceEvent& f = *devices.at(1).payload;
  EXPECT_EQ(f.clientId, "client-id");
  // The first and the last of the 16 address bytes together show that the whole field was copied
  // from the right place.
  EXPECT_EQ(f.boundConnectionIp6[0], 0xfe);
  EXPECT_EQ(f.boundConnectionIp6[15], 0x42);
  EXPECT_EQ(f.deviceSerial, "SERIAL-1");
  EXPECT_EQ(f.boundClientHostname, "client-host");
  EXPECT_TRUE(f.hideClientInfo);
}

TEST_F(HandlerTest, AttachStatusesAndGrant) {
  // The second number is the attach status. Statuses 1, -1, -7, -8 and 2 become the results 0, 1,
  // 6, 7 and 4, while -6 gives no ack but a deferred event. Device 3 with -7, for example, must
  // yield 6.
  start(test::hubOptions(), {device(1, 1), device(2, -1), device(3, -7), device(4, -8), device(5, 2), device(6, -6)});
  test::BusCollector<BindAckEvent> acks(BUS_BIND_ACK);
  test::BusCollector<QualifiedAddressPayload> deferred(BUS_BIND_DEFERRED);
  test::BusCollector<DeviceEvent> devices(BUS_DEVICE_CHANGED);
  for (uint32_t a = 1; a <= 6; ++a) busPost(BUS_PERFORM_USE_DEVICE, QualifiedAddressPayload(a, 1));
  // Only five acks are expected for six requests, because device 6 is deferred. As it is asked for
  // last, ack i still belongs to device i + 1.
  ASSERT_TRUE(test::pumpUntil([&] { return acks.size() == 5 && deferred.size() == 1; }))
      << acks.size() << " " << deferred.size();
  const int expected[] = {0, 1, 6, 7, 4};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(acks.at(i).payload->address, i + 1);
    EXPECT_EQ(acks.at(i).payload->connectionId, 1);
    EXPECT_EQ(acks.at(i).payload->result, expected[i]) << "device " << i + 1;
  }
  EXPECT_EQ(deferred.at(0).payload->address, 6u);
  // Finds the event that shows device 1 in state 3, or null while there is none yet, so it can
  // serve as a wait condition as well as give the event.
  auto granted = [&]() -> const DeviceEvent* {
    for (const auto& r : devices.records())
      if (r.payload->address == 1 && r.payload->state == 3) return &*r.payload;
    return nullptr;
  };
  // Five acks do not mean five grants: only status 1 hands an attach message to the driver, so one
  // entry is expected.
  ASSERT_TRUE(test::pumpUntil([&] { return driver.count() == 1 && granted(); }));
  auto grant = driver.entries().at(0);
  EXPECT_EQ(grant.connectionId, 1);
  ASSERT_GE(grant.bytes.size(), 65719u);
  EXPECT_EQ(grant.bytes[0], MSG_DEVICE_ATTACH);
  // Each byte depends on its own position, so lost or shifted data shows up. At 37 the value is 37
  // * 31 + 7 = 1154, which is 130 in a byte. The step of 997 samples the large block instead of
  // checking all of it.
  for (size_t i = 37; i < grant.bytes.size(); i += 997) EXPECT_EQ(grant.bytes[i], uint8_t(i * 31 + 7)) << i;
  EXPECT_TRUE(granted()->isUsedByThisClient());
}

TEST_F(HandlerTest, ShortGrantIsRefusedAndHandedBack) {
  LogCapture log;
  auto o = test::hubOptions();
  // Far below the 65719 bytes that a full grant has at least, although the attach status itself
  // still says success.
  o.grantSize = 1000;
  start(o, {device(7, 1)});
  test::BusCollector<BindAckEvent> acks(BUS_BIND_ACK);
  busPost(BUS_PERFORM_USE_DEVICE, QualifiedAddressPayload(7, 1));
  // The server believes the device is in use after its grant, so the handler must give it back as
  // well as report the failure.
  ASSERT_TRUE(test::pumpUntil([&] { return acks.size() == 1 && hasType(*hub, MSG_STOP_USING_DEVICE); }));
  EXPECT_EQ(acks.at(0).payload->result, 4);
  EXPECT_TRUE(log.has("E (TProtocolHandler) device attach of 1000 bytes for device 7 is too short"));
  // Looks at the type of each entry instead of expecting none, because only the attach message
  // must be kept from the driver.
  for (const auto& e : driver.entries()) EXPECT_NE(e.bytes[0], MSG_DEVICE_ATTACH);
}

TEST_F(HandlerTest, DetachReleasedAndRefused) {
  // Device 8 answers the release with 0 and device 9 with -1, so one is let go and the other
  // refused.
  start(test::hubOptions(), {device(8, 1, 0), device(9, 1, -1)});
  test::BusCollector<UnbindAckEvent> unbinds(BUS_UNBIND_ACK);
  test::BusCollector<MessageBoxEvent> boxes(BUS_SHOW_COALESCABLE_MESSAGE);
  busPost(BUS_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(8, 1));
  // The bridge's reader records on its own thread.
  ASSERT_TRUE(test::pumpUntil([&] { return unbinds.size() == 1 && driver.count() == 1; }));
  EXPECT_EQ(unbinds.at(0).payload->address, 8u);
  EXPECT_EQ(unbinds.at(0).payload->result, 0);
  ASSERT_EQ(driver.count(), 1u);
  EXPECT_EQ(driver.entries()[0].bytes[0], MSG_DEVICE_DETACH);
  busPost(BUS_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(9, 1));
  // A refused release shows only a message box; the counts below prove that there is no second ack
  // and nothing more for the driver.
  ASSERT_TRUE(test::pumpUntil([&] { return boxes.size() == 1; }));
  EXPECT_EQ(boxes.at(0).payload->text, "There was an error unsharing this device");
  EXPECT_EQ(boxes.at(0).payload->style, 516);
  // Leaves time for a wrong ack or hand-over to arrive, as the box may come before it.
  test::pumpUntil([] { return false; }, 100);
  EXPECT_EQ(unbinds.size(), 1u);
  EXPECT_EQ(driver.count(), 1u);
}

TEST_F(HandlerTest, NoticesMessagesAndAnswers) {
  start();
  test::BusCollector<MessageBoxEvent> notices(BUS_SHOW_COALESCABLE_MESSAGE);
  test::BusCollector<MessageBoxEvent> messages(BUS_SHOW_MESSAGE);
  test::BusCollector<StartServerAdminPayload> admin(BUS_START_SERVER_ADMIN);
  test::BusCollector<RemoteExecResponse> exec(BUS_REMOTE_EXEC_RESPONSE);
  test::BusCollector<ListReverseClientsAckPayload> reverse(BUS_REVERSE_CLIENTS_LIST);
  test::BusCollector<> ignored(BUS_IGNORED_DEVICES_LIST);
  test::BusCollector<QualifiedAddressPayload> uses(BUS_USE_DEVICE);
  hub->send(textMessage(MSG_SERVER_NOTICE, 33, "SOME_UNKNOWN_KEY"));
  // The text of this type starts at 65, after 32 bytes of other fields, while a notice has its
  // text right behind the header.
  hub->send(textMessage(MSG_CLIENT_MESSAGE, 65, "hello user"));
  hub->send(simhub::buildMessage(MSG_REQUEST_USE_DEVICE, 0, 0x77));
  busPostInt(BUS_REQUEST_SERVER_ADMIN, 1);
  EncryptedRequest req;
  req.connectionId = 1;
  req.data = {1, 2, 3};
  busPost(BUS_ADMIN_REQUEST, req);
  StringPayload serial;
  serial.string = "SIM-0001";
  busPost(BUS_LIST_REVERSE_CLIENTS, serial);
  busPost(BUS_REQUEST_IGNORED_DEVICES, AddressConnIdStringPayload(0, 1, ""));
  // One wait covers all seven answers, so the test does not depend on the order in which they
  // arrive.
  ASSERT_TRUE(test::pumpUntil([&] {
    return notices.size() == 1 && messages.size() == 1 && uses.size() == 1 && admin.size() == 1 &&
           exec.size() == 1 && reverse.size() == 1 && ignored.size() == 1;
  }));
  // A notice is looked up as a key. One that is not known is shown as it came, with the address of
  // the server added.
  EXPECT_EQ(notices.at(0).payload->text, wxString::Format("SOME_UNKNOWN_KEY (127.0.0.1:%d)", hub->port()));
  EXPECT_EQ(notices.at(0).payload->style, 2052);
  EXPECT_EQ(messages.at(0).payload->text, "hello user");
  EXPECT_EQ(uses.at(0).payload->address, 0x77u);
  EXPECT_EQ(admin.at(0).payload->data.size(), 16u);
  EXPECT_EQ(admin.at(0).payload->serverName, "simhub");
  // The hub sends the request data back, so equal bytes show that the data passed both ways
  // unchanged.
  EXPECT_EQ(exec.at(0).payload->data, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(reverse.at(0).payload->list, "10.0.0.1:7575");
  EXPECT_EQ(reverse.at(0).payload->serverSerial, "SIM-0001");
  EXPECT_EQ(ignored.at(0).text, "1234/5678/,abcd/ef01/SER");
  // The integer of this event is the id of the connection that answered.
  EXPECT_EQ(ignored.at(0).integer, 1);

  // A rename comes back as a configuration change, which the connection takes.
  RenameServerPayload rename;
  rename.serverSerial = "SIM-0001";
  rename.serverName = "renamed";
  busPost(BUS_RENAME_SERVER, rename);
  // The new name is read from the latest connection event and not from the request, so this passes
  // only after the server's answer has been taken in.
  ASSERT_TRUE(test::pumpUntil([&] { return lastEvent(1)->serverName == "renamed"; }));
  EXPECT_TRUE(lastEvent(1)->skyReachAvailable);
}

TEST_F(HandlerTest, DriverMessagesAndPackedCompletion) {
  start();
  auto reply = simhub::buildMessage(MSG_DRIVER_REPLY_14, 40, 0x99);
  // Every byte of the body holds its own index, so a changed or moved byte would show in the
  // comparison.
  for (size_t i = 33; i < reply.size(); ++i) reply[i] = uint8_t(i);
  hub->send(reply);
  // Each pair is the length of a packet's slot and the length actually received. The packed
  // message carries only the received bytes, 3 + 0 + 5 = 8, and the handler must spread them out
  // to their slots.
  hub->send(simhub::buildPackedCompletion({{8, 3}, {8, 0}, {8, 5}}));
  // A packet that fills its slot leaves no gap, so expansion has nothing to insert.
  hub->send(simhub::buildPackedCompletion({{16, 16}}));
  ASSERT_TRUE(test::pumpUntil([&] { return driver.count() == 3; }));
  auto e = driver.entries();
  EXPECT_EQ(e[0].bytes, reply) << "replies reach the driver unchanged";
  const auto& x = e[1].bytes;
  // The expanded body has 12 fixed bytes, three descriptors of 12 and three slots of 8: 12 + 36 +
  // 24 = 72.
  ASSERT_EQ(x.size(), 33u + 72u);
  EXPECT_EQ(x[0], MSG_ISOCH_COMPLETE);
  // The header has to carry the length of the expanded body, not the one that came in.
  EXPECT_EQ(x[29], 72);
  EXPECT_EQ(x[33], 8) << "the value at 33 stays";
  // The data starts after the header and the fixed part, 33 + 12 = 45, and the three descriptors
  // of 12 bytes.
  const size_t data = 45 + 36;
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(x[data + i], 0x10);
  // The third packet belongs at 2 * 8 = 16 in the data, although its bytes directly followed the
  // first packet's three in the packed form. The empty second packet still keeps its slot.
  for (size_t i = 16; i < 21; ++i) EXPECT_EQ(x[data + i], 0x12);
  EXPECT_EQ(e[2].bytes[0], MSG_ISOCH_COMPLETE);
  EXPECT_EQ(e[2].bytes.size(), 33u + 12 + 12 + 16);
}

TEST_F(HandlerTest, UnknownTypeAndSecondHelloReply) {
  LogCapture log;
  start();
  hub->send(simhub::buildMessage(200, 0));
  // This type belongs to the handshake. Once the link is up it has no handler and is treated like
  // an unknown number.
  hub->send(simhub::buildMessage(MSG_HELLO_REPLY, 723));
  // The second message is waited for, so the line of the first has been logged by then.
  ASSERT_TRUE(test::pumpUntil([&] { return log.has("msg 1"); }));
  EXPECT_TRUE(log.has("E (TProtocolHandler) no handler function for msg 200"));
  EXPECT_TRUE(log.has("E (TProtocolHandler) no handler function for msg 1"));
  EXPECT_EQ("link", log.componentOf("no handler function for msg 200"));
}

// Every server-to-client type one byte short of its fixed part, texts without
// their terminator, and bad packed completions: each is logged and dropped,
// and the link stays up.
TEST_F(HandlerTest, MalformedMessagesAreDropped) {
  LogCapture log;
  start();
  struct Case {
    std::vector<uint8_t> msg;
    std::string line;
  };
  // Builds a packed completion and overwrites four bytes at patch to break one field; a negative
  // patch leaves the message as built. The packed length is at 33, and from 45 each descriptor has
  // its slot length and then its actual length, 12 bytes apart.
  auto packed = [](std::vector<std::pair<uint32_t, uint32_t>> p, int patch, uint32_t value) {
    auto m = simhub::buildPackedCompletion(p);
    if (patch >= 0) std::memcpy(&m[size_t(patch)], &value, 4);
    return m;
  };
  // Each patch breaks one rule. Writing 9 at 49 makes 9 received bytes in a slot of 8, and 2 at 45
  // makes a slot of 2 for 3 bytes. Writing 3 at 61 makes the actual lengths add up to 7 against a
  // packed length of 8. The last case is consistent but would expand 4 bytes to more than nine
  // million.
  std::vector<Case> cases = {
      {simhub::buildMessage(MSG_DEVICE_DETACH, 3), "malformed msg 7 (body 3 bytes) dropped"},
      {simhub::buildMessage(MSG_DEVICE_INFO, 225), "malformed msg 16 (body 225 bytes) dropped"},
      {simhub::buildMessage(MSG_DEVICE_ATTACH, 3), "malformed msg 39 (body 3 bytes) dropped"},
      {simhub::buildMessage(MSG_SERVER_CONFIG_CHANGED, 164), "malformed msg 41 (body 164 bytes) dropped"},
      {simhub::buildMessage(MSG_CLIENT_MESSAGE, 31), "malformed msg 45 (body 31 bytes) dropped"},
      {simhub::buildMessage(MSG_PORT_POWER_ACK, 3), "malformed msg 49 (body 3 bytes) dropped"},
      {simhub::buildMessage(MSG_ISOCH_COMPLETE_PACKED, 23), "malformed msg 76 (body 23 bytes) dropped: too short"},
      {packed({{8, 3}, {8, 5}}, 33, 0xFFFFFFF0u), "bad packed length"},
      {packed({{8, 3}, {8, 5}}, 33, 1000), "bad packed length"},
      {packed({{8, 3}, {8, 5}}, 49, 9), "actual length above length"},
      {packed({{8, 3}, {8, 5}}, 45, 2), "actual length above length"},
      {packed({{8, 4}, {8, 4}}, 61, 3), "disagree"},
      {packed({{0x900000, 4}}, -1, 0), "expanded size too big"},
  };
  for (const auto& k : cases) {
    // Some cases expect the same text, so an older line must not satisfy the next wait.
    log.clear();
    hub->send(k.msg);
    EXPECT_TRUE(test::pumpUntil([&] { return log.has(k.line); })) << k.line << "\n" << log.all();
  }
  // Texts without their terminator end at the block end.
  test::BusCollector<MessageBoxEvent> notices(BUS_SHOW_COALESCABLE_MESSAGE);
  hub->send(textMessage(MSG_SERVER_NOTICE, 33, "NO_END", false));
  ASSERT_TRUE(test::pumpUntil([&] { return notices.size() == 1; }));
  // The opening bracket right after the text shows that reading stopped at the end of the body and
  // took in nothing beyond it.
  EXPECT_TRUE(notices.at(0).payload->text.StartsWith("NO_END ("));
  // None of the bad completions may have reached the driver, not even in part.
  EXPECT_EQ(driver.count(), 0u);
  test::BusCollector<DeviceEvent> devices(BUS_DEVICE_CHANGED);
  hub->send(simhub::buildDeviceInfo(device(1), 226));
  EXPECT_TRUE(test::pumpUntil([&] { return devices.size() == 1; })) << "the link stays up";
}

// Each request with the bytes the server gets.
TEST_F(HandlerTest, RequestsReachTheServer) {
  auto o = test::hubOptions();
  o.devicePassword = "pw";
  start(o);
  struct Case {
    std::function<void()> post;
    uint8_t type;
    uint32_t address;
    std::vector<uint8_t> body;  // empty: only the type is checked
  };
  // Text with the closing zero that most text requests carry; the two rename requests are listed
  // without it.
  auto text0 = [](const std::string& s) {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return v;
  };
  std::vector<Case> cases = {
      {[] { busPost(BUS_PERFORM_USE_DEVICE, QualifiedAddressPayload(0x10, 1)); }, MSG_USE_DEVICE, 0x10, {}},
      {[] { busPost(BUS_PERFORM_STOP_USING_DEVICE, QualifiedAddressPayload(0x11, 1)); }, MSG_STOP_USING_DEVICE, 0x11, {}},
      {[] {
         RenameServerPayload p;
         p.serverSerial = "SIM-0001";
         p.serverName = "new";
         busPost(BUS_RENAME_SERVER, p);
       },
       MSG_RENAME_SERVER, 0, {'n', 'e', 'w'}},
      {[this] {
         // The connection is found by host name and port here, although the notices call the same
         // server 127.0.0.1.
         RenameServerByHostnamePortEvent p;
         p.host = "simhub-host";
         p.port = hub->port();
         p.serverName = "byaddr";
         busPost(BUS_RENAME_SERVER_BY_ADDRESS, p);
       },
       MSG_RENAME_SERVER, 0, {'b', 'y', 'a', 'd', 'd', 'r'}},
      {[] {
         SetDeviceNicknamePayload p;
         p.connectionId = 1;
         // The device number is not put in the header: the case expects address 0 there, and the
         // same holds for the custom event with its 3.
         p.address = 5;
         p.nickname = "nick";
         busPost(BUS_SET_DEVICE_NICKNAME, p);
       },
       MSG_SET_DEVICE_NICKNAME, 0, {}},
      {[] { busPost(BUS_SERVER_CUSTOM_EVENT, AddressConnIdStringPayload(3, 1, wxString::FromUTF8("évt"))); }, MSG_DEVICE_CUSTOM_EVENT, 0,
       text0("évt")},
      {[] {
         PortPowerControlPayload p;
         p.connectionId = 1;
         // Unlike the nickname request, this one carries its number in the header, and the switch
         // itself fills four bytes with the low one first.
         p.address = 12;
         p.powerOn = 1;
         busPost(BUS_PORT_POWER_REQUEST, p);
       },
       MSG_PORT_POWER, 12, {1, 0, 0, 0}},
      {[] { busPostInt(BUS_REQUEST_SERVER_ADMIN, 1); }, MSG_SERVER_ADMIN_REQUEST, 0, {}},
      {[] {
         EncryptedRequest r;
         r.connectionId = 1;
         r.data = {9, 8};
         busPost(BUS_ADMIN_REQUEST, r);
       },
       MSG_ADMIN_REQUEST, 0, {9, 8}},
      {[] {
         EncryptedRequest r;
         r.connectionId = 1;
         r.data = {7};
         busPost(BUS_ADMIN_PASSWORD_REQUEST, r);
       },
       MSG_ADMIN_TEXT_REQUEST, 0, {7}},
      {[] {
         IgnoreDevicePayload p;
         p.connectionId = 1;
         p.idVendor = 0x0102;
         busPost(BUS_IGNORE_DEVICE, p);
       },
       MSG_IGNORE_DEVICE, 0, {}},
      {[] {
         ReversePayload p;
         p.serverSerial = "SIM-0001";
         p.clientHost = "h";
         // Host and port are joined into one text, so "h" and 5 reach the server as "h:5".
         p.clientPort = 5;
         busPost(BUS_ADD_REVERSE_CLIENT, p);
       },
       MSG_ADD_REVERSE_CLIENT, 0, text0("h:5")},
      {[] {
         ReversePayload p;
         p.serverSerial = "SIM-0001";
         p.clientHost = "h";
         p.clientPort = 6;
         busPost(BUS_REMOVE_REVERSE_CLIENT, p);
       },
       MSG_REMOVE_REVERSE_CLIENT, 0, text0("h:6")},
      {[] { busPost(BUS_UNIGNORE_DEVICE, AddressConnIdStringPayload(0, 1, "a/b")); }, MSG_UNIGNORE_DEVICE, 0,
       text0("a/b")},
      {[] {
         StringPayload p;
         p.string = "SIM-0001";
         busPost(BUS_LIST_REVERSE_CLIENTS, p);
       },
       MSG_LIST_REVERSE_CLIENTS, 0, {}},
      {[] { busPost(BUS_REQUEST_IGNORED_DEVICES, AddressConnIdStringPayload(0, 1, "")); }, MSG_LIST_IGNORED_DEVICES,
       0, {}},
      {[] { busPost(BUS_DEVICE_PASSWORD, AddressConnIdStringPayload(0x20, 1, "pw")); }, MSG_DEVICE_PASSWORD, 0x20, {}},
      {[] {
         SetDebugLevelPayload p;
         p.level = 1;
         // The name follows the level byte in a field of fixed size, filled up with zeros.
         p.name = "dbg";
         busPost(BUS_SERVER_DEBUG_LEVEL, p);
       },
       MSG_SET_DEBUG_LEVEL, 0, {1, 'd', 'b', 'g', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0, 0, 0, 0, 0, 0, 0}},
      {[] {
         ToggleSkyreachPayload p;
         p.serverSerial = "SIM-0001";
         p.on = true;
         busPost(BUS_TOGGLE_SERVER_RENDEZVOUS, p);
       },
       MSG_TOGGLE_SKYREACH, 0, {1}},
  };
  for (const auto& k : cases) {
    // Only messages after this point count. The rename type occurs twice in the table, and the
    // second case must not be satisfied by the first one's message.
    const size_t before = hub->received().size();
    k.post();
    ASSERT_TRUE(test::pumpUntil([&] {
      auto r = hub->received();
      for (size_t i = before; i < r.size(); ++i)
        if (r[i].type == k.type) return true;
      return false;
    })) << int(k.type);
    auto all = hub->received();
    // Checks every message of the type that came in since the request, so an extra one with wrong
    // content fails too.
    for (size_t i = before; i < all.size(); ++i) {
      const auto& r = all[i];
      if (r.type != k.type) continue;
      EXPECT_EQ(r.address, k.address) << int(k.type);
      if (!k.body.empty()) {
        EXPECT_EQ(r.body, k.body) << int(k.type);
      }
    }
  }
  // The text after << is evaluated only when the check fails, so the first error is not read from
  // an empty list.
  EXPECT_TRUE(hub->errors().empty()) << hub->errors()[0];
}

TEST_F(HandlerTest, IgnoreDeviceNeedsServer243) {
  struct Case {
    std::array<uint8_t, 3> version;
    bool sends;
  } cases[] = {{{2, 4, 2}, false}, {{2, 4, 3}, true}, {{3, 0, 0}, true}};
  // 3.0.0 is the telling case: its second and third numbers are below 4 and 3, so the parts must
  // not be compared one by one on their own.
  for (const auto& k : cases) {
    auto o = test::hubOptions();
    o.version = k.version;
    start(o);
    // Made anew in each round, so boxes of an earlier version are not counted.
    test::BusCollector<MessageBoxEvent> boxes(BUS_SHOW_COALESCABLE_MESSAGE);
    IgnoreDevicePayload p;
    p.connectionId = 1;
    busPost(BUS_IGNORE_DEVICE, p);
    // Either outcome ends the wait; the checks below decide which one was right.
    test::pumpUntil([&] { return boxes.size() == 1 || hasType(*hub, MSG_IGNORE_DEVICE); });
    test::pumpUntil([] { return false; }, 100);
    EXPECT_EQ(hasType(*hub, MSG_IGNORE_DEVICE), k.sends);
    if (!k.sends) {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes.at(0).payload->text,
                "Only supported with server version 2.4.3 or later.\n\nThis server is version 2.4.2");
      EXPECT_EQ(boxes.at(0).payload->style, 516);
    }
    // Each round needs a fresh connection with id 1, so the fixture is wound up by hand. The old
    // events must go as well, or start() would take the previous round's state 3 for the new
    // link's.
    ConnFixture::TearDown();
    conns.clear();
    states.clear();
    slot = &driver;
  }
}

// Two connections: requests go by id, serial or host and port; the four
// consuming ids stop at the one that acted.
TEST_F(HandlerTest, TwoConnectionsRouteAndConsume) {
  // Bound before the handlers, so they see what the handlers let pass.
  test::BusCollector<QualifiedAddressPayload> useSeen(BUS_PERFORM_USE_DEVICE);
  test::BusCollector<AddressConnIdStringPayload> passwordSeen(BUS_DEVICE_PASSWORD);
  // The first hub keeps the default serial, so id and serial each tell the two servers apart.
  auto o1 = test::hubOptions();
  auto o2 = test::hubOptions();
  o2.serverSerial = "SIM-0002";
  simhub::SimHub hub1(o1), hub2(o2);
  Connection& c1 = open(hub1.port(), false, "a", 1);
  Connection& c2 = open(hub2.port(), false, "b", 2);
  ASSERT_TRUE(ready(c1, hub1));
  ASSERT_TRUE(ready(c2, hub2));
  busPost(BUS_PERFORM_USE_DEVICE, QualifiedAddressPayload(5, 2));
  busPost(BUS_DEVICE_PASSWORD, AddressConnIdStringPayload(5, 1, "x"));
  // No connection has id 3, so no handler may consume this request.
  busPost(BUS_DEVICE_PASSWORD, AddressConnIdStringPayload(5, 3, "x"));
  RenameServerPayload r;
  r.serverSerial = "sim-0002";  // other letter case matches nothing
  busPost(BUS_RENAME_SERVER, r);
  // The -1 that closes connections on suspend does not address all servers here: it matches none.
  busPostInt(BUS_REQUEST_SERVER_ADMIN, -1);
  // 65537 is 0x10001, which would become 1 if cut to 16 bits. It must not reach connection 1.
  busPostInt(BUS_REQUEST_SERVER_ADMIN, 65537);
  ASSERT_TRUE(test::pumpUntil([&] { return hasType(hub2, MSG_USE_DEVICE) && hasType(hub1, MSG_DEVICE_PASSWORD); }));
  // The remaining checks are mostly about messages that must not arrive, so the hubs get another
  // 200 ms in which a stray one could.
  test::pumpUntil([] { return false; }, 200);
  EXPECT_FALSE(hasType(hub1, MSG_USE_DEVICE));
  EXPECT_EQ(useSeen.size(), 1u) << "use requests pass on";
  EXPECT_EQ(passwordSeen.size(), 1u) << "only the unmatched password reaches the collector";
  EXPECT_EQ(passwordSeen.at(0).payload->connectionId, 3);
  EXPECT_FALSE(hasType(hub2, MSG_DEVICE_PASSWORD));
  EXPECT_FALSE(hasType(hub1, MSG_RENAME_SERVER) || hasType(hub2, MSG_RENAME_SERVER));
  EXPECT_FALSE(hasType(hub1, MSG_SERVER_ADMIN_REQUEST) || hasType(hub2, MSG_SERVER_ADMIN_REQUEST));
}

}  // namespace
}  // namespace tw
