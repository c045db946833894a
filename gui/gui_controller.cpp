#include "gui/gui_controller.h"

#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/fs_mem.h>
#include <wx/imagpng.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/mstream.h>
#include <wx/sizer.h>
#include <wx/weakref.h>
#include <wx/xrc/xmlres.h>

#include "common/Application.h"
#include "common/bus_guard.h"
#include "common/payloads.h"
#include "common/server_key.h"
#include "common/user_prompts.h"
#include "gui/latency_graph.h"
#include "gui/log_viewer.h"
#include "gui/logic/keyboard_commands.h"
#include "gui/logic/menu_setup.h"
#include "gui/logic/tray_animation.h"
#include "gui/taskbar_icon.h"
#include "gui/update_check.h"
#include "gui/wx_prompts.h"
#include "platform/hotkeys_x11.h"
#include "resources/language.h"
#include "resources/resources.h"

namespace tw {

namespace {
constexpr const char* kCaption = "Tarnwell Client";
constexpr long kStyleInfo = 2052;  // OK, information icon

wxDEFINE_EVENT(TW_EVT_HOT_KEY, wxThreadEvent);
constexpr const char* kRunningVersion = "5.1.4";

wxString tr(const wxString& key) { return translate(key); }

wxBitmap embeddedPicture(const char* name) {
  std::string bytes = getResourceBytes(name);
  wxMemoryInputStream in(bytes.data(), bytes.size());
  wxImage image(in, wxBITMAP_TYPE_PNG);
  return image.IsOk() ? wxBitmap(image) : wxBitmap();
}

// Every menu item's document name, for the commands.
const char* const kMenuItems[] = {
    "autoFindMenuItem", "manualHubsMenuItem", "installUninstallServiceMenuItem", "autoShareAllMenuItem",
    "autoMinimizeMenuItem", "alwaysOnTopMenuItem", "systemMessagesMenuItem", "updatesMenuItem",
    "settingsMenuItem", "aboutMenuItem", "exitMenuItem", "autoShareServerMenuItem", "shareServerMenuItem",
    "reverseClientsMenuItem", "serverPropertiesMenuItem", "shareMenuItem", "autoShareDeviceMenuItem",
    "autoSharePortMenuItem", "autoShareDevicePortMenuItem", "deviceNicknameMenuItem", "ignoreDeviceMenuItem",
    "deviceCustomEventHandlerMenuItem", "hotKeysMenuItem", "devicePropertiesMenuItem"};

wxString itemName(int id) {
  for (const char* name : kMenuItems)
    if (wxXmlResource::GetXRCID(name) == id) return name;
  return {};
}
}  // namespace

const int GUIController::kBoundIds[13] = {
    BUS_CONNECTION_CHANGED, BUS_DEVICE_CHANGED,   BUS_SHOW_ABOUT,           BUS_SHOW_MAIN_WINDOW,
    BUS_SET_TREE_ROOT_LABEL, BUS_HIDE_MAIN_WINDOW, BUS_SHOW_MESSAGE,        BUS_SHOW_COALESCABLE_MESSAGE,
    BUS_START_SERVER_ADMIN, BUS_REQUEST_DEVICE_PASSWORD, BUS_SHOW_STATISTICS, BUS_HOTKEYS_CHANGED,
    BUS_SHOW_IGNORED_DEVICES};

GUIController::GUIController(const wxString& logOption, Application& application, bool adminMode, Deps deps)
    : Controller(logOption, &application, adminMode), deps_(std::move(deps)) {
  if (!deps_.prompts) {
    ownPrompts_ = std::make_unique<WxPrompts>();
    deps_.prompts = ownPrompts_.get();
  }
  wxASSERT_MSG(deps_.dialogs, "the window is given its dialogs");
  if (!deps_.trayAvailable) deps_.trayAvailable = &TwuiTaskbarIcon::trayAvailable;

  loadUserInterface();
  frame_ = wxXmlResource::Get()->LoadFrame(nullptr, "mainFrame");
  startMinimized_ = application.startMinimized;
  wxTheApp->SetTopWindow(frame_);
  tree_ = XRCCTRL(*frame_, "treeCtrl", wxTreeCtrl);
  view_ = std::make_unique<TreeCtrlView>(*tree_);
  rules_ = std::make_unique<ServerTree>(*view_, application, &tr);
  commands_ = std::make_shared<MenuCommands>(
      CommandContext{application, *deps_.prompts, *deps_.dialogs, &tr, adminMode, frame_});
  rootMenu_ = wxXmlResource::Get()->LoadMenu("RootMenu");
  serverMenu_ = wxXmlResource::Get()->LoadMenu("ServerMenu");
  deviceMenu_ = wxXmlResource::Get()->LoadMenu("DeviceMenu");
  setupMenus();
  logViewer_ = std::make_unique<CustomLogViewerController>(frame_, logOption, deps_.clipboard);
  // The windows that are not modal give the keyboard back as they go too.
  logViewer_->dialog()->Bind(wxEVT_SHOW, [this](wxShowEvent& e) {
    e.Skip();
    if (!e.IsShown()) focusTree();
  });
  bindBusHandlers();
  buildImageList();
  restoreFrameGeometry();
  tray_ = std::make_unique<TwuiTaskbarIcon>(frameIcon());
  rules_->addRoot();
  bindMenuHandlers();
  update_ = std::make_unique<UpdateCheck>(this);
  Bind(TW_EVT_UPDATE_DONE, [this](wxThreadEvent& e) {
    BusEvent result(0);
    result.SetInt(e.GetInt());
    result.SetString(e.GetString());
    handleUpdateResult(result);
  });

  if (!deps_.hotKeys) {
    ownHotKeys_ = std::make_unique<platform::X11GlobalHotKeys>(
        [](const std::string& line) { wxLogMessage("%s", wxString::FromUTF8(line)); });
    deps_.hotKeys = ownHotKeys_.get();
  }
  // A press arrives on the key layer's thread: it only hands it over, and
  // only while the application still takes events.
  deps_.hotKeys->setPressHandler([this](int modifiers, int virtualKey) {
    BusGuard::instance().post([&] {
      auto* press = new wxThreadEvent(TW_EVT_HOT_KEY);
      press->SetInt(modifiers);
      press->SetExtraLong(virtualKey);
      QueueEvent(press);
    });
  });
  Bind(TW_EVT_HOT_KEY, &GUIController::handleHotKey, this);
  registerHotKeys();
  ModalGuard::instance().setAfterLastRun([this] { focusTree(); });
}

GUIController::~GUIController() {
  if (!shutDown_) shutdown();
  logViewer_.reset();
  tray_.reset();
  delete rootMenu_;
  delete serverMenu_;
  delete deviceMenu_;
}

void GUIController::loadUserInterface() {
  wxXmlResource::Get()->InitAllHandlers();
  if (!wxImage::FindHandler(wxBITMAP_TYPE_PNG)) wxImage::AddHandler(new wxPNGHandler);
  if (!wxFileSystem::HasHandlerForPath("memory:x")) wxFileSystem::AddHandler(new wxMemoryFSHandler);
  // The translated document goes in as UTF-8 bytes: a text file of the
  // memory file system would be stored in Latin-1 and lose most languages.
  const std::string document = translateAllKeys(getResource("UserInterface.xrc")).utf8_string();
  // A later window (the next language, in tests) replaces the earlier files.
  static bool stored = false;
  if (stored) {
    wxXmlResource::Get()->Unload("memory:UserInterface.xrc");
    wxMemoryFSHandler::RemoveFile("UserInterface.xrc");
    wxMemoryFSHandler::RemoveFile("usb.png");
  }
  wxMemoryFSHandler::AddFileWithMimeType("UserInterface.xrc", document.data(), document.size(), "text/xml");
  std::string usb = getResourceBytes("usb.png");
  wxMemoryFSHandler::AddFileWithMimeType("usb.png", usb.data(), usb.size(), "image/png");
  stored = true;
  wxXmlResource::Get()->Load("memory:UserInterface.xrc");
}

void GUIController::setupMenus() {
  Application& app = *application_;
  for (auto [menu, name] : {std::pair<wxMenu*, const char*>{rootMenu_, "RootMenu"}, {serverMenu_, "ServerMenu"},
                            {deviceMenu_, "DeviceMenu"}}) {
    std::vector<MenuEntry> entries;
    for (wxMenuItem* item : menu->GetMenuItems())
      entries.push_back({item->GetId(), item->GetItemLabel(), item->IsSeparator()});
    // Separators share one id: keep them apart by position.
    std::vector<wxMenuItem*> items(menu->GetMenuItems().begin(), menu->GetMenuItems().end());
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].separator) entries[i].id = -1000 - static_cast<int>(i);
    MenuSetupResult result = setupMenuEntries(entries, name, app, &tr);
    std::set<int> kept;
    for (const MenuEntry& e : result.items) kept.insert(e.id);
    for (size_t i = 0; i < items.size(); ++i)
      if (!kept.count(entries[i].id)) menu->Destroy(items[i]);
    if (result.installItemId) menu->SetLabel(result.installItemId, result.installLabel);
  }
}

