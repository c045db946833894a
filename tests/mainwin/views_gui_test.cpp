// The main window's other views on a display of their own: the tray icon
// (with tools/traytest as the tray), the about box, the statistics window and
// its latency graph, and the log viewer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/button.h>
#include <wx/clipbrd.h>
#include <wx/dcmemory.h>
#include <wx/filename.h>
#include <wx/hyperlink.h>
#include <wx/menu.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/xrc/xmlres.h>

#include <set>

#include "common/Log.h"
#include "common/bus.h"
#include "common/bus_guard.h"
#include "common/bus_values.h"
#include "common/connection_event.h"
#include "common/custom_log.h"
#include "common/payloads.h"
#include "dialogs/wx_dialogs.h"
#include "gui/about_box.h"
#include "gui/clipboard.h"
#include "gui/gui_controller.h"
#include "gui/latency_graph.h"
#include "gui/log_viewer.h"
#include "gui/logic/latency_model.h"
#include "gui/logic/tray_animation.h"
#include "gui/taskbar_icon.h"
#include "platform/browser.h"
#include "resources/language.h"
#include "resources/resources.h"
#include "tests/support/FakeApplication.h"
#include "tests/support/bus_recorder.h"
#include "tests/support/modal_steps.h"
#include "tests/support/screenshot.h"
#include "tests/support/scripted_prompts.h"

namespace tw {
namespace {

using test::BusRecorder;
using test::LoopUntil;
using test::settleGui;

// TW_SCREENS_DIR chooses the folder; without it the pictures go to "screens" under the working
// directory.
std::string screensDir() {
  const char* dir = std::getenv("TW_SCREENS_DIR");
  return dir ? dir : "screens";
}

// tools/traytest as a child: started, read line by line, ended by its pid.
class TrayHost {
 public:
  TrayHost() {
    int out[2];
    // Both ends are close-on-exec. The dup2 action gives the child a plain copy as its stdout, so
    // that is the only end it keeps.
    if (pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(TRAYTEST_PATH), nullptr};
    // On failure pid_ is set back to -1, so the destructor neither signals nor waits for a process
    // that was never started.
    if (posix_spawn(&pid_, TRAYTEST_PATH, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The child's copy is now the only write end, so its exit shows up here as end of file.
    close(out[1]);
    fd_ = out[0];
  }
  ~TrayHost() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  // Waits (running the toolkit's loop) for a line that starts with prefix.
  bool waitFor(const std::string& prefix, int ms = 20000) {
    return LoopUntil(
        [&] {
          // Lines read earlier stay in lines_ and are searched again on each pass, so a line that
          // arrived before the call also counts.
          readAvailable();
          for (const std::string& l : lines_)
            if (l.rfind(prefix, 0) == 0) return true;
          return false;
        },
        ms);
  }

 private:
  // Takes whatever the child has written without blocking, since it runs inside the toolkit's
  // loop. An unfinished line waits in partial_: "REA" followed by "DY\nDOC" yields the line
  // "READY" and leaves "DOC" for the next read.
  void readAvailable() {
    pollfd p{fd_, POLLIN, 0};
    while (fd_ >= 0 && poll(&p, 1, 0) > 0) {
      char buf[256];
      ssize_t n = read(fd_, buf, sizeof buf);
      // At end of file poll keeps reporting the pipe as ready, so without this break the loop
      // would spin.
      if (n <= 0) break;
      partial_.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, nl));
        partial_.erase(0, nl + 1);
      }
    }
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string partial_;
  std::vector<std::string> lines_;
};

// Builds a connection event for the bus. In these tests state 3 stands for connected and 0 for
// closed.
ConnectionEvent hub(uint16_t id, int32_t state) {
  ConnectionEvent e;
  e.connectionId = id;
  e.serverName = "Hub";
  e.state = state;
  return e;
}

ConnectionLatencyStatisticPayload sample(uint16_t id, float ms, const wxString& name) {
  ConnectionLatencyStatisticPayload p;
  p.connectionId = id;
  p.latency = ms;
  p.connectionName = name;
  return p;
}

// Builds a log record with a fixed time, so tests can check the printed date: 1700000000000 ms is
// 2023-11-14 22:13:20 UTC. As the tests below show, level 1 prints as ERROR, 2 as WARN and 3 as
// INFO.
LogItemEvent record(uint32_t level, const wxString& text) {
  wxLogRecordInfo info(__FILE__, __LINE__, __func__, "test");
  info.timestampMS = 1700000000000LL;
  return LogItemEvent(level, text, info);
}

class Views : public ::testing::Test {
 protected:
  void SetUp() override {
    BusGuard::instance().open();
    setLanguage("EN-US");
    // The animation state is shared, not part of a window, so it is reset for each test. The tray
    // test relies on seeing the first animation.
    TrayAnimation::reset();
  }
  void TearDown() override {
    if (window) {
      window->shutdown();
      window.reset();
    }
    // Runs the loop once more while the fixture's members still exist, so that work left over from
    // the closed window is done before the next test.
    settleGui(50);
  }
  // Builds the controller on the fixture's fakes. Options such as useFakeClipboard and the app
  // settings that matter at construction must be set before the call.
  GUIController& open(const wxString& logOption = "", bool realTray = false) {
    GUIController::Deps deps;
    deps.prompts = &prompts;
    // Reports no tray by default, so most tests don't depend on the display. With realTray the
    // function stays unset and the controller is left to its own detection.
    if (!realTray) deps.trayAvailable = [] { return false; };
    deps.dialogs = &dialogs;
    dialogs.urlOpener = &browser;
    if (useFakeClipboard) deps.clipboard = &clipboard;
    // A loopback address, so an update check started from here could not leave the machine.
    deps.updateUrl = [] { return wxString("http://127.0.0.1:1"); };
    window = std::make_unique<GUIController>(logOption, app, false, deps);
    return *window;
  }
  // This and logDialog dereference window, so they may only be used after open and before
  // TearDown.
  wxTextCtrl& logText() { return *window->logViewer()->text(); }
  wxDialog& logDialog() { return *window->logViewer()->dialog(); }
  void click(wxWindow& dialog, const char* button) {
    test::ClickButton(&dialog, wxXmlResource::GetXRCID(button));
  }

