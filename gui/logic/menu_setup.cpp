#include "gui/logic/menu_setup.h"

#include "common/Application.h"
#include "common/utils.h"

namespace tw {

wxString labelText(const wxString& label) {
  wxString out;
  for (size_t i = 0; i < label.length(); ++i) {
    if (label[i] == '&') {
      if (i + 1 < label.length() && label[i + 1] == '&') {
        out += '&';
        ++i;
      }
      continue;
    }
    if (label[i] == '\t') break;  // an accelerator follows
    out += label[i];
  }
  return out;
}

namespace {

int findByLabel(const std::vector<MenuEntry>& items, const wxString& label) {
  for (size_t i = 0; i < items.size(); ++i)
    if (!items[i].separator && labelText(items[i].label) == label) return static_cast<int>(i);
  return -1;
}


}  // namespace

MenuSetupResult setupMenuEntries(std::vector<MenuEntry> items, const wxString& menuName,
                                 Application& app, const std::function<wxString(const wxString&)>& tr) {
  MenuSetupResult result;
  // The item that uses all devices of a hub is opt-in.
  wxString useAll = tr("USE_DEVICES_ON_HUB_MENU_ITEM");
  if (!app.configReadString("/General/ShowMenuItems", "").Contains(useAll)) {
    int at = findByLabel(items, labelText(useAll));
    if (at >= 0) items.erase(items.begin() + at);
  }

  const wxString hideSetting = app.configReadString("/General/HideMenuItems", "");
  wxString hide = hideSetting;
  if (app.isServiceFrontEnd) {
    if (!hide.empty()) hide += ",";
    hide += tr("HOTKEYS_EVENT_HANDLER_MENU_ITEM");
  }
  for (const wxString& token : splitCommaList(hide)) {
    if (token.empty()) continue;
    wxString menu, label = token;
    int caret = token.Find('^');
    bool named = caret != wxNOT_FOUND;
    if (named) {
      menu = token.Left(caret);
      label = token.Mid(caret + 1);
    }
    int at = findByLabel(items, label);
    if (at < 0 && !label.empty() && label == label.Upper()) at = findByLabel(items, labelText(tr(label)));
    if (at < 0) continue;
    if (named && menu != menuName) continue;
    items.erase(items.begin() + at);
  }

  int install = findByLabel(items, "INSTALLUNINSTALLSERVICEMENUITEM");
  if (install >= 0) {
    wxString text = tr(app.isServiceFrontEnd ? "UNINSTALL_SERVICE_TEXT" : "INSTALL_SERVICE_TEXT");
    if (hideSetting.Contains(text)) {
      items.erase(items.begin() + install);
    } else {
      result.installItemId = items[install].id;
      result.installLabel = text;
    }
  }

  for (bool again = true; again;) {
    again = false;
    for (size_t i = 1; i < items.size(); ++i) {
      if (items[i].separator && items[i - 1].separator) {
        items.erase(items.begin() + i);
        again = true;
        break;
      }
    }
  }
  result.items = std::move(items);
  return result;
}

}  // namespace tw
