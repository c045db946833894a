#pragma once
// The five small dialogs of farbridge: parameters, agreement, reboot, rename
// and change server.
#include <wx/dialog.h>

#include <string>

class wxChoice;
class wxStaticText;
class wxTextCtrl;

enum {
  IDC_APPID_EDIT = 1027,
  IDC_APPKEY_EDIT = 1028,
  IDC_APPSECRET_EDIT = 1029,
  IDC_LOCALCOM_EDIT = 1031,
  IDC_POLICY_EDIT = 1031,
  IDC_NEW_DESC_EDIT = 1031,
  IDC_PARAM_HIDDEN_COMBO = 1033,
  IDC_NEW_NAME_EDIT = 1034,
  IDC_REGION_COMBO = 1037,
  IDC_CURRENT_SERVER_TEXT = 1039,
};

namespace farbridge {
// A message box that looks the same on every desktop and can be ended by id.
int ShowMessage(wxWindow* parent, const std::string& text, const std::string& title, long style = 0);
}  // namespace farbridge

class paramDlg : public wxDialog {
 public:
  explicit paramDlg(wxWindow* parent);
  std::string appId, appKey, appSecret, localCom;
  int ShowModal() override;

 private:
  void OnBnClickedOk(wxCommandEvent& event);
  wxTextCtrl *appIdEdit_, *appKeyEdit_, *appSecretEdit_, *localComEdit_;
};

class policyDlg : public wxDialog {
 public:
  explicit policyDlg(wxWindow* parent);
  // The text shown, as decoded from the file.
  wxString text() const;

 private:
  wxTextCtrl* edit_;
};

class rebootDlg : public wxDialog {
 public:
  rebootDlg(wxWindow* parent, const std::string& deviceName);
};

class renameDlg : public wxDialog {
 public:
  renameDlg(wxWindow* parent, const std::string& deviceName);
  std::string newName, newDesc;

 private:
  void OnBnClickedOk(wxCommandEvent& event);
  wxTextCtrl *nameEdit_, *descEdit_;
};

class resetSrvrDlg : public wxDialog {
 public:
  resetSrvrDlg(wxWindow* parent, const std::string& deviceName, const std::string& currentRegion);
  std::string chosenRegion;

 private:
  void OnBnClickedOk(wxCommandEvent& event);
  wxChoice* combo_;
};
