/*
 * Builds the main window and connects it to CuiCore in both directions. User events go to the
 * core, which makes the decisions and calls back through the CuiView and CuiDialogs methods to
 * fill controls, read settings and run the small dialogs. The core holds plain pointers to this
 * window and its helper members, so they have to outlive it. Closing has two routes, the close box
 * and a signal; both let the core run its close sequence and then meet in EndDialogWindow, with
 * closed_ and endRequested_ keeping the signal route from running twice.
 */
#include "farbridge/cui_dlg.h"

#include <wx/busyinfo.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/menu.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tooltip.h>
#include <wx/utils.h>

#include <algorithm>

#include "farbridge/app_icon.h"
#include "farbridge/core/https_client.h"
#include "farbridge/core/link_socket.h"
#include "farbridge/core/texts.h"
#include "farbridge/small_dlgs.h"

namespace t = farbridge::texts;
using farbridge::CuiCore;

namespace {

// FromUTF8 gives an empty string when the bytes are not valid UTF-8, so a single bad byte would
// blank the whole text. Text from outside has to be made valid before it gets here.
wxString U(const std::string& s) { return wxString::FromUTF8(s.c_str()); }
std::string S(const wxString& s) { return std::string(s.utf8_str()); }

// The array size is deduced, so both the tables in texts and a braced list written at the call can
// be passed without a count.
template <size_t N>
wxArrayString Items(const char* const (&names)[N]) {
  wxArrayString a;
  for (const char* n : names) a.Add(U(n));
  return a;
}

}  // namespace

// ---- CDevListBox ----

CDevListBox::CDevListBox(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size)
    : wxListBox(parent, id, pos, size, 0, nullptr, wxLB_SINGLE | wxLB_NEEDED_SB) {
  Bind(wxEVT_RIGHT_DOWN, &CDevListBox::OnRButtonDown, this);
  Bind(wxEVT_RIGHT_UP, &CDevListBox::OnRButtonUp, this);
}

// The selection is moved on press so that the menu, which opens on release, acts on the entry
// under the pointer. SetSelection sends no wxEVT_LISTBOX, so the owner is told by hand; without
// that the detail view would still show the previous device.
void CDevListBox::OnRButtonDown(wxMouseEvent& event) {
  int n = HitTest(event.GetPosition());
  if (n != wxNOT_FOUND && owner_) {
    SetSelection(n);
    owner_->OnLbnSelchangeDevList();
  }
  event.Skip();
}

void CDevListBox::OnRButtonUp(wxMouseEvent& event) {
  // There is no second hit test here: a release over the empty part of the list opens the menu for
  // the entry that is already selected.
  if (owner_ && GetCount() > 0 && GetSelection() != wxNOT_FOUND)
    owner_->OnDevListRButtonUp(ClientToScreen(event.GetPosition()));
  event.Skip();
}

// ---- CuiDlg ----

