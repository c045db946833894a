/*
 * Checks the embedded resources through their two readers: getResourceBytes gives the raw bytes,
 * getResource a wxString made from them. The tests cover the exact names, the two ways of
 * conversion (UTF-8 for texts, one character per byte for binary files), and then the content of
 * icons, driver texts and the window document. The icon table drives both the presence test and
 * the PNG header test. Content is checked by searching the bytes, so spacing and attribute order
 * count as well.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "resources/resources.h"

namespace {

// One size serves for width and height, as every icon here is square.
struct IconCase {
  const char* name;
  uint32_t size;
  int colourType;  // 6 RGBA, 4 grey with alpha
};

const IconCase kIcons[] = {
    {"usb.png", 128, 6},          {"usb_vert1.png", 128, 6},      {"usb_vert2.png", 128, 6},
    {"usb_vert3.png", 128, 6},    {"bullet_red.png", 16, 6},      {"bullet_orange.png", 16, 6},
    {"bullet_green.png", 16, 6},  {"lock_yellow.png", 16, 6},     {"star.png", 16, 6},
    {"webcam.png", 16, 6},        {"iphone.png", 16, 6},          {"mass_storage.png", 16, 4},
    {"printer.png", 16, 6},       {"bluetooth.png", 16, 6},       {"keyboard.png", 16, 6},
    {"mouse.png", 16, 6},         {"connect.png", 16, 6},         {"audio.png", 16, 6},
    {"monitor_link.png", 16, 6},  {"smartcard.png", 16, 6},       {"sign-error-icon.png", 24, 6},
    {"sign-warning-icon.png", 24, 6}, {"sign-info-icon.png", 24, 6},
};

// PNG stores its numbers with the highest byte first: 00 00 00 80 gives 128. The cast to uint8_t
// comes before widening, because a signed char 0x80 would otherwise spread its sign and give
// 0xFFFFFF80. The caller makes sure that four bytes are there.
uint32_t bigEndian32(const std::string& b, std::size_t at) {
  return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
         (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

}  // namespace

TEST(Resources, AllNamesPresentAndOthersEmpty) {
  for (const char* name : {"UserInterface.xrc", "language.txt", "license.txt", "twhcd.inf", "twusb3hc.inf"}) {
    EXPECT_FALSE(tw::getResource(name).empty()) << name;
  }
  for (const auto& icon : kIcons) EXPECT_FALSE(tw::getResource(icon.name).empty()) << icon.name;
  // Names match exactly: other case, a missing extension or a path in front finds nothing. An
  // unknown name gives an empty result and not an error.
  for (const char* name : {"Usb.png", "USB.PNG", "", "usb", "language.TXT", "../resources/usb.png", "twhcd.sys"}) {
    EXPECT_TRUE(tw::getResource(name).empty()) << name;
    EXPECT_TRUE(tw::getResourceBytes(name).empty()) << name;
  }
}

TEST(Resources, BinaryFilesComeBackOneCharacterPerByte) {
  const std::string bytes = tw::getResourceBytes("usb.png");
  const wxString text = tw::getResource("usb.png");
  ASSERT_EQ(text.length(), bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Bytes from 0x80 up must arrive as the character of the same value, not decoded as UTF-8; the
    // first byte of a PNG, 0x89, is already such a case. ASSERT stops at the first difference
    // instead of reporting thousands.
    ASSERT_EQ(static_cast<unsigned>(text[i].GetValue()), static_cast<unsigned>(uint8_t(bytes[i]))) << "at " << i;
  }
  // A fresh copy each call: changing one leaves the next untouched.
  wxString copy = tw::getResource("usb.png");
  copy[0] = 'X';
  EXPECT_EQ(tw::getResource("usb.png"), text);
}

TEST(Resources, TextFilesAreDecodedFromUtf8) {
  const wxString table = tw::getResource("language.txt");
  EXPECT_TRUE(table.StartsWith("EN-US\n"));
  // Three Chinese characters are found only if the table was decoded; taken byte by byte they
  // would be nine characters.
  EXPECT_NE(table.Find(wxString::FromUTF8("集线器")), wxNOT_FOUND);
  const std::string licence = tw::getResourceBytes("license.txt");
  EXPECT_EQ(tw::getResource("license.txt").utf8_string(), licence);
  EXPECT_EQ(licence.find('\r'), std::string::npos);
}

TEST(Resources, IconsArePngsOfTheRightShape) {
  for (const auto& icon : kIcons) {
    SCOPED_TRACE(icon.name);
    const std::string png = tw::getResourceBytes(icon.name);
    // 33 bytes are the 8-byte signature and the whole IHDR chunk: 4 length, 4 type, 13 data and 4
    // checksum. With more than that present, every fixed offset below is in range: type at 12,
    // width at 16, height at 20, bit depth at 24, colour type at 25.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(bigEndian32(png, 16), icon.size);
    EXPECT_EQ(bigEndian32(png, 20), icon.size);
    EXPECT_EQ(uint8_t(png[24]), 8) << "bit depth";
    EXPECT_EQ(uint8_t(png[25]), icon.colourType) << "colour type";
  }
}

TEST(Resources, DriverInfTextsCarryTheirVersions) {
  const std::string usb2 = tw::getResourceBytes("twhcd.inf");
  const std::string usb3 = tw::getResourceBytes("twusb3hc.inf");
  // The line breaks on both sides pin the whole line, so text after the version or a CR before the
  // LF fails too. The two files differ in the blanks around '='.
  EXPECT_NE(usb2.find("\nDriverVer=09/30/2017,21.41.2.515\n"), std::string::npos);
  EXPECT_NE(usb3.find("\nDriverVer = 11/16/2018,18.15.19.112\n"), std::string::npos);
  EXPECT_NE(usb2.find("ROOT\\TWHCD"), std::string::npos);
  EXPECT_NE(usb3.find("ROOT\\TWUSB3HC"), std::string::npos);
  for (const auto& inf : {usb2, usb3}) {
    EXPECT_NE(inf.find("[Version]"), std::string::npos);
    EXPECT_NE(inf.find("Signature="), std::string::npos);
    for (char c : inf) EXPECT_LT(uint8_t(c), 0x80u) << "ASCII only";
  }
}

TEST(Resources, WindowDocumentIsOneAsciiXrc) {
  const std::string xrc = tw::getResourceBytes("UserInterface.xrc");
  // rfind with position 0 looks only at the very start, so the declaration must be the first thing
  // in the document.
  EXPECT_EQ(xrc.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u);
  EXPECT_NE(xrc.find("<resource"), std::string::npos);
  EXPECT_NE(xrc.find("version=\"2.5.3.0\""), std::string::npos);
  // getResource gives one character per byte: anything but ASCII would break.
  for (char c : xrc) ASSERT_LT(uint8_t(c), 0x80u) << "ASCII only";
  // Every fragment joined, in order.
  EXPECT_LT(xrc.find("name=\"mainFrame\""), xrc.find("name=\"ListMsgBox\""));
}

// Every control the window code looks up by name is in its window, with the
// class the code casts it to.
TEST(Resources, WindowDocumentHoldsEveryNamedControl) {
  const std::string xrc = tw::getResourceBytes("UserInterface.xrc");
  struct Row {
    const char* window;
    const char* cls;
    const char* name;
  } rows[] = {
      {"aboutDialog", "wxStaticText", "applicationLabel"},
      {"aboutDialog", "wxStaticText", "descriptionLabel"},
      {"aboutDialog", "wxStaticText", "copyrightLabel"},
      {"aboutDialog", "wxHyperlinkCtrl", "websiteLabel"},
      {"aboutDialog", "wxTextCtrl", "licenseTextBox"},
      {"aboutDialog", "wxButton", "statisticsButton"},
      {"aboutDialog", "wxButton", "wxID_OK"},
      {"customLogViewer", "wxTextCtrl", "logTextCtrl"},
      {"customLogViewer", "wxStaticLine", "m_staticline1"},
      {"customLogViewer", "wxButton", "clearButton"},
      {"customLogViewer", "wxButton", "copyButton"},
      {"customLogViewer", "wxButton", "closeButton"},
  };
  for (const Row& r : rows) {
    // Compared as text, not as parsed XML: class before name, with just these blanks and quotes.
    const std::string head = std::string("<object class=\"wxDialog\" name=\"") + r.window + "\">";
    const std::size_t begin = xrc.find(head);
    ASSERT_NE(begin, std::string::npos) << r.window;
    // The window ends where the next top-level object starts.
    const std::size_t end = xrc.find("\n<object ", begin + head.size());
    // The search starts at the window but may run on into a later one that has a control of the
    // same name; the comparison with end rejects such a match.
    const std::size_t at = xrc.find(std::string("<object class=\"") + r.cls + "\" name=\"" + r.name + "\">", begin);
    EXPECT_TRUE(at != std::string::npos && at < end) << r.window << " " << r.name;
  }
  EXPECT_NE(xrc.find("<label>ABOUT_LICENSE_LABEL</label>"), std::string::npos);
}
