#pragma once
// The files the client carries inside its executable.
#include <wx/string.h>

#include <string>

namespace tw {

// The embedded file of that name (case-sensitive), or an empty text.
// "language.txt" and "license.txt" are decoded from UTF-8; every other file
// comes back one character per byte, so each character's code is the byte.
// Every call returns a fresh copy.
wxString getResource(const wxString& name);

// The raw bytes of the embedded file of that name; empty for any other name.
std::string getResourceBytes(const std::string& name);

}  // namespace tw
