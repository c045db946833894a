/*
 * Tests the two ways to translate: tw::translate looks up one key, and tw::translateAllKeys
 * replaces every key inside an XML text. Both work on the language chosen with setLanguage and on
 * the current table, which is the embedded one unless a test puts its own in place. So each test
 * sets the table first if it needs one, then the language, then translates; the fixture puts both
 * back. Expected texts are either written out or read from the raw table by blockOf, which does
 * not go through the code under test.
 */
#include <gtest/gtest.h>
#include <wx/sstream.h>
#include <wx/xml/xml.h>

#include <string>
#include <vector>

#include "resources/language.h"
#include "resources/resources.h"

namespace {

const char* const kCodes[] = {"EN-US", "ZH-CN", "FR-FR", "RU-RU", "DE-DE", "IT-IT", "ES-AR"};

class Translate : public ::testing::Test {
 protected:
  // Language and table are shared by the whole process, so without this reset a test's own table
  // would stay in force for the next one.
  void TearDown() override {
    tw::setLanguage("");
    tw::setLanguageTableForTesting(nullptr);
  }
};

// The raw (key, text) entries of one block of the embedded table.
std::vector<std::pair<std::string, std::string>> blockOf(const std::string& code) {
  const std::string table = tw::getResourceBytes("language.txt");
  std::vector<std::pair<std::string, std::string>> out;
  // The line break after the code keeps a shorter code such as "DE" from matching the start of
  // "DE-DE". A code that is not found gives an empty list.
  std::size_t pos = table.find(code + "\n");
  if (pos == std::string::npos) return out;
  pos = table.find('\n', pos) + 1;
  // A line break right at the start of a line is the empty line that ends the block.
  while (pos < table.size() && table[pos] != '\n') {
    const std::size_t end = table.find('\n', pos);
    const std::string line = table.substr(pos, end - pos);
    // Key up to the first tab, text after the first '=': "A_KEY", a tab and "=english a" give the
    // pair A_KEY and "english a". Escapes such as \n stay as two characters.
    out.emplace_back(line.substr(0, line.find('\t')), line.substr(line.find('=') + 1));
    pos = end + 1;
  }
  return out;
}

}  // namespace

// No code at all works like English. An unknown key, or a code that is not exactly a code line,
// gives the key back. The two-character \n of the table becomes a real line break, but \t stays as
// it is, as the column headings show.
TEST_F(Translate, LanguagesAndEdgeCases) {
  struct Case {
    const char* code;
    const char* key;
    const char* expected;
  } cases[] = {
      {"", "TREE_ROOT_LABEL", "USB Hubs"},
      {"EN-US", "TREE_ROOT_LABEL", "USB Hubs"},
      {"DE-DE", "TREE_ROOT_LABEL", "USB-Hubs"},
      {"RU-RU", "TREE_ROOT_LABEL", "USB-хабы"},
      {"ZH-CN", "TREE_ROOT_LABEL", "USB 集线器"},
      {"FR-FR", "CANCEL_BUTTON_LABEL", "Annuler"},
      {"IT-IT", "CANCEL_BUTTON_LABEL", "Annulla"},
      {"ES-AR", "ENTER_PASSWORD", "Ingresá la contraseña para usar este dispositivo"},
      {"EN-US", "NO_SUCH_KEY", "NO_SUCH_KEY"},
      {"EN-US", "", ""},
      {"zh-cn", "TREE_ROOT_LABEL", "TREE_ROOT_LABEL"},
      {"DE", "TREE_ROOT_LABEL", "TREE_ROOT_LABEL"},  // inside a key, not a code line
      {"XX-XX", "OK_BUTTON_LABEL", "OK_BUTTON_LABEL"},
      {"EN-US", "ERROR_USING_DEVICE", "There was a error using this device.\n%s"},
      {"DE-DE", "ERROR_USING_DEVICE", "Beim Verwenden dieses Geräts ist ein Fehler aufgetreten.\n%s"},
      {"EN-US", "MANAGE_IGNORES_COLUMN_HEADINGS", "Vendor Id\\tProduct Id\\tSerial Number"},
      {"EN-US", "QUIT_WHILE_USING_MSG", "You are currently using USB devices.\n\nAre you sure you want to quit?"},
      {"EN-US", "USE_MENU_ITEM", "Use this device"},
      {"EN-US", "DEVICE_IN_USE_MENU_ITEM", "In use elsewhere..."},
  };
  for (const auto& c : cases) {
    tw::setLanguage(c.code);
    EXPECT_EQ(tw::translate(c.key).utf8_string(), c.expected) << c.code << " " << c.key;
  }
}

TEST_F(Translate, MissingKeyFallsThroughToALaterBlock) {
  const wxString fixture =
      "EN-US\nA_KEY\t=english a\nONLY_EN\t=only in english\n\n"
      "DE-DE\nA_KEY\t=deutsch a\n\n"
      "FR-FR\nA_KEY\t=fran a\nLATE_KEY\t\t= late, blanks kept \n\n";
  tw::setLanguageTableForTesting(&fixture);
  // The search starts at the chosen block and runs on to the end of the table. From DE-DE,
  // LATE_KEY is thus found in the French block, while ONLY_EN stands before the start and comes
  // back as the key. A key must match whole: "A" does not find A_KEY.
  struct Case {
    const char* code;
    const char* key;
    const char* expected;
  } cases[] = {
      {"DE-DE", "A_KEY", "deutsch a"},
      {"DE-DE", "LATE_KEY", " late, blanks kept "},
      {"DE-DE", "ONLY_EN", "ONLY_EN"},  // earlier blocks are never searched
      {"", "ONLY_EN", "only in english"},
      {"FR-FR", "A", "A"},
  };
  for (const auto& c : cases) {
    tw::setLanguage(c.code);
    EXPECT_EQ(tw::translate(c.key).utf8_string(), c.expected) << c.code << " " << c.key;
  }
}

