#pragma once
// The tray icon's animation without the icon: which frame each timer tick
// shows and when the timer stops. The counter and the first-run flag belong
// to the process (there is one tray icon), so an animation started again
// goes on from where the last one stood.
namespace tw {

class TrayAnimation {
 public:
  static constexpr const char* kToolTip = "Tarnwell Client";
  static constexpr int kPeriodMs = 125;

  struct Tick {
    int frame = 0;           // 0 to 3
    const char* toolTip = kToolTip;
    bool stop = false;       // the timer stops after this tick
  };

  static Tick tick();
  static void reset();  // tests only

 private:
  static int counter_;
  static bool firstDone_;
};

}  // namespace tw
