#include "farbridge/small_dlgs.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "farbridge/app_icon.h"
#include "farbridge/core/cui_core.h"
#include "farbridge/core/regions.h"
#include "farbridge/core/texts.h"

namespace t = farbridge::texts;

namespace {

wxString U(const std::string& s) { return wxString::FromUTF8(s.c_str()); }
std::string S(const wxString& s) { return std::string(s.utf8_str()); }

wxSizer* OkCancel(wxDialog* dlg, const char* okText, bool withCancel = true) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->AddStretchSpacer();
  auto* ok = new wxButton(dlg, wxID_OK, U(okText));
  row->Add(ok, 0, wxRIGHT, withCancel ? 8 : 0);
  if (withCancel) row->Add(new wxButton(dlg, wxID_CANCEL, U(t::kButtonCancel)), 0);
  return row;
}

void AddRow(wxDialog* dlg, wxFlexGridSizer* grid, const char* label, wxWindow* control) {
  grid->Add(new wxStaticText(dlg, wxID_ANY, U(label)), 0, wxALIGN_RIGHT | wxALIGN_CENTER_VERTICAL);
  grid->Add(control, 1, wxEXPAND);
}

void Finish(wxDialog* dlg, wxSizer* top) {
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(top, 1, wxEXPAND | wxALL, 12);
  dlg->SetSizerAndFit(outer);
  dlg->SetIcons(farbridge::MakeAppIcons());
  dlg->CentreOnParent();
}

}  // namespace

namespace farbridge {

int ShowMessage(wxWindow* parent, const std::string& text, const std::string& title, long style) {
  wxGenericMessageDialog box(parent, U(text), U(title), style ? style : wxOK);
  return box.ShowModal();
}

}  // namespace farbridge

paramDlg::paramDlg(wxWindow* parent) : wxDialog(parent, 133, U(t::kParamCaption)) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* grid = new wxFlexGridSizer(2, 8, 8);
  grid->AddGrowableCol(1);
  const wxSize edit(ConvertDialogToPixels(wxSize(150, -1)).x, -1);
  appIdEdit_ = new wxTextCtrl(this, IDC_APPID_EDIT, "", wxDefaultPosition, edit);
  appKeyEdit_ = new wxTextCtrl(this, IDC_APPKEY_EDIT, "", wxDefaultPosition, edit);
  appSecretEdit_ = new wxTextCtrl(this, IDC_APPSECRET_EDIT, "", wxDefaultPosition, edit);
  localComEdit_ = new wxTextCtrl(this, IDC_LOCALCOM_EDIT, "", wxDefaultPosition, edit);
  AddRow(this, grid, t::kLabelAppId, appIdEdit_);
  AddRow(this, grid, t::kLabelAppKey, appKeyEdit_);
  AddRow(this, grid, t::kLabelAppSecret, appSecretEdit_);
  AddRow(this, grid, t::kLabelLocalCom, localComEdit_);
  top->Add(grid, 0, wxEXPAND);
  // Kept for its id only: nothing fills or reads it.
  auto* hidden = new wxChoice(this, IDC_PARAM_HIDDEN_COMBO);
  hidden->Hide();
  auto* hint = new wxStaticText(this, wxID_ANY, U(t::kParamHint));
  hint->Wrap(ConvertDialogToPixels(wxSize(200, -1)).x);
  top->Add(hint, 0, wxTOP | wxEXPAND, 12);
  top->Add(OkCancel(this, t::kButtonOk), 0, wxEXPAND | wxTOP, 12);
  Finish(this, top);
  Bind(wxEVT_BUTTON, &paramDlg::OnBnClickedOk, this, wxID_OK);
}

int paramDlg::ShowModal() {
  appIdEdit_->ChangeValue(U(appId));
  appKeyEdit_->ChangeValue(U(appKey));
  appSecretEdit_->ChangeValue(U(appSecret));
  localComEdit_->ChangeValue(U(localCom));
  return wxDialog::ShowModal();
}

void paramDlg::OnBnClickedOk(wxCommandEvent&) {
  appId = S(appIdEdit_->GetValue());
  appKey = S(appKeyEdit_->GetValue());
  appSecret = S(appSecretEdit_->GetValue());
  localCom = S(localComEdit_->GetValue());
  std::string error = farbridge::CheckParamFields({appId, appKey, appSecret, localCom});
  if (!error.empty()) {
    farbridge::ShowMessage(this, error, t::kTitleHint);
    return;
  }
  EndModal(wxID_OK);
}

