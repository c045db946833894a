#pragma once
// The rules of the ignored devices dialog, without the dialog: how a
// server's list becomes lines, and what the dialog posts.
#include <cstdint>
#include <vector>

#include <wx/string.h>

namespace tw {

struct IgnoredLine {
  wxString shown;  // "0x04d8       0x0101       ABC"
  wxString entry;  // exactly as the server sent it, for the unignore request
};

// The lines of a server's answer ("4d8/101,1234/5678/ABC"); malformed
// entries are left out.
std::vector<IgnoredLine> ignoredDeviceLines(const wxString& answer);

// The translated column headings ("Vendor Id<TAB>Product Id<TAB>Serial
// Number") set out in the shown lines' fixed-pitch columns: a tab stop of the
// label would put each title elsewhere than its column. A title too long
// for its column keeps one blank after it.
wxString ignoredDeviceHeadings(const wxString& titles);

// A whole hexadecimal number of at most 32 bits, "0x" allowed in front.
bool readWholeHex(const wxString& text, uint32_t& value);

}  // namespace tw
