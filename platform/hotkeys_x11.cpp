/*
 * Grabs key combinations on the X root window and reports their presses. Once constructed, a
 * single thread does all work on the X connection: registerKey and unregisterKey queue a request,
 * wake that thread through an event descriptor and wait a limited time for its answer. The thread
 * alternates between requests and key events until it is told to stop or the connection fails,
 * then releases its grabs. X errors arrive through a process-wide handler that finds the right
 * object by its connection. When no usable display exists, the thread is never started and
 * registrations are refused.
 */
#include "platform/hotkeys_x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <map>
#include <set>
#include <vector>

namespace tw::platform {

namespace {

// The process has one X error handler. Ours is installed once and never
// swapped around calls: it keeps the errors of the layers' connections for
// them and gives every other error to the handler that was there before
// (the toolkit's), as if we were not there.
struct ErrorRouting {
  std::mutex mutex;
  std::map<Display*, int*> layers;  // connection -> where its last error goes
  XErrorHandler previous = nullptr;
};
ErrorRouting& routing() {
  static ErrorRouting r;
  return r;
}

int onXError(Display* display, XErrorEvent* error) {
  ErrorRouting& r = routing();
  XErrorHandler previous;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.layers.find(display);
    if (it != r.layers.end()) {
      // Runs on the layer's thread, inside its own Xlib call.
      *it->second = error->error_code;
      return 0;
    }
    // Copied so the older handler runs without the mutex and may itself cause a routed error
    // without deadlock.
    previous = r.previous;
  }
  return previous ? previous(display, error) : 0;
}

void installErrorHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    XErrorHandler previous = XSetErrorHandler(&onXError);
    std::lock_guard<std::mutex> lock(routing().mutex);
    routing().previous = previous;
  });
}

unsigned int xModifiers(int bits) {
  unsigned int m = 0;
  if (bits & kHotKeyAlt) m |= Mod1Mask;
  if (bits & kHotKeyControl) m |= ControlMask;
  if (bits & kHotKeyShift) m |= ShiftMask;
  if (bits & kHotKeyWin) m |= Mod4Mask;
  return m;
}

// The modifier mask that carries the key with this keysym, 0 when none does.
unsigned int maskOfKey(Display* display, XModifierKeymap* map, KeySym sym) {
  KeyCode code = XKeysymToKeycode(display, sym);
  if (!code) return 0;
  // The map has eight rows of max_keypermod codes, one row per modifier bit; with 4 codes a row, a
  // match at entry 16 lies in row 4 and gives 1 << 4 = 16, Mod2Mask.
  for (int mod = 0; mod < 8; ++mod)
    for (int i = 0; i < map->max_keypermod; ++i)
      if (map->modifiermap[mod * map->max_keypermod + i] == code) return 1u << mod;
  return 0;
}

}  // namespace

// Shared by the caller and the key thread, so it outlives a caller that gives up. The thread
// writes result before it sets done under the mutex, and the caller reads result only after seeing
// done.
struct X11GlobalHotKeys::Request {
  enum Op { kRegister, kUnregister } op = kRegister;
  int number = 0;
  int modifiers = 0;
  int virtualKey = 0;
  bool done = false;
  bool result = false;
  // The caller stopped waiting: a grab made now must not stay.
  bool abandoned = false;
};

// Belongs to the key thread once that runs, so it has no lock. The error routing holds the address
// of lastError, so this object must live until its route is erased.
struct X11GlobalHotKeys::Grabs {
  struct Grab {
    int number;
    int modifiers;
    int virtualKey;
    KeyCode code;
    unsigned int mask;
  };
  std::vector<Grab> held;
  std::vector<unsigned int> lockSets;  // every combination of the lock masks
  unsigned int lockMask = 0;
  int lastError = 0;
};

unsigned long X11GlobalHotKeys::keysymOf(int vk) {
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  // Letters map to the lower-case keysyms, as Shift is carried by the modifiers: 66 gives XK_b.
  // The function keys are consecutive, so 0x74 gives XK_F5.
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);
  return 0;
}