wxMenu* GUIController::menu(const wxString& name) const {
  if (name == "RootMenu") return rootMenu_;
  if (name == "ServerMenu") return serverMenu_;
  if (name == "DeviceMenu") return deviceMenu_;
  return nullptr;
}

void GUIController::buildImageList() {
  auto* images = new wxImageList(16, 16, true, kImageCount);
  for (const char* file : kTreeImageFiles) images->Add(embeddedPicture(file));
  tree_->AssignImageList(images);
}

wxIcon GUIController::frameIcon() {
  wxIcon icon;
  icon.CopyFromBitmap(embeddedPicture("usb.png"));
  return icon;
}

void GUIController::restoreFrameGeometry() {
  frame_->SetIcon(frameIcon());
  std::vector<ScreenRect> displays;
  for (unsigned i = 0; i < wxDisplay::GetCount(); ++i) {
    wxRect r = wxDisplay(i).GetGeometry();
    displays.push_back({r.x, r.y, r.width, r.height});
  }
  FrameGeometry g = frameGeometry(*application_, displays);
  frame_->SetSize(g.width, g.height);
  frame_->SetTitle(kCaption);
  if (g.centre)
    frame_->Centre();
  else
    frame_->Move(g.x, g.y);
  if (g.onTop) frame_->SetWindowStyleFlag(frame_->GetWindowStyleFlag() | wxSTAY_ON_TOP);
}

