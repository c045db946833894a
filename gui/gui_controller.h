#pragma once
// The main window's controller: loads the window document, owns the frame
// with its server and device tree and the three pop-up menus, and answers the
// bus ids a window must answer. It acts on the client only by posting bus
// events and through the settings operations, so it serves the desktop
// client and the service front-end alike.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <wx/frame.h>
#include <wx/icon.h>
#include <wx/treectrl.h>

#include "common/bus.h"
#include "common/bus_values.h"
#include "common/log_throttle.h"
#include "common/controller.h"
#include "gui/logic/dialog_factory.h"
#include "gui/logic/hot_keys.h"
#include "gui/logic/menu_commands.h"
#include "gui/logic/window_rules.h"
#include "gui/tree_ctrl_view.h"

class wxDialog;
class wxKeyEvent;
class wxListCtrl;
class wxMenu;
class wxThreadEvent;

namespace tw {

namespace platform {
class GlobalHotKeys;
}

class UpdateCheck;
class BusyNotice;
class Clipboard;
class CustomLogViewerController;
class TwuiTaskbarIcon;
class GUIController : public Controller {
 public:
  // What the window needs of the world; null members take the real ones,
  // except the dialogs, which the caller always gives (WxDialogs).
  struct Deps {
    UserPrompts* prompts = nullptr;
    DialogFactory* dialogs = nullptr;
    // Whether a tray can take the window; asked each time it would hide.
    std::function<bool()> trayAvailable;
    // The log viewer's clipboard; null: the toolkit's.
    Clipboard* clipboard = nullptr;
    // Where the update check asks; empty: "/General/UpdateURL".
    std::function<wxString()> updateUrl;
    // The update request's whole time limit.
    long updateSeconds = 15;
    // System-wide hot keys; null: the X11 layer on the window's display.
    platform::GlobalHotKeys* hotKeys = nullptr;
  };
  GUIController(const wxString& logOption, Application& application, bool adminMode, Deps deps);
  ~GUIController() override;

  void show() override;
  void shutdown() override;

  // The properties dialog calls it as it asks the server for its
  // administration document: one document of that connection is taken.
  void expectAdminDocument(int connectionId);

  wxFrame* frame() const { return frame_; }
  wxTreeCtrl* tree() const { return tree_; }
  wxMenu* menu(const wxString& name) const;
  wxDialog* messageList() const { return listBox_; }
  CustomLogViewerController* logViewer() const { return logViewer_.get(); }
  TwuiTaskbarIcon* trayIcon() const { return tray_.get(); }
  wxWindow* statisticsWindow() const { return statistics_; }
  TreeView& view() { return *view_; }
  ServerTree& treeRules() { return *rules_; }
  // Sets the menu's state for its next pop-up, as a right click does.
  void updateMenu(const wxString& name, TreeItem clicked);
  // Runs the command of a menu item by its document name.
  void runCommand(const wxString& item);
  // Pops up the menu of the item, as a right click on it does.
  void popupFor(TreeItem item);
  // Hides the frame: into the tray where there is one, else iconised with a
  // task-bar entry, so the user can always get it back.
  void hideFrame();
  // Raises the shown frame and gives the tree the keyboard: some window
  // managers leave a frame without a task-bar entry out of their focus
  // fall-back, and the keyboard commands need the tree.
  void focusTree();
  void checkForUpdates();
  bool updateRunning() const;
  // Registers the stored hot keys again, releasing the earlier ones first.
  void registerHotKeys();
  const HotKeyRegistry& hotKeys() const { return hotKeyRegistry_; }

  static const int kBoundIds[13];

 private:
  void loadUserInterface();
  void setupMenus();
  void buildImageList();
  void restoreFrameGeometry();
  static wxIcon frameIcon();
  void bindBusHandlers();
  void unbindBusHandlers();
  void bindMenuHandlers();

  void handleConnectionEvent(BusEvent& evt);
  void handleDeviceEvent(BusEvent& evt);
  void handleShowAbout(BusEvent& evt);
  void handleShowMainWindow(BusEvent& evt);
  void handleSetRootLabel(BusEvent& evt);
  void handleHideMainWindow(BusEvent& evt);
  void handleDisplaySingleMessageBox(BusEvent& evt);
  void handleDisplayCoalescableMessageBox(BusEvent& evt);
  void handleStartServerAdmin(BusEvent& evt);
  void handleRequestDevicePassword(BusEvent& evt);
  void handleShowStatistics(BusEvent& evt);
  void handleHotKeysChanged(BusEvent& evt);
  void handleShowManageIgnores(BusEvent& evt);
  void handleUpdateResult(BusEvent& evt);

  void onClose(wxCloseEvent& evt);
  void onSize(wxSizeEvent& evt);
  void onRightClick(wxTreeEvent& evt);
  void onActivated(wxTreeEvent& evt);
  void onCollapsed(wxTreeEvent& evt);
  void onSelectionChanged(wxTreeEvent& evt);
  void onMenu(wxCommandEvent& evt);
  void onListOk(wxCommandEvent& evt);
  void onStatisticsClosed(wxCloseEvent& evt);
  void closeStatistics();
  void handleKeyDown(wxKeyEvent& evt);
  void handleHotKey(wxThreadEvent& evt);
  void forgetDevicePassword();

  Deps deps_;
  std::unique_ptr<UserPrompts> ownPrompts_;
  std::unique_ptr<CustomLogViewerController> logViewer_;
  std::unique_ptr<TwuiTaskbarIcon> tray_;
  wxFrame* frame_ = nullptr;
  wxTreeCtrl* tree_ = nullptr;
  std::unique_ptr<TreeCtrlView> view_;
  std::unique_ptr<ServerTree> rules_;
  // Shared with a command that runs a modal dialog, so a shutdown inside the
  // dialog's loop leaves it something to return to.
  std::shared_ptr<MenuCommands> commands_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  wxMenu* rootMenu_ = nullptr;
  wxMenu* serverMenu_ = nullptr;
  wxMenu* deviceMenu_ = nullptr;
  wxDialog* listBox_ = nullptr;
  wxListCtrl* list_ = nullptr;
  MessageList rows_;
  wxWindow* statistics_ = nullptr;
  bool startMinimized_ = false;
  bool bound_ = false;
  bool shutDown_ = false;
  // Boxes of 28 show one at a time; later ones wait their turn. A row of
  // boxes (one after the other until none waits) is bounded: the rest are
  // counted in one log line when the row ends.
  static constexpr unsigned kBoxesInARow = 10;
  bool boxOpen_ = false;
  std::deque<MessageBoxEvent> waitingBoxes_;
  log::Throttle boxRow_{{kBoxesInARow, UINT64_MAX, false, "message boxes"}};
  // Administration documents: the connections whose document was asked for,
  // and whether a dialog is open.
  std::multiset<int> expectedAdmin_;
  bool adminOpen_ = false;
  std::unique_ptr<platform::GlobalHotKeys> ownHotKeys_;
  HotKeyRegistry hotKeyRegistry_;
  std::unique_ptr<UpdateCheck> update_;
  std::unique_ptr<BusyNotice> busyNotice_;
};

}  // namespace tw
