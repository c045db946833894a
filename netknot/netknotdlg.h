#pragma once
// The discovery tool's one dialog: the adapter drop-down, the search button
// and progress bar, and the table of gateways that answered.
#include <wx/dialog.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "netknot/core/adapters.h"
#include "netknot/core/rows.h"
#include "netknot/core/search.h"

class wxButton;
class wxChoice;
class wxGauge;
class wxListCtrl;

enum {
  IDM_ABOUTBOX = 0x10,
  IDD_ABOUTBOX = 100,
  IDS_ABOUTBOX = 101,
  IDD_NETKNOT_DIALOG = 102,
  IDC_ADAPTER_COMBO = 1000,
  IDC_SEARCH_PROGRESS = 1001,
  IDC_SEARCH_BUTTON = 1002,
  IDC_DEVICE_LIST = 1003,
  IDC_CLEAR_BUTTON = 1004,
  IDC_SET_TEMP_IP_BUTTON = 1005,
};

class CAboutDlg : public wxDialog {
 public:
  explicit CAboutDlg(wxWindow* parent);
};

class CnetknotDlg : public wxDialog {
 public:
  // The lister is where the adapters come from (the system's, unless a test
  // gives its own).
  explicit CnetknotDlg(wxWindow* parent,
                       netknot::InterfaceLister lister = netknot::ListSystemInterfaces);
  ~CnetknotDlg() override;

  bool IsSearching() const { return search_.joinable(); }
  int adapterResult() const { return adapterResult_; }
  // The column widths set at start, from the list's width then.
  int columnUnit() const { return columnUnit_; }

 private:
  class QueueSink;

  void OnInitDialog();
  int EnumAdapters();
  void AddOrUpdateDevice(const std::string& localIp, const std::string& name,
                         const std::string& ip, const std::string& mac);

  void OnBnClickedSearch(wxCommandEvent& event);
  void OnBnClickedClear(wxCommandEvent& event);
  void OnBnClickedSetTempIp(wxCommandEvent& event);
  void OnAboutBox(wxCommandEvent& event);
  void OnClose(wxCloseEvent& event);

  void SearchThreadProc(std::vector<netknot::Adapter> adapters);
  void DrainSearchEvents();
  void OnSearchFinished();
  // Asks a running search to stop and waits for its thread.
  void StopSearch();

  netknot::InterfaceLister lister_;
  netknot::AdapterTable adapters_;
  netknot::GatewayRows rows_;
  int adapterResult_ = 0;
  int columnUnit_ = 0;

  wxChoice* adapterCombo_ = nullptr;
  wxGauge* progress_ = nullptr;
  wxButton* searchButton_ = nullptr;
  wxListCtrl* deviceList_ = nullptr;

  std::unique_ptr<netknot::SearchStop> stop_;  // one per search
  netknot::SearchEventQueue events_;
  std::thread search_;
};
