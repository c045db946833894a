// The dialog against the fake gateway, under an X server inside the host
// namespace (with-netns.sh + with-xvfb.sh).
#include <dirent.h>
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>

#include <chrono>
#include <set>
#include <thread>

#include "netknot/netknotdlg.h"
#include "tests/netknot/gateway_fixture.h"
#include "tests/support/pump.h"
#include "tests/support/screenshot.h"

namespace {

std::string S(const wxString& s) { return std::string(s.utf8_str()); }

template <typename T>
T* child(wxWindow* dlg, int id) {
  return dynamic_cast<T*>(dlg->FindWindow(id));
}

void click(wxWindow* dlg, int id) {
  auto* button = child<wxButton>(dlg, id);
  ASSERT_NE(button, nullptr) << id;
  wxCommandEvent event(wxEVT_BUTTON, id);
  event.SetEventObject(button);
  button->GetEventHandler()->ProcessEvent(event);
}

std::string cell(wxListCtrl* list, long row, int column) {
  return S(list->GetItemText(row, column));
}

std::string rowText(wxListCtrl* list, long row) {
  std::string out;
  for (int c = 0; c < list->GetColumnCount(); ++c)
    out += (c ? " | " : "") + cell(list, row, c);
  return out;
}

int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Runs one search to its end, noting the gauge values seen on the way.
std::set<int> searchToEnd(CnetknotDlg* dlg) {
  std::set<int> seen;
  click(dlg, IDC_SEARCH_BUTTON);
  EXPECT_FALSE(child<wxButton>(dlg, IDC_SEARCH_BUTTON)->IsEnabled());
  EXPECT_TRUE(tw::test::pumpUntil(
      [&] {
        seen.insert(child<wxGauge>(dlg, IDC_SEARCH_PROGRESS)->GetValue());
        return !dlg->IsSearching();
      },
      30000));
  return seen;
}

}  // namespace

TEST(NetknotDialog, LayoutAndAdapters) {
  auto* dlg = new CnetknotDlg(nullptr);
  auto* list = child<wxListCtrl>(dlg, IDC_DEVICE_LIST);
  ASSERT_NE(list, nullptr);
  const int unit = list->GetClientSize().GetWidth() / 30;
  dlg->Show();
  tw::test::settleGui(200);

  EXPECT_EQ(S(dlg->GetTitle()), "网关搜索工具 --- 凯途数码");
  auto* combo = child<wxChoice>(dlg, IDC_ADAPTER_COMBO);
  ASSERT_NE(combo, nullptr);
  std::vector<std::string> choices;
  for (unsigned i = 0; i < combo->GetCount(); ++i) choices.push_back(S(combo->GetString(i)));
  EXPECT_EQ(choices, (std::vector<std::string>{"All Net Adapters", "nkh0[192.0.2.1]",
                                               "nkh1[198.51.100.1]"}));
  EXPECT_EQ(combo->GetSelection(), 0);

  ASSERT_EQ(list->GetColumnCount(), 4);
  const char* headers[] = {"NO", "设备", "MAC", "IP"};
  const int parts[] = {2, 7, 10, 9};
  EXPECT_GT(unit, 0);
  for (int c = 0; c < 4; ++c) {
    wxListItem item;
    item.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_FORMAT);
    list->GetColumn(c, item);
    EXPECT_EQ(S(item.GetText()), headers[c]);
    EXPECT_EQ(item.GetAlign(), wxLIST_FORMAT_LEFT);
    EXPECT_EQ(list->GetColumnWidth(c), unit * parts[c]) << headers[c];
  }
  EXPECT_TRUE(list->HasFlag(wxLC_REPORT | wxLC_HRULES | wxLC_VRULES));
  EXPECT_EQ(child<wxGauge>(dlg, IDC_SEARCH_PROGRESS)->GetRange(), 4);
  EXPECT_FALSE(child<wxButton>(dlg, IDC_SET_TEMP_IP_BUTTON)->IsShown());
  EXPECT_EQ(S(child<wxButton>(dlg, IDC_SEARCH_BUTTON)->GetLabel()), "搜索设备");
  EXPECT_EQ(S(child<wxButton>(dlg, IDC_CLEAR_BUTTON)->GetLabel()), "清空列表");
  EXPECT_EQ(S(child<wxButton>(dlg, IDM_ABOUTBOX)->GetLabel()), "关于 网关IP搜索工具(&A)...");
  EXPECT_TRUE(dlg->GetIcons().GetIconCount() > 0);

  // The frame can be resized and the table grows with it.
  const wxSize before = list->GetSize();
  dlg->SetSize(dlg->GetSize() + wxSize(120, 90));
  dlg->Layout();
  EXPECT_EQ(list->GetSize(), before + wxSize(120, 90));
  dlg->Destroy();
  tw::test::settleGui(100);
}

TEST(NetknotDialog, SearchListsTheGatewayAndClearRestartsNumbering) {
  auto* dlg = new CnetknotDlg(nullptr);
  dlg->Show();
  tw::test::settleGui(200);
  child<wxChoice>(dlg, IDC_ADAPTER_COMBO)->SetSelection(1);  // nkh0

  auto gauge = searchToEnd(dlg);
  EXPECT_EQ(gauge, (std::set<int>{1, 2, 3, 4, 0}));
  EXPECT_EQ(child<wxGauge>(dlg, IDC_SEARCH_PROGRESS)->GetValue(), 0);
  EXPECT_TRUE(child<wxButton>(dlg, IDC_SEARCH_BUTTON)->IsEnabled());
  auto* list = child<wxListCtrl>(dlg, IDC_DEVICE_LIST);
  ASSERT_EQ(list->GetItemCount(), 1);
  EXPECT_EQ(rowText(list, 0), "01 | GW-1 | 02:00:00:00:00:02 | 192.0.2.2");
  tw::test::settleGui(300);
  EXPECT_FALSE(tw::test::saveScreenshot("netknot-main").empty());

  click(dlg, IDC_CLEAR_BUTTON);
  EXPECT_EQ(list->GetItemCount(), 0);
  searchToEnd(dlg);
  ASSERT_EQ(list->GetItemCount(), 1);
  EXPECT_EQ(cell(list, 0, 0), "01");

  dlg->Destroy();
  tw::test::settleGui(100);
}

