// traytest: the smallest system tray a test needs. It owns the tray
// selection of screen 0, takes every icon that asks to dock into its own
// 200x32 window (reparented, told it is embedded, mapped), prints
// "DOCKED <window id>" for each, and ends on SIGTERM, handing the icons back
// to the root window as a tray does (so their owners live on). It prints
// "READY" once it owns the selection.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr long kRequestDock = 0;
constexpr long kEmbeddedNotify = 0;
constexpr int kIconSize = 32;

int g_stopPipe[2] = {-1, -1};

void onTerm(int) {
  const char c = 0;
  ssize_t ignored = write(g_stopPipe[1], &c, 1);
  (void)ignored;
}

// An icon may go away between its request and our answer.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main() {
  if (pipe(g_stopPipe) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = onTerm;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "traytest: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(ignoreErrors);
  const int screen = DefaultScreen(dpy);
  const Window root = RootWindow(dpy, screen);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = 0xd0d0d0;
  attrs.event_mask = SubstructureNotifyMask | StructureNotifyMask;
  const Window tray = XCreateWindow(dpy, root, 0, 0, 200, kIconSize, 0, CopyFromParent, InputOutput, CopyFromParent,
                                    CWBackPixel | CWEventMask, &attrs);
  XStoreName(dpy, tray, "traytest");
  const long orientation = 0;  // horizontal
  XChangeProperty(dpy, tray, XInternAtom(dpy, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&orientation), 1);
  const long visual = static_cast<long>(XVisualIDFromVisual(DefaultVisual(dpy, screen)));
  XChangeProperty(dpy, tray, XInternAtom(dpy, "_NET_SYSTEM_TRAY_VISUAL", False), XA_VISUALID, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&visual), 1);
  XMapRaised(dpy, tray);

  char name[64];
  std::snprintf(name, sizeof name, "_NET_SYSTEM_TRAY_S%d", screen);
  const Atom selection = XInternAtom(dpy, name, False);
  const Atom opcode = XInternAtom(dpy, "_NET_SYSTEM_TRAY_OPCODE", False);
  const Atom xembed = XInternAtom(dpy, "_XEMBED", False);
  const Atom manager = XInternAtom(dpy, "MANAGER", False);
  XSetSelectionOwner(dpy, selection, tray, CurrentTime);
  if (XGetSelectionOwner(dpy, selection) != tray) {
    std::fprintf(stderr, "traytest: another tray owns %s\n", name);
    return 1;
  }
  // Icons already waiting for a tray dock when they hear of one.
  XClientMessageEvent announce{};
  announce.type = ClientMessage;
  announce.window = root;
  announce.message_type = manager;
  announce.format = 32;
  announce.data.l[0] = CurrentTime;
  announce.data.l[1] = static_cast<long>(selection);
  announce.data.l[2] = static_cast<long>(tray);
  XSendEvent(dpy, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&announce));
  XFlush(dpy);
  std::printf("READY\n");
  std::fflush(stdout);

  std::vector<Window> icons;
  int docked = 0;
  pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {g_stopPipe[0], POLLIN, 0}};
  for (;;) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (ev.type != ClientMessage || ev.xclient.message_type != opcode || ev.xclient.data.l[1] != kRequestDock)
        continue;
      const Window icon = static_cast<Window>(ev.xclient.data.l[2]);
      XSelectInput(dpy, icon, StructureNotifyMask | PropertyChangeMask);
      // Should this process die, the server hands the icon back to the root
      // window instead of destroying it with ours.
      XAddToSaveSet(dpy, icon);
      icons.push_back(icon);
      XReparentWindow(dpy, icon, tray, docked * kIconSize % 200, 0);
      XResizeWindow(dpy, icon, kIconSize, kIconSize);
      XClientMessageEvent notify{};
      notify.type = ClientMessage;
      notify.window = icon;
      notify.message_type = xembed;
      notify.format = 32;
      notify.data.l[0] = CurrentTime;
      notify.data.l[1] = kEmbeddedNotify;
      notify.data.l[3] = static_cast<long>(tray);
      notify.data.l[4] = 0;  // protocol version
      XSendEvent(dpy, icon, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
      XMapRaised(dpy, icon);
      XSync(dpy, False);
      ++docked;
      std::printf("DOCKED 0x%lx\n", static_cast<unsigned long>(icon));
      std::fflush(stdout);
    }
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
  }
  for (Window icon : icons) {
    XUnmapWindow(dpy, icon);
    XReparentWindow(dpy, icon, root, 0, 0);
  }
  XSync(dpy, False);
  XDestroyWindow(dpy, tray);
  XCloseDisplay(dpy);
  return 0;
}
