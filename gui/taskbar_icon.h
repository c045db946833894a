#pragma once
// The client's icon in the system tray: Show and Exit, a double click shows
// the window, and a short animation when the window closes into it.
#include <wx/icon.h>
#include <wx/taskbar.h>
#include <wx/timer.h>

class wxMenu;

namespace tw {

class TwuiTaskbarIcon : public wxTaskBarIcon {
 public:
  static constexpr int kShowId = 1;
  static constexpr int kExitId = 3;

  explicit TwuiTaskbarIcon(const wxIcon& frame0);
  ~TwuiTaskbarIcon() override;

  void startAnimation();
  bool animating() const { return timer_.IsRunning(); }
  // The frame the icon shows now, 0 to 3.
  int shownFrame() const { return shown_; }

  wxMenu* CreatePopupMenu() override;

  // Whether a tray can take the window: asked of the toolkit, and only on
  // an X11 display (elsewhere an icon may be accepted and never shown).
  static bool trayAvailable();

 private:
  void onAnimationTimer(wxTimerEvent& evt);
  void onShow(wxCommandEvent& evt);
  void onExit(wxCommandEvent& evt);
  void onDoubleClick(wxTaskBarIconEvent& evt);
  void showFrame(int frame, const wxString& toolTip);

  wxIcon frames_[4];
  wxTimer timer_;
  int shown_ = 0;
};

}  // namespace tw
