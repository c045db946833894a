#pragma once
// Lets gtest print wxString values as text rather than as a list of numbers.
#include <ostream>

#include <wx/string.h>

inline void PrintTo(const wxString& s, std::ostream* os) {
  *os << '"' << s.utf8_str().data() << '"';
}
