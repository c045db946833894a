// Checks the embedded language table as a translator would break it: block
// order, keys, placeholders, line breaks, column tabs and mnemonics.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "resources/resources.h"

namespace {

// The order is that of the blocks in the table. The first, English, is the reference for the
// others.
const std::vector<std::string> kCodes = {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"};

// Keys whose text may rightly stay as in English in some language.
const std::set<std::string> kMayMatchEnglish = {
    "OK_BUTTON_LABEL",      "HUBS_TAB_TITLE",        "PING_TAB_HEADING",
    "TRANSPORT_TAB_HEADING", "BYTES_LABEL",           "PASSWORD_LABEL",
    "SERVER_PROPERTIES_NAME_LABEL", "SERVER_PROPERTIES_VERSION_LABEL",
    "SERVER_PROPERTIES_SERVER_NET_INT_LABEL", "SERVER_PROPERTIES_SKYREACH_LABEL"};

// Texts of these keys must carry exactly one mnemonic underscore; those of all other keys must
// have none.
const std::set<std::string> kMnemonicKeys = {
    "CLOSE_BUTTON_LABEL", "ADD_BUTTON_LABEL", "REMOVE_BUTTON_LABEL", "SPECIFY_HUBS_ADVANCED_TAB_LABEL",
    "CLEAR_SYSTEM_MESSAGES_BUTTON_LABEL", "COPY_TO_CLIPBOARD_BUTTON_LABEL"};

// A vector of pairs rather than a map, so that the order of the keys and any duplicates survive
// for the tests to see.
struct Block {
  std::string code;
  std::vector<std::pair<std::string, std::string>> entries;
};

// A line break ends a line and does not start another, so "a\n\n" gives "a" and one empty line. A
// last line without a break is still returned.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<Block> parseTable(const std::string& text) {
  std::vector<Block> blocks;
  // Null means that the next line is a language code. The pointer into the vector stays valid
  // because blocks grows only while it is null.
  Block* current = nullptr;
  for (const auto& line : splitLines(text)) {
    if (!current) {
      // The line is taken as a code without a check, so a second empty line in a row makes a block
      // with an empty code, which the tests notice by count or code.
      blocks.push_back({line, {}});
      current = &blocks.back();
      continue;
    }
    if (line.empty()) {
      current = nullptr;
      continue;
    }
    const auto tab = line.find('\t');
    const auto eq = line.find('=');
    EXPECT_NE(tab, std::string::npos) << line;
    EXPECT_NE(eq, std::string::npos) << line;
    // The expectations above do not stop the function. Without this line a missing '=' would make
    // eq + 1 wrap to 0 and store the whole line as the text.
    if (tab == std::string::npos || eq == std::string::npos) continue;
    EXPECT_LT(tab, eq) << line;
    EXPECT_EQ(line.find_first_not_of("\t ", tab), eq) << "only tabs and blanks between key and '=': " << line;
    // The key ends at the first tab and the text starts after the first '=', so the text may hold
    // further '=' signs and keeps its leading blanks.
    current->entries.emplace_back(line.substr(0, tab), line.substr(eq + 1));
  }
  return blocks;
}

// Returns the printf placeholders in order of appearance: "0x%04x/0x%04x" gives "%04x" twice. A
// blank counts as a flag, so a percent sign followed by a blank and one of the final letters is
// taken for a placeholder too.
std::vector<std::string> placeholders(const std::string& text) {
  static const std::regex re("%[-+ #0-9.]*[sdiuxXcf]");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    out.push_back(it->str());
  }
  return out;
}

// Counts matches that do not overlap. The searched text must not be empty, or the position would
// never move on.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// One underscore, followed by a letter (any script), or none at all.
bool mnemonicOk(const std::string& text, bool wanted) {
  const std::size_t n = count(text, "_");
  if (!wanted) return n == 0;
  if (n != 1) return false;
  const auto pos = text.find('_');
  if (pos + 1 >= text.size()) return false;
  const unsigned char next = static_cast<unsigned char>(text[pos + 1]);
  // A byte from 0x80 up starts a multi-byte UTF-8 character and is accepted as a letter of another
  // script. "C_opy to Clipboard" passes by its 'o'; an underscore at the end has failed before
  // this line.
  return next >= 0x80 || std::isalpha(next);
}

}  // namespace

TEST(LanguageTable, FileFormat) {
  const std::string raw = tw::getResourceBytes("language.txt");
  ASSERT_FALSE(raw.empty());
  EXPECT_NE(raw.substr(0, 3), "\xEF\xBB\xBF") << "no byte-order mark";
  EXPECT_EQ(raw.find('\r'), std::string::npos) << "LF only";
  EXPECT_EQ(raw.back(), '\n');
  EXPECT_EQ(raw.substr(raw.size() - 2), "\n\n") << "the last block ends with its empty line";
  // FromUTF8 gives an empty string for invalid input, so only valid UTF-8 survives the way there
  // and back.
  EXPECT_EQ(wxString::FromUTF8(raw.data(), raw.size()).utf8_string(), raw) << "valid UTF-8";
}