TEST(NetknotDialog, AboutBoxShowsItsTextsAndClosesWithOk) {
  auto* dlg = new CnetknotDlg(nullptr);
  dlg->Show();
  tw::test::settleGui(200);

  std::string caption, okLabel;
  std::vector<std::string> texts;
  bool seen = false;
  // The box is modal: look at it from inside its own loop.
  wxTheApp->CallAfter([&] {
    CAboutDlg* about = nullptr;
    tw::test::pumpUntil([&] {
      for (wxWindow* w : wxTopLevelWindows)
        if ((about = dynamic_cast<CAboutDlg*>(w)) && about->IsShown()) return true;
      return false;
    });
    if (!about) return;
    seen = true;
    tw::test::settleGui(300);
    caption = S(about->GetTitle());
    for (wxWindow* w : about->GetChildren())
      if (auto* t = dynamic_cast<wxStaticText*>(w)) texts.push_back(S(t->GetLabel()));
    tw::test::saveScreenshot("netknot-about");
    if (auto* ok = dynamic_cast<wxButton*>(about->FindWindow(wxID_OK))) {
      okLabel = S(ok->GetLabel());
      wxCommandEvent event(wxEVT_BUTTON, wxID_OK);
      event.SetEventObject(ok);
      ok->GetEventHandler()->ProcessEvent(event);
    }
  });
  click(dlg, IDM_ABOUTBOX);  // returns when the box has closed
  ASSERT_TRUE(seen);
  EXPECT_EQ(caption, "关于网关IP搜索工具");
  EXPECT_EQ(texts, (std::vector<std::string>{"网关IP搜索工具 1.0 版",
                                             std::string("Linux 版 (wxWidgets ") +
                                                 S(wxVERSION_NUM_DOT_STRING) + ")"}));
  EXPECT_EQ(okLabel, "确定");
  for (wxWindow* w : wxTopLevelWindows) EXPECT_EQ(dynamic_cast<CAboutDlg*>(w), nullptr);
  dlg->Destroy();
  tw::test::settleGui(100);
}

TEST(NetknotDialog, UnreadableAdapterListLeavesTheDropDownEmpty) {
  auto* dlg = new CnetknotDlg(nullptr, [](std::vector<netknot::InterfaceRecord>&) { return false; });
  dlg->Show();
  EXPECT_EQ(dlg->adapterResult(), -1);
  EXPECT_EQ(child<wxChoice>(dlg, IDC_ADAPTER_COMBO)->GetCount(), 0u);
  // A search then has no adapter to use, runs its pauses and ends.
  auto start = std::chrono::steady_clock::now();
  searchToEnd(dlg);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(child<wxListCtrl>(dlg, IDC_DEVICE_LIST)->GetItemCount(), 0);
  dlg->Destroy();
  tw::test::settleGui(100);
}

TEST(NetknotDialog, ClosingDuringASearchStopsItAtOnce) {
  tw::test::settleGui(100);
  const int threadsBefore = threadCount();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    auto* dlg = new CnetknotDlg(nullptr);
    dlg->Show();
    click(dlg, IDC_SEARCH_BUTTON);  // all adapters
    ASSERT_TRUE(dlg->IsSearching());
    tw::test::settleGui(20 + (i * 97) % 900);  // somewhere in the first passes
    auto start = std::chrono::steady_clock::now();
    if (i % 2 == 0) {
      dlg->Close();  // the window's close box
      EXPECT_FALSE(dlg->IsSearching());
      dlg->Destroy();
    } else {
      delete dlg;  // destroyed outright: the destructor stops the search
    }
    // At most one reply wait (half a second) on an idle machine; a close that
    // let the search run on would take the rest of its four passes, over three
    // seconds. The bound lies between, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  }
  // A closed search's thread ends on its own schedule: wait for it rather than
  // count after a fixed pause.
  EXPECT_TRUE(tw::test::pumpUntil([&] { return threadCount() <= threadsBefore; }))
      << "a search thread was left behind: " << threadCount() << " threads against " << threadsBefore;

  // A gateway that floods replies fills the window's queue faster than the
  // window drains it; closing must still end the search at once.
  netknot::test::FakeGateway gateway;
  ASSERT_TRUE(gateway.restart({"--flood", "1000"})) << gateway.error();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto* dlg = new CnetknotDlg(nullptr);
    dlg->Show();
    click(dlg, IDC_SEARCH_BUTTON);
    tw::test::pumpUntil([&] { return child<wxListCtrl>(dlg, IDC_DEVICE_LIST)->GetItemCount() > 0; });
    // Stop pumping so the queue fills up and the search waits for room.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto start = std::chrono::steady_clock::now();
    dlg->Close();
    EXPECT_FALSE(dlg->IsSearching());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    EXPECT_EQ(child<wxListCtrl>(dlg, IDC_DEVICE_LIST)->GetItemCount(), 1);
    dlg->Destroy();
    tw::test::settleGui(50);
  }
  EXPECT_TRUE(tw::test::pumpUntil([&] { return threadCount() <= threadsBefore; }))
      << "a flooded search's thread was left behind: " << threadCount() << " threads against " << threadsBefore;
}