policyDlg::policyDlg(wxWindow* parent)
    : wxDialog(parent, 145, U(t::kPolicyCaption), wxDefaultPosition, wxDefaultSize, wxCAPTION | wxCLOSE_BOX) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  edit_ = new wxTextCtrl(this, IDC_POLICY_EDIT, "", wxDefaultPosition, ConvertDialogToPixels(wxSize(260, 160)),
                         wxTE_MULTILINE | wxTE_READONLY | wxVSCROLL);
  edit_->ChangeValue(U(farbridge::ReadAgreementText(farbridge::kAgreementFile)));
  top->Add(edit_, 1, wxEXPAND);
  top->Add(OkCancel(this, t::kButtonAgree, false), 0, wxEXPAND | wxTOP, 12);
  Finish(this, top);
  // Only the button agrees: Esc and the close box end with Cancel (with no
  // Cancel button the toolkit would otherwise take Esc as the button).
  SetEscapeId(wxID_NONE);
  Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& e) {
    if (e.GetKeyCode() == WXK_ESCAPE && IsModal())
      EndModal(wxID_CANCEL);
    else
      e.Skip();
  });
  Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
    if (IsModal()) EndModal(wxID_CANCEL);
  });
}

wxString policyDlg::text() const { return edit_->GetValue(); }

rebootDlg::rebootDlg(wxWindow* parent, const std::string& deviceName)
    : wxDialog(parent, 140, U(t::kRebootCaptionPrefix + deviceName)) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->Add(new wxStaticText(this, wxID_ANY, U(t::kRebootNote1)), 0, wxBOTTOM, 6);
  top->Add(new wxStaticText(this, wxID_ANY, U(t::kRebootNote2)), 0);
  top->Add(OkCancel(this, t::kButtonRebootNow), 0, wxEXPAND | wxTOP, 16);
  Finish(this, top);
}

renameDlg::renameDlg(wxWindow* parent, const std::string& deviceName)
    : wxDialog(parent, 136, U(t::kRenameCaptionPrefix + deviceName)) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* grid = new wxFlexGridSizer(2, 8, 8);
  grid->AddGrowableCol(1);
  const wxSize edit(ConvertDialogToPixels(wxSize(150, -1)).x, -1);
  nameEdit_ = new wxTextCtrl(this, IDC_NEW_NAME_EDIT, "", wxDefaultPosition, edit);
  descEdit_ = new wxTextCtrl(this, IDC_NEW_DESC_EDIT, "", wxDefaultPosition, edit);
  AddRow(this, grid, t::kLabelNewName, nameEdit_);
  AddRow(this, grid, t::kLabelNewDesc, descEdit_);
  top->Add(grid, 0, wxEXPAND);
  top->Add(OkCancel(this, t::kButtonOk), 0, wxEXPAND | wxTOP, 12);
  Finish(this, top);
  Bind(wxEVT_BUTTON, &renameDlg::OnBnClickedOk, this, wxID_OK);
}

void renameDlg::OnBnClickedOk(wxCommandEvent&) {
  newName = S(nameEdit_->GetValue());
  newDesc = S(descEdit_->GetValue());
  std::string error = farbridge::CheckRenameFields(newName, newDesc);
  if (!error.empty()) {
    farbridge::ShowMessage(this, error, t::kTitleHint);
    return;
  }
  EndModal(wxID_OK);
}

resetSrvrDlg::resetSrvrDlg(wxWindow* parent, const std::string& deviceName, const std::string& currentRegion)
    : wxDialog(parent, 142, U(t::kResetSrvrCaptionPrefix + deviceName)) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  top->Add(new wxStaticText(this, IDC_CURRENT_SERVER_TEXT, U(t::kCurrentServerPrefix + currentRegion)), 0,
           wxBOTTOM, 10);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticText(this, wxID_ANY, U(t::kLabelServer)), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
  combo_ = new wxChoice(this, IDC_REGION_COMBO);
  for (const std::string& name : farbridge::RegionTable::SelectableNames()) combo_->Append(U(name));
  farbridge::RegionTable regions;
  combo_->SetSelection(regions.RegionIndexFromName(currentRegion));
  row->Add(combo_, 1);
  top->Add(row, 0, wxEXPAND | wxBOTTOM, 10);
  top->Add(new wxStaticText(this, wxID_ANY, U(t::kResetSrvrNote1)), 0);
  top->Add(new wxStaticText(this, wxID_ANY, U(t::kResetSrvrNote2)), 0, wxBOTTOM, 4);
  top->Add(new wxStaticText(this, wxID_ANY, U(t::kResetSrvrNote3)), 0);
  top->Add(OkCancel(this, t::kButtonModify), 0, wxEXPAND | wxTOP, 12);
  Finish(this, top);
  Bind(wxEVT_BUTTON, &resetSrvrDlg::OnBnClickedOk, this, wxID_OK);
}

void resetSrvrDlg::OnBnClickedOk(wxCommandEvent&) {
  farbridge::RegionTable regions;
  chosenRegion = regions.RegionNameFromIndex(combo_->GetSelection());
  EndModal(wxID_OK);
}
