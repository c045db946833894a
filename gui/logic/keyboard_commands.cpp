#include "gui/logic/keyboard_commands.h"

#include <wx/defs.h>

#include "common/utils.h"

namespace tw {

KeyDecision decideKey(int keyCode, wxUniChar character, bool alt, bool, bool shift) {
  // The character of a letter key is its capital, or the small letter.
  auto is = [&](char capital) { return character == capital || character == capital - 'A' + 'a'; };
  // Debug mode is switched, and the key still reaches the control.
  if (alt && is('D')) return {KeyCommand::kToggleDebug, true};
  if (alt && is('C')) return {KeyCommand::kCustomCommand, false};
  if (shift && keyCode == WXK_F10) return {KeyCommand::kItemMenu, false};
  if (shift && keyCode == WXK_F8) return {KeyCommand::kForgetAllPasswords, false};
  if (shift && keyCode == WXK_F9) return {KeyCommand::kForgetDevicePassword, false};
  return {};
}

bool holdsSavedPassword(const wxString& savedPasswords, const wxString& serverKey, uint32_t address) {
  // Whole keys only: "hub1.7" must not find "hub1.70" or "myhub1.7".
  const wxString entryKey = wxString::Format("%s.%u", serverKey, unsigned(address));
  std::vector<wxString> items = splitCommaList(savedPasswords);
  for (size_t i = 0; i < items.size(); i += 2)
    if (items[i] == entryKey) return true;
  return false;
}

}  // namespace tw
