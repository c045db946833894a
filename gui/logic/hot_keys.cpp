#include "gui/logic/hot_keys.h"

#include <algorithm>
#include <climits>

#include <wx/log.h>

#include "common/bus_ids.h"
#include "common/utils.h"
#include "platform/hotkeys.h"

namespace tw {

namespace {

// The leading decimal digits of a text, no sign, no blanks; none gives 0.
// Saturates at limit instead of wrapping into another number.
uint64_t leadingDigits(const wxString& text, uint64_t limit) {
  uint64_t value = 0;
  for (wxUniChar c : text) {
    if (c < '0' || c > '9') break;
    value = std::min<uint64_t>(limit, value * 10 + (c.GetValue() - '0'));
  }
  return value;
}

int leadingInt(const wxString& text) { return static_cast<int>(leadingDigits(text, INT_MAX)); }

// The first entry of the device for the action, or -1: the dialog shows,
// changes and removes only that one.
int findEntry(const std::vector<HotKeyEntry>& entries, bool use, const wxString& serial, uint32_t address) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const HotKeyEntry& e = entries[i];
    if (e.use == use && e.serverSerial == serial && e.address == address) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::vector<HotKeyEntry> readHotKeys(const wxString& stored) {
  std::vector<wxString> tokens = splitCommaList(stored);
  std::vector<HotKeyEntry> entries;
  for (size_t i = 0; i < tokens.size(); i += 5) {
    auto field = [&](size_t k) { return i + k < tokens.size() ? tokens[i + k] : wxString(); };
    HotKeyEntry e;
    e.use = field(0) == "U";
    e.serverSerial = field(1);
    e.address = static_cast<uint32_t>(leadingDigits(field(2), UINT32_MAX));
    e.modifiers = leadingInt(field(3));
    e.keyCode = leadingInt(field(4));
    entries.push_back(e);
  }
  return entries;
}

wxString writeHotKeys(const std::vector<HotKeyEntry>& entries) {
  wxString out;
  for (const HotKeyEntry& e : entries)
    out += wxString::Format("%s%s,%s,%u,%d,%d", out.empty() ? "" : ",", e.use ? "U" : "S", e.serverSerial,
                            unsigned(e.address), e.modifiers, e.keyCode);
  return out;
}

wxString modifiersToText(int modifiers) {
  wxString out;
  for (auto [bit, word] : {std::pair<int, const char*>{platform::kHotKeyShift, "SHIFT"},
                           {platform::kHotKeyControl, "CTRL"},
                           {platform::kHotKeyAlt, "ALT"},
                           {platform::kHotKeyWin, "WIN"}}) {
    if (!(modifiers & bit)) continue;
    if (!out.empty()) out += "+";
    out += word;
  }
  return out;
}

wxString keyCodeToText(int keyCode) { return wxString::Format("%u", static_cast<unsigned>(keyCode - 48)); }

wxString hotKeyText(int modifiers, int keyCode) { return modifiersToText(modifiers) + "+" + keyCodeToText(keyCode); }

int parseModifiers(const wxString& text) {
  int bits = 0;
  if (text.Contains("CTRL")) bits |= platform::kHotKeyControl;
  if (text.Contains("SHIFT")) bits |= platform::kHotKeyShift;
  if (text.Contains("ALT")) bits |= platform::kHotKeyAlt;
  if (text.Contains("WIN")) bits |= platform::kHotKeyWin;
  return bits;
}

int parseKeyCode(const wxString& text) {
  int plus = text.Find('+', true);
  return leadingInt(plus == wxNOT_FOUND ? text : text.Mid(plus + 1)) + 48;
}

// ---- the dialog's two lists -----------------------------------------------------

HotKeyChoices::HotKeyChoices(std::vector<HotKeyEntry> entries, const wxString& serverSerial, uint32_t address,
                             const wxString& noneText)
    : entries_(std::move(entries)), serial_(serverSerial), address_(address), none_(noneText) {
  for (Choice& list : lists_) {
    list.items.push_back(none_);
    for (int code = '0'; code <= '9'; ++code) {
      // A CTRL key that any device holds for either action is not offered.
      bool taken = std::any_of(entries_.begin(), entries_.end(), [&](const HotKeyEntry& e) {
        return e.modifiers == platform::kHotKeyControl && e.keyCode == code;
      });
      if (!taken) list.items.push_back(hotKeyText(platform::kHotKeyControl, code));
    }
  }
  for (List list : {kUse, kStop}) {
    int at = findEntry(entries_, list == kUse, serial_, address_);
    Choice& c = lists_[list];
    c.selected = none_;
    if (at < 0) continue;
    c.selected = hotKeyText(entries_[at].modifiers, entries_[at].keyCode);
    if (!holds(list, c.selected)) c.items.push_back(c.selected);
  }
}

bool HotKeyChoices::holds(List list, const wxString& text) const {
  const auto& items = lists_[list].items;
  return std::find(items.begin(), items.end(), text) != items.end();
}

void HotKeyChoices::select(List list, const wxString& text) {
  Choice& self = lists_[list];
  List otherList = list == kUse ? kStop : kUse;
  Choice& other = lists_[otherList];
  self.selected = text;
  if (!self.taken.empty()) {
    if (!holds(otherList, self.taken)) other.items.push_back(self.taken);
    self.taken.clear();
  }
  if (text == none_ || !holds(otherList, text)) return;
  // The other list falls back to None, never to whichever key sorts first.
  if (other.selected == text) other.selected = none_;
  other.items.erase(std::find(other.items.begin(), other.items.end(), text));
  self.taken = text;
}

std::vector<HotKeyEntry> HotKeyChoices::result() const {
  std::vector<HotKeyEntry> out = entries_;
  for (List list : {kUse, kStop}) {
    bool use = list == kUse;
    const wxString& text = lists_[list].selected;
    int at = findEntry(out, use, serial_, address_);
    if (text.empty() || text == none_) {
      if (at >= 0) out.erase(out.begin() + at);
    } else if (at >= 0) {
      out[at].modifiers = parseModifiers(text);
      out[at].keyCode = parseKeyCode(text);
    } else {
      out.push_back({use, serial_, address_, parseModifiers(text), parseKeyCode(text)});
    }
  }
  return out;
}

// ---- the window's registrations -------------------------------------------------

void HotKeyRegistry::releaseAll(platform::GlobalHotKeys& keys) {
  for (const Registration& r : held_) keys.unregisterKey(r.number);
  held_.clear();
}

void HotKeyRegistry::registerAll(platform::GlobalHotKeys& keys, const wxString& stored) {
  releaseAll(keys);
  int number = 0;
  for (const HotKeyEntry& e : readHotKeys(stored)) {
    if (!keys.registerKey(number, e.modifiers, e.keyCode)) {
      wxLogMessage("Failed to register Hot key for server %s address %u", e.serverSerial, unsigned(e.address));
      continue;
    }
    held_.push_back({number, e.use, e.serverSerial, e.address, e.modifiers, e.keyCode});
    ++number;
  }
}

std::optional<HotKeyRegistry::Request> HotKeyRegistry::onPress(int modifiers, int keyCode, const ServerTree& tree,
                                                              const TreeView& view) const {
  auto r = std::find_if(held_.begin(), held_.end(),
                        [&](const Registration& h) { return h.modifiers == modifiers && h.keyCode == keyCode; });
  if (r == held_.end()) return std::nullopt;
  TreeItem server = tree.serverItemBySerial(r->serverSerial);
  if (!server) return std::nullopt;  // not connected
  auto* data = dynamic_cast<ConnectionTreeItemData*>(view.data(server));
  if (!data) return std::nullopt;
  // The device's state is not consulted: the core decides what the request does.
  return Request{r->use ? BUS_USE_DEVICE : BUS_STOP_USING_DEVICE, r->address, data->event.connectionId};
}

}  // namespace tw
