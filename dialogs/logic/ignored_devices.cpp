/*
 * Turns a server's comma-separated device list into fixed-pitch lines, each kept with its raw
 * entry, and pads the headings to the same column width, so the line format and kColumnWidth have
 * to change together.
 */
#include "dialogs/logic/ignored_devices.h"

#include "common/utils.h"

namespace tw {

bool readWholeHex(const wxString& text, uint32_t& value) {
  wxString digits = text;
  if (digits.StartsWith("0x") || digits.StartsWith("0X")) digits = digits.Mid(2);
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (wxUniChar c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = static_cast<int>(c.GetValue() - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<int>(c.GetValue() - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<int>(c.GetValue() - 'A' + 10);
    if (d < 0) return false;
    v = v * 16 + static_cast<uint64_t>(d);
    // An id that does not fit 32 bits is not one a device can have.
    if (v > 0xFFFFFFFFull) return false;
  }
  // Written only on success; a refused text leaves the caller's value as it was.
  value = static_cast<uint32_t>(v);
  return true;
}

namespace {
// "0x04d8" and the seven blanks after it.
constexpr size_t kColumnWidth = 13;
}  // namespace

wxString ignoredDeviceHeadings(const wxString& titles) {
  const std::vector<wxString> columns = splitTokens(titles, '\t');
  wxString out;
  for (size_t i = 0; i < columns.size(); ++i) {
    out += columns[i];
    // "Vendor Id" has 9 characters and gets 4 blanks, so the next title starts after 13; the last
    // title gets none.
    const size_t length = columns[i].length();
    if (i + 1 < columns.size()) out += wxString(' ', length < kColumnWidth ? kColumnWidth - length : 1);
  }
  return out;
}

std::vector<IgnoredLine> ignoredDeviceLines(const wxString& answer) {
  std::vector<IgnoredLine> lines;
  for (const wxString& entry : splitTokens(answer, ',')) {
    const std::vector<wxString> fields = splitTokens(entry, '/');
    uint32_t vendor = 0, product = 0;
    if (fields.size() < 2 || !readWholeHex(fields[0], vendor) || !readWholeHex(fields[1], product)) continue;
    const wxString serial = fields.size() > 2 ? fields[2] : wxString();
    // "4d8/101" becomes 0x04d8 and 0x0101 with an empty serial; an id above 0xffff takes more than
    // four digits and pushes the rest of its line right.
    lines.push_back({wxString::Format("0x%04x       0x%04x       %s", vendor, product, serial), entry});
  }
  return lines;
}

}  // namespace tw
