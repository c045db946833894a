// The dialogs' rules without windows.
#include <gtest/gtest.h>

#include "dialogs/logic/ignored_devices.h"

namespace tw {
namespace {

std::string S(const wxString& s) { return std::string(s.utf8_str()); }

TEST(IgnoredDevices, EntriesBecomeFixedPitchLinesAndMalformedOnesAreSkipped) {
  struct Case {
    const char* answer;
    std::vector<std::string> shown;  // one per kept entry
  } cases[] = {
      {"4d8/101,1234/5678/ABC",
       {"0x04d8       0x0101       ", "0x1234       0x5678       ABC"}},
      {"", {}},
      {"zz/1234", {}},
      {"4d8", {}},
      {"0x4d8/0x101", {"0x04d8       0x0101       "}},
      {"4d8/", {}},
      {"/101", {}},
      {"4d8/101/", {"0x04d8       0x0101       "}},
      {"4d8/101/ABC/x", {"0x04d8       0x0101       ABC"}},
      {"123456789/1", {}},
      {"0x/1", {}},
      {",4d8/101,,", {"0x04d8       0x0101       "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::vector<std::string> shown;
    for (const IgnoredLine& l : ignoredDeviceLines(c.answer)) shown.push_back(S(l.shown));
    EXPECT_EQ(shown, c.shown);
  }
  // The entry goes back to the server exactly as it came.
  std::vector<IgnoredLine> lines = ignoredDeviceLines("0x4d8/101/,1234/5678/ABC/x");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].entry, "0x4d8/101/");
  EXPECT_EQ(lines[1].entry, "1234/5678/ABC/x");
}

// Each title stands over its column of the shown lines; a title too long for
// its column still leaves a blank before the next.
TEST(IgnoredDevices, HeadingsStandOverTheirColumns) {
  const wxString line = ignoredDeviceLines("4d8/101/ABC")[0].shown;
  const wxString headings = ignoredDeviceHeadings("Vendor Id\tProduct Id\tSerial Number");
  EXPECT_EQ(headings.find("Product Id"), line.find("0x0101"));
  EXPECT_EQ(headings.find("Serial Number"), line.find("ABC"));
  EXPECT_EQ(S(ignoredDeviceHeadings(wxString::FromUTF8("ИД производителя\tИД продукта"))),
            "ИД производителя ИД продукта");
  EXPECT_EQ(S(ignoredDeviceHeadings("Headings")), "Headings");
}

}  // namespace
}  // namespace tw
