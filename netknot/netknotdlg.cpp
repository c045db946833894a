#include "netknot/netknotdlg.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/version.h>

#include "netknot/app_icon.h"

namespace {

wxString U(const char* utf8) { return wxString::FromUTF8(utf8); }
wxString U(const std::string& utf8) { return wxString::FromUTF8(utf8.c_str()); }

constexpr int kColumnNo = 0, kColumnName = 1, kColumnMac = 2, kColumnIp = 3;

}  // namespace

CAboutDlg::CAboutDlg(wxWindow* parent)
    : wxDialog(parent, IDD_ABOUTBOX, U("关于网关IP搜索工具")) {
  auto* top = new wxBoxSizer(wxVERTICAL);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticBitmap(this, wxID_ANY, netknot::MakeAppBitmap(48)), 0, wxALL, 12);
  auto* texts = new wxBoxSizer(wxVERTICAL);
  texts->Add(new wxStaticText(this, wxID_ANY, U("网关IP搜索工具 1.0 版")), 0, wxBOTTOM, 8);
  texts->Add(new wxStaticText(this, wxID_ANY,
                              U("Linux 版 (wxWidgets ") + wxVERSION_NUM_DOT_STRING + ")"));
  row->Add(texts, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 16);
  top->Add(row, 1, wxEXPAND | wxTOP, 4);
  auto* ok = new wxButton(this, wxID_OK, U("确定"));
  ok->SetDefault();
  top->Add(ok, 0, wxALIGN_RIGHT | wxALL, 10);
  SetSizerAndFit(top);
  SetIcons(netknot::MakeAppIcons());
  CentreOnParent();
}

class CnetknotDlg::QueueSink : public netknot::SearchSink {
 public:
  explicit QueueSink(CnetknotDlg* dlg) : dlg_(dlg) {}
  void setProgress(int pass) override {
    netknot::SearchEvent e;
    e.kind = netknot::SearchEvent::Kind::Progress;
    e.pass = pass;
    post(std::move(e));
  }
  void report(const std::string& localIp, const std::string& name, const std::string& ip,
              const std::string& mac) override {
    netknot::SearchEvent e;
    e.kind = netknot::SearchEvent::Kind::Report;
    e.localIp = localIp, e.name = name, e.ip = ip, e.mac = mac;
    post(std::move(e));
  }
  void finished() override {
    netknot::SearchEvent e;
    e.kind = netknot::SearchEvent::Kind::Finished;
    post(std::move(e));
  }

 private:
  // The window thread drains the queue; one call is pending whenever it is
  // not empty. A full queue holds the search here until the window catches
  // up or the dialog closes.
  void post(netknot::SearchEvent e) {
    bool wasEmpty = false;
    if (dlg_->events_.push(std::move(e), wasEmpty) && wasEmpty)
      dlg_->CallAfter(&CnetknotDlg::DrainSearchEvents);
  }
  CnetknotDlg* dlg_;
};

CnetknotDlg::CnetknotDlg(wxWindow* parent, netknot::InterfaceLister lister)
    : wxDialog(parent, IDD_NETKNOT_DIALOG, U("网关搜索工具 --- 凯途数码"), wxDefaultPosition,
               wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER | wxMINIMIZE_BOX),
      lister_(std::move(lister)) {
  progress_ = new wxGauge(this, IDC_SEARCH_PROGRESS, netknot::kSearchPasses);
  adapterCombo_ = new wxChoice(this, IDC_ADAPTER_COMBO);
  searchButton_ = new wxButton(this, IDC_SEARCH_BUTTON, U("搜索设备"));
  deviceList_ = new wxListCtrl(this, IDC_DEVICE_LIST, wxDefaultPosition, wxDefaultSize,
                               wxLC_REPORT | wxLC_HRULES | wxLC_VRULES | wxBORDER_SUNKEN);
  auto* clear = new wxButton(this, IDC_CLEAR_BUTTON, U("清空列表"));
  auto* about = new wxButton(this, IDM_ABOUTBOX, U("关于 网关IP搜索工具(&A)..."));
  auto* setTempIp = new wxButton(this, IDC_SET_TEMP_IP_BUTTON, U("设置临时IP地址"));
  setTempIp->Hide();

  auto* top = new wxBoxSizer(wxVERTICAL);
  top->Add(progress_, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);
  auto* choiceRow = new wxBoxSizer(wxHORIZONTAL);
  choiceRow->Add(adapterCombo_, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 8);
  choiceRow->Add(searchButton_, 0, wxALIGN_CENTER_VERTICAL);
  top->Add(choiceRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);
  top->Add(deviceList_, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 12);
  auto* bottom = new wxBoxSizer(wxHORIZONTAL);
  bottom->Add(clear, 0);
  bottom->AddStretchSpacer();
  bottom->Add(about, 0);
  bottom->AddStretchSpacer();
  bottom->Add(setTempIp, 0);
  top->Add(bottom, 0, wxEXPAND | wxALL, 12);
  SetSizer(top);

  const wxSize designed = ConvertDialogToPixels(wxSize(276, 162));
  const wxSize least = top->GetMinSize();
  SetMinClientSize(least);
  SetClientSize(wxSize(std::max(designed.x, least.x), std::max(designed.y, least.y)));
  Layout();

  Bind(wxEVT_BUTTON, &CnetknotDlg::OnBnClickedSearch, this, IDC_SEARCH_BUTTON);
  Bind(wxEVT_BUTTON, &CnetknotDlg::OnBnClickedClear, this, IDC_CLEAR_BUTTON);
  Bind(wxEVT_BUTTON, &CnetknotDlg::OnBnClickedSetTempIp, this, IDC_SET_TEMP_IP_BUTTON);
  Bind(wxEVT_BUTTON, &CnetknotDlg::OnAboutBox, this, IDM_ABOUTBOX);
  Bind(wxEVT_CLOSE_WINDOW, &CnetknotDlg::OnClose, this);

  OnInitDialog();
  Centre();
}

