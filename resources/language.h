#pragma once
// The language table: every text the client shows is a key looked up here.
#include <wx/string.h>

namespace tw {

// Makes the code ("EN-US", "DE-DE", ...) the current language. No check, no
// change of case; called once at start-up before any thread translates.
void setLanguage(const wxString& code);
wxString currentLanguage();

// The current language's text for the key (backslash-n pairs become line
// breaks); a key missing from the current block is taken from the first later
// block that holds it; the key itself when none does.
wxString translate(const wxString& key);

// A copy of the document with every key of the current block replaced by its
// XML-escaped text (one pass, the longest key at each position wins, inserted
// text is never scanned again). Unchanged when the code has no block.
wxString translateAllKeys(const wxString& document);

// Tests only: replaces the embedded table with the given text (nullptr puts
// the embedded one back). The text must outlive its use.
void setLanguageTableForTesting(const wxString* table);

}  // namespace tw