void GUIController::bindBusHandlers() {
  busBind(BUS_CONNECTION_CHANGED, this, &GUIController::handleConnectionEvent);
  busBind(BUS_DEVICE_CHANGED, this, &GUIController::handleDeviceEvent);
  busBind(BUS_SHOW_ABOUT, this, &GUIController::handleShowAbout);
  busBind(BUS_SHOW_MAIN_WINDOW, this, &GUIController::handleShowMainWindow);
  busBind(BUS_SET_TREE_ROOT_LABEL, this, &GUIController::handleSetRootLabel);
  busBind(BUS_HIDE_MAIN_WINDOW, this, &GUIController::handleHideMainWindow);
  busBind(BUS_SHOW_MESSAGE, this, &GUIController::handleDisplaySingleMessageBox);
  busBind(BUS_SHOW_COALESCABLE_MESSAGE, this, &GUIController::handleDisplayCoalescableMessageBox);
  busBind(BUS_START_SERVER_ADMIN, this, &GUIController::handleStartServerAdmin);
  busBind(BUS_REQUEST_DEVICE_PASSWORD, this, &GUIController::handleRequestDevicePassword);
  busBind(BUS_SHOW_STATISTICS, this, &GUIController::handleShowStatistics);
  busBind(BUS_HOTKEYS_CHANGED, this, &GUIController::handleHotKeysChanged);
  busBind(BUS_SHOW_IGNORED_DEVICES, this, &GUIController::handleShowManageIgnores);
  bound_ = true;
}

