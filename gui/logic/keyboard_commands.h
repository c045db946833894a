#pragma once
// The key combinations of the main window: which command a key press gives,
// and whether the press still goes on to the focused control.
#include <cstdint>

#include <wx/string.h>

namespace tw {

enum class KeyCommand {
  kNone,
  kItemMenu,             // Shift+F10: the focused item's pop-up menu
  kToggleDebug,          // Alt+D
  kCustomCommand,        // Alt+C
  kForgetAllPasswords,   // Shift+F8
  kForgetDevicePassword  // Shift+F9
};

struct KeyDecision {
  KeyCommand command = KeyCommand::kNone;
  bool passOn = true;
};

// Letters are told by the key's character, function keys by the key code
// (the toolkit's WXK_F8 ...); a combination needs its modifier and ignores
// the others, so Ctrl+Shift+F8 is Shift+F8.
KeyDecision decideKey(int keyCode, wxUniChar character, bool alt, bool control, bool shift);

// Whether the saved device passwords (pairs of entry key and sealed
// password) hold an entry for the device: a key equal to "<server key>.<address>".
bool holdsSavedPassword(const wxString& savedPasswords, const wxString& serverKey, uint32_t address);

}  // namespace tw
