// The main dialog and the small dialogs on a real display: ids, texts,
// visibility, keys, the right-click menu, tool tips and message boxes.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/listbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/tooltip.h>
#include <wx/uiaction.h>

#include "farbridge/core/texts.h"
#include "farbridge/cui_dlg.h"
#include "farbridge/small_dlgs.h"
#include "fb_gui_support.h"
#include "fb_node_support.h"

using namespace fbtest;
namespace t = farbridge::texts;

namespace {

// The real dialog with the menu replaced: it notes what was selected when
// the menu would have opened.
class MenuProbeDlg : public CuiDlg {
 public:
  using CuiDlg::CuiDlg;
  int popupMenu(int, int) override {
    selectionAtMenu = listSelection();
    ++menus;
    return 0;
  }
  int selectionAtMenu = -2;
  int menus = 0;
};

template <class T>
T* Child(wxWindow* w, int id) {
  return dynamic_cast<T*>(w->FindWindow(id));
}

std::string Text(wxWindow* w, int id) {
  wxWindow* c = w->FindWindow(id);
  if (auto* e = dynamic_cast<wxTextCtrl*>(c)) return S(e->GetValue());
  return c ? S(c->GetLabel()) : "<no control " + std::to_string(id) + ">";
}

class DialogGuiTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    node_ = UniqueName("fbnode");
    CopyFakeNode(node_);
    WriteAll("user.policy", "0");
    WriteAll("devices.xml", DeviceXml({{"网关一", Uuid(1), "r05.relay.farbridge.invalid", "一号"},
                                       {"串口二", Uuid(2), "r19.relay.farbridge.invalid", "二号"},
                                       {"usb3", Uuid(3), "unknown.example", "三号"}}));
    WriteAll("devicesRun.param", Uuid(2) + "=1@1.6.0.0.0\r\n" + Uuid(3) + "=2@\r\n");
  }
  CuiDlgOptions Options() {
    CuiDlgOptions o;
    o.nodeName = node_;
    o.client = farbridge::ClientProgram{dir_ + "/none", UniqueName("fbclient")};
    return o;
  }
  void RightClick(wxListBox* list, int entry, wxEventType type) {
    int y = 0;
    while (y < list->GetClientSize().y && list->HitTest(wxPoint(10, y)) != entry) ++y;
    wxMouseEvent e(type);
    e.SetPosition(wxPoint(10, y + 2));
    e.SetEventObject(list);
    list->GetEventHandler()->ProcessEvent(e);
  }
  std::string node_;
};