void GUIController::unbindBusHandlers() {
  if (!bound_) return;
  busUnbind(BUS_CONNECTION_CHANGED, this, &GUIController::handleConnectionEvent);
  busUnbind(BUS_DEVICE_CHANGED, this, &GUIController::handleDeviceEvent);
  busUnbind(BUS_SHOW_ABOUT, this, &GUIController::handleShowAbout);
  busUnbind(BUS_SHOW_MAIN_WINDOW, this, &GUIController::handleShowMainWindow);
  busUnbind(BUS_SET_TREE_ROOT_LABEL, this, &GUIController::handleSetRootLabel);
  busUnbind(BUS_HIDE_MAIN_WINDOW, this, &GUIController::handleHideMainWindow);
  busUnbind(BUS_SHOW_MESSAGE, this, &GUIController::handleDisplaySingleMessageBox);
  busUnbind(BUS_SHOW_COALESCABLE_MESSAGE, this, &GUIController::handleDisplayCoalescableMessageBox);
  busUnbind(BUS_START_SERVER_ADMIN, this, &GUIController::handleStartServerAdmin);
  busUnbind(BUS_REQUEST_DEVICE_PASSWORD, this, &GUIController::handleRequestDevicePassword);
  busUnbind(BUS_SHOW_STATISTICS, this, &GUIController::handleShowStatistics);
  busUnbind(BUS_HOTKEYS_CHANGED, this, &GUIController::handleHotKeysChanged);
  busUnbind(BUS_SHOW_IGNORED_DEVICES, this, &GUIController::handleShowManageIgnores);
  bound_ = false;
}

void GUIController::bindMenuHandlers() {
  frame_->Bind(wxEVT_SIZE, &GUIController::onSize, this);
  frame_->Bind(wxEVT_CLOSE_WINDOW, &GUIController::onClose, this);
  tree_->Bind(wxEVT_TREE_ITEM_RIGHT_CLICK, &GUIController::onRightClick, this);
  tree_->Bind(wxEVT_TREE_ITEM_COLLAPSED, &GUIController::onCollapsed, this);
  tree_->Bind(wxEVT_TREE_ITEM_ACTIVATED, &GUIController::onActivated, this);
  tree_->Bind(wxEVT_TREE_SEL_CHANGED, &GUIController::onSelectionChanged, this);
  // Before the focused control sees it.
  frame_->Bind(wxEVT_CHAR_HOOK, &GUIController::handleKeyDown, this);
}

void GUIController::show() {
  if (startMinimized_ || application_->configReadBool("/General/AutoMinimize", false)) {
    hideFrame();
    return;
  }
  frame_->Show();
  focusTree();
}

void GUIController::focusTree() {
  if (shutDown_ || !frame_ || !frame_->IsShown() || frame_->IsIconized()) return;
  frame_->Raise();
  tree_->SetFocus();
}

void GUIController::hideFrame() {
  if (deps_.trayAvailable()) {
    frame_->Hide();
    return;
  }
  // Without a tray a hidden frame could never come back: iconise it with a
  // task-bar entry instead.
  frame_->SetWindowStyleFlag(frame_->GetWindowStyleFlag() & ~wxFRAME_NO_TASKBAR);
  if (!frame_->IsShown()) frame_->Show();
  frame_->Iconize(true);
}

void GUIController::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  *alive_ = false;
  ModalGuard::instance().setAfterLastRun(nullptr);
  if (update_) update_->abort();
  // Every open dialog's run is ended; they return after this, into
  // controllers that only tidy up.
  ModalGuard::instance().endAll();
  unbindBusHandlers();
  // The viewer's handlers go before the frame that holds its window.
  if (logViewer_) logViewer_->unbindLogViewer();
  closeStatistics();
  // Every key released and the key thread joined before the frame goes: no
  // press can reach a window that is gone.
  hotKeyRegistry_.releaseAll(*deps_.hotKeys);
  deps_.hotKeys->shutdown();
  if (frame_) {
    wxPoint at = frame_->GetPosition();
    application_->configWriteInt("/General/MainFrameX", at.x, false);
    application_->configWriteInt("/General/MainFrameY", at.y, false);
    frame_->Unbind(wxEVT_SIZE, &GUIController::onSize, this);
    frame_->Unbind(wxEVT_CLOSE_WINDOW, &GUIController::onClose, this);
    frame_->Unbind(wxEVT_CHAR_HOOK, &GUIController::handleKeyDown, this);
    if (wxTheApp && wxTheApp->GetTopWindow() == frame_) wxTheApp->SetTopWindow(nullptr);
    // The frame holds the dialogs whose runs are still returning: it goes
    // only after the last of them, and does not need this controller then.
    ModalGuard::instance().whenNoneOpen([frame = wxWeakRef<wxFrame>(frame_)] {
      if (frame) frame->Destroy();
    });
    frame_ = nullptr;
    tree_ = nullptr;
    listBox_ = nullptr;
  }
  tray_.reset();
}

