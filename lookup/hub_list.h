#pragma once
// The list format of "/Settings/ManualHubs": entries joined by "," with no
// blanks. An entry is "host:port" or a rendezvous address; both kinds are
// opaque texts here, compared whole and exactly, so "hub:7575" is never found
// inside "myhub:7575". The manual and the rendezvous lookups share these rules.
#include <cstdint>
#include <vector>

#include <wx/string.h>

namespace tw {

// Split at ",", keeping an empty entry between two commas but not a trailing one.
std::vector<wxString> splitHubList(const wxString& list);
bool hubListContains(const wxString& list, const wxString& entry);
// Appends the entry unless it is listed; false when the list is unchanged.
bool hubListAdd(wxString& list, const wxString& entry);
// Drops every entry equal to this one, and the empty entries with them; false
// (list untouched) when the entry was not listed.
bool hubListRemove(wxString& list, const wxString& entry);

// "host:port" as the list stores it.
wxString hubEntry(const wxString& host, int32_t port);
// A whole decimal integer (optional sign, no blanks) that fits 32 bits.
bool readWholeDecimal(const wxString& text, int64_t& value);
inline bool isValidHubPort(int64_t port) { return port >= 1 && port <= 65535; }

// A server entry split at its last ":"; false for a rendezvous address, an
// entry without ":", a port that is not a whole decimal number or one outside
// 1-65535. The host keeps any brackets.
bool parseHubEntry(const wxString& entry, wxString& host, int32_t& port);

// True when one of the ","-separated parts of list is a whole decimal number
// equal to port ("/General/SSLPort").
bool isSSLPort(int32_t port, const wxString& list);

}  // namespace tw