CuiDlg::CuiDlg(wxWindow* parent, const CuiDlgOptions& options)
    : wxDialog(parent, IDD_UI_DIALOG, U(t::kMainCaption), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxMINIMIZE_BOX | wxCLOSE_BOX),
      https_(std::make_unique<farbridge::CurlHttpsClient>()),
      sockets_(std::make_unique<farbridge::TcpLinkSocketFactory>()),
      timer_(this, ID_NODE_TIMER) {
  // The core gets raw pointers to members of this dialog. They are declared before core_ in the
  // class, so they exist when it is built and are destroyed after it; keep that order when adding
  // a helper.
  farbridge::CuiDeps deps;
  deps.view = this;
  deps.dialogs = this;
  deps.clock = &clock_;
  deps.machine = &machine_;
  deps.guids = &guids_;
  deps.https = https_.get();
  deps.processes = &processes_;
  deps.sockets = sockets_.get();
  deps.nodeName = options.nodeName;
  deps.client = options.client ? *options.client : farbridge::ResolveClientProgram(farbridge::kDefaultClientName);
  core_ = std::make_unique<CuiCore>(deps);

  // Has to follow the creation of core_, because CreateControls ends by asking the core for the
  // details of an empty selection.
  CreateControls();
  SetIcons(farbridge::MakeAppIcons());

  Bind(wxEVT_TIMER, &CuiDlg::OnTimer, this, ID_NODE_TIMER);
  Bind(wxEVT_CHAR_HOOK, &CuiDlg::OnCharHook, this);
  Bind(wxEVT_CLOSE_WINDOW, &CuiDlg::OnClose, this);
  Bind(wxEVT_LISTBOX, [this](wxCommandEvent&) { OnLbnSelchangeDevList(); }, IDC_DEV_LIST);
  Bind(wxEVT_CHOICE, [this](wxCommandEvent&) { core_->OnCbnSelchangeProtocol(); }, IDC_PROTOCOL_COMBO);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { core_->OnBnClickedStartStop(); }, IDC_START_BUTTON);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { core_->OnBnClickedParamSettings(); }, IDC_PARAM_BUTTON);
  Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
    // The request is synchronous; the cursor says so.
    wxBusyCursor busy;
    core_->OnBnClickedSyncDevices();
  }, IDC_SYNC_BUTTON);
  Centre();
}

CuiDlg::~CuiDlg() {
  // The status link posts to this window: it ends before the window does.
  timer_.Stop();
  core_->StopStatusLink();
}