void GUIController::expectAdminDocument(int connectionId) { expectedAdmin_.insert(connectionId); }

// ---- bus handlers -----------------------------------------------------------

void GUIController::handleConnectionEvent(BusEvent& evt) {
  if (auto e = payloadAs<ConnectionEvent>(evt)) rules_->onConnection(*e);
  passOn(evt);
}

void GUIController::handleDeviceEvent(BusEvent& evt) {
  if (auto e = payloadAs<DeviceEvent>(evt)) rules_->onDevice(*e);
  passOn(evt);
}

void GUIController::handleShowAbout(BusEvent&) { deps_.dialogs->about(frame_, *application_); }

void GUIController::handleShowMainWindow(BusEvent&) {
  frame_->Show();
  if (frame_->IsIconized()) frame_->Iconize(false);
  focusTree();
}

void GUIController::handleSetRootLabel(BusEvent& evt) { rules_->setRootLabel(evt.GetString()); }

void GUIController::handleHideMainWindow(BusEvent&) { hideFrame(); }

void GUIController::handleDisplaySingleMessageBox(BusEvent& evt) {
  auto message = payloadAs<MessageBoxEvent>(evt);
  if (!message) return;
  // A box arriving inside an open box's loop waits for it to close.
  if (!TW_LOG_ADMIT(boxRow_, wxLOG_Warning, "box", message->text.Left(200))) return;
  waitingBoxes_.push_back(*message);
  if (boxOpen_) return;
  boxOpen_ = true;
  std::weak_ptr<bool> alive = alive_;
  UserPrompts& prompts = *deps_.prompts;
  while (true) {
    if (alive.expired() || !*alive.lock() || waitingBoxes_.empty()) break;
    MessageBoxEvent next = waitingBoxes_.front();
    waitingBoxes_.pop_front();
    prompts.messageBox(next.text, kCaption, next.style, nullptr);
  }
  if (!alive.expired() && *alive.lock()) {
    boxOpen_ = false;
    boxRow_.flush();  // the row ended
  }
}

void GUIController::handleDisplayCoalescableMessageBox(BusEvent& evt) {
  auto message = payloadAs<MessageBoxEvent>(evt);
  if (!message) return;
  if (!listBox_) {
    listBox_ = wxXmlResource::Get()->LoadDialog(frame_, "ListMsgBox");
    listBox_->SetTitle(kCaption);
    list_ = XRCCTRL(*listBox_, "mainListCtrl", wxListCtrl);
    XRCCTRL(*listBox_, "okButton", wxButton)->Bind(wxEVT_BUTTON, &GUIController::onListOk, this);
    list_->SetBackgroundColour(listBox_->GetBackgroundColour());
    list_->InsertColumn(0, "Message", wxLIST_FORMAT_LEFT);
    listBox_->SetSize(550, 80);
    listBox_->Centre();
    auto* images = new wxImageList(24, 24, true, 3);
    for (const char* file : {"sign-error-icon.png", "sign-warning-icon.png", "sign-info-icon.png"})
      images->Add(embeddedPicture(file));
    list_->AssignImageList(images, wxIMAGE_LIST_SMALL);
  }
  bool show = rows_.add(message->text, message->style);
  const MessageList::Row& row = rows_.rows().back();
  list_->InsertItem(list_->GetItemCount(), row.text, row.image);
  list_->SetColumnWidth(0, wxLIST_AUTOSIZE);
  list_->Refresh();
  list_->SetFocus();
  if (show) {
    listBox_->Show();
    listBox_->Raise();
  }
}

