#pragma once
// Hot keys: the stored records of "/General/HotKeys", the texts the hot keys
// dialog shows for them, the dialog's two lists, and the window's
// registrations that turn a pressed key into a use or stop request.
//
// Stored form: five comma-separated fields per key, records joined by ",":
// "U" (use) or any other text (stop using), the server's serial as it stands,
// the device address, the modifier bits and the virtual-key code, all decimal.
// The format has no escaping, so the dialog never writes a serial with a comma.
#include <cstdint>
#include <optional>
#include <vector>

#include <wx/string.h>

#include "gui/logic/server_tree.h"

namespace tw {

namespace platform {
class GlobalHotKeys;
}

struct HotKeyEntry {
  bool use = false;
  wxString serverSerial;
  uint32_t address = 0;
  int modifiers = 0;
  int keyCode = 0;
  bool operator==(const HotKeyEntry& o) const {
    return use == o.use && serverSerial == o.serverSerial && address == o.address && modifiers == o.modifiers &&
           keyCode == o.keyCode;
  }
};

// Every record of the stored text, in order; a record cut short takes empty
// texts for its missing fields. Numbers read their leading digits (none: 0).
std::vector<HotKeyEntry> readHotKeys(const wxString& stored);
wxString writeHotKeys(const std::vector<HotKeyEntry>& entries);

// "SHIFT+CTRL" ... of the bits, in the order SHIFT, CTRL, ALT, WIN.
wxString modifiersToText(int modifiers);
// The key code minus 48, as an unsigned number: "5" for the key 5.
wxString keyCodeToText(int keyCode);
// What the lists show: "CTRL+5".
wxString hotKeyText(int modifiers, int keyCode);
// The bits whose words the text holds anywhere ("CTRL", "SHIFT", "ALT", "WIN").
int parseModifiers(const wxString& text);
// The leading digits after the last "+", plus 48.
int parseKeyCode(const wxString& text);

// The hot keys dialog without its window: the keys offered for one device's
// use and stop actions. A key can be chosen for one action only; choosing it
// for one takes it out of the other list until another choice gives it back.
class HotKeyChoices {
 public:
  enum List { kUse = 0, kStop = 1 };

  HotKeyChoices(std::vector<HotKeyEntry> entries, const wxString& serverSerial, uint32_t address,
                const wxString& noneText);

  // The items of a list in the order they were added; the control sorts them.
  const std::vector<wxString>& items(List list) const { return lists_[list].items; }
  // The selected text; empty when nothing is selected.
  const wxString& selection(List list) const { return lists_[list].selected; }
  const wxString& noneText() const { return none_; }
  // The user chose text in the list.
  void select(List list, const wxString& text);
  // What OK stores: every entry of every device, in stored order, with this
  // device's choices applied. No selection counts as None.
  std::vector<HotKeyEntry> result() const;

 private:
  struct Choice {
    std::vector<wxString> items;
    wxString selected;
    // A key this list took from the other one; it goes back on the next change.
    wxString taken;
  };
  bool holds(List list, const wxString& text) const;

  std::vector<HotKeyEntry> entries_;
  wxString serial_;
  uint32_t address_;
  wxString none_;
  Choice lists_[2];
};

// The window's hot keys: what is registered with the system, under dense
// numbers from 0 in stored order, and what a press of one of them asks for.
class HotKeyRegistry {
 public:
  struct Registration {
    int number = 0;
    bool use = false;
    wxString serverSerial;
    uint32_t address = 0;
    int modifiers = 0;
    int keyCode = 0;
  };
  struct Request {
    int busId = 0;  // BUS_USE_DEVICE or BUS_STOP_USING_DEVICE
    uint32_t address = 0;
    uint16_t connectionId = 0;
  };

  // Releases what is held, then registers every stored record. A combination
  // that is taken is logged and skipped; the next one gets its number.
  void registerAll(platform::GlobalHotKeys& keys, const wxString& stored);
  void releaseAll(platform::GlobalHotKeys& keys);
  const std::vector<Registration>& registrations() const { return held_; }

  // The request of a press, when a registration has those keys and its
  // server (by serial, in any case) has an item in the tree.
  std::optional<Request> onPress(int modifiers, int keyCode, const ServerTree& tree, const TreeView& view) const;

 private:
  std::vector<Registration> held_;
};

}  // namespace tw
