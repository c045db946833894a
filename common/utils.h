#pragma once
// Small helpers shared across the client; stateless, callable from any thread.
#include <wx/string.h>

#include <cstdint>
#include <vector>

namespace tw {

// True when the dotted version a ("5.1.4") is lower than b. Each of the three
// parts is compared as a number (leading digits; none gives 0). Without a
// dot the whole text gives all three numbers; with one dot the second number
// also serves as the third.
bool isVersionLessThan(const wxString& a, const wxString& b);
// The three numbers of a dotted version as isVersionLessThan reads them.
// False when a number does not fit 32 bits: the version is unreadable (its
// numbers saturate, so that a newer version still compares as newer).
bool readVersion(const wxString& text, int32_t (&part)[3]);

// Splits a list at sep, keeping an empty token between two separators but
// not a trailing one; entries are never quoted or escaped.
std::vector<wxString> splitTokens(const wxString& text, wxUniChar sep);

// Splits "host:port", "[v6]:port", "[v6]" or a bare IPv6 address. The port
// is defaultPort when none is given or it is not a whole signed 32-bit number.
void splitHostPort(const wxString& text, wxString& host, int32_t& port, int32_t defaultPort);

// A rendezvous address ("<id>-<pin>", Base58): 21 to 29 characters, no ":",
// no ".", exactly one "-".
bool isRendezvousAddress(const wxString& text);

// A comma list of settings and server answers: split at every ",", keeping
// an empty token between two commas but not one after a final comma. No
// quoting or escaping; an empty text is no token.
std::vector<wxString> splitCommaList(const wxString& text);

// Blowfish CFB-64 under the fixed initialisation vector; each call is its own
// stream. Keys must be 4 to 56 bytes: any other length, a negative length or
// a missing buffer logs an error and returns false without writing.
bool encryptBuffer(const uint8_t* key, int32_t keyLength, const uint8_t* input, uint8_t* output,
                   int32_t length);
bool decryptBuffer(const uint8_t* key, int32_t keyLength, const uint8_t* input, uint8_t* output,
                   int32_t length);
// The same cipher and checks under another initialisation vector (offset 0).
bool blowfishCfb64(bool encipher, const uint8_t (&iv)[8], const uint8_t* key, int32_t keyLength,
                   const uint8_t* input, uint8_t* output, int32_t length);

// "Full Name (login)" of the account running the process, as servers see it.
wxString getUserDisplayName();

// A C0 or C1 control character, or DEL: what must not reach a line of a
// report or of the settings file as it stands.
bool isControlChar(wxUniChar c);

// The text as a report shows it: each control character a blank, so that a
// server's text can neither end a line nor start a forged one.
wxString blankControls(const wxString& text);

// Seconds since 1970 counted in local time, as connection times are kept and
// reported.
int64_t localSecondsNow();

}  // namespace tw