void GUIController::onListOk(wxCommandEvent&) {
  list_->DeleteAllItems();
  rows_.clear();
  listBox_->Hide();
}

void GUIController::handleStartServerAdmin(BusEvent& evt) {
  auto payload = payloadAs<StartServerAdminPayload>(evt);
  if (!payload) return;
  auto expected = expectedAdmin_.find(payload->connectionId);
  if (adminOpen_) {
    // The open dialog is modal; a second one is never nested in it.
    wxLogWarning("Server administration document of connection %d arrived while an administration dialog is open; dropped",
                 payload->connectionId);
    return;
  }
  if (expected == expectedAdmin_.end()) {
    // Only an answer to our own request opens the dialog; its bytes are
    // never logged.
    wxLogMessage("Server administration document of connection %d not expected; dropped", payload->connectionId);
    return;
  }
  expectedAdmin_.erase(expected);
  adminOpen_ = true;
  std::weak_ptr<bool> alive = alive_;
  deps_.dialogs->serverAdmin(frame_, payload->data, payload->connectionId, payload->serverName);
  if (!alive.expired() && *alive.lock()) adminOpen_ = false;
}

void GUIController::handleRequestDevicePassword(BusEvent& evt) {
  auto request = payloadAs<RequestDevicePasswordPayload>(evt);
  if (!request) return;
  std::optional<ConnectionEvent> server = rules_->server(request->connectionId);
  if (!server) return;
  PasswordAnswer answer =
      deps_.dialogs->devicePassword(frame_, tr("ENTER_PASSWORD"), serverVersion(*server), request->askUserName);
  if (answer.credentials.empty()) return;
  AddressConnIdStringPayload payload(request->address, request->connectionId, answer.credentials);
  if (answer.save) busPost(BUS_PRESAVED_PASSWORD, payload);
  busPost(BUS_DEVICE_PASSWORD, payload);
}

void GUIController::handleShowStatistics(BusEvent&) {
  if (statistics_) return;
  statistics_ = deps_.dialogs->statistics(frame_, application_->configReadInt("/Transport/PingInterval", 3));
  if (!statistics_) return;
  statistics_->Bind(wxEVT_CLOSE_WINDOW, &GUIController::onStatisticsClosed, this);
  statistics_->Show();
}

void GUIController::onStatisticsClosed(wxCloseEvent&) {
  closeStatistics();
  focusTree();
}

void GUIController::closeStatistics() {
  if (!statistics_) return;
  statistics_->Unbind(wxEVT_CLOSE_WINDOW, &GUIController::onStatisticsClosed, this);
  // The window itself goes at the next idle pass; its graph stops taking
  // samples now.
  if (auto* viewer = dynamic_cast<StatisticsViewer*>(statistics_)) viewer->graph()->unbindBus();
  statistics_->Destroy();
  statistics_ = nullptr;
}

void GUIController::handleHotKeysChanged(BusEvent& evt) {
  registerHotKeys();
  passOn(evt);
}

// ---- keys ---------------------------------------------------------------------

void GUIController::registerHotKeys() {
  hotKeyRegistry_.registerAll(*deps_.hotKeys, application_->configReadString("/General/HotKeys", ""));
}

void GUIController::handleHotKey(wxThreadEvent& evt) {
  if (shutDown_) return;
  auto request = hotKeyRegistry_.onPress(evt.GetInt(), static_cast<int>(evt.GetExtraLong()), *rules_, *view_);
  if (request) busPost(request->busId, QualifiedAddressPayload(request->address, request->connectionId));
}