X11GlobalHotKeys::X11GlobalHotKeys(Logger log, std::string displayName, std::chrono::milliseconds answerWithin)
    : log_(std::move(log)), answerWithin_(answerWithin), grabs_(std::make_unique<Grabs>()) {
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  const char* x = std::getenv("DISPLAY");
  if (wayland && *wayland) {
    refusal_ = "Global hot keys are off: this is a Wayland session, where key grabs reach X programs only";
  } else if (displayName.empty() && !(x && *x)) {
    refusal_ = "Global hot keys are off: there is no X display (DISPLAY is not set)";
  } else {
    display_ = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
    if (!display_)
      refusal_ = "Global hot keys are off: the X display " + (displayName.empty() ? std::string(x) : displayName) +
                 " cannot be opened";
  }
  if (display_) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
      XCloseDisplay(static_cast<Display*>(display_));
      display_ = nullptr;
      refusal_ = "Global hot keys are off: no event descriptor for their thread";
    }
  }
  if (!refusal_.empty()) {
    if (log_) log_(refusal_);
    return;
  }
  installErrorHandler();
  {
    // The route must exist before the thread starts, or an error from its first calls would go to
    // the older handler.
    std::lock_guard<std::mutex> lock(routing().mutex);
    routing().layers[static_cast<Display*>(display_)] = &grabs_->lastError;
  }
  thread_ = std::thread(&X11GlobalHotKeys::run, this);
}

X11GlobalHotKeys::~X11GlobalHotKeys() {
  shutdown();
  if (wakeFd_ >= 0) close(wakeFd_);
}

void X11GlobalHotKeys::setPressHandler(PressHandler handler) {
  std::lock_guard<std::mutex> lock(handlerMutex_);
  handler_ = std::move(handler);
}

void X11GlobalHotKeys::wake() {
  // The count stays in the descriptor until read, so a wake sent just before the thread enters
  // poll is not lost.
  uint64_t one = 1;
  if (write(wakeFd_, &one, sizeof one) < 0) {
    // The counter is full only when the thread is far behind; it wakes anyway.
  }
}

bool X11GlobalHotKeys::submit(const std::shared_ptr<Request>& request) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopping_ || !thread_.joinable()) return false;
  requests_.push_back(request);
  wake();
  // Waiting releases the mutex, which the thread needs to take the request and answer it. The
  // press handler runs on that thread, so a registration made inside it cannot be answered and
  // runs into this timeout.
  if (!answered_.wait_for(lock, answerWithin_, [&] { return request->done; })) {
    request->abandoned = true;
    if (log_) log_("Global hot keys: the key thread did not answer in time; the key counts as refused");
    return false;
  }
  return request->result;
}

bool X11GlobalHotKeys::registerKey(int number, int modifierBits, int virtualKey) {
  if (!refusal_.empty() || !keysymOf(virtualKey)) return false;
  auto request = std::make_shared<Request>();
  request->op = Request::kRegister;
  request->number = number;
  request->modifiers = modifierBits;
  request->virtualKey = virtualKey;
  return submit(request);
}

void X11GlobalHotKeys::unregisterKey(int number) {
  if (!refusal_.empty()) return;
  auto request = std::make_shared<Request>();
  request->op = Request::kUnregister;
  request->number = number;
  submit(request);
}

void X11GlobalHotKeys::shutdown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    if (thread_.joinable()) wake();
  }
  // The thread releases every grab and closes its connection before it ends.
  if (thread_.joinable()) thread_.join();
  setPressHandler(nullptr);
}

void X11GlobalHotKeys::perform(Request& request) {
  auto* display = static_cast<Display*>(display_);
  Window root = DefaultRootWindow(display);
  Grabs& g = *grabs_;
  if (request.op == Request::kUnregister) {
    for (auto it = g.held.begin(); it != g.held.end();) {
      if (it->number != request.number) {
        ++it;
        continue;
      }
      for (unsigned int locks : g.lockSets) XUngrabKey(display, it->code, it->mask | locks, root);
      it = g.held.erase(it);
    }
    XSync(display, False);
    request.result = true;
    return;
  }
  KeyCode code = XKeysymToKeycode(display, keysymOf(request.virtualKey));
  unsigned int mask = xModifiers(request.modifiers);
  if (!code) return;
  // X lets one client grab a combination twice; Windows refuses the second.
  for (const Grabs::Grab& held : g.held)
    if (held.code == code && held.mask == mask) return;
  g.lastError = 0;
  std::vector<unsigned int> made;
  // X compares modifiers exactly, so the key is grabbed once for each state of the lock keys;
  // otherwise it would go dead while Num Lock is on.
  for (unsigned int locks : g.lockSets) {
    XGrabKey(display, code, mask | locks, root, False, GrabModeAsync, GrabModeAsync);
    made.push_back(locks);
  }
  // A grab that somebody else holds fails with BadAccess, reported only now.
  XSync(display, False);
  if (g.lastError) {
    // Our own ungrab of a combination we never got touches nobody else's.
    for (unsigned int locks : made) XUngrabKey(display, code, mask | locks, root);
    XSync(display, False);
    g.lastError = 0;
    return;
  }
  g.held.push_back({request.number, request.modifiers, request.virtualKey, code, mask});
  request.result = true;
}

