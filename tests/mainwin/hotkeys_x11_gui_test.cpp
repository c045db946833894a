// The X11 hot-key layer on a display of its own, after the toolkit opened
// its connection: keys pressed through XTest, grabs held by another client,
// NumLock, release, and the refusal under Wayland.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/hotkeys_x11.h"

namespace tw {
namespace {

using platform::X11GlobalHotKeys;

constexpr int kCtrlShift = platform::kHotKeyControl | platform::kHotKeyShift;

// The errors of the test's own connections, which the layer must pass on to
// the handler that was installed before it.
std::mutex errorsMutex;
std::vector<std::pair<Display*, int>> passedOn;
int recordError(Display* d, XErrorEvent* e) {
  std::lock_guard<std::mutex> lock(errorsMutex);
  passedOn.push_back({d, e->error_code});
  return 0;
}
size_t passedOnCount() {
  std::lock_guard<std::mutex> lock(errorsMutex);
  return passedOn.size();
}

template <class Pred>
bool waitFor(Pred pred, int ms = 20000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class X11HotKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Stands in for the toolkit's handler: installed before any layer.
    XSetErrorHandler(&recordError);
  }
  void SetUp() override {
    ASSERT_TRUE(x_ = XOpenDisplay(nullptr));
    int event, error, major, minor;
    ASSERT_TRUE(XTestQueryExtension(x_, &event, &error, &major, &minor));
  }
  void TearDown() override {
    if (numLockOn()) tap(XK_Num_Lock);
    XCloseDisplay(x_);
  }
  std::unique_ptr<X11GlobalHotKeys> layer() {
    // A loaded machine may take longer than a desktop's second to answer.
    auto l = std::make_unique<X11GlobalHotKeys>([this](const std::string& line) { log.push_back(line); }, "",
                                                std::chrono::seconds(20));
    l->setPressHandler([this](int modifiers, int key) {
      std::lock_guard<std::mutex> lock(mutex_);
      presses.push_back({modifiers, key});
    });
    return l;
  }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(x_, XKeysymToKeycode(x_, sym), down, CurrentTime);
  }
  void tap(KeySym sym) {
    key(sym, true);
    key(sym, false);
    XSync(x_, False);
  }
  // Presses the combination as a user would and lets go of it.
  void press(std::vector<KeySym> modifiers, KeySym sym) {
    for (KeySym m : modifiers) key(m, true);
    key(sym, true);
    key(sym, false);
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) key(*m, false);
    XSync(x_, False);
  }
  bool numLockOn() {
    Window root, child;
    int rx, ry, wx, wy;
    unsigned int mask = 0;
    XQueryPointer(x_, DefaultRootWindow(x_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask & Mod2Mask;
  }
  size_t pressCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return presses.size();
  }
  std::pair<int, int> pressAt(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return presses.at(i);
  }

  Display* x_ = nullptr;
  std::vector<std::string> log;
  std::mutex mutex_;
  std::vector<std::pair<int, int>> presses;
};

TEST_F(X11HotKeys, APressReachesTheHandlerWithNumLockOnOrOff) {
  auto keys = layer();
  ASSERT_EQ(keys->refusal(), "");
  ASSERT_TRUE(keys->registerKey(0, kCtrlShift, 'A'));
  ASSERT_TRUE(keys->registerKey(1, platform::kHotKeyControl, 0x65));  // keypad 5
  press({XK_Control_L, XK_Shift_L}, XK_a);
  ASSERT_TRUE(waitFor([&] { return pressCount() == 1; }));
  EXPECT_EQ(pressAt(0), std::make_pair(kCtrlShift, int('A')));

  // A combination that is not registered is not taken.
  press({XK_Control_L}, XK_a);
  tap(XK_Num_Lock);
  ASSERT_TRUE(numLockOn());
  press({XK_Control_L, XK_Shift_L}, XK_a);
  ASSERT_TRUE(waitFor([&] { return pressCount() == 2; }));
  EXPECT_EQ(pressAt(1), std::make_pair(kCtrlShift, int('A')));
  press({XK_Control_L}, XK_KP_5);
  ASSERT_TRUE(waitFor([&] { return pressCount() == 3; }));
  EXPECT_EQ(pressAt(2), std::make_pair(int(platform::kHotKeyControl), 0x65));
  EXPECT_TRUE(log.empty());
}