TEST_F(DialogGuiTest, ControlsTextsVisibilityAndTips) {
  auto* dlg = new MenuProbeDlg(nullptr, Options());
  // Before any device: the address field with its neutral label.
  EXPECT_EQ(Text(dlg, IDC_NIC_IP_LABEL), "IP 地址");
  EXPECT_TRUE(dlg->FindWindow(IDC_NIC_IPADDR)->IsShown());
  EXPECT_FALSE(dlg->FindWindow(IDC_COM_COMBO)->IsShown());
  ASSERT_TRUE(dlg->OnInitDialog());
  dlg->Show();
  tw::test::settleGui(300);

  EXPECT_EQ(S(dlg->GetTitle()), "farbridge - 凯途数码");
  EXPECT_EQ(Text(dlg, IDC_PARAM_BUTTON), "参数设置");
  EXPECT_EQ(Text(dlg, IDC_SYNC_BUTTON), "同步设备");
  EXPECT_EQ(Text(dlg, IDC_START_BUTTON), "启动远控");
  EXPECT_EQ(Text(dlg, IDC_SERIAL_LABEL), "串口参数:");
  for (int id : {IDC_LOG_EDIT, IDC_NAME_EDIT, IDC_SN_EDIT, IDC_DESC_EDIT, IDC_SERVER_EDIT})
    EXPECT_FALSE(Child<wxTextCtrl>(dlg, id)->IsEditable()) << id;
  auto* list = Child<wxListBox>(dlg, IDC_DEV_LIST);
  ASSERT_EQ(list->GetCount(), 3u);
  EXPECT_EQ(S(list->GetString(0)), "1. [离线] 网关一");
  auto* proto = Child<wxChoice>(dlg, IDC_PROTOCOL_COMBO);
  EXPECT_EQ(S(proto->GetString(0)) + S(proto->GetString(1)) + S(proto->GetString(2)), "网络透传串口透传USB透传");
  EXPECT_EQ(Child<wxChoice>(dlg, IDC_BAUD_COMBO)->GetCount(), 14u);

  struct Case {
    int entry;
    const char* label;
    bool labelShown, ipShown, serialShown;
    const char* server;
  } cases[] = {
      {0, "虚拟网卡IP:", true, true, false, "中国华东"},
      {1, "设备COM:", true, false, true, "海外东南亚2"},
      {2, nullptr, false, false, false, "服务器配置错误"},
  };
  for (const Case& c : cases) {
    list->SetSelection(c.entry);
    dlg->OnLbnSelchangeDevList();
    if (c.label) {
      EXPECT_EQ(Text(dlg, IDC_NIC_IP_LABEL), c.label);
    }
    EXPECT_EQ(dlg->FindWindow(IDC_NIC_IP_LABEL)->IsShown(), c.labelShown) << c.entry;
    EXPECT_EQ(dlg->FindWindow(IDC_NIC_IPADDR)->IsShown(), c.ipShown) << c.entry;
    for (int id : {IDC_COM_COMBO, IDC_SERIAL_LABEL, IDC_BAUD_COMBO, IDC_DATABITS_COMBO, IDC_PARITY_COMBO,
                   IDC_STOPBITS_COMBO})
      EXPECT_EQ(dlg->FindWindow(id)->IsShown(), c.serialShown) << c.entry << " " << id;
    EXPECT_EQ(Text(dlg, IDC_SERVER_EDIT), c.server);
    if (c.entry == 1) {
      tw::test::settleGui(200);
      tw::test::saveScreenshot("farbridge-serial");
    }
  }
  // The serial device's stored settings are selected: 1@1.6.0.0.0 is USBCOM at 9600.
  EXPECT_EQ(Child<wxChoice>(dlg, IDC_COM_COMBO)->GetSelection(), 1);
  EXPECT_EQ(Child<wxChoice>(dlg, IDC_BAUD_COMBO)->GetSelection(), 6);

  struct Tip {
    int id;
    const char* text;
  } tips[] = {{IDC_COM_COMBO, "设备串口"},     {IDC_BAUD_COMBO, "波特率"},          {IDC_DATABITS_COMBO, "数据位"},
              {IDC_STOPBITS_COMBO, "停止位"},  {IDC_PARITY_COMBO, "奇偶校验"},      {IDC_NIC_IPADDR, "填和PLC同一网段地址"},
              {IDC_SYNC_BUTTON, "从服务器上下载设备列表"}, {IDC_PARAM_BUTTON, "配置账号参数信息"}};
  for (const Tip& tip : tips) EXPECT_EQ(S(dlg->FindWindow(tip.id)->GetToolTipText()), tip.text) << tip.id;

  // Right button on entry 2 selects it before the menu; an empty list has none.
  list->SetSelection(0);
  dlg->OnLbnSelchangeDevList();
  RightClick(list, 1, wxEVT_RIGHT_DOWN);
  RightClick(list, 1, wxEVT_RIGHT_UP);
  EXPECT_EQ(dlg->menus, 1);
  EXPECT_EQ(dlg->selectionAtMenu, 1);
  EXPECT_EQ(Text(dlg, IDC_NAME_EDIT), "串口二");

  // Esc and Enter through the keyboard leave the dialog open.
  list->SetFocus();
  wxUIActionSimulator sim;
  for (int key : {WXK_ESCAPE, WXK_RETURN, WXK_NUMPAD_ENTER}) {
    sim.Char(key);
    tw::test::settleGui(150);
  }
  EXPECT_TRUE(dlg->IsShown());
  EXPECT_FALSE(dlg->closed());

  // A message box with its exact text and title: an address that is not one.
  list->SetSelection(0);
  dlg->OnLbnSelchangeDevList();
  Child<wxTextCtrl>(dlg, IDC_NIC_IPADDR)->ChangeValue("1.2.3");
  {
    ModalSteps steps;
    steps.message();
    ClickButton(dlg, IDC_START_BUTTON);
    ASSERT_EQ(steps.messages.size(), 1u);
    EXPECT_EQ(steps.messages[0], "虚拟网卡IP不正确！|提示");
  }
  EXPECT_EQ(S(dlg->GetTitle()), "farbridge - 凯途数码");

  dlg->setEntries({}, -1);
  RightClick(list, 0, wxEVT_RIGHT_UP);
  EXPECT_EQ(dlg->menus, 1);
  dlg->Destroy();
  tw::test::pumpPending();
}

