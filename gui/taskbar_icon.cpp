#include "gui/taskbar_icon.h"

#include <wx/bitmap.h>
#include <wx/image.h>
#include <wx/menu.h>
#include <wx/mstream.h>
#include <wx/utils.h>

#include "common/bus.h"
#include "common/bus_values.h"
#include "gui/logic/tray_animation.h"
#include "resources/language.h"
#include "resources/resources.h"

namespace tw {

namespace {
wxIcon embeddedIcon(const char* name) {
  std::string bytes = getResourceBytes(name);
  wxMemoryInputStream in(bytes.data(), bytes.size());
  wxImage image(in, wxBITMAP_TYPE_PNG);
  wxIcon icon;
  if (image.IsOk()) icon.CopyFromBitmap(wxBitmap(image));
  return icon;
}
}  // namespace

TwuiTaskbarIcon::TwuiTaskbarIcon(const wxIcon& frame0) : timer_(this) {
  frames_[0] = frame0;
  frames_[1] = embeddedIcon("usb_vert1.png");
  frames_[2] = embeddedIcon("usb_vert2.png");
  frames_[3] = embeddedIcon("usb_vert3.png");
  showFrame(0, TrayAnimation::kToolTip);
  Bind(wxEVT_MENU, &TwuiTaskbarIcon::onShow, this, kShowId);
  Bind(wxEVT_MENU, &TwuiTaskbarIcon::onExit, this, kExitId);
  Bind(wxEVT_TASKBAR_LEFT_DCLICK, &TwuiTaskbarIcon::onDoubleClick, this);
  Bind(wxEVT_TIMER, &TwuiTaskbarIcon::onAnimationTimer, this, timer_.GetId());
}

TwuiTaskbarIcon::~TwuiTaskbarIcon() {
  timer_.Stop();
  RemoveIcon();
}

bool TwuiTaskbarIcon::trayAvailable() {
  if (wxGetDisplayInfo().type != wxDisplayX11) return false;
  return wxTaskBarIcon::IsAvailable();
}

void TwuiTaskbarIcon::startAnimation() {
  timer_.Stop();
  timer_.SetOwner(this, timer_.GetId());
  timer_.Start(TrayAnimation::kPeriodMs, wxTIMER_CONTINUOUS);
}

void TwuiTaskbarIcon::onAnimationTimer(wxTimerEvent&) {
  TrayAnimation::Tick tick = TrayAnimation::tick();
  showFrame(tick.frame, tick.toolTip);
  if (tick.stop) timer_.Stop();
}

void TwuiTaskbarIcon::showFrame(int frame, const wxString& toolTip) {
  shown_ = frame;
  SetIcon(wxBitmapBundle(frames_[frame]), toolTip);
}

wxMenu* TwuiTaskbarIcon::CreatePopupMenu() {
  auto* menu = new wxMenu;
  menu->Append(kShowId, translate("SHOW_MENU_ITEM"), "Show the Main Screen");
  menu->AppendSeparator();
  menu->Append(kExitId, translate("EXIT_MENU_ITEM"), "Exit this application");
  return menu;
}

void TwuiTaskbarIcon::onShow(wxCommandEvent&) { busPost(BUS_SHOW_MAIN_WINDOW); }

void TwuiTaskbarIcon::onExit(wxCommandEvent&) {
  AppExitRequestPayload ask;
  ask.confirm = true;
  busPost(BUS_APP_EXIT_REQUEST, ask);
}

void TwuiTaskbarIcon::onDoubleClick(wxTaskBarIconEvent&) { busPost(BUS_SHOW_MAIN_WINDOW); }

}  // namespace tw
