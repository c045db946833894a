#pragma once
// The main dialog: the device list, the detail view, the start button and the
// log view, a thin view over CuiCore.
#include <wx/dialog.h>
#include <wx/listbox.h>
#include <wx/timer.h>

#include <memory>
#include <optional>
#include <string>

#include "farbridge/core/cui_core.h"

class wxButton;
class wxChoice;
class wxStaticText;
class wxTextCtrl;

enum {
  IDD_UI_DIALOG = 102,
  IDC_DEV_LIST = 1000,
  IDC_LOG_EDIT = 1001,
  IDC_PARAM_BUTTON = 1002,
  IDC_SYNC_BUTTON = 1003,
  IDC_START_BUTTON = 1004,
  IDC_PROTOCOL_COMBO = 1005,
  IDC_NAME_EDIT = 1008,
  IDC_SN_EDIT = 1009,
  IDC_DESC_EDIT = 1010,
  IDC_NIC_IPADDR = 1014,
  IDC_NIC_IP_LABEL = 1015,
  IDC_COM_COMBO = 1016,
  IDC_BAUD_COMBO = 1022,
  IDC_DATABITS_COMBO = 1023,
  IDC_STOPBITS_COMBO = 1024,
  IDC_PARITY_COMBO = 1025,
  IDC_SERIAL_LABEL = 1026,
  IDC_SERVER_EDIT = 1031,
  ID_NODE_TIMER = 1,
};

class CuiDlg;

// The device list; right-clicks select the entry under the pointer and open
// the device menu.
class CDevListBox : public wxListBox {
 public:
  CDevListBox(wxWindow* parent, int id, const wxPoint& pos, const wxSize& size);
  void SetOwner(CuiDlg* owner) { owner_ = owner; }

 private:
  void OnRButtonDown(wxMouseEvent& event);
  void OnRButtonUp(wxMouseEvent& event);
  CuiDlg* owner_ = nullptr;
};

// What differs between the program and a test of the dialog.
struct CuiDlgOptions {
  std::string nodeName = farbridge::kDefaultNodeName;
  std::optional<farbridge::ClientProgram> client;  // resolved from the environment when empty
};

class CuiDlg : public wxDialog, public farbridge::CuiView, public farbridge::CuiDialogs {
 public:
  explicit CuiDlg(wxWindow* parent, const CuiDlgOptions& options = CuiDlgOptions());
  ~CuiDlg() override;

  // The window-free start-up; false when the program is to end (exit code 0).
  bool OnInitDialog();
  // The close sequence without the question, for the end of the session;
  // open small dialogs end first as if cancelled.
  void CloseForSignal();
  // The end was asked for before the dialog ran (during start-up).
  bool endRequested() const { return endRequested_; }
  void FinishSignalClose();
  // Brings the dialog forward, then the modal dialog it has open.
  void Raise();
  bool closed() const { return closed_; }
  farbridge::CuiCore& core() { return *core_; }

  // Handlers, public so that the list and tests can reach them.
  void OnLbnSelchangeDevList();
  void OnDevListRButtonUp(const wxPoint& screenPoint);

  // CuiView
  void messageBox(const std::string& text, const std::string& title) override;
  void setEntries(const std::vector<std::string>& entries, int selected) override;
  void setEntry(int index, const std::string& text, int selected) override;
  void setDescription(const std::string& text) override;
  void setLog(const std::string& text) override;
  void setServer(const std::string& regionName) override;
  void setTitle(const std::string& title) override;
  void setNodeTimer(bool on) override;
  void post(std::function<void()> fn) override;
  void showDetails(const farbridge::DeviceDetails& details) override;
  void showProtocolControls(const farbridge::ProtocolControls& controls,
                            const farbridge::DeviceSettings* serial) override;
  farbridge::DeviceSettings readSettings() override;
  int listSelection() override;

  // CuiDialogs
  bool showPolicy() override;
  bool showParam(Params& params) override;
  bool showRename(const std::string& deviceName, std::string& newName, std::string& newDesc) override;
  bool showReboot(const std::string& deviceName) override;
  bool showResetSrvr(const std::string& deviceName, const std::string& currentRegion,
                     std::string& chosenRegion) override;
  bool askYesNo(const std::string& text, const std::string& title) override;
  int popupMenu(int x, int y) override;

 private:
  void CreateControls();
  void SetSettingsEnabled(bool on);
  void EndDialogWindow();
  void BeginRequestCursor();
  void EndRequestCursor();

  void OnTimer(wxTimerEvent& event);
  void OnCharHook(wxKeyEvent& event);
  void OnClose(wxCloseEvent& event);

  farbridge::SteadyClock clock_;
  farbridge::CpuidMachineId machine_;
  farbridge::RandomGuidSource guids_;
  std::unique_ptr<farbridge::HttpsClient> https_;
  tw::platform::PosixProcessControl processes_;
  std::unique_ptr<farbridge::LinkSocketFactory> sockets_;
  std::unique_ptr<farbridge::CuiCore> core_;
  wxTimer timer_;
  bool closed_ = false;
  bool busy_ = false;
  bool endRequested_ = false;

  CDevListBox* devList_ = nullptr;
  wxTextCtrl *log_ = nullptr, *name_ = nullptr, *sn_ = nullptr, *desc_ = nullptr, *server_ = nullptr;
  wxTextCtrl* nicIp_ = nullptr;
  wxButton *param_ = nullptr, *sync_ = nullptr, *start_ = nullptr;
  wxChoice *protocol_ = nullptr, *com_ = nullptr, *baud_ = nullptr, *dataBits_ = nullptr, *stopBits_ = nullptr,
           *parity_ = nullptr;
  wxStaticText *nicIpLabel_ = nullptr, *serialLabel_ = nullptr;
};