void GUIController::handleKeyDown(wxKeyEvent& evt) {
  KeyDecision key = decideKey(evt.GetKeyCode(), evt.GetUnicodeKey(), evt.AltDown(), evt.ControlDown(),
                              evt.ShiftDown());
  if (key.passOn) evt.Skip();
  if (shutDown_) return;
  switch (key.command) {
    case KeyCommand::kNone:
      break;
    case KeyCommand::kItemMenu: {
      TreeItem focused = view_->focused();
      popupFor(focused ? focused : view_->root());
      break;
    }
    case KeyCommand::kToggleDebug:
      busPost(BUS_TOGGLE_DEBUG_MODE);
      break;
    case KeyCommand::kCustomCommand: {
      std::optional<wxString> text = deps_.prompts->textEntry("Please enter a custom command", kCaption, "", frame_);
      if (!text || text->empty()) break;
      StringPayload command;
      command.string = *text;
      busPost(BUS_TRACE_COMMAND, command);
      break;
    }
    case KeyCommand::kForgetAllPasswords:
      busPost(BUS_PRESAVED_PASSWORD, AddressConnIdStringPayload(0, 0, ""));
      busPost(BUS_SHOW_MESSAGE, MessageBoxEvent("Cleared all locally saved device passwords", kStyleInfo));
      break;
    case KeyCommand::kForgetDevicePassword:
      forgetDevicePassword();
      break;
  }
}

void GUIController::forgetDevicePassword() {
  TreeItem focused = view_->focused();
  if (ServerTree::kindOf(*view_, focused) != TreeItemData::kDevice) return;
  const DeviceEvent& d = static_cast<DeviceTreeItemData*>(view_->data(focused))->event;
  wxString saved;
  if (!application_->configReadString("/General/PresavedPasswords", saved)) return;
  wxString serverKey = qualifiedServerKey(d.serverName, d.serverSerial, d.serverInterfaceName,
                                          application_->qualifyByName, application_->qualifyByInterface);
  if (!holdsSavedPassword(saved, serverKey, d.address)) return;
  busPost(BUS_PRESAVED_PASSWORD, AddressConnIdStringPayload(d.address, d.connectionId, ""));
  busPost(BUS_SHOW_MESSAGE, MessageBoxEvent("Cleared the locally saved password for this device", kStyleInfo));
}

void GUIController::handleShowManageIgnores(BusEvent& evt) {
  if (auto p = payloadAs<AddressConnIdStringPayload>(evt)) deps_.dialogs->ignoredDevices(frame_, p->connectionId);
}

// ---- update check -------------------------------------------------------------

bool GUIController::updateRunning() const { return update_ && update_->running(); }

void GUIController::checkForUpdates() {
  if (updateRunning() || shutDown_) return;  // one check at a time
  wxString base = deps_.updateUrl ? deps_.updateUrl()
                                  : application_->configReadString("/General/UpdateURL", "https://www.tarnwell.example");
  UpdateRequest request;
  request.url = base + "/latest_version";
  request.caFile = application_->configReadString("/General/UpdateCAFile", "");
  request.totalSeconds = deps_.updateSeconds;
  if (int error = UpdateCheck::parseError(request.url)) {
    wxLogMessage("Error %d checking for client updates", error);
    busPost(BUS_SHOW_MESSAGE, MessageBoxEvent(tr("ERROR_CHECKING_FOR_UPDATE"), 516));
    return;
  }
  busyNotice_ = deps_.prompts->busy(tr("CHECKING_FOR_UPDATES_MSG"), frame_);
  update_->start(request);
}

void GUIController::handleUpdateResult(BusEvent& evt) {
  busyNotice_.reset();
  UpdateVerdict verdict;
  if (evt.GetInt()) verdict = updateVerdict(std::string(evt.GetString().mb_str(wxConvISO8859_1)), kRunningVersion);
  if (verdict.kind == UpdateVerdict::kNewer) {
    wxString site = application_->configReadString("/General/ProductWebSite", "https://www.tarnwell.example/");
    busPost(BUS_SHOW_MESSAGE, MessageBoxEvent(wxString::Format(tr("CLIENT_UPDATE_AVAILABLE"), site), 2052));
  } else if (verdict.kind == UpdateVerdict::kLatest) {
    busPost(BUS_SHOW_MESSAGE, MessageBoxEvent(tr("YOU_HAVE_LATEST_CLIENT_MSG"), 2052));
  } else {
    busPost(BUS_SHOW_MESSAGE, MessageBoxEvent(tr("ERROR_CHECKING_FOR_UPDATE"), 516));
  }
}