TEST_F(X11HotKeys, TakenCombinationsAreRefusedAndOthersErrorsPassedOn) {
  // Another program holds Ctrl+Shift+B with no locks down.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_TRUE(other);
  XGrabKey(other, XKeysymToKeycode(other, XK_b), ControlMask | ShiftMask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  auto keys = layer();
  size_t before = passedOnCount();
  EXPECT_FALSE(keys->registerKey(0, kCtrlShift, 'B'));
  EXPECT_EQ(passedOnCount(), before) << "the layer's own error went to the previous handler";
  // The refused key left no partial grab: once the other program lets go,
  // the key can be had, with every lock combination.
  XUngrabKey(other, XKeysymToKeycode(other, XK_b), ControlMask | ShiftMask, DefaultRootWindow(other));
  XSync(other, False);
  EXPECT_TRUE(keys->registerKey(0, kCtrlShift, 'B'));
  // X would let the same client grab it twice; the layer refuses like Windows.
  EXPECT_FALSE(keys->registerKey(1, kCtrlShift, 'B'));
  // Codes outside the offered ranges are refused without asking X.
  for (int code : {0, 47, 58, 64, 91, 0x5F, 0x6A, 0x6F, 0x88})
    EXPECT_FALSE(keys->registerKey(2, platform::kHotKeyControl, code)) << code;

  // An error of another connection reaches the handler that was there before.
  XGrabKey(other, XKeysymToKeycode(other, XK_b), ControlMask | ShiftMask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  {
    std::lock_guard<std::mutex> lock(errorsMutex);
    ASSERT_FALSE(passedOn.empty());
    EXPECT_EQ(passedOn.back().first, other);
    EXPECT_EQ(passedOn.back().second, BadAccess);
  }
  XCloseDisplay(other);
}

TEST_F(X11HotKeys, NothingArrivesAfterUnregisteringOrShutdown) {
  auto keys = layer();
  ASSERT_TRUE(keys->registerKey(0, kCtrlShift, 'C'));
  ASSERT_TRUE(keys->registerKey(1, kCtrlShift, 'D'));
  keys->unregisterKey(0);
  press({XK_Control_L, XK_Shift_L}, XK_c);
  press({XK_Control_L, XK_Shift_L}, XK_d);  // still held: arrives, and after the C
  ASSERT_TRUE(waitFor([&] { return pressCount() == 1; }));
  EXPECT_EQ(pressAt(0).second, 'D');
  // Released keys are free for other programs.
  Display* other = XOpenDisplay(nullptr);
  size_t before = passedOnCount();
  XGrabKey(other, XKeysymToKeycode(other, XK_c), ControlMask | ShiftMask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  EXPECT_EQ(passedOnCount(), before);
  XCloseDisplay(other);

  keys->shutdown();
  EXPECT_FALSE(keys->registerKey(2, kCtrlShift, 'E'));
  Display* after = XOpenDisplay(nullptr);
  XGrabKey(after, XKeysymToKeycode(after, XK_d), ControlMask | ShiftMask, DefaultRootWindow(after), False,
           GrabModeAsync, GrabModeAsync);
  XSync(after, False);
  EXPECT_EQ(passedOnCount(), before) << "shutdown left Ctrl+Shift+D grabbed";
  XCloseDisplay(after);
}

TEST_F(X11HotKeys, UnderWaylandEveryKeyIsRefusedWithOneReason) {
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  auto keys = layer();
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(keys->registerKey(0, kCtrlShift, 'A'));
  EXPECT_FALSE(keys->registerKey(1, platform::kHotKeyControl, '5'));
  keys->unregisterKey(0);
  keys->shutdown();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("Wayland"), std::string::npos) << log[0];
  EXPECT_EQ(log[0], keys->refusal());
}

TEST_F(X11HotKeys, WithoutADisplayEveryKeyIsRefusedWithOneReason) {
  std::string display = getenv("DISPLAY");
  unsetenv("DISPLAY");
  auto keys = layer();
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_FALSE(keys->registerKey(0, kCtrlShift, 'A'));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("no X display"), std::string::npos) << log[0];
}

}  // namespace
}  // namespace tw