TEST_F(Translate, AllKeysInEveryLanguageReadBackFromXml) {
  const auto english = blockOf("EN-US");
  ASSERT_EQ(english.size(), 147u);
  wxString doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<resource version=\"2.5.3.0\">\n";
  // Each key appears twice, alone and in brackets, to show that a second use is replaced and that
  // the characters around a key stay.
  for (const auto& entry : english) {
    doc += "<object class=\"wxStaticText\" name=\"x\"><label>" + entry.first + "</label>"
           "<tooltip>[" + entry.first + "]</tooltip></object>\n";
  }
  doc += "</resource>\n";

  for (const char* code : kCodes) {
    SCOPED_TRACE(code);
    tw::setLanguage(code);
    const auto block = blockOf(code);
    ASSERT_EQ(block.size(), english.size());
    const wxString out = tw::translateAllKeys(doc);
    // No key may be left anywhere, not even as a part of a longer word that was replaced only in
    // half.
    for (const auto& entry : english) EXPECT_EQ(out.Find(entry.first), wxNOT_FOUND) << entry.first;

    wxStringInputStream in(out);
    wxXmlDocument xml;
    ASSERT_TRUE(xml.Load(in, "UTF-8"));
    std::size_t i = 0;
    for (wxXmlNode* obj = xml.GetRoot()->GetChildren(); obj; obj = obj->GetNext()) {
      // The line breaks between the objects can show up as text nodes of their own and must not
      // count as entries.
      if (obj->GetType() != wxXML_ELEMENT_NODE) continue;
      ASSERT_LT(i, block.size());
      const wxString label = obj->GetChildren()->GetNodeContent();
      const wxString tooltip = obj->GetChildren()->GetNext()->GetNodeContent();
      // The XML parser undoes the escaping, so the raw table text must come back, with \n still as
      // two characters, unlike the result of translate.
      EXPECT_EQ(label.utf8_string(), block[i].second) << english[i].first;
      EXPECT_EQ(tooltip.utf8_string(), "[" + block[i].second + "]") << english[i].first;
      ++i;
    }
    EXPECT_EQ(i, english.size());
  }
}

// Some keys contain others. If USE_MENU_ITEM were replaced first, DEVICE_IN_USE_MENU_ITEM would
// turn into "DEVICE_IN_Use this device", so the longer key has to win at each place.
TEST_F(Translate, LongerKeysAreNotCorruptedByTheirParts) {
  tw::setLanguage("EN-US");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"AUTO_USE_DEVICES_ON_HUB_MENU_ITEM", "Auto-Use all on this Hub"},
      {"UNINSTALL_SERVICE_TEXT|INSTALL_SERVICE_TEXT", "Uninstall Client Service|Install Client as a Service"},
      {"DEVICE_IN_USE_MENU_ITEM USE_MENU_ITEM", "In use elsewhere... Use this device"},
      {"SERIAL_QUALIFY_IGNORE_DEVICE_QUESTION",
       "Ignore all devices with VendorId/ProductId of 0x%04x/0x%04x?\\n\\nOR\\n\\nJust this device (qualified by serial %s)?"},
      {"XEXIT_MENU_ITEMX", "XExitX"},  // keys inside longer words are still replaced
      {"LATENCY_GRAPH_TITLE", "Latency (Low &amp; Consistent is best)"},
      {"exit_menu_item", "exit_menu_item"},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::translateAllKeys(c.in).utf8_string(), c.out) << c.in;
}

TEST_F(Translate, InsertedTextsAreNotScannedAgain) {
  // The text for FIRST begins with the key SECOND. A second pass over the result would turn that
  // into "wrong"; only the SECOND of the input may be replaced. The other characters are the five
  // that XML needs escaped.
  const wxString fixture = "EN-US\nFIRST\t=SECOND & <b>\"'\nSECOND\t=wrong\n\n";
  tw::setLanguageTableForTesting(&fixture);
  tw::setLanguage("EN-US");
  EXPECT_EQ(tw::translateAllKeys("FIRST SECOND").utf8_string(), "SECOND &amp; &lt;b&gt;&quot;&apos; wrong");
}

TEST_F(Translate, DocumentUnchangedWithoutABlock) {
  const wxString doc = tw::getResource("UserInterface.xrc");
  const wxString withKeys = "<label>TREE_ROOT_LABEL</label>";
  // Here an empty code leaves the text alone, whereas translate falls back to the first block for
  // it.
  for (const char* code : {"", "xx", "zh-cn", "DE"}) {
    tw::setLanguage(code);
    EXPECT_EQ(tw::translateAllKeys(withKeys), withKeys) << code;
  }
  // The real window document must still load as XML in every language; one unescaped '&' in a
  // translation would break it.
  for (const char* code : kCodes) {
    tw::setLanguage(code);
    const wxString out = tw::translateAllKeys(doc);
    wxStringInputStream in(out);
    wxXmlDocument xml;
    EXPECT_TRUE(xml.Load(in, "UTF-8")) << code;
  }
}