void X11GlobalHotKeys::run() {
  auto* display = static_cast<Display*>(display_);
  Grabs& g = *grabs_;
  XModifierKeymap* map = XGetModifierMapping(display);
  unsigned int num = map ? maskOfKey(display, map, XK_Num_Lock) : 0;
  unsigned int scroll = map ? maskOfKey(display, map, XK_Scroll_Lock) : 0;
  if (map) XFreeModifiermap(map);
  // The set drops duplicates from a missing lock key. With Num Lock on 16, Caps Lock 2 and no
  // Scroll Lock it holds 0, 2, 16 and 18.
  std::set<unsigned int> sets;
  for (unsigned int n : {0u, num})
    for (unsigned int c : {0u, static_cast<unsigned int>(LockMask)})
      for (unsigned int s : {0u, scroll}) sets.insert(n | c | s);
  g.lockSets.assign(sets.begin(), sets.end());
  g.lockMask = num | scroll | LockMask;

  for (;;) {
    std::deque<std::shared_ptr<Request>> work;
    bool stop;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Taking the whole queue lets the X calls run without the mutex. The stop flag is read under
      // the same lock, and submit refuses requests once it is set, so whatever was queued earlier
      // is still carried out.
      work.swap(requests_);
      stop = stopping_;
    }
    for (auto& request : work) {
      perform(*request);
      std::lock_guard<std::mutex> lock(mutex_);
      if (request->abandoned && request->op == Request::kRegister && request->result) {
        // The caller took it as refused: do not keep a key nobody knows of.
        Request release;
        release.op = Request::kUnregister;
        release.number = request->number;
        // Runs with the mutex held, so perform must never lock it.
        perform(release);
      }
      request->done = true;
    }
    if (!work.empty()) answered_.notify_all();
    if (stop) break;

    // Xlib may have read events into its own queue during the calls above, where poll on the
    // connection would not see them, so the queue is emptied before sleeping.
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != KeyPress) continue;
      // Removes the lock keys and the mouse buttons: Ctrl with Num Lock on arrives as 20, and 20 &
      // ~18 = 4 matches the stored ControlMask.
      unsigned int state = event.xkey.state & ~g.lockMask & (ShiftMask | ControlMask | Mod1Mask | Mod4Mask);
      for (const Grabs::Grab& held : g.held) {
        if (held.code != event.xkey.keycode || held.mask != state) continue;
        PressHandler handler;
        {
          std::lock_guard<std::mutex> lock(handlerMutex_);
          // Called from a copy, so the handler may call setPressHandler without deadlock.
          handler = handler_;
        }
        if (handler) handler(held.modifiers, held.virtualKey);
        break;
      }
    }

    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      uint64_t count;
      while (read(wakeFd_, &count, sizeof count) > 0) {
      }
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) break;  // the server went away
  }

  // Release everything, and tell any caller still waiting that nothing holds.
  for (const Grabs::Grab& held : g.held)
    for (unsigned int locks : g.lockSets)
      XUngrabKey(display, held.code, held.mask | locks, DefaultRootWindow(display));
  g.held.clear();
  XSync(display, False);
  {
    std::lock_guard<std::mutex> lock(routing().mutex);
    // Erased after the last sync, so errors from the releases still reach this layer, and before
    // the connection is freed.
    routing().layers.erase(display);
  }
  XCloseDisplay(display);
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  // Their result is still false here, so callers blocked in submit get a refusal instead of
  // waiting for the timeout.
  for (auto& request : requests_) request->done = true;
  requests_.clear();
  answered_.notify_all();
}

}  // namespace tw::platform
