/*
 * Keeps hub lists as comma-separated text and converts between host/port pairs and "host:port"
 * entries. Every list operation splits the text afresh, so no state is shared and the string
 * itself is the only record. Entries are matched as exact text, while ports are parsed and
 * compared as numbers.
 */
#include "lookup/hub_list.h"

#include "common/utils.h"

namespace tw {

std::vector<wxString> splitHubList(const wxString& list) { return splitTokens(list, ','); }

bool hubListContains(const wxString& list, const wxString& entry) {
  for (const wxString& e : splitHubList(list))
    if (e == entry) return true;
  return false;
}

bool hubListAdd(wxString& list, const wxString& entry) {
  if (hubListContains(list, entry)) return false;
  list = list.empty() ? entry : list + "," + entry;
  return true;
}

// Drops every copy of the entry, and empty items with them, but rewrites the list only on a match:
// removing "b" from "a,b,b" leaves "a".
bool hubListRemove(wxString& list, const wxString& entry) {
  bool found = false;
  wxString kept;
  for (const wxString& e : splitHubList(list)) {
    if (e == entry) {
      found = true;
      continue;
    }
    if (e.empty()) continue;
    if (!kept.empty()) kept += ",";
    kept += e;
  }
  if (found) list = kept;
  return found;
}

wxString hubEntry(const wxString& host, int32_t port) { return wxString::Format("%s:%d", host, port); }

bool readWholeDecimal(const wxString& text, int64_t& value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.length() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.length()) return false;
  int64_t v = 0;
  for (; i < text.length(); ++i) {
    const wxUniChar c = text[i];
    if (c < '0' || c > '9') return false;
    // The previous v is at most 0xFFFFFFFF, so this step cannot overflow 64 bits.
    v = v * 10 + (c.GetValue() - '0');
    // Beyond 32 bits no port or setting can match; stop before 64 bits overflow.
    if (v > 0xFFFFFFFFLL) return false;
  }
  value = negative ? -v : v;
  return true;
}

bool parseHubEntry(const wxString& entry, wxString& host, int32_t& port) {
  if (isRendezvousAddress(entry)) return false;
  // Searches from the right, so "a:b:80" is cut before "80". Both outputs stay untouched on
  // failure.
  const int colon = entry.Find(':', true);
  if (colon == wxNOT_FOUND) return false;
  int64_t value = 0;
  if (!readWholeDecimal(entry.Mid(colon + 1), value) || !isValidHubPort(value)) return false;
  host = entry.Left(colon);
  port = static_cast<int32_t>(value);
  return true;
}

bool isSSLPort(int32_t port, const wxString& list) {
  for (const wxString& part : splitHubList(list)) {
    int64_t value = 0;
    // Compared by value, so "0443" matches 443; non-numeric parts are skipped.
    if (readWholeDecimal(part, value) && value == port) return true;
  }
  return false;
}

}  // namespace tw
