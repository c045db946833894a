#pragma once
// Small rules of device use shared by the hooks, the auto-use entries and the
// saved passwords: how a server's texts become part of a settings key or of a
// shell command, and how the delay settings read.
#include <cstdint>

#include <wx/string.h>

namespace tw {

// A server-supplied text made safe as one part of a settings key: "/" and "\"
// become "_", and a part that is exactly "." or ".." has its dots replaced, so
// it can neither leave the group nor name another key. Other texts unchanged.
wxString configKeyPart(const wxString& text);

// A text made one word for the shell: unchanged when it is non-empty and only
// of letters, digits and @ % + = : , . / _ -; else in single quotes, each "'"
// written as '\''.
wxString shellQuote(const wxString& text);

// The text that names a server in per-device settings keys: the name or the
// serial, with "|" and the interface name when that qualifies it.
wxString qualifiedServerKey(const wxString& serverName, const wxString& serverSerial,
                            const wxString& interfaceName, bool byName, bool byInterface);

// A delay setting in whole seconds: optional blanks and sign, then digits up to
// the first other character; no digits gives 0. Negative counts as 0, and the
// value is capped at one day.
int64_t parseDelaySeconds(const wxString& text);
constexpr int64_t kMaxDelaySeconds = 86400;

// The five auto-use keys of one device, most specific first.
struct AutoUseKeys {
  wxString devicePort, device, port, server;
  static constexpr const char* all = "/AutoShare/All";
};
AutoUseKeys autoUseKeys(const wxString& serverKey, uint16_t idProduct, uint16_t idVendor,
                        uint32_t address);

}  // namespace tw