void CuiDlg::CreateControls() {
  // Positions in dialog units, made taller where the toolkit's controls need
  // more height than the units give, so that the proportions hold.
  const wxSize unit = ConvertDialogToPixels(wxSize(100, 100));
  // A throwaway choice control is created only to measure the height the toolkit wants for one,
  // since that depends on theme and font.
  auto* probe = new wxChoice(this, wxID_ANY);
  const int needed = probe->GetBestSize().y;
  probe->Destroy();
  const double sx = unit.x / 100.0;
  // The choice controls are 14 units high, so the vertical scale is raised until 14 units hold
  // one. With 1.63 pixels per unit and a needed height of 28, 28 / 14 = 2.0 wins and all rows are
  // spaced by 2.0.
  const double sy = std::max(unit.y / 100.0, needed / 14.0);
  auto P = [&](int x, int y) { return wxPoint(static_cast<int>(x * sx), static_cast<int>(y * sy)); };
  auto Z = [&](int w, int h) { return wxSize(static_cast<int>(w * sx), static_cast<int>(h * sy)); };
  // Callers pass the y of the row; the text is moved down 3 units to line up with the 14-unit
  // control beside it. Without wxST_NO_AUTORESIZE a later SetLabel could change the width and
  // upset the right alignment.
  auto label = [&](int id, const char* text, int x, int y, int w, long style = wxALIGN_RIGHT) {
    auto* l = new wxStaticText(this, id, U(text), P(x, y + 3), Z(w, 10), style | wxST_NO_AUTORESIZE);
    return l;
  };

  // Left column: the list and the two buttons under it.
  label(wxID_ANY, t::kLabelDevList, 7, 4, 60, wxALIGN_LEFT);
  devList_ = new CDevListBox(this, IDC_DEV_LIST, P(7, 17), Z(136, 231));
  devList_->SetOwner(this);
  new wxStaticBox(this, wxID_ANY, "", P(7, 250), Z(136, 32));
  sync_ = new wxButton(this, IDC_SYNC_BUTTON, U(t::kButtonSync), P(13, 259), Z(60, 17));
  param_ = new wxButton(this, IDC_PARAM_BUTTON, U(t::kButtonParam), P(77, 259), Z(60, 17));

  // Right column: the detail group.
  new wxStaticBox(this, wxID_ANY, "", P(148, 3), Z(298, 139));
  const int lx = 154, lw = 56, ex = 215;
  label(wxID_ANY, t::kLabelName, lx, 12, lw);
  name_ = new wxTextCtrl(this, IDC_NAME_EDIT, "", P(ex, 12), Z(225, 14), wxTE_READONLY);
  label(wxID_ANY, t::kLabelSn, lx, 27, lw);
  sn_ = new wxTextCtrl(this, IDC_SN_EDIT, "", P(ex, 27), Z(225, 14), wxTE_READONLY);
  label(wxID_ANY, t::kLabelDesc, lx, 42, lw);
  desc_ = new wxTextCtrl(this, IDC_DESC_EDIT, "", P(ex, 42), Z(225, 14), wxTE_READONLY);
  label(wxID_ANY, t::kLabelServer, lx, 57, lw);
  server_ = new wxTextCtrl(this, IDC_SERVER_EDIT, "", P(ex, 57), Z(225, 14), wxTE_READONLY);

  label(wxID_ANY, t::kLabelProtocol, lx, 76, lw);
  protocol_ = new wxChoice(this, IDC_PROTOCOL_COMBO, P(ex, 76), Z(80, 14),
                           Items({t::kProtoNet, t::kProtoSerial, t::kProtoUsb}));
  start_ = new wxButton(this, IDC_START_BUTTON, U(t::kButtonStart), P(306, 85), Z(117, 38));
  wxFont big = start_->GetFont();
  big.SetPointSize(big.GetPointSize() + 4);
  big.MakeBold();
  start_->SetFont(big);

  nicIpLabel_ = label(IDC_NIC_IP_LABEL, t::kLabelIpAddress, lx, 93, lw);
  nicIp_ = new wxTextCtrl(this, IDC_NIC_IPADDR, "", P(ex, 93), Z(80, 14));
  // Takes the same place as the address field above. showProtocolControls shows or hides the two
  // through separate flags, so only one of them should be shown at a time.
  com_ = new wxChoice(this, IDC_COM_COMBO, P(ex, 93), Z(80, 14), Items(t::kComNames));
  serialLabel_ = label(IDC_SERIAL_LABEL, t::kLabelSerial, lx, 110, lw);
  baud_ = new wxChoice(this, IDC_BAUD_COMBO, P(ex, 110), Z(40, 14), Items(t::kBaudNames));
  dataBits_ = new wxChoice(this, IDC_DATABITS_COMBO, P(ex + 41, 110), Z(39, 14), Items(t::kDataBitsNames));
  parity_ = new wxChoice(this, IDC_PARITY_COMBO, P(ex, 125), Z(40, 14), Items(t::kParityNames));
  stopBits_ = new wxChoice(this, IDC_STOPBITS_COMBO, P(ex + 41, 125), Z(39, 14), Items(t::kStopBitsNames));

  // The log view fills the lower right.
  label(wxID_ANY, t::kLabelLog, 150, 144, 60, wxALIGN_LEFT);
  log_ = new wxTextCtrl(this, IDC_LOG_EDIT, "", P(148, 155), Z(298, 127),
                        wxTE_MULTILINE | wxTE_READONLY | wxVSCROLL);

  // The columns end at 282 units down and 446 across, which leaves margins of 6 and 8 units.
  SetClientSize(Z(454, 288));

  wxToolTip::SetDelay(200);
  com_->SetToolTip(U(t::kTipCom));
  baud_->SetToolTip(U(t::kTipBaud));
  dataBits_->SetToolTip(U(t::kTipDataBits));
  stopBits_->SetToolTip(U(t::kTipStopBits));
  parity_->SetToolTip(U(t::kTipParity));
  nicIp_->SetToolTip(U(t::kTipNicIp));
  sync_->SetToolTip(U(t::kTipSync));
  param_->SetToolTip(U(t::kTipParam));

  protocol_->SetSelection(0);
  // A new choice has no selection and would report -1 through readSettings, so each one starts on
  // its first item.
  for (wxChoice* c : {com_, baud_, dataBits_, parity_, stopBits_}) c->SetSelection(0);
  // Must stay last, since it touches nearly every control made above; -1 stands for no device.
  showDetails(core_->DetailsOf(-1));
}

