#pragma once
// Global hot keys on an X11 desktop: passive key grabs on the root window,
// made and watched by a thread on a connection of its own, so a press reaches
// us whichever program has the focus and while our window is hidden.
//
// A grab matches the modifier state exactly, and NumLock, CapsLock and
// ScrollLock are modifiers to X: every combination is grabbed once per set of
// those locks, so the key works whatever lights are on. Under Wayland a grab
// on the X server reaches X programs only, so there every registration is
// refused rather than half working.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/hotkeys.h"

namespace tw::platform {

class X11GlobalHotKeys : public GlobalHotKeys {
 public:
  using Logger = std::function<void(const std::string& line)>;

  // displayName: the display the window opened (empty: $DISPLAY). Create it
  // after the toolkit opened its own connection: the first layer installs the
  // process's X error handler, which passes on every error that is not ours.
  // answerWithin: how long a registration waits for the layer's thread
  // before it counts as refused.
  explicit X11GlobalHotKeys(Logger log, std::string displayName = {},
                            std::chrono::milliseconds answerWithin = std::chrono::milliseconds(1000));
  ~X11GlobalHotKeys() override;
  X11GlobalHotKeys(const X11GlobalHotKeys&) = delete;
  X11GlobalHotKeys& operator=(const X11GlobalHotKeys&) = delete;

  void setPressHandler(PressHandler handler) override;
  bool registerKey(int number, int modifierBits, int virtualKey) override;
  void unregisterKey(int number) override;
  void shutdown() override;

  // Why every registration is refused; empty while the layer works.
  const std::string& refusal() const { return refusal_; }
  // The X keysym of a virtual-key code, or 0 for a code we do not offer.
  static unsigned long keysymOf(int virtualKey);

 private:
  struct Request;
  struct Grabs;
  void run();
  void perform(Request& request);
  bool submit(const std::shared_ptr<Request>& request);
  void wake();

  Logger log_;
  std::chrono::milliseconds answerWithin_;
  std::string refusal_;
  void* display_ = nullptr;  // Display*, used by the thread only once it runs
  int wakeFd_ = -1;
  std::unique_ptr<Grabs> grabs_;  // the thread's own
  std::mutex mutex_;
  std::condition_variable answered_;
  std::deque<std::shared_ptr<Request>> requests_;
  bool stopping_ = false;
  std::mutex handlerMutex_;
  PressHandler handler_;
  std::thread thread_;
};

}  // namespace tw::platform
