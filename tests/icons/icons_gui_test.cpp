// Shows every embedded icon with its name and saves screens/icons.png, so a
// person can see that each picture is what its name says.
#include <gtest/gtest.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include <string>

#include "resources/resources.h"
#include "tests/support/screenshot.h"

namespace {

// The names listed here are looked up in the embedded resources, decoded as PNG and laid out in
// one window with their captions, which is then captured as a screenshot. The test itself checks
// only that each picture decodes and has an alpha channel; whether it fits its name is left to the
// viewer. An icon missing from this list isn't tested, as nothing compares the list with the
// resources.
const char* const kIcons[] = {
    "usb.png",          "usb_vert1.png",   "usb_vert2.png",      "usb_vert3.png",         "bullet_red.png",
    "bullet_orange.png", "bullet_green.png", "lock_yellow.png",   "star.png",              "webcam.png",
    "iphone.png",       "mass_storage.png", "printer.png",       "bluetooth.png",         "keyboard.png",
    "mouse.png",        "connect.png",     "audio.png",          "monitor_link.png",      "smartcard.png",
    "sign-error-icon.png", "sign-warning-icon.png", "sign-info-icon.png"};

// The stream reads straight from bytes without copying, so bytes has to live until the wxImage
// constructor has finished decoding. Bad data gives an image whose IsOk() is false.
wxImage decode(const char* name) {
  const std::string bytes = tw::getResourceBytes(name);
  wxMemoryInputStream in(bytes.data(), bytes.size());
  return wxImage(in, wxBITMAP_TYPE_PNG);
}

}  // namespace

TEST(Icons, AllTwentyThreeDecodeAndAreShown) {
  // Without a PNG handler every decode would fail. It is added only if none is registered yet, and
  // wxImage then owns it.
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  auto* frame = new wxFrame(nullptr, wxID_ANY, "Icons", wxPoint(0, 0), wxSize(1000, 700));
  auto* panel = new wxPanel(frame);
  panel->SetBackgroundColour(wxColour(0xdd, 0xdd, 0xdd));
  // Six columns, so the 23 icons take four rows, the last with five.
  auto* grid = new wxFlexGridSizer(6, wxSize(12, 12));
  for (const char* name : kIcons) {
    SCOPED_TRACE(name);
    wxImage image = decode(name);
    // Stops the test here, since an invalid image can't be scaled.
    ASSERT_TRUE(image.IsOk());
    EXPECT_TRUE(image.HasAlpha());
    // Small icons shown four times larger (pixels kept sharp) so they can be judged.
    const int scale = image.GetWidth() <= 24 ? 4 : 1;
    // An icon 16 pixels wide is drawn at 64, while one of 25 or more keeps its size.
    wxImage shown = image.Scale(image.GetWidth() * scale, image.GetHeight() * scale, wxIMAGE_QUALITY_NEAREST);
    auto* cell = new wxBoxSizer(wxVERTICAL);
    cell->Add(new wxStaticBitmap(panel, wxID_ANY, wxBitmap(shown)), 0, wxALIGN_CENTER_HORIZONTAL);
    cell->Add(new wxStaticText(panel, wxID_ANY, name), 0, wxALIGN_CENTER_HORIZONTAL | wxTOP, 2);
    grid->Add(cell, 0, wxALIGN_CENTER);
  }
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(grid, 1, wxALL, 12);
  panel->SetSizer(outer);
  frame->Show();
  // The window needs time to be laid out and painted before the capture.
  tw::test::settleGui(500);
  const std::string path = tw::test::saveScreenshot("icons");
  EXPECT_FALSE(path.empty());
  // Destroy() only queues a top-level window for deletion, so the event loop gets another short
  // turn afterwards.
  frame->Destroy();
  tw::test::settleGui(100);
}