// With any other result CuiApp::OnRun returns without showing the dialog.
bool CuiDlg::OnInitDialog() { return core_->StartUp() == CuiCore::StartResult::GoOn; }

void CuiDlg::OnLbnSelchangeDevList() { core_->OnLbnSelchangeDevList(); }

void CuiDlg::OnDevListRButtonUp(const wxPoint& p) {
  core_->OnDevListRButtonUp(p.x, p.y);
  // The rename, reboot and server dialogs switch the busy cursor on when they end with OK. It is
  // switched off here whichever way the menu action went, and nothing happens if it was never on.
  EndRequestCursor();
}

// The requests that follow a small dialog's OK are synchronous: the cursor
// says so from the OK until the request is done.
void CuiDlg::BeginRequestCursor() {
  // wxWidgets counts nested busy cursors, so busy_ keeps one begin matched to one end; an extra
  // begin would leave the cursor busy.
  if (!busy_) wxBeginBusyCursor();
  busy_ = true;
}

void CuiDlg::EndRequestCursor() {
  if (busy_) wxEndBusyCursor();
  busy_ = false;
}

void CuiDlg::OnTimer(wxTimerEvent&) { core_->OnTimer(); }

void CuiDlg::OnCharHook(wxKeyEvent& event) {
  switch (event.GetKeyCode()) {
    case WXK_ESCAPE:
    case WXK_RETURN:
    case WXK_NUMPAD_ENTER:
      return;  // neither closes the dialog nor presses a button
    default:
      event.Skip();
  }
}

void CuiDlg::OnClose(wxCloseEvent& event) {
  // The core may refuse, for instance when the user answers no, and then the window stays. On
  // success only the modal loop is ended and the window is not destroyed, because CuiApp::OnRun
  // owns the dialog as a local variable.
  if (!core_->OnClose(true)) {
    if (event.CanVeto()) event.Veto();
    return;
  }
  EndDialogWindow();
}

// Cancels open dialogs and leaves the closing itself for later, since EndModal only asks a nested
// loop to finish and the code that opened the dialog still has to return. During start-up the
// window is not modal yet; then just the flag is set, and OnRun sees it after OnInitDialog.
// Repeated signals do nothing.
void CuiDlg::CloseForSignal() {
  if (closed_ || endRequested_) return;
  endRequested_ = true;
  // Whatever small dialog or question is open ends as if cancelled; the
  // close sequence runs once they have all returned.
  for (wxWindow* w : wxTopLevelWindows) {
    auto* d = dynamic_cast<wxDialog*>(w);
    if (d && d != this && d->IsModal()) d->EndModal(wxID_CANCEL);
  }
  if (IsModal()) CallAfter(&CuiDlg::FinishSignalClose);
}

void CuiDlg::FinishSignalClose() {
  // The user may have closed the window between the signal and this posted call.
  if (closed_) return;
  for (wxWindow* w : wxTopLevelWindows) {
    auto* d = dynamic_cast<wxDialog*>(w);
    if (d && d != this && d->IsModal()) {
      d->EndModal(wxID_CANCEL);
      // Code resumed by the first cancel may have opened another dialog. It is cancelled as well
      // and the check is posted again, so the core is closed only when no other modal dialog is
      // left.
      CallAfter(&CuiDlg::FinishSignalClose);
      return;
    }
  }
  // The result is not looked at: unlike the close box, a signal cannot be turned down.
  core_->OnClose(false);
  EndDialogWindow();
}

void CuiDlg::EndDialogWindow() {
  closed_ = true;
  timer_.Stop();
  // EndModal is valid only while ShowModal runs. When a signal came during start-up the dialog was
  // never modal, so hiding it is enough.
  if (IsModal())
    EndModal(wxID_CANCEL);
  else
    Hide();
}

