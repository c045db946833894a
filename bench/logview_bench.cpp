// The log viewer under a flood: a worker thread sends BUS_LOG_ITEM records
// into the shown "System Messages" window, against the same records sent to a
// handler that only formats each line, in the same run. Prints both rates,
// their ratio (target: 0.25 or better) and the viewer's final line count
// (must be 10000). Needs a display: run it through tests/support/with-xvfb.sh.
//   logview_bench [records]    (default 100000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <wx/app.h>
#include <wx/dialog.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/log.h>

#include "common/bus.h"
#include "common/bus_guard.h"
#include "common/bus_values.h"
#include "dialogs/wx_dialogs.h"
#include "gui/gui_controller.h"
#include "gui/log_viewer.h"
#include "gui/logic/log_lines.h"
#include "gui/wx_prompts.h"
#include "platform/browser.h"
#include "resources/language.h"
#include "tests/support/FakeApplication.h"

namespace {

using Clock = std::chrono::steady_clock;

class BenchApp : public wxApp {
 public:
  bool OnInit() override { return true; }
};

// Counts the records (and, for the baseline, formats them); passes them on
// to the viewer when it is there.
class Sink : public wxEvtHandler {
 public:
  Sink(long expected, bool formatOnly) : expected_(expected), formatOnly_(formatOnly) {
    tw::busBind(tw::BUS_LOG_ITEM, this, &Sink::onItem);
    wxTheApp->Bind(wxEVT_IDLE, &Sink::onIdle, this);
  }
  ~Sink() override {
    tw::busUnbind(tw::BUS_LOG_ITEM, this, &Sink::onItem);
    wxTheApp->Unbind(wxEVT_IDLE, &Sink::onIdle, this);
  }
  long seen = 0;
  std::size_t chars = 0;

 private:
  void onItem(tw::BusEvent& evt) {
    ++seen;
    if (formatOnly_) {
      if (auto item = tw::payloadAs<tw::LogItemEvent>(evt))
        chars += tw::formatLogLine(item->level, static_cast<std::time_t>(item->info.timestampMS / 1000),
                                   item->message)
                     .length();
      return;
    }
    tw::passOn(evt);
  }
  void onIdle(wxIdleEvent& evt) {
    evt.Skip();
    if (seen >= expected_)
      if (auto* loop = wxEventLoopBase::GetActive()) loop->Exit();
  }
  long expected_;
  bool formatOnly_;
};

double run(long records, bool formatOnly, tw::CustomLogViewerController* viewer) {
  Sink sink(records, formatOnly);
  const auto start = Clock::now();
  std::thread worker([records] {
    wxLogRecordInfo info(__FILE__, __LINE__, __func__, "bench");
    info.timestampMS = 1700000000000LL;
    for (long i = 0; i < records; ++i)
      tw::busPost(tw::BUS_LOG_ITEM,
                  tw::LogItemEvent(wxLOG_Info, wxString::Format("Driver message %ld on connection 3: URB complete", i),
                                   info));
  });
  wxGUIEventLoop loop;
  loop.Run();
  worker.join();
  if (viewer) viewer->flushPending();
  return records / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long records = argc > 1 ? std::atol(argv[1]) : 100000;
  wxApp::SetInstance(new BenchApp);
  if (!wxEntryStart(argc, argv)) {
    std::fprintf(stderr, "logview_bench: no display (run it through tests/support/with-xvfb.sh)\n");
    return 1;
  }
  wxTheApp->CallOnInit();
  wxLog::SetActiveTarget(new wxLogStderr);
  tw::BusGuard::instance().open();
  tw::setLanguage("EN-US");

  const double formatRate = run(records, true, nullptr);

  tw::test::FakeApplication app;
  tw::platform::FakeUrlOpener browser;
  tw::WxPrompts prompts;
  tw::WxDialogs dialogs(prompts);
  dialogs.urlOpener = &browser;
  tw::GUIController::Deps deps;
  deps.prompts = &prompts;
  deps.dialogs = &dialogs;
  deps.trayAvailable = [] { return false; };
  auto window = std::make_unique<tw::GUIController>("", app, false, deps);
  window->show();
  window->logViewer()->showLogViewer();
  const double viewerRate = run(records, false, window->logViewer());
  const std::size_t lines = window->logViewer()->lineCount();

  std::printf("records                 %ld\n", records);
  std::printf("format only             %.0f lines/s\n", formatRate);
  std::printf("shown log viewer        %.0f lines/s\n", viewerRate);
  std::printf("ratio                   %.2f (target 0.25 or better)\n", viewerRate / formatRate);
  std::printf("viewer lines at the end %zu (must be 10000)\n", lines);
  window->shutdown();
  window.reset();
  wxTheApp->OnExit();
  wxEntryCleanup();
  return 0;
}