CnetknotDlg::~CnetknotDlg() { StopSearch(); }

void CnetknotDlg::OnInitDialog() {
  SetIcons(netknot::MakeAppIcons());
  deviceList_->InsertColumn(kColumnNo, "NO", wxLIST_FORMAT_LEFT);
  deviceList_->InsertColumn(kColumnName, U("设备"), wxLIST_FORMAT_LEFT);
  deviceList_->InsertColumn(kColumnMac, "MAC", wxLIST_FORMAT_LEFT);
  deviceList_->InsertColumn(kColumnIp, "IP", wxLIST_FORMAT_LEFT);
  columnUnit_ = deviceList_->GetClientSize().GetWidth() / 30;
  deviceList_->SetColumnWidth(kColumnNo, columnUnit_ * 2);
  deviceList_->SetColumnWidth(kColumnName, columnUnit_ * 7);
  deviceList_->SetColumnWidth(kColumnMac, columnUnit_ * 10);
  deviceList_->SetColumnWidth(kColumnIp, columnUnit_ * 9);
  adapterResult_ = EnumAdapters();
}

int CnetknotDlg::EnumAdapters() {
  int result = netknot::EnumAdapters(adapters_, lister_);
  adapterCombo_->Clear();
  for (const auto& text : adapters_.choices) adapterCombo_->Append(U(text));
  if (!adapters_.choices.empty()) adapterCombo_->SetSelection(0);
  return result;
}

void CnetknotDlg::AddOrUpdateDevice(const std::string& localIp, const std::string& name,
                                    const std::string& ip, const std::string& mac) {
  auto change = rows_.AddOrUpdateDevice(localIp, name.c_str(), ip.c_str(), mac.c_str());
  const auto& row = rows_.rows()[change.row];
  const long item = static_cast<long>(change.row);
  if (change.added) {
    deviceList_->InsertItem(item, U(row.number));
    deviceList_->SetItem(item, kColumnName, U(row.name));
    deviceList_->SetItem(item, kColumnMac, U(row.mac));
  }
  deviceList_->SetItem(item, kColumnIp, U(row.ip));
}

void CnetknotDlg::OnBnClickedSearch(wxCommandEvent&) {
  if (IsSearching()) return;
  searchButton_->Disable();
  progress_->Show();
  // The worker never reads a widget: it gets the adapters it must use now.
  auto adapters = netknot::AdapterSnapshot(adapters_, adapterCombo_->GetSelection());
  stop_ = std::make_unique<netknot::SearchStop>();
  events_.reopen();
  search_ = std::thread(&CnetknotDlg::SearchThreadProc, this, std::move(adapters));
}

void CnetknotDlg::SearchThreadProc(std::vector<netknot::Adapter> adapters) {
  QueueSink sink(this);
  netknot::SearchDevices(adapters, sink, *stop_);
}

void CnetknotDlg::DrainSearchEvents() {
  for (auto& e : events_.drain()) {
    switch (e.kind) {
      case netknot::SearchEvent::Kind::Progress:
        progress_->SetValue(e.pass);
        break;
      case netknot::SearchEvent::Kind::Report:
        AddOrUpdateDevice(e.localIp, e.name, e.ip, e.mac);
        break;
      case netknot::SearchEvent::Kind::Finished:
        OnSearchFinished();
        break;
    }
  }
}

void CnetknotDlg::OnSearchFinished() {
  progress_->SetValue(0);
  searchButton_->Enable();
  if (search_.joinable()) search_.join();
}

void CnetknotDlg::StopSearch() {
  if (!search_.joinable()) return;
  stop_->request();
  events_.close();  // frees a search waiting for room in the queue
  search_.join();
  progress_->SetValue(0);
  searchButton_->Enable();
}

void CnetknotDlg::OnBnClickedClear(wxCommandEvent&) {
  deviceList_->DeleteAllItems();
  rows_.Clear();
}

void CnetknotDlg::OnBnClickedSetTempIp(wxCommandEvent&) {}

void CnetknotDlg::OnAboutBox(wxCommandEvent&) {
  CAboutDlg about(this);
  about.ShowModal();
}

void CnetknotDlg::OnClose(wxCloseEvent& event) {
  StopSearch();
  event.Skip();
}