void CuiDlg::Raise() {
  if (IsIconized()) Iconize(false);
  // The qualified name is needed, as a plain Raise() would call this method again without end.
  wxDialog::Raise();
  // The modal child opened last comes to the front over us.
  for (wxWindow* w : wxTopLevelWindows) {
    auto* d = dynamic_cast<wxDialog*>(w);
    if (d && d != this && d->IsModal() && d->IsShown()) d->Raise();
  }
}

// ---- CuiView ----

void CuiDlg::messageBox(const std::string& text, const std::string& title) {
  farbridge::ShowMessage(this, text, title);
}

void CuiDlg::setEntries(const std::vector<std::string>& entries, int selected) {
  wxArrayString items;
  for (const auto& e : entries) items.Add(U(e));
  // Set replaces the items and drops the selection. An index of -1 or one past the end therefore
  // leaves nothing selected.
  devList_->Set(items);
  if (selected >= 0 && static_cast<size_t>(selected) < entries.size()) devList_->SetSelection(selected);
}

void CuiDlg::setEntry(int index, const std::string& text, int selected) {
  // An index that no longer fits the list is ignored: in a list of three, 3 and -1 change nothing.
  if (index < 0 || static_cast<unsigned>(index) >= devList_->GetCount()) return;
  devList_->SetString(static_cast<unsigned>(index), U(text));
  if (selected >= 0 && static_cast<unsigned>(selected) < devList_->GetCount()) devList_->SetSelection(selected);
}

void CuiDlg::setDescription(const std::string& text) { desc_->ChangeValue(U(text)); }

void CuiDlg::setLog(const std::string& text) {
  // ChangeValue replaces the text without sending a text event, unlike SetValue. The view is then
  // scrolled to the end so that the newest lines show.
  log_->ChangeValue(U(text));
  log_->ShowPosition(log_->GetLastPosition());
}

void CuiDlg::setServer(const std::string& regionName) { server_->ChangeValue(U(regionName)); }

void CuiDlg::setTitle(const std::string& title) { SetTitle(U(title)); }

void CuiDlg::setNodeTimer(bool on) {
  if (on)
    timer_.Start(1000);
  else
    timer_.Stop();
}

// The function is queued and runs later on the GUI thread, so it must not refer to locals of the
// caller. This is how the status link's thread reaches the window.
void CuiDlg::post(std::function<void()> fn) { CallAfter(std::move(fn)); }

void CuiDlg::SetSettingsEnabled(bool on) {
  for (wxWindow* w : std::initializer_list<wxWindow*>{protocol_, nicIp_, com_, baud_, dataBits_, parity_, stopBits_})
    w->Enable(on);
}

void CuiDlg::showDetails(const farbridge::DeviceDetails& d) {
  name_->ChangeValue(U(d.name));
  sn_->ChangeValue(U(d.uuid));
  setLog(d.log);
  desc_->ChangeValue(U(d.description));
  // Without fillServer the server field keeps its old text, while the address field below is
  // cleared.
  if (d.fillServer) server_->ChangeValue(U(d.server));
  // The protocol list has three items, so a value outside 0 to 2 falls back to the first.
  protocol_->SetSelection(d.settings.protocol >= 0 && d.settings.protocol < 3 ? d.settings.protocol : 0);
  nicIp_->ChangeValue(d.fillServer ? U(d.settings.nicIp) : wxString());
  SetSettingsEnabled(d.settingsEnabled);
  start_->SetLabel(U(d.startLabel));
  showProtocolControls(d.controls, d.fillSerial ? &d.settings : nullptr);
}

void CuiDlg::showProtocolControls(const farbridge::ProtocolControls& c, const farbridge::DeviceSettings* serial) {
  nicIpLabel_->SetLabel(U(c.label));
  nicIpLabel_->Show(c.labelShown);
  nicIp_->Show(c.ipShown);
  for (wxWindow* w : std::initializer_list<wxWindow*>{com_, serialLabel_, baud_, dataBits_, parity_, stopBits_})
    w->Show(c.serialShown);
  // A null serial changes only which controls are visible and leaves the chosen serial values
  // alone. Otherwise an index that is negative or past the end of its list selects the first item.
  if (serial) {
    auto pick = [](wxChoice* ch, int i) { ch->SetSelection(i >= 0 && static_cast<unsigned>(i) < ch->GetCount() ? i : 0); };
    pick(com_, serial->comIndex);
    pick(baud_, serial->baudIndex);
    pick(dataBits_, serial->dataBitsIndex);
    pick(parity_, serial->parityIndex);
    pick(stopBits_, serial->stopBitsIndex);
  }
}

