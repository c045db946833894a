// The process entry: picks the role, then hands the process to the service
// host or to the toolkit.
#include <csignal>
#include <cstdlib>
#include <chrono>
#include <ctime>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include "app/app_classes.h"
#include "app/bus_guard.h"
#include "app/gui_application.h"
#include "common/bus_values.h"
#include "common/custom_log.h"
#include "control/ipc_server.h"
#include "dialogs/wx_dialogs.h"
#include "gui/gui_controller.h"
#include "gui/wx_prompts.h"
#include "control/service_gui_application.h"
#include "control/service_host.h"
#include "platform/browser.h"
#include "platform/console.h"
#include "platform/eventlog.h"
#include "platform/ipc.h"
#include "platform/mutex.h"
#include "platform/osinfo.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/service.h"
#include "resources/language.h"

namespace tw {

namespace {

class ToolkitOsInfo : public platform::RealOsInfo {
 public:
  std::string osDescription() const override { return std::string(wxGetOsDescription().utf8_str()); }
};

struct Probe {
  platform::NamedMutex frontEndGuard;
  bool answered = false;  // some client answered "IS SERVICE"
};

bool probeServiceRunning(void* ctx) {
  std::string reply, error;
  bool answered = platform::sendRequest("IS SERVICE", reply, error);
  static_cast<Probe*>(ctx)->answered = answered;
  return answered && reply == "TRUE";
}

bool takeFrontEndGuard(void* ctx) {
  platform::NamedMutex& mutex = static_cast<Probe*>(ctx)->frontEndGuard;
  if (!mutex.create("TWCLIENT_SERVICE_GUI_RUNNING")) return true;  // no handle: go on unguarded
  return mutex.lastError() != platform::ERROR_ALREADY_EXISTS;
}

// Logout and service managers end a desktop program by signal: each of these
// becomes the exit request that "EXIT" posts, without a question. Blocked
// before any other thread exists, so only this thread ever takes them.
void startSignalThread() {
  static sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      BusGuard::instance().post([] { busPost(BUS_APP_EXIT_REQUEST, exitRequest(false)); });
    }
  }).detach();
}

// The front-end holds nothing the service does not keep: a logout or a
// service manager ends it on the spot.
void endFrontEndAtOnce(int) { ::_exit(0); }

bool hasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}


}  // namespace

LocalApplication::Deps productionDeps(bool gui) {
  static platform::RealProcessLauncher launcher;
  static ToolkitOsInfo osInfo;
  LocalApplication::Deps d;
  d.launcher = &launcher;
  d.osInfo = &osInfo;
  d.sendRequest = [](const wxString& request, wxString& reply, wxString& error) {
    std::string r, e;
    bool ok = platform::sendRequest(std::string(request.utf8_str()), r, e);
    reply = wxString::FromUTF8(r.c_str());
    error = wxString::FromUTF8(e.c_str());
    return ok;
  };
  d.executablePath = [] { return platform::executablePath(); };
  d.elevatedForAnotherUser = [] {
    return elevatedForAnotherUser(::geteuid(), std::getenv("PKEXEC_UID"), std::getenv("SUDO_UID"));
  };
  const wxArrayString& args = processArguments();
  if (!args.empty()) d.invokedAs = args[0];
  d.exitProcess = [](int code) { std::exit(code); };
  d.makeLogTarget = [](LogTargetKind kind, const wxString& logOption) -> wxLog* {
    switch (kind) {
      case LogTargetKind::EventLog: return new WindowsEventLog();
      case LogTargetKind::File: return new FileCustomLog(logOption);
      case LogTargetKind::Memory: return new MemoryCustomLog();
    }
    return nullptr;
  };
  d.setLanguage = [](const wxString& language) { setLanguage(language); };
  d.translate = [](const wxString& key) { return translate(key); };
  d.exitMainLoop = [] {
    if (wxAppConsole* app = wxAppConsole::GetInstance()) app->ExitMainLoop();
  };
  d.makeConnectionManager = [](LocalApplication& app) { return makeLinkConnectionManager(app); };
  d.makeIpcServer = makeWindowsIPCServer;
  static std::unique_ptr<platform::ServiceManager> services = makeServiceManager(launcher);
  static ServiceHost host([] {
    ServiceHost::Deps h;
    h.manager = services.get();
    h.tickCount = [] {
      timespec now{};
      ::clock_gettime(CLOCK_MONOTONIC, &now);
      return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000);
    };
    h.sleep = [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    h.executablePath = [] { return platform::executablePath(); };
    return h;
  }());
  d.serviceControl = &host;
  d.reportServiceStopped = [](int state) { platform::setServiceStatus(state, 0, 0); };
  if (gui) {
    d.stdoutIsTerminal = [] { return ::isatty(STDOUT_FILENO) == 1; };
    static WxPrompts prompts;
    static WxDialogs dialogs(prompts);
    d.prompts = &prompts;
    d.makeController = [](LocalApplication& app) -> std::unique_ptr<Controller> {
      GUIController::Deps window;
      window.prompts = &prompts;
      window.dialogs = &dialogs;
      static platform::XdgUrlOpener opener(launcher);
      dialogs.urlOpener = &opener;
      auto gui = std::make_unique<GUIController>(app.logOption, app, app.adminMode, window);
      dialogs.expectAdminDocument = [window = gui.get()](int id) { window->expectAdminDocument(id); };
      return gui;
    };
  }
  return d;
}

