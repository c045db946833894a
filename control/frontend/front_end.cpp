#include "control/frontend/front_end.h"

#include <cstdio>

#include <wx/defs.h>
#include <wx/log.h>

#include "common/bus.h"
#include "common/bus_values.h"
#include "common/controller.h"
#include "common/utils.h"
#include "platform/process.h"

namespace tw {

const char* const kServiceWindowUnavailable =
    "The Tarnwell Client window is not available in this build; run \"twui -t HELP\" to control the service";

namespace {

constexpr long kWarningBox = wxOK | wxICON_WARNING;
constexpr long kErrorBox = wxOK | wxICON_ERROR;
constexpr long kInfoBox = wxOK | wxICON_INFORMATION;

AppExitRequestPayload quietExit() {
  AppExitRequestPayload p;
  p.confirm = false;
  return p;
}

}  // namespace

Handshake frontEndHandshake(const PipeApplication& pipe) {
  Handshake h;
  wxString reply, error;
  if (!pipe.exchange("IS SERVICE", reply, error)) {
    h.text = "The Tarnwell Client service is not currently running.\n\nPlease install/start the service first";
    h.style = kWarningBox;
    return h;
  }
  if (reply != "TRUE") {
    // A desktop client answered: it shows its own window.
    pipe.exchange("SHOW", reply, error);
    h.outcome = Handshake::Outcome::ShowSent;
    return h;
  }
  if (!pipe.exchange("VERSION", reply, error)) {
    h.text = wxString::Format(
        "There was an error communicating with the service, please restart the service (%s)", error);
    h.style = kWarningBox;
    return h;
  }
  int32_t v[3] = {0, 0, 0};
  // A version whose numbers do not fit is no version to accept; it is shown
  // as the service sent it rather than as numbers it does not hold.
  if (reply.StartsWith("ERROR:") || !readVersion(reply, v)) {
    h.text = wxString::Format(
        "You need to upgrade your client/service to at least version 3.9.7 to use the service GUI (%s)", reply);
    h.style = kErrorBox;
    return h;
  }
  const int* min = SERVICE_GUI_MIN_SERVICE_VERSION;
  bool accepted = v[0] != min[0] ? v[0] > min[0] : v[1] != min[1] ? v[1] > min[1] : v[2] >= min[2];
  if (!accepted) {
    h.text = wxString::Format(
        "You need to upgrade your client/service to at least version 3.9.7 to use the service GUI. The service "
        "is running %d.%d.%d",
        v[0], v[1], v[2]);
    h.style = kErrorBox;
    return h;
  }
  h.outcome = Handshake::Outcome::Accept;
  return h;
}

ServiceFrontEnd::ServiceFrontEnd(PipeApplication& app, Deps deps)
    : app_(app),
      deps_(std::move(deps)),
      relays_(app.sender(), [this] { shutdownServiceGUI(); }, [this] { handleServiceGUIInstallRequest(); }),
      poller_([&] {
        StatePoller::Deps p;
        p.send = app.sender();
        p.onLoss = [this](const wxString& text) { onPollerLost(text); };
        p.interval = deps_.pollInterval;
        return p;
      }()) {}

ServiceFrontEnd::~ServiceFrontEnd() {
  poller_.stop();
  relays_.unbind();
  if (controller_) {
    controller_->shutdown();
    controller_.reset();
  }
}

bool ServiceFrontEnd::OnInit() {
  Handshake h = frontEndHandshake(app_);
  if (h.outcome == Handshake::Outcome::Box && deps_.showBox) deps_.showBox(h.text, h.style);
  if (h.outcome != Handshake::Outcome::Accept) return false;
  return buildServiceGUI();
}

bool ServiceFrontEnd::buildServiceGUI() {
  relays_.bind();
  if (deps_.setLanguage) deps_.setLanguage(app_.configReadString("/General/Language", "EN-US"));
  app_.qualifyByName = app_.configReadBool("/General/QualifyByName", false);
  app_.qualifyByInterface = app_.configReadBool("/General/QualifyByInterface", false);
  if (deps_.makeController) controller_ = deps_.makeController(app_);
  if (!controller_) {
    relays_.unbind();
    if (deps_.output) deps_.output(kServiceWindowUnavailable);
    return false;
  }
  poller_.start();
  controller_->show();
  return true;
}

void ServiceFrontEnd::handleServiceGUIInstallRequest() {
  // Checked before the window ends: once it has, nobody would be told.
  const std::string problem = deps_.launcher ? deps_.launcher->elevationProblem() : std::string();
  if (!problem.empty()) {
    if (deps_.showBox)
      deps_.showBox("The client service cannot be uninstalled: " + wxString::FromUTF8(problem.c_str()), kErrorBox);
    return;
  }
  app_.uninstallServiceOnExit = true;
  busPost(BUS_APP_EXIT_REQUEST, quietExit());
}

// Devices in use stay in use by the service, so there is nothing to ask.
void ServiceFrontEnd::shutdownServiceGUI() {
  if (shutDown_) return;
  shutDown_ = true;
  if (controller_) {
    controller_->shutdown();
    controller_.reset();
  }
  relays_.unbind();
  poller_.stop();
  if (deps_.launcher && deps_.executablePath) {
    // The elevated instance removes the service, or restarts it and opens a
    // new front-end; whether it was allowed to run is not ours to wait for.
    if (app_.uninstallServiceOnExit) {
      // Waited for, its output shown: the elevated program has no terminal
      // a desktop user would read.
      std::string output;
      platform::ProcessResult r = deps_.launcher->shellRunAsAndWait(deps_.executablePath(), "-u", output);
      platform::ElevatedOutcome outcome = platform::elevatedOutcome(r, output);
      if (deps_.showBox)
        deps_.showBox(wxString::FromUTF8(outcome.text.c_str()), outcome.failed ? kErrorBox : kInfoBox);
    } else if (app_.restartServiceOnExit)
      deps_.launcher->shellRunAs(deps_.executablePath(), "-w");
  }
  wxLog::FlushActive();
  std::fflush(stdout);
  if (deps_.endProcess) deps_.endProcess(0);
}

// The poll thread hands its loss to the main thread: toolkit windows belong
// there, and the shutdown joins the poller, which must not sit in a box.
void ServiceFrontEnd::onPollerLost(const wxString& text) {
  auto showBox = deps_.showBox;
  wxString copy(text.wc_str());
  auto lost = [showBox, copy] {
    if (showBox) showBox(copy, kErrorBox);
    busPost(BUS_APP_EXIT_REQUEST, quietExit());
  };
  if (deps_.runOnMain)
    deps_.runOnMain(lost);
  else
    lost();
}

}  // namespace tw
