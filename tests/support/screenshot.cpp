#include "tests/support/screenshot.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/evtloop.h>
#include <wx/filename.h>
#include <wx/image.h>

namespace tw::test {

void settleGui(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (wxTheApp) {
      wxTheApp->ProcessPendingEvents();
      if (auto* loop = wxEventLoopBase::GetActive()) {
        while (loop->Pending()) loop->Dispatch();
      } else {
        wxEventLoop tmp;
        wxEventLoopActivator on(&tmp);
        while (tmp.Pending()) tmp.Dispatch();
        tmp.ProcessIdle();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string saveScreenshot(const std::string& name) {
  const char* dirEnv = std::getenv("TW_SCREENS_DIR");
  wxString dir = dirEnv ? wxString::FromUTF8(dirEnv) : wxString("screens");
  wxFileName::Mkdir(dir, 0755, wxPATH_MKDIR_FULL);
  wxScreenDC screen;
  wxSize size = screen.GetSize();
  wxBitmap bmp(size.x, size.y);
  {
    wxMemoryDC mem(bmp);
    mem.Blit(0, 0, size.x, size.y, &screen, 0, 0);
  }
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
  wxString path = dir + "/" + wxString::FromUTF8(name.c_str()) + ".png";
  if (!bmp.ConvertToImage().SaveFile(path, wxBITMAP_TYPE_PNG)) return "";
  return std::string(path.utf8_str());
}

}  // namespace tw::test