// The application object of a start that is not the service: the service's
// front-end on a display beside the running service; without a display the
// desktop application object finds the service and gives the "-t" advice.
wxAppConsole* createApplication(bool console, ProcessRole role) {
  if (role == ProcessRole::ServiceFrontEnd && !console) {
    static platform::RealProcessLauncher launcher;
    return new ServiceGUIApplication(launcher);
  }
  LocalApplication::Deps deps = productionDeps(!console);
  deps.ipcPath = [] { return platform::ipcSocketPath(platform::Role::Desktop); };
  if (console) return new ConsoleApplication(std::move(deps));
  return new GUIApplication(std::move(deps));
}

}  // namespace tw

int main(int argc, char** argv) {
  using namespace tw;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  // A reader that goes away (twui -t LIST | head) must not end the client.
  std::signal(SIGPIPE, SIG_IGN);
  wxArrayString args = argumentsFromArgv(argc, argv);
  setProcessArguments(args);

  Probe found;
  RoleProbe probe{&probeServiceRunning, &takeFrontEndGuard, &found};
  ProcessRole role = chooseRole(args, probe);
  if (role == ProcessRole::EndAtOnce) return 0;

  if (role == ProcessRole::Service) {
    platform::ServiceHooks hooks;
    hooks.createApplication = [] {
      LocalApplication::Deps deps = productionDeps(false);
      deps.ipcPath = [] { return platform::ipcSocketPath(platform::Role::Service); };
      wxAppConsole::SetInstance(new ConsoleApplication(std::move(deps)));
      BusGuard::instance().open();
    };
    hooks.runToolkit = [&] { wxEntry(argc, argv); };
    hooks.onStop = [] {
      BusGuard::instance().postOrKeep(
          [] { busPost(BUS_APP_EXIT_REQUEST, exitRequest(false)); });
    };
    hooks.onSuspend = [] { BusGuard::instance().post([] { busPost(BUS_SYSTEM_SUSPENDING); }); };
    // The service has no window and maybe no log target yet: its own failures
    // go to the system event log.
    hooks.reportError = [](const std::string& text) {
      platform::EventLog& log = platform::systemEventLog();
      platform::EventSourceHandle source = log.registerSource(WindowsEventLog::kSourceName);
      if (!source) return;
      log.report(source, platform::EventType::Error, text);
      log.deregisterSource(source);
    };
    platform::runService(hooks);
    return processExitCode;
  }

  wxString language;
  if (!hasDisplay() && languageChoiceOnly(args, language)) {
    // A language choice alone, without a display, shows that language's tree
    // root label, so a translation can be checked from a shell.
    setLanguage(language);
    platform::writeToConsole(std::string(translate("TREE_ROOT_LABEL").utf8_str()));
    return 0;
  }

  if (role == ProcessRole::Application && !found.answered && !hasDisplay() &&
      classifyCommandLine(args) == StartKind::MayBecomeDesktop) {
    // The window cannot open here; say so before anything binds or listens.
    platform::writeToConsole(kNoDisplay);
    return 1;
  }

  // A start that can never open a window, or one without a display, runs on
  // the console base: the command-line tool must work over SSH and in CI.
  bool console = classifyCommandLine(args) == StartKind::Console || !hasDisplay();
  if (role == ProcessRole::ServiceFrontEnd && !console) {
    std::signal(SIGTERM, endFrontEndAtOnce);
    std::signal(SIGHUP, endFrontEndAtOnce);
  } else if (!console) {
    startSignalThread();
  }
  wxAppConsole::SetInstance(createApplication(console, role));
  BusGuard::instance().open();
  wxEntry(argc, argv);
  return processExitCode;
}