  test::FakeApplication app;
  test::ScriptedPrompts prompts;
  platform::FakeUrlOpener browser;
  WxDialogs dialogs{prompts};
  FakeClipboard clipboard;
  bool useFakeClipboard = false;
  std::unique_ptr<GUIController> window;
};

// ---- tray ------------------------------------------------------------------

TEST_F(Views, TrayMenuExitShowAndDoubleClick) {
  GUIController& w = open();
  TwuiTaskbarIcon& icon = *w.trayIcon();
  // CreatePopupMenu hands the menu to its caller, and here no tray code takes it over, so the test
  // owns it.
  std::unique_ptr<wxMenu> menu(icon.CreatePopupMenu());
  ASSERT_EQ(menu->GetMenuItemCount(), 3u);
  EXPECT_EQ(menu->GetLabelText(1), "Show");
  EXPECT_EQ(menu->GetHelpString(1), "Show the Main Screen");
  // Positions count from 0 while the labels are looked up by id: the items have ids 1 and 3, and
  // the separator sits between them at position 1.
  EXPECT_TRUE(menu->FindItemByPosition(1)->IsSeparator());
  EXPECT_EQ(menu->GetLabelText(3), "Exit");
  EXPECT_EQ(menu->GetHelpString(3), "Exit this application");

  BusRecorder rec({BUS_APP_EXIT_REQUEST, BUS_SHOW_MAIN_WINDOW});
  // The events are given straight to the icon's handler, so the test needs neither a tray nor a
  // mouse.
  wxCommandEvent exitItem(wxEVT_MENU, 3);
  icon.ProcessEvent(exitItem);
  ASSERT_TRUE(test::pumpUntil([&] { return rec.size() == 1; }));
  ASSERT_EQ(rec.ids(), (std::vector<int>{BUS_APP_EXIT_REQUEST}));
  ASSERT_TRUE(rec.at(0).payload<AppExitRequestPayload>());
  // Leaving through the tray has to ask the user first, which the confirm flag requests.
  EXPECT_TRUE(rec.at(0).payload<AppExitRequestPayload>()->confirm);

  rec.clear();
  wxCommandEvent showItem(wxEVT_MENU, 1);
  icon.ProcessEvent(showItem);
  wxTaskBarIconEvent dclick(wxEVT_TASKBAR_LEFT_DCLICK, &icon);
  icon.ProcessEvent(dclick);
  ASSERT_TRUE(test::pumpUntil([&] { return rec.size() == 2; }));
  // Waits a little beyond the two expected events, so that a surplus one would show up in the list
  // below.
  settleGui(100);
  EXPECT_EQ(rec.ids(), (std::vector<int>{BUS_SHOW_MAIN_WINDOW, BUS_SHOW_MAIN_WINDOW}));
  EXPECT_FALSE(rec.at(0).event->hasPayload());
}

TEST_F(Views, WithATrayTheIconDocksAndClosingHidesAndAnimates) {
  EXPECT_FALSE(TwuiTaskbarIcon::trayAvailable());  // no tray on this display yet
  // Started only after the first availability check. The second check gives a different answer in
  // the same process, so the result may not be cached.
  TrayHost host;
  ASSERT_TRUE(host.waitFor("READY"));
  EXPECT_TRUE(TwuiTaskbarIcon::trayAvailable());
  GUIController& w = open("", true);
  w.show();
  ASSERT_TRUE(host.waitFor("DOCKED "));
  settleGui(300);
  w.frame()->Close();
  ASSERT_TRUE(LoopUntil([&] { return !w.frame()->IsShown(); }, 10000));
  // With a tray, closing hides the window; it must not be merely minimised.
  EXPECT_FALSE(w.frame()->IsIconized());
  // The animation lasts 30 x 125 ms = 3.75 s, so it is still playing just after the window has
  // gone.
  EXPECT_TRUE(w.trayIcon()->animating());
  // The first animation plays 30 ticks of 125 ms and stops on frame 0.
  ASSERT_TRUE(LoopUntil([&] { return !w.trayIcon()->animating(); }, 30000));
  EXPECT_EQ(w.trayIcon()->shownFrame(), 0);
  settleGui(200);
  // The tray host's strip, enlarged so the icon can be seen.
  const std::string full = test::saveScreenshot("tray-screen");
  ASSERT_FALSE(full.empty());
  wxImage screen(wxString::FromUTF8(full.c_str()), wxBITMAP_TYPE_PNG);
  ASSERT_TRUE(screen.IsOk());
  // Crops the top left 200 x 32 pixels and enlarges them three times to 600 x 96.
  // Nearest-neighbour scaling keeps the icon's pixels sharp.
  wxImage strip = screen.GetSubImage(wxRect(0, 0, 200, 32)).Scale(600, 96, wxIMAGE_QUALITY_NEAREST);
  EXPECT_TRUE(strip.SaveFile(wxString::FromUTF8((screensDir() + "/tray.png").c_str()), wxBITMAP_TYPE_PNG));
  // The full screenshot was only the source for the strip.
  wxRemoveFile(wxString::FromUTF8(full.c_str()));

  busPost(BUS_SHOW_MAIN_WINDOW);
  ASSERT_TRUE(LoopUntil([&] { return w.frame()->IsShown(); }, 10000));
}

// ---- about box and statistics --------------------------------------------

TEST_F(Views, AboutBoxShowsTheProductAndOpensStatisticsAfterClosing) {
  app.set("/General/ProductWebSite", "https://example.test/tarnwell");
  GUIController& w = open();
  w.show();
  BusRecorder rec({BUS_SHOW_STATISTICS});
  test::ModalSteps steps;
  // Starts as true so that the check after the dialog can pass only if the step really ran and set
  // it to false.
  bool sawBeforeClose = true;
  steps.add([&](wxDialog* d) {
    EXPECT_EQ(d->GetTitle(), "About");
    EXPECT_EQ(XRCCTRL(*d, "applicationLabel", wxStaticText)->GetLabel(), "Tarnwell Client 5.1.4");
    EXPECT_EQ(XRCCTRL(*d, "descriptionLabel", wxStaticText)->GetLabel(), "Use USB devices over a network");
    EXPECT_EQ(XRCCTRL(*d, "copyrightLabel", wxStaticText)->GetLabel(),
              wxString::FromUTF8("\u00a9 2020 Tarnwell. All rights reserved."));
    auto* licence = XRCCTRL(*d, "licenseTextBox", wxTextCtrl);
    // Each paragraph of the file is one line, wrapped by the box.
    const wxString shown = licence->GetValue();
    EXPECT_TRUE(shown.StartsWith("Tarnwell Client USB Sharing - Licence Agreement\n\nCopyright")) << shown.Left(80);
    EXPECT_NE(shown.Find("non-transferable right to install and use the Software"), wxNOT_FOUND);
    // A line starting with a space would mean that the file's own line breaks were kept inside a
    // paragraph.
    EXPECT_EQ(shown.Find("\n "), wxNOT_FOUND);
    // The caret at 0 keeps the box showing the beginning of the text rather than its end.
    EXPECT_EQ(licence->GetInsertionPoint(), 0);
    EXPECT_TRUE(XRCCTRL(*d, "statisticsButton", wxButton)->IsShown());
    auto* link = XRCCTRL(*d, "websiteLabel", wxHyperlinkCtrl);
    EXPECT_EQ(link->GetURL(), "https://example.test/tarnwell");
    // The click is built by hand and sent to the link's handler. The fake opener records the
    // address, so no browser starts.
    wxHyperlinkEvent clicked(link, link->GetId(), link->GetURL());
    link->GetEventHandler()->ProcessEvent(clicked);
    EXPECT_EQ(browser.opened, (std::vector<std::string>{"https://example.test/tarnwell"}));
    EXPECT_EQ(d->GetSize(), wxSize(450, 450));
    test::saveScreenshot("about", d);
    test::ClickButton(d, XRCID("statisticsButton"));
    settleGui(50);
    // Looks while the dialog is still up: the button may only note the wish, and the request goes
    // on the bus after the dialog has closed. The pause before this gives a premature event time
    // to arrive.
    sawBeforeClose = rec.size() != 0;
    return 0;
  });
  ASSERT_TRUE(test::duringModal(steps, [] { busPost(BUS_SHOW_ABOUT); }));
  ASSERT_TRUE(LoopUntil([&] { return w.statisticsWindow() != nullptr; }, 10000));
  EXPECT_FALSE(sawBeforeClose);
  EXPECT_EQ(rec.size(), 1u);
  EXPECT_TRUE(dynamic_cast<StatisticsViewer*>(w.statisticsWindow()));
  EXPECT_EQ(w.statisticsWindow()->GetLabel(), "Statistics");

  // Close opens nothing.
  rec.clear();
  test::ModalSteps close;
  close.add([](wxDialog*) { return wxID_OK; });
  ASSERT_TRUE(test::duringModal(close, [] { busPost(BUS_SHOW_ABOUT); }));
  settleGui(200);
  EXPECT_EQ(rec.size(), 0u);
}

TEST_F(Views, TheServiceFrontEndsAboutBoxHasNoStatistics) {
  app.isServiceFrontEnd = true;
  GUIController& w = open();
  test::ModalSteps steps;
  steps.add([](wxDialog* d) {
    EXPECT_FALSE(XRCCTRL(*d, "statisticsButton", wxButton)->IsShown());
    return wxID_OK;
  });
  // Constructing the controller is enough to run the dialog, so the box is tested directly with
  // the window's frame as its parent.
  ASSERT_TRUE(test::duringModal(steps, [&] { AboutController box(w.frame(), app, browser); }));
}

TEST_F(Views, OneStatisticsWindowWhoseGraphFollowsTheConnections) {
  GUIController& w = open();
  busPost(BUS_SHOW_STATISTICS);
  ASSERT_TRUE(LoopUntil([&] { return w.statisticsWindow() != nullptr; }, 10000));
  wxWindow* first = w.statisticsWindow();
  EXPECT_EQ(first->GetSize(), wxSize(500, 300));
  // A second request while the window is open. It is posted ahead of the samples, so it has had
  // its turn by the time both series are there, and the window must still be the first one.
  busPost(BUS_SHOW_STATISTICS);
  busPost(BUS_CONNECTION_LATENCY, sample(1, 0.4f, "Demo Hub"));
  busPost(BUS_CONNECTION_LATENCY, sample(2, 7.5f, "Lab Hub"));
  LatencyGraph& graph = *static_cast<StatisticsViewer*>(first)->graph();
  ASSERT_TRUE(LoopUntil([&] { return graph.series().entries().size() == 2; }, 10000));
  EXPECT_EQ(w.statisticsWindow(), first);
  int viewers = 0;
  // A top-level window on its way out stays in this list until it is deleted, so such windows are
  // not counted.
  for (wxWindow* top : wxTopLevelWindows) viewers += dynamic_cast<StatisticsViewer*>(top) && !top->IsBeingDeleted();
  EXPECT_EQ(viewers, 1);
  // Both events go on to other handlers.
  BusRecorder rec({BUS_CONNECTION_CHANGED});
  // The event that must change nothing goes first. Once the other has removed series 1, this one
  // has been handled too, and key 2 must still be there.
  busPost(BUS_CONNECTION_CHANGED, hub(2, 3));  // connected: nothing changes
  busPost(BUS_CONNECTION_CHANGED, hub(1, 0));  // closed: its series goes
  ASSERT_TRUE(LoopUntil([&] { return graph.series().entries().size() == 1; }, 10000));
  EXPECT_EQ(graph.series().entries().begin()->first, 2);
  // The recorder gets both events only if the graph's handler passes them on instead of ending
  // their processing.
  EXPECT_EQ(rec.size(), 2u);

  first->Close();
  ASSERT_TRUE(LoopUntil([&] { return w.statisticsWindow() == nullptr; }, 10000));
  // A sample after the close reaches no graph (the window may still wait for
  // its deletion).
  busPost(BUS_CONNECTION_LATENCY, sample(2, 3, "Lab Hub"));
  settleGui(200);
  busPost(BUS_SHOW_STATISTICS);
  ASSERT_TRUE(LoopUntil([&] { return w.statisticsWindow() != nullptr; }, 10000));
  // The new window starts with no series: neither the old ones nor the sample posted while none
  // was open are carried over.
  EXPECT_TRUE(static_cast<StatisticsViewer*>(w.statisticsWindow())->graph()->series().entries().empty());
  // Shutdown takes the open window's graph off the bus as well.
  window->shutdown();
  // There is nothing left to compare here. The sample would reach a graph that is going away if
  // shutdown had left it bound.
  busPost(BUS_CONNECTION_LATENCY, sample(2, 3, "Lab Hub"));
  settleGui(200);
}

TEST_F(Views, LatencyPicture) {
  // Colours are handed out from a shared sequence. After the reset the first series gets the first
  // colour, which the test looks up below as AQUAMARINE.
  resetLatencyColours();
  wxFrame frame(nullptr, wxID_ANY, "graph");
  LatencyGraph graph(3, &frame);
  const float demo[] = {0.4f, 0.5f, 0.45f, 0.6f, 0.3f, 0.5f, 0.7f, 0.4f, 0.5f, 0.45f};
  const float lab[] = {8, 9.5f, 12, 0, 11, 10.5f, 9, 13.5f, 12, 10};
  for (int i = 0; i < 10; ++i) {
    busPost(BUS_CONNECTION_LATENCY, sample(1, demo[i], "Demo Hub"));
    busPost(BUS_CONNECTION_LATENCY, sample(4, lab[i], "Lab Hub"));
  }
  // The value 10 occurs once in lab, at its end, and is posted last of all. Seeing it at the back
  // of series 4 means that all 20 samples have arrived.
  ASSERT_TRUE(LoopUntil([&] { return graph.series().entries().size() == 2 &&
                                     graph.series().entries().at(4).samples.back() == 10; },
                        10000));
  // The peak is taken over both series: 13.5 is the eighth lab value, while demo stays below 1.
  EXPECT_FLOAT_EQ(graph.maxLatency(), 13.5f);
  wxBitmap bitmap(500, 300);
  {
    // The inner block ends the DC's life before the conversion, because a bitmap should not be
    // selected into a DC while its pixels are read.
    wxMemoryDC dc(bitmap);
    EXPECT_GT(graph.legendWidth(dc), 0);
    graph.paintOn(dc, 500, 300);
  }
  wxImage image = bitmap.ConvertToImage();
  // The two series' colours are on it.
  std::set<unsigned long> colours;
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 500; ++x) colours.insert((image.GetRed(x, y) << 16) | (image.GetGreen(x, y) << 8) | image.GetBlue(x, y));
  const wxColour first = wxTheColourDatabase->Find("AQUAMARINE");
  // Colours are packed as red, green and blue bytes in one number, the same way as in the set, so
  // that a plain lookup works.
  EXPECT_TRUE(colours.count((first.Red() << 16) | (first.Green() << 8) | first.Blue()));
  EXPECT_GT(colours.size(), 4u);
  // This picture is saved directly, so the folder may not exist yet; the flag also creates missing
  // parents.
  wxFileName::Mkdir(screensDir(), 0755, wxPATH_MKDIR_FULL);
  EXPECT_TRUE(image.SaveFile(wxString::FromUTF8((screensDir() + "/latency.png").c_str()), wxBITMAP_TYPE_PNG));
}

TEST_F(Views, EveryColourNameIsKnownToTheToolkit) {
  // Find returns an invalid colour for an unknown name, so a misspelt entry would otherwise
  // surface only as a wrongly drawn line.
  for (const char* name : kLatencyColourNames) EXPECT_TRUE(wxTheColourDatabase->Find(name).IsOk()) << name;
}

// ---- log viewer --------------------------------------------------------------

TEST_F(Views, InformationStaysHiddenAWarningShowsTheViewer) {
  GUIController& w = open();
  w.show();
  BusRecorder scroll({BUS_LOG_VIEWER_SCROLL_TO_END});
  busPost(BUS_LOG_ITEM, record(3, "hub found"));
  ASSERT_TRUE(LoopUntil([&] { return w.logViewer()->lineCount() == 1; }, 10000));
  // The line is already counted, so this pause gives the dialog its chance to appear wrongly.
  settleGui(100);
  EXPECT_FALSE(logDialog().IsShown());
  EXPECT_TRUE(logText().GetValue().EndsWith(" INFO  :hub found\n"));
  // Scrolling is requested only once the viewer is visible; the warning below brings exactly one
  // request.
  EXPECT_EQ(scroll.size(), 0u);

  busPost(BUS_LOG_ITEM, record(2, "device could not be used"));
  ASSERT_TRUE(LoopUntil([&] { return logDialog().IsShown() && scroll.size() == 1; }, 10000));
  EXPECT_EQ(w.logViewer()->lineCount(), 2u);
  EXPECT_TRUE(logText().GetValue().EndsWith(" WARN  :device could not be used\n"));
  // Hidden again by its button, and brought back by the menu's request.
  click(logDialog(), "closeButton");
  EXPECT_FALSE(logDialog().IsShown());
  // Closing an already hidden dialog must neither show nor destroy it, because the request below
  // has to bring it back.
  logDialog().Close();
  EXPECT_FALSE(logDialog().IsShown());
  busPost(BUS_SHOW_LOG_VIEWER);
  ASSERT_TRUE(LoopUntil([&] { return logDialog().IsShown(); }, 10000));
}

TEST_F(Views, ClearEmptiesOnceTheTargetConfirms) {
  GUIController& w = open();
  auto* target = new MemoryCustomLog;
  // The previous target is kept and put back before this one is deleted, so that wxLog never holds
  // a dangling pointer.
  wxLog* before = wxLog::SetActiveTarget(target);
  wxLogMessage("first record");
  ASSERT_TRUE(LoopUntil([&] { return w.logViewer()->lineCount() == 1; }, 10000));
  BusRecorder rec({BUS_REOPEN_LOG, BUS_LOG_CLEARED});
  click(logDialog(), "clearButton");
  ASSERT_TRUE(LoopUntil([&] { return rec.size() == 2; }, 10000));
  // The order is the point: the button only asks for the log to be reopened, and the confirmation
  // follows from the target.
  EXPECT_EQ(rec.ids(), (std::vector<int>{BUS_REOPEN_LOG, BUS_LOG_CLEARED}));
  EXPECT_EQ(logText().GetValue(), "");
  wxLogMessage("after the clear");
  // The count starts over after clearing, so the first new record makes it 1 and not 2.
  ASSERT_TRUE(LoopUntil([&] { return w.logViewer()->lineCount() == 1; }, 10000));
  EXPECT_TRUE(logText().GetValue().EndsWith("INFO  :after the clear\n"));
  // A record of the program's own log macros carries its time, not the epoch.
  TW_LOG_WARN("through the macros");
  ASSERT_TRUE(LoopUntil([&] { return w.logViewer()->lineCount() == 2; }, 10000));
  EXPECT_TRUE(logText().GetValue().EndsWith("WARN  :through the macros\n"));
  // A record whose time was never filled in would print a date in 1970.
  EXPECT_EQ(logText().GetValue().Find("1970-"), wxNOT_FOUND) << logText().GetValue();
  wxLog::SetActiveTarget(before);
  delete target;
}

TEST_F(Views, CopyPutsTheWholeLogOnTheClipboard) {
  GUIController& w = open();
  auto readBack = [] {
    // The placeholder differs from an empty text, so a clipboard that can't be read isn't mistaken
    // for an empty log.
    wxString text = "(nothing)";
    if (wxTheClipboard->Open()) {
      wxTextDataObject data;
      if (wxTheClipboard->IsSupported(wxDF_UNICODETEXT) && wxTheClipboard->GetData(data)) text = data.GetText();
      // The clipboard has to be released here, or the next copy by the viewer could not open it.
      wxTheClipboard->Close();
    }
    return text;
  };
  // Copying an empty log must still put an empty text on the clipboard, replacing what was there.
  click(logDialog(), "copyButton");
  EXPECT_EQ(readBack(), "");
  busPost(BUS_LOG_ITEM, record(3, "one"));
  busPost(BUS_LOG_ITEM, record(1, "two"));
  ASSERT_TRUE(LoopUntil([&] { return w.logViewer()->lineCount() == 2; }, 10000));
  click(logDialog(), "copyButton");
  EXPECT_EQ(readBack(), logText().GetValue());
  EXPECT_TRUE(readBack().EndsWith("ERROR :two\n"));
}

TEST_F(Views, AClipboardThatWillNotOpenIsReported) {
  // Set before open, which decides there whether the controller gets the fake clipboard.
  useFakeClipboard = true;
  clipboard.opens = false;
  open();
  BusRecorder rec({BUS_SHOW_MESSAGE});
  prompts.button("message", wxOK);
  click(logDialog(), "copyButton");
  ASSERT_TRUE(LoopUntil([&] { return prompts.allAnswered(); }, 10000));
  ASSERT_EQ(rec.size(), 1u);
  auto box = *rec.at(0).payload<MessageBoxEvent>();
  EXPECT_EQ(box.text, "Failed to open the clipboard");
  EXPECT_EQ(box.style, 516);
  // After the failed open nothing may be written, so the user gets the message and the clipboard
  // is left alone.
  EXPECT_EQ(clipboard.sets, 0);
}

TEST_F(Views, WithALogFileOnlyTheRedirectionLine) {
  wxString dir = wxFileName::CreateTempFileName("twlog");
  // CreateTempFileName creates a file to reserve the name. It is removed so that a folder can take
  // its place.
  wxRemoveFile(dir);
  ASSERT_TRUE(wxFileName::Mkdir(dir, 0700));
  const wxString path = dir + "/twui.log";
  GUIController& w = open(path);
  auto* target = new FileCustomLog(path);
  wxLog* before = wxLog::SetActiveTarget(target);
  wxLogWarning("goes to the file");
  settleGui(300);
  // The notice stands alone without a line break, and lineCount does not include it.
  EXPECT_EQ(logText().GetValue(), "This log has been redirected to " + path);
  // Even a warning, which would otherwise bring up the viewer, leaves it hidden when the log goes
  // to a file.
  EXPECT_FALSE(logDialog().IsShown());
  EXPECT_EQ(w.logViewer()->lineCount(), 0u);
  wxLog::SetActiveTarget(before);
  delete target;
  // The target is deleted first so that it lets go of the file, and the file is removed before the
  // folder because Rmdir needs it empty.
  wxRemoveFile(path);
  wxFileName::Rmdir(dir);
}

TEST_F(Views, PlacedBesideTheFrameAndOnTheScreen) {
  open();  // loads the window document
  struct Case {
    wxPoint frame;
    // The viewer goes 200 to the right of the frame's corner and 30 above it, then is kept on a
    // screen 1024 wide. For x = 600, 800 + 550 would pass the edge, so it moves to 474; for y =
    // 10, -20 becomes 0.
    wxPoint viewer;
  } cases[] = {
      {{100, 200}, {100 + 200, 200 - 30}},
      {{600, 400}, {1024 - 550, 400 - 30}},  // would stick out on the right
      {{100, 10}, {300, 0}},                 // would start above the screen
  };
  for (const Case& c : cases) {
    wxFrame frame(nullptr, wxID_ANY, "frame", c.frame, wxSize(400, 250));
    CustomLogViewerController viewer(&frame, "");
    EXPECT_EQ(viewer.dialog()->GetSize(), wxSize(550, 250));
    EXPECT_EQ(viewer.dialog()->GetPosition(), c.viewer) << c.frame.x << "," << c.frame.y;
    viewer.unbindLogViewer();
  }
}

TEST_F(Views, TheLimitDropsTheOldestLines) {
  GUIController& w = open();
  for (int i = 1; i <= 10001; ++i) busPost(BUS_LOG_ITEM, record(3, wxString::Format("line %d", i)));
  ASSERT_TRUE(LoopUntil([&] { return w.logViewer()->lineCount() == 9001; }, 60000)) << w.logViewer()->lineCount();
  // The text control may lag behind the line count, so the waiting text is written out before it
  // is read.
  w.logViewer()->flushPending();
  const wxString text = logText().GetValue();
  EXPECT_EQ(text.Freq('\n'), 9001);
  EXPECT_TRUE(text.StartsWith("2023-11-14")) << text.Left(40);
  EXPECT_NE(text.Left(60).Find("INFO  :line 1001\n"), wxNOT_FOUND) << text.Left(60);
  EXPECT_TRUE(text.EndsWith("INFO  :line 10001\n"));
}

TEST_F(Views, LogViewerPicture) {
  GUIController& w = open();
  w.show();
  busPost(BUS_LOG_ITEM, record(3, "Auto-Find started"));
  busPost(BUS_LOG_ITEM, record(4, "Connected to Demo Hub (127.0.0.1:7575)"));
  busPost(BUS_LOG_ITEM, record(1, "Device HD Webcam could not be used: the server refused it"));
  busPost(BUS_LOG_ITEM, record(0, "Driver bridge stopped"));
  busPost(BUS_LOG_ITEM, record(2, "Hub Lab Hub did not answer its ping; closing the connection"));
  // The error and warning records bring the dialog up by themselves, so the picture needs no
  // request to show it.
  ASSERT_TRUE(LoopUntil([&] { return logDialog().IsShown() && w.logViewer()->lineCount() == 5; }, 10000));
  settleGui(300);
  test::saveScreenshot("logviewer", &logDialog());
  // After shutdown nothing of the viewer answers; its window goes with the frame.
  window->shutdown();
  // Nothing is compared after this. The two events must simply find no handler that touches the
  // viewer once it has been shut down.
  busPost(BUS_LOG_ITEM, record(2, "late"));
  busPost(BUS_SHOW_LOG_VIEWER);
  settleGui(200);
}

}  // namespace
}  // namespace tw
