#pragma once
// System-wide hot keys, as Windows registers them for a window: a key
// combination under a number, refused when anybody already holds it, and a
// press delivered wherever the focus is. Values keep the Windows form, so
// stored settings mean the same everywhere: modifier bits Alt 1, Ctrl 2,
// Shift 4, Win 8; virtual-key codes 48-57 for the digits, 65-90 for the
// letters, 0x60-0x69 for the keypad digits and 0x70-0x87 for F1-F24.
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tw::platform {

enum HotKeyModifier : int { kHotKeyAlt = 1, kHotKeyControl = 2, kHotKeyShift = 4, kHotKeyWin = 8 };

class GlobalHotKeys {
 public:
  // Gets the modifier bits and virtual key of a registered combination.
  using PressHandler = std::function<void(int modifierBits, int virtualKey)>;

  virtual ~GlobalHotKeys() = default;
  // Where presses go. The handler runs on the layer's own thread (the fake:
  // on the thread that injects), so it must only hand the press over.
  virtual void setPressHandler(PressHandler handler) = 0;
  // False when the combination is taken (by another program or by an earlier
  // registration here) or cannot be registered at all.
  virtual bool registerKey(int number, int modifierBits, int virtualKey) = 0;
  // Releases what was registered under the number; unknown numbers are ignored.
  virtual void unregisterKey(int number) = 0;
  // Releases every key and stops delivering presses; later registrations fail.
  virtual void shutdown() = 0;
};

// Records what is held, refuses what a test scripts, and delivers the presses
// a test injects, on the injecting thread.
class FakeGlobalHotKeys : public GlobalHotKeys {
 public:
  struct Key {
    int number;
    int modifiers;
    int virtualKey;
    bool operator==(const Key& o) const {
      return number == o.number && modifiers == o.modifiers && virtualKey == o.virtualKey;
    }
  };

  void setPressHandler(PressHandler handler) override {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }
  bool registerKey(int number, int modifiers, int virtualKey) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++registerCalls;
    if (down_) return false;
    auto refused = std::find(refuse.begin(), refuse.end(), std::make_pair(modifiers, virtualKey));
    if (refused != refuse.end()) return false;
    for (const Key& k : held)
      if (k.modifiers == modifiers && k.virtualKey == virtualKey) return false;
    held.push_back({number, modifiers, virtualKey});
    return true;
  }
  void unregisterKey(int number) override {
    std::lock_guard<std::mutex> lock(mutex_);
    held.erase(std::remove_if(held.begin(), held.end(), [&](const Key& k) { return k.number == number; }),
               held.end());
    unregistered.push_back(number);
  }
  void shutdown() override {
    std::lock_guard<std::mutex> lock(mutex_);
    held.clear();
    down_ = true;
    handler_ = nullptr;
  }
  // A press of a combination; delivered only when it is held, as a grab would.
  bool press(int modifiers, int virtualKey) {
    PressHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bool isHeld = std::any_of(held.begin(), held.end(), [&](const Key& k) {
        return k.modifiers == modifiers && k.virtualKey == virtualKey;
      });
      if (!isHeld || !handler_) return false;
      handler = handler_;
    }
    handler(modifiers, virtualKey);
    return true;
  }
  bool isDown() const { return down_; }

  // Combinations (modifiers, virtual key) that "another program" holds.
  std::vector<std::pair<int, int>> refuse;
  std::vector<Key> held;
  std::vector<int> unregistered;
  int registerCalls = 0;

 private:
  std::mutex mutex_;
  PressHandler handler_;
  bool down_ = false;
};

}  // namespace tw::platform