TEST(LanguageTable, SevenBlocksWithTheSameKeysInOrder) {
  const auto blocks = parseTable(tw::getResourceBytes("language.txt"));
  ASSERT_EQ(blocks.size(), kCodes.size());
  for (std::size_t i = 0; i < kCodes.size(); ++i) EXPECT_EQ(blocks[i].code, kCodes[i]);

  const auto& english = blocks[0].entries;
  // A new or removed key changes this number, here and in the translation test, and every block
  // has to follow.
  ASSERT_EQ(english.size(), 147u);
  std::set<std::string> unique;
  for (const auto& [key, text] : english) {
    EXPECT_TRUE(std::regex_match(key, std::regex("[A-Z0-9_]+"))) << key;
    EXPECT_TRUE(unique.insert(key).second) << "duplicate " << key;
  }
  for (const auto& block : blocks) {
    ASSERT_EQ(block.entries.size(), english.size()) << block.code;
    for (std::size_t i = 0; i < english.size(); ++i) {
      EXPECT_EQ(block.entries[i].first, english[i].first) << block.code << " line " << i;
    }
  }
}

TEST(LanguageTable, EnglishTextsAsSpecified) {
  const auto blocks = parseTable(tw::getResourceBytes("language.txt"));
  ASSERT_FALSE(blocks.empty());
  std::map<std::string, std::string> en(blocks[0].entries.begin(), blocks[0].entries.end());
  EXPECT_EQ(en["ERROR_USING_DEVICE"], "There was a error using this device.\\n%s");
  EXPECT_EQ(en["MANAGE_IGNORES_COLUMN_HEADINGS"], "Vendor Id\\tProduct Id\\tSerial Number");
  EXPECT_EQ(en["OR_AN_SKYREACH_ADDRESS"], ", or an Skyreach address");
  EXPECT_EQ(en["INSUFFICIENT_PERMISSIONS_MSG"], "You dont have permission to perform this action");
  EXPECT_EQ(en["COPY_TO_CLIPBOARD_BUTTON_LABEL"], "C_opy to Clipboard");
  EXPECT_EQ(en["LATENCY_GRAPH_TITLE"], "Latency (Low & Consistent is best)");
}

TEST(LanguageTable, TranslationsKeepWhatTheCallersRelyOn) {
  const auto blocks = parseTable(tw::getResourceBytes("language.txt"));
  ASSERT_EQ(blocks.size(), kCodes.size());
  const auto& english = blocks[0].entries;
  for (const auto& block : blocks) {
    // A block of another length fails in the test of the keys; here the shared index would run
    // past its end.
    if (block.entries.size() != english.size()) continue;
    std::size_t same = 0;
    for (std::size_t i = 0; i < english.size(); ++i) {
      const auto& [key, en] = english[i];
      const auto& text = block.entries[i].second;
      SCOPED_TRACE(block.code + " " + key + " = " + text);
      EXPECT_FALSE(text.empty());
      EXPECT_NE(text.front(), ' ');
      EXPECT_NE(text.back(), ' ');
      // Compared as lists, so a translation may not reorder placeholders either: printf arguments
      // are matched by position.
      EXPECT_EQ(placeholders(text), placeholders(en));
      EXPECT_EQ(count(text, "\\n"), count(en, "\\n"));
      EXPECT_EQ(count(text, "\\t"), count(en, "\\t"));
      EXPECT_TRUE(mnemonicOk(text, kMnemonicKeys.count(key) > 0));
      // Chinese texts carry the mnemonic as a Latin capital in brackets at the end, such as
      // "(_C)".
      if (block.code == "ZH-CN" && kMnemonicKeys.count(key) > 0) {
        EXPECT_TRUE(std::regex_search(text, std::regex("\\(_[A-Z]\\)$")));
      }
      // These names must survive translation, but only where the English text has them.
      for (const char* name : {"Skyreach", "USB", "SSL"}) {
        if (en.find(name) != std::string::npos) {
          EXPECT_NE(text.find(name), std::string::npos) << name;
        }
      }
      if (block.code != "EN-US" && text == en) {
        ++same;
        EXPECT_TRUE(kMayMatchEnglish.count(key)) << "left untranslated";
      }
    }
    if (block.code != "EN-US") {
      // The allowed list has ten keys, so a language that keeps the English text for all of them
      // fails here although each one alone is permitted.
      EXPECT_LT(same, 10u) << block.code;
    }
  }
}
