// The netknot program itself, driven through the X server as a user would:
// a search started from the keyboard, then the window's close box.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) clash with gtest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "tests/netknot/gateway_fixture.h"

extern char** environ;
using Clock = std::chrono::steady_clock;

namespace {

std::string windowTitle(Display* d, Window w) {
  Atom netWmName = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, netWmName, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return title;
}

Window findWindow(Display* d, Window parent, const std::string& title) {
  if (windowTitle(d, parent) == title) return parent;
  Window root, up, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, parent, &root, &up, &children, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) found = findWindow(d, children[i], title);
    if (children) XFree(children);
  }
  return found;
}

void key(Display* d, KeySym sym) {
  KeyCode code = XKeysymToKeycode(d, sym);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

// Waits for the child to end; -1 when it did not within ms.
int waitExit(pid_t pid, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (Clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

TEST(NetknotProgram, ClosingDuringASearchEndsTheProgramAtOnceWithZero) {
  netknot::test::FakeGateway gateway;
  ASSERT_TRUE(gateway.restart({})) << gateway.error();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr) << "no X display";

  char program[] = NETKNOT_PROGRAM;
  char* argv[] = {program, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program, nullptr, nullptr, argv, environ), 0);

  const std::string title = "网关搜索工具 --- 凯途数码";
  Window w = 0;
  for (int i = 0; i < 1200 && !w; ++i) {  // up to a minute
    w = findWindow(d, DefaultRootWindow(d), title);
    if (!w) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!w) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
  ASSERT_NE(w, 0u) << "the dialog did not appear";

  // The drop-down has the focus; Tab moves to "搜索设备", space presses it.
  // A loaded machine (sanitizers, parallel tests) maps the window late: keys
  // sent before it is ready are lost, so wait for it to show, then give its
  // controls time to settle.
  for (int i = 0; i < 1200; ++i) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(d, w, &attributes) && attributes.map_state == IsViewable) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  key(d, XK_Tab);
  key(d, XK_space);

  bool searching = false;
  for (int i = 0; i < 1500 && !searching; ++i) {
    searching = !gateway.requests().empty();
    if (!searching) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!searching) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
  ASSERT_TRUE(searching) << "no request reached the gateway";

  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XFlush(d);
  // How long the exit takes is the sanitizers' and the machine's business; the
  // generous bound only turns a hang into a failure.
  int rc = waitExit(pid, 60000);
  if (rc == -1) kill(pid, SIGKILL), waitpid(pid, nullptr, 0);
  EXPECT_EQ(rc, 0);
  // A close that waited for the search would have let all four passes ask,
  // one request from each adapter in each. The close stops it in the pass it
  // reaches, the first on an idle machine; a loaded one may hand the close
  // over a pass or two later, never after the whole search.
  // Everything the program sent is on its way now; give the gateway time to
  // record it.
  for (int i = 0; i < 1500 && gateway.requests().size() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_GE(gateway.requests().size(), 2u);
  EXPECT_LT(gateway.requests().size(), 8u) << "the close let the search run to its end";
  XCloseDisplay(d);
}