TEST_F(DialogGuiTest, PolicyDialogOnlyTheButtonAgrees) {
  // A text cut inside a character at its 4095th byte.
  std::string text = "a";
  for (int i = 0; i < 1365; ++i) text += "协";
  WriteAll("用户许可协议.txt", text);
  std::string shown = text.substr(0, 1 + 1364 * 3);

  struct Case {
    const char* how;
    int expected;
  } cases[] = {{"button", wxID_OK}, {"close", wxID_CANCEL}, {"esc", wxID_CANCEL}};
  for (const Case& c : cases) {
    policyDlg dlg(nullptr);
    EXPECT_EQ(S(dlg.GetTitle()), "使用协议");
    EXPECT_EQ(S(dlg.text()), shown);
    EXPECT_EQ(Text(&dlg, wxID_OK), "同意并继续");
    ModalSteps steps;
    std::string how = c.how;
    steps.add([how](wxDialog* d) {
      if (how == "button") {
        ClickButton(d, wxID_OK);
      } else if (how == "close") {
        d->Close();
      } else {
        d->SetFocus();
        wxUIActionSimulator().Char(WXK_ESCAPE);
        tw::test::settleGui(200);
      }
      return 0;
    });
    EXPECT_EQ(dlg.ShowModal(), c.expected) << c.how;
  }
}

TEST_F(DialogGuiTest, SmallDialogsCheckTheirFields) {
  paramDlg param(nullptr);
  EXPECT_EQ(S(param.GetTitle()), "参数设置");
  EXPECT_FALSE(param.FindWindow(IDC_PARAM_HIDDEN_COMBO)->IsShown());
  param.appId = "app1";
  ModalSteps steps;
  steps.add([](wxDialog* d) {
    Child<wxTextCtrl>(d, IDC_APPKEY_EDIT)->ChangeValue("k 1");
    Child<wxTextCtrl>(d, IDC_APPSECRET_EDIT)->ChangeValue("s");
    ClickButton(d, wxID_OK);  // refused: the dialog stays
    Child<wxTextCtrl>(d, IDC_APPKEY_EDIT)->ChangeValue("k1");
    ClickButton(d, wxID_OK);
    return 0;
  });
  steps.message();
  EXPECT_EQ(param.ShowModal(), wxID_OK);
  EXPECT_EQ(steps.messages, std::vector<std::string>{"m_AppKey不正确，是否存在空格！|提示"});
  EXPECT_EQ(param.appKey, "k1");

  renameDlg rename(nullptr, "dev");
  EXPECT_EQ(S(rename.GetTitle()), "设备重命名 - dev");
  steps.add([](wxDialog* d) {
    Child<wxTextCtrl>(d, IDC_NEW_NAME_EDIT)->ChangeValue("n");
    ClickButton(d, wxID_OK);
    return wxID_CANCEL;
  });
  steps.message();
  EXPECT_EQ(rename.ShowModal(), wxID_CANCEL);
  EXPECT_EQ(steps.messages.back(), "新描述不能为空！|提示");

  resetSrvrDlg reset(nullptr, "dev", "服务器配置错误");
  EXPECT_EQ(S(reset.GetTitle()), "修改服务器 - dev");
  EXPECT_EQ(Text(&reset, IDC_CURRENT_SERVER_TEXT), "当前服务器:   服务器配置错误");
  auto* combo = Child<wxChoice>(&reset, IDC_REGION_COMBO);
  EXPECT_EQ(combo->GetCount(), 19u);
  EXPECT_EQ(S(combo->GetStringSelection()), "中国华北1");

  rebootDlg reboot(nullptr, "dev");
  EXPECT_EQ(S(reboot.GetTitle()), "重启设备 - dev");
  EXPECT_EQ(Text(&reboot, wxID_OK), "立即重启设备");
}

}  // namespace
