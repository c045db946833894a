#include "gui/toolkit_dialogs.h"

#include "gui/about_box.h"
#include "gui/hot_keys_dialog.h"
#include "gui/latency_graph.h"

namespace tw {

void ToolkitDialogs::about(wxWindow* parent, Application& app) { AboutController box(parent, app, browser_); }

wxWindow* ToolkitDialogs::statistics(wxWindow* parent, int pingInterval) {
  return new StatisticsViewer(parent, static_cast<uint32_t>(pingInterval));
}

void ToolkitDialogs::hotKeys(wxWindow* parent, Application& app, const wxString& product,
                             const wxString& serverSerial, uint32_t address) {
  HotKeysController dialog(parent, app, product, serverSerial, address);
}

}  // namespace tw
