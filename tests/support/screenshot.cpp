#include "tests/support/screenshot.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cerrno>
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

// X's own capture of the root window. wxScreenDC on GTK 3 can hand back the
// first capture again on later calls in one process (a cached cairo snapshot),
// so it is only the fallback.
static bool importRootWindow(const std::string& path) {
  static const char* kImport = "/usr/bin/import";
  if (::access(kImport, X_OK) != 0) return false;
  std::string file = path;
  char* argv[] = {const_cast<char*>(kImport), const_cast<char*>("-window"),
                  const_cast<char*>("root"), file.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, kImport, nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string saveScreenshot(const std::string& name) {
  const char* dirEnv = std::getenv("TW_SCREENS_DIR");
  wxString dir = dirEnv ? wxString::FromUTF8(dirEnv) : wxString("screens");
  wxFileName::Mkdir(dir, 0755, wxPATH_MKDIR_FULL);
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxInitAllImageHandlers();
  {
    std::string path(wxString(dir + "/" + wxString::FromUTF8(name.c_str()) + ".png").utf8_str());
    if (importRootWindow(path)) return path;
  }
  wxScreenDC screen;
  wxSize size = screen.GetSize();
  wxBitmap bmp(size.x, size.y);
  {
    wxMemoryDC mem(bmp);
    mem.Blit(0, 0, size.x, size.y, &screen, 0, 0);
  }
  wxString path = dir + "/" + wxString::FromUTF8(name.c_str()) + ".png";
  if (!bmp.ConvertToImage().SaveFile(path, wxBITMAP_TYPE_PNG)) return "";
  return std::string(path.utf8_str());
}

}  // namespace tw::test