// ---- window events ------------------------------------------------------------

void GUIController::onSize(wxSizeEvent& evt) {
  frame_->Layout();
  wxSize size = frame_->GetSize();
  application_->configWriteInt("/General/MainFrameWidth", size.GetWidth(), false);
  application_->configWriteInt("/General/MainFrameHeight", size.GetHeight(), false);
  evt.Skip();
}

void GUIController::onClose(wxCloseEvent& evt) {
  if (evt.CanVeto()) evt.Veto();
  // The program ends through Exit, never by closing its window.
  hideFrame();
  if (tray_ && !frame_->IsShown()) tray_->startAnimation();
}

void GUIController::updateMenu(const wxString& name, TreeItem clicked) {
  wxMenu* m = menu(name);
  if (!m) return;
  std::vector<ItemState> states;
  size_t selected = view_->selection().size();
  int kind = ServerTree::kindOf(*view_, clicked);
  if (name == "RootMenu") {
    states = commands_->rootMenuState();
  } else if (name == "ServerMenu" && kind == TreeItemData::kServer) {
    states = commands_->serverMenuState(static_cast<ConnectionTreeItemData*>(view_->data(clicked))->event, selected);
  } else if (name == "DeviceMenu" && kind == TreeItemData::kDevice) {
    states = commands_->deviceMenuState(static_cast<DeviceTreeItemData*>(view_->data(clicked))->event, selected);
  }
  for (const ItemState& s : states) {
    wxMenuItem* item = m->FindItem(wxXmlResource::GetXRCID(s.name));
    if (!item) continue;  // removed when the menu was set up
    if (s.enabled) item->Enable(*s.enabled);
    if (s.checked && item->IsCheckable()) item->Check(*s.checked);
    if (s.label) item->SetItemLabel(*s.label);
  }
}

void GUIController::popupFor(TreeItem item) {
  int kind = rules_->prepareRightClick(item);
  const char* name = kind == TreeItemData::kRoot     ? "RootMenu"
                     : kind == TreeItemData::kServer ? "ServerMenu"
                     : kind == TreeItemData::kDevice ? "DeviceMenu"
                                                     : nullptr;
  if (!name) return;
  updateMenu(name, item);
  std::weak_ptr<bool> alive = alive_;
  int chosen = deps_.prompts->popupMenu(tree_, *menu(name));
  if (alive.expired() || !*alive.lock() || chosen == wxID_NONE) return;
  wxString command = itemName(chosen);
  if (!command.empty()) runCommand(command);
}

void GUIController::runCommand(const wxString& item) {
  if (shutDown_) return;
  if (item == "alwaysOnTopMenuItem") {
    bool was = application_->configReadBool("/General/AlwaysOnTop", false);
    application_->configWriteBool("/General/AlwaysOnTop", !was);
    long style = frame_->GetWindowStyleFlag();
    frame_->SetWindowStyleFlag(was ? style & ~wxSTAY_ON_TOP : style | wxSTAY_ON_TOP);
    return;
  }
  if (item == "updatesMenuItem") {
    checkForUpdates();
    return;
  }
  // The selection is copied before any question is asked; the commands
  // object stays alive even when a shutdown ends the question's loop.
  SelectionSnapshot selection = takeSnapshot(*view_);
  std::shared_ptr<MenuCommands> commands = commands_;
  commands->run(item, selection);
}

void GUIController::onRightClick(wxTreeEvent& evt) {
  if (!evt.GetItem().IsOk()) return;
  popupFor(evt.GetItem().GetID());
}

void GUIController::onActivated(wxTreeEvent&) {
  if (ServerTree::kindOf(*view_, view_->focused()) == TreeItemData::kDevice) runCommand("shareMenuItem");
}

void GUIController::onCollapsed(wxTreeEvent& evt) {
  if (evt.GetItem().IsOk()) rules_->onCollapsed(evt.GetItem().GetID());
}

void GUIController::onSelectionChanged(wxTreeEvent& evt) {
  rules_->onSelectionChanged();
  evt.Skip();
}

}  // namespace tw