// Reads every control, including those hidden for the current protocol. The address is only
// trimmed, not checked.
farbridge::DeviceSettings CuiDlg::readSettings() {
  farbridge::DeviceSettings s;
  s.protocol = protocol_->GetSelection();
  // Read the way an address field gives its value: an empty field is 0.0.0.0.
  wxString ip = nicIp_->GetValue();
  ip.Trim(true).Trim(false);
  s.nicIp = ip.empty() ? std::string("0.0.0.0") : S(ip);
  s.comIndex = com_->GetSelection();
  s.baudIndex = baud_->GetSelection();
  s.dataBitsIndex = dataBits_->GetSelection();
  s.parityIndex = parity_->GetSelection();
  s.stopBitsIndex = stopBits_->GetSelection();
  return s;
}

int CuiDlg::listSelection() {
  int n = devList_->GetSelection();
  return n == wxNOT_FOUND ? -1 : n;
}

// ---- CuiDialogs ----

bool CuiDlg::showPolicy() {
  policyDlg dlg(this);
  return dlg.ShowModal() == wxID_OK;
}

// The dialog works on copies, so p changes only on OK. The assignment back is positional and must
// follow the order of the fields in Params.
bool CuiDlg::showParam(Params& p) {
  paramDlg dlg(this);
  dlg.appId = p.appId;
  dlg.appKey = p.appKey;
  dlg.appSecret = p.appSecret;
  dlg.localCom = p.localCom;
  if (dlg.ShowModal() != wxID_OK) return false;
  p = {dlg.appId, dlg.appKey, dlg.appSecret, dlg.localCom};
  return true;
}

// The outputs are written only on OK. The busy cursor started here stays on after the return and
// is ended by OnDevListRButtonUp.
bool CuiDlg::showRename(const std::string& deviceName, std::string& newName, std::string& newDesc) {
  renameDlg dlg(this, deviceName);
  if (dlg.ShowModal() != wxID_OK) return false;
  newName = dlg.newName;
  newDesc = dlg.newDesc;
  BeginRequestCursor();
  return true;
}

bool CuiDlg::showReboot(const std::string& deviceName) {
  rebootDlg dlg(this, deviceName);
  if (dlg.ShowModal() != wxID_OK) return false;
  BeginRequestCursor();
  return true;
}

bool CuiDlg::showResetSrvr(const std::string& deviceName, const std::string& currentRegion,
                           std::string& chosenRegion) {
  resetSrvrDlg dlg(this, deviceName, currentRegion);
  if (dlg.ShowModal() != wxID_OK) return false;
  chosenRegion = dlg.chosenRegion;
  BeginRequestCursor();
  return true;
}

bool CuiDlg::askYesNo(const std::string& text, const std::string& title) {
  return farbridge::ShowMessage(this, text, title, wxYES_NO) == wxID_YES;
}

int CuiDlg::popupMenu(int x, int y) {
  wxMenu menu;
  menu.Append(farbridge::ID_MENU_RENAME, U(t::kMenuRename));
  menu.Append(farbridge::ID_MENU_REBOOT, U(t::kMenuReboot));
  menu.Append(farbridge::ID_MENU_CHANGE_SERVER, U(t::kMenuChangeServer));
  // The point arrives in screen coordinates and is turned back into those of the list. The call
  // waits for the user; a menu closed without a choice gives 0.
  int id = devList_->GetPopupMenuSelectionFromUser(menu, devList_->ScreenToClient(wxPoint(x, y)));
  return id == wxID_NONE ? 0 : id;
}
