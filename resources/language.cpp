/*
 * Translates interface text with a table in which a line holding just a language code is followed
 * by lines of key and value. translate looks up one key, while translateAllKeys replaces the keys
 * it finds throughout a document. Both read the table through table(), which gives the embedded
 * resource or a test's replacement. The language is a plain global, so setLanguage must not run
 * while another thread translates.
 */
#include "resources/language.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "resources/resources.h"

namespace tw {
namespace {

using Text = std::wstring;

const Text& embeddedTable() {
  // Decoded once, on first use; a function-local static is thread-safe.
  static const Text table = getResource("language.txt").ToStdWstring();
  return table;
}

std::atomic<const Text*> g_testTable{nullptr};
Text g_testTableStorage;
Text g_language;

const Text& table() {
  const Text* t = g_testTable.load(std::memory_order_acquire);
  return t ? *t : embeddedTable();
}

// Position of the line that holds exactly `code`, or npos.
std::size_t findCodeLine(const Text& tbl, const Text& code) {
  // A hit inside a longer line is passed over: searching for "en" also finds the end of "open",
  // which doesn't start a line. Callers rule out an empty code beforehand.
  std::size_t pos = 0;
  while ((pos = tbl.find(code, pos)) != Text::npos) {
    const bool startsLine = pos == 0 || tbl[pos - 1] == L'\n';
    const std::size_t end = pos + code.size();
    const bool endsLine = end == tbl.size() || tbl[end] == L'\n';
    if (startsLine && endsLine) return pos;
    pos += 1;
  }
  return Text::npos;
}

// Moving past the inserted text keeps a replacement that contains from from being replaced again.
// from must not be empty, or the loop would not end.
void replaceAll(Text& text, const Text& from, const Text& to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != Text::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

Text trimBlanks(const Text& s) {
  const auto first = s.find_first_not_of(L" \t");
  if (first == Text::npos) return {};
  const auto last = s.find_last_not_of(L" \t");
  return s.substr(first, last - first + 1);
}

// Works in one pass over the input, so the ampersands it writes are not escaped a second time.
Text xmlEscape(const Text& s) {
  Text out;
  out.reserve(s.size());
  for (wchar_t c : s) {
    switch (c) {
      case L'&': out += L"&amp;"; break;
      case L'<': out += L"&lt;"; break;
      case L'>': out += L"&gt;"; break;
      case L'"': out += L"&quot;"; break;
      case L'\'': out += L"&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

void setLanguageTableForTesting(const wxString* table) {
  if (table) {
    // The copy is finished before the pointer is published, so a reader that sees the pointer also
    // sees the complete text.
    g_testTableStorage = table->ToStdWstring();
    g_testTable.store(&g_testTableStorage, std::memory_order_release);
  } else {
    g_testTable.store(nullptr, std::memory_order_release);
  }
}

void setLanguage(const wxString& code) { g_language = code.ToStdWstring(); }

wxString currentLanguage() { return wxString(g_language); }

wxString translate(const wxString& key) {
  const Text& tbl = table();
  const Text k = key.ToStdWstring();
  // With no language set, the search covers the table from its start.
  std::size_t from = 0;
  if (!g_language.empty()) {
    from = findCodeLine(tbl, g_language);
    if (from == Text::npos) return key;
  }
  // The newline and tab around the key force a whole match, so "Open" doesn't hit "Open file". The
  // newline that ends the code line serves as the one before the first key.
  const std::size_t at = tbl.find(L"\n" + k + L"\t", from);
  if (at == Text::npos) return key;
  // Anything between the tab and the equals sign is skipped, and the value is taken without
  // trimming.
  const std::size_t eq = tbl.find(L'=', at + 1);
  if (eq == Text::npos) return key;
  const std::size_t eol = tbl.find(L'\n', eq);
  if (eol == Text::npos) return key;
  Text result = tbl.substr(eq + 1, eol - eq - 1);
  // A real line break would end the entry, so the table spells it as a backslash and an n.
  replaceAll(result, L"\\n", L"\n");
  return wxString(result);
}

wxString translateAllKeys(const wxString& document) {
  const Text& tbl = table();
  if (g_language.empty()) return document;
  const std::size_t codeLine = findCodeLine(tbl, g_language);
  if (codeLine == Text::npos) return document;

  // The block's keys, grouped by first character, longest first, so that the
  // scan below always takes the longest key that starts at a position.
  std::map<wchar_t, std::vector<std::pair<Text, Text>>> byFirst;
  // Each pass begins on the newline before a line and steps over it.
  std::size_t lineStart = tbl.find(L'\n', codeLine);
  while (lineStart != Text::npos && lineStart + 1 < tbl.size()) {
    ++lineStart;
    std::size_t lineEnd = tbl.find(L'\n', lineStart);
    if (lineEnd == Text::npos) lineEnd = tbl.size();
    const Text line = tbl.substr(lineStart, lineEnd - lineStart);
    const std::size_t eq = line.find(L'=');
    // A line without an equals sign, such as the next language code, ends the block.
    if (eq == Text::npos) break;
    Text key = trimBlanks(line.substr(0, eq));
    // An empty key has no first character to group by, and would match everywhere without moving
    // the scan on.
    if (!key.empty()) {
      auto& group = byFirst[key[0]];
      // The first entry for a key wins, as it does in translate.
      const bool known = std::any_of(group.begin(), group.end(), [&](const auto& e) { return e.first == key; });
      // Values are escaped once here, so the scan can insert them into the markup as they are.
      if (!known) group.emplace_back(std::move(key), xmlEscape(trimBlanks(line.substr(eq + 1))));
    }
    lineStart = lineEnd;
  }
  for (auto& [first, group] : byFirst) {
    // With "Open" and "Open file" both present, the text "Open file" is thus replaced as a whole.
    std::stable_sort(group.begin(), group.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  }

  const Text doc = document.ToStdWstring();
  Text out;
  out.reserve(doc.size() + doc.size() / 4);
  std::size_t i = 0;
  while (i < doc.size()) {
    // Keys match at any position, also within a word. Inserted values are not scanned again,
    // because i moves through doc and not through out.
    const auto group = byFirst.find(doc[i]);
    const std::pair<Text, Text>* match = nullptr;
    if (group != byFirst.end()) {
      for (const auto& entry : group->second) {
        if (doc.compare(i, entry.first.size(), entry.first) == 0) {
          match = &entry;
          break;
        }
      }
    }
    if (match) {
      out += match->second;
      i += match->first.size();
    } else {
      out += doc[i];
      ++i;
    }
  }
  return wxString(out);
}

}  // namespace tw
