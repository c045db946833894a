/*
 * Gives the dialogs, message boxes and traces their wording, as compile-time constants shared by
 * each file that includes the header. Some are whole messages, some are printf formats whose
 * arguments must match, and some are pieces to be joined with other text, so their spaces count.
 * The lists near the end are read by position, and the closing table pairs each single text with
 * the name of its constant.
 */
#pragma once
// Every user-visible text of farbridge, byte for byte as the program shows it.
// Texts marked "ours" are not part of the original program's resources.
#include <cstddef>

namespace farbridge::texts {

// Start-up checks and message-box titles.
inline constexpr char kTitleHint[] = "提示";
inline constexpr char kTitleError[] = "错误";
inline constexpr char kNoNodeProgram[] =
    "缺少运行文件(MeshlaneNode.exe), 请确保\n该文件和(farbridge.exe)在同一个目录下!";
inline constexpr char kNoPolicyFile[] =
    "缺少配置文件(user.policy)请确保该文\n件和(farbridge.exe)在同一个目录下!";

// Tool tips.
inline constexpr char kTipCom[] = "设备串口";
inline constexpr char kTipBaud[] = "波特率";
inline constexpr char kTipDataBits[] = "数据位";
inline constexpr char kTipStopBits[] = "停止位";
inline constexpr char kTipParity[] = "奇偶校验";
inline constexpr char kTipNicIp[] = "填和PLC同一网段地址";
inline constexpr char kTipSync[] = "从服务器上下载设备列表";
inline constexpr char kTipParam[] = "配置账号参数信息";

// Main dialog.
inline constexpr char kMainCaption[] = "farbridge - 凯途数码";
inline constexpr char kLabelDevList[] = "设备列表:";
inline constexpr char kLabelLog[] = "日志信息:";
inline constexpr char kButtonParam[] = "参数设置";
inline constexpr char kButtonSync[] = "同步设备";
inline constexpr char kButtonStart[] = "启动远控";
inline constexpr char kButtonStop[] = "停止远控";
// The three protocol names also occur inside the kTitleStarted texts, so a new wording must be
// made in both places.
inline constexpr char kProtoNet[] = "网络透传";
inline constexpr char kProtoSerial[] = "串口透传";
inline constexpr char kProtoUsb[] = "USB透传";
inline constexpr char kLabelProtocol[] = "透传协议:";
inline constexpr char kLabelName[] = "设备名称:";
inline constexpr char kLabelSn[] = "设备SN码:";
inline constexpr char kLabelDesc[] = "设备描述:";
inline constexpr char kLabelNicIp[] = "虚拟网卡IP:";
inline constexpr char kLabelDevCom[] = "设备COM:";
inline constexpr char kLabelIpAddress[] = "IP 地址";
inline constexpr char kLabelSerial[] = "串口参数:";
inline constexpr char kLabelServer[] = "接入服务器:";
// Takes one int: 3 gives "3. [离线] ". The space at the end separates what is appended. kEntryOnline
// takes the same argument, so one call can choose between the two.
inline constexpr char kEntryOffline[] = "%d. [离线] ";
inline constexpr char kEntryOnline[] = "%d. [在线] ";
// Opens the bracket that kLanSuffix closes; the leading space keeps it apart from the text before
// it.
inline constexpr char kLanPrefix[] = " [ LAN:";
inline constexpr char kLanSuffix[] = " ]";
// Begins with the wording of kMainCaption and leaves its bracket open: text is added after the @
// and kTitleStartedEnd closes it.
inline constexpr char kTitleStartedNet[] = "farbridge - 凯途数码    [已启动：网络透传@";
inline constexpr char kTitleStartedSerial[] = "farbridge - 凯途数码    [已启动：串口透传@";
inline constexpr char kTitleStartedUsb[] = "farbridge - 凯途数码    [已启动：USB透传@";
inline constexpr char kTitleStartedEnd[] = "]";
inline constexpr char kMenuRename[] = "重命名";
inline constexpr char kMenuReboot[] = "重启设备";
inline constexpr char kMenuChangeServer[] = "更改服务器";
inline constexpr char kAddDeviceFirst[] = "请先添加设备!";
inline constexpr char kStopFirst[] = "请先停止已启动的远控!";
inline constexpr char kCloseWhileStarted[] = "远控已启动，是否关闭？";
// Texts marked this way are entered in kAllTexts with FB_OWN_TEXT. Mark and macro must agree,
// since only the macro sets the flag.
inline constexpr char kStartFailed[] = "启动远控失败!";          // ours
inline constexpr char kNicIpBad[] = "虚拟网卡IP不正确！";        // ours

// Web-service requests.
inline constexpr char kSyncDone[] = "同步设备列表成功!";
inline constexpr char kTitleSyncDone[] = "同步成功";
inline constexpr char kSyncFailed[] = "同步设备列表失败!";  // ours
inline constexpr char kNoDeviceSelected[] = "没有选择设备？";
inline constexpr char kRebootSent[] = "重启命令下发成功！";
inline constexpr char kNetworkTimeout[] = "网络超时，请确保电脑能联网！";
inline constexpr char kServerChanged[] = "修改成功！请重启设备！";
// Takes three ints and a char, in this order: 512, 2048 and 25 give "received 512 of 2048 (25%)"
// and then the char. The doubled %% prints one percent sign.
inline constexpr char kTraceReceivedOf[] = "received %d of %d (%d%%)%c";
inline constexpr char kTraceReceivedUnknown[] = "received %d (unknown length)%c";
inline constexpr char kTraceReceivedAll[] = "\n\nreceived all data.\n";
// 4194304 is 4 * 1024 * 1024, or 4 MiB. The number is part of the text, so a changed limit has to
// be entered here by hand.
inline constexpr char kTraceReplyTooLarge[] = "reply exceeds 4194304 bytes; discarded\n";  // ours
// Takes an unsigned code and a string. The code is padded to eight hex digits, so 28 prints as
// 0x0000001C.
inline constexpr char kTraceCurlFailed[] = "curl_easy_perform failed (0x%.8X): %s\n";     // ours

// Small dialogs.
inline constexpr char kParamCaption[] = "参数设置";
inline constexpr char kLabelAppId[] = "AppId:";
inline constexpr char kLabelAppKey[] = "AppKey:";
inline constexpr char kLabelAppSecret[] = "AppSecret:";
inline constexpr char kLabelLocalCom[] = "本地串口:";
inline constexpr char kParamHint[] =
    "温馨提示 : 请您妥善保管好自己的参数,以免造成信息泄露, 如果发现您的参数信息泄密, "
    "请您立即跟本公司联络！";
inline constexpr char kButtonOk[] = "确定";
inline constexpr char kButtonCancel[] = "取消";
inline constexpr char kPolicyCaption[] = "使用协议";
inline constexpr char kButtonAgree[] = "同意并继续";
// The dash and space at the end expect a name after them, as in kRenameCaptionPrefix and
// kResetSrvrCaptionPrefix.
inline constexpr char kRebootCaptionPrefix[] = "重启设备 - ";
inline constexpr char kRebootNote1[] = "注意：设备必须在线才能远程重启设备！";
inline constexpr char kRebootNote2[] = "即使在线也可能存在远程重启失败！";
inline constexpr char kButtonRebootNow[] = "立即重启设备";
inline constexpr char kRenameCaptionPrefix[] = "设备重命名 - ";
inline constexpr char kLabelNewName[] = "新名称:";
inline constexpr char kLabelNewDesc[] = "新描述:";
inline constexpr char kResetSrvrCaptionPrefix[] = "修改服务器 - ";
// First half of a sentence that goes on in kResetSrvrNote2, so the two have to be shown together
// and in order.
inline constexpr char kResetSrvrNote1[] = "注意: 设备固件版本低于3.23的不支持自动切换";
inline constexpr char kResetSrvrNote2[] = "服务器，需要手动切换！";
inline constexpr char kResetSrvrNote3[] = "切换后需要重启设备才生效！";
inline constexpr char kButtonModify[] = "修改";
inline constexpr char kCurrentServerPrefix[] = "当前服务器:   ";
inline constexpr char kAppIdEmpty[] = "AppId不能为空！";
inline constexpr char kAppIdBad[] = "AppId不正确，是否存在空格！";
inline constexpr char kAppKeyEmpty[] = "AppKey不能为空！";
inline constexpr char kAppKeyBad[] = "m_AppKey不正确，是否存在空格！";
inline constexpr char kAppSecretEmpty[] = "AppSecret不能为空！";
inline constexpr char kAppSecretBad[] = "m_AppSecret不正确，是否存在空格！";
inline constexpr char kLocalComBad[] = "本地串口不正确！";
inline constexpr char kNewNameEmpty[] = "新名称不能为空！";
inline constexpr char kNewDescEmpty[] = "新描述不能为空！";
// RegionNameFromHost returns this in place of a region name when no row has the host, so its
// callers can receive it where they expect a region.
inline constexpr char kServerConfigError[] = "服务器配置错误";

// The lists of the main dialog.
inline constexpr const char* kComNames[] = {"COM1", "USBCOM"};
// The position is the stored index: baudIndex 6 is "9600" here and 9600 in kBand of node.cpp. Both
// lists need the same 14 entries in the same order.
inline constexpr const char* kBaudNames[] = {"110",   "300",   "600",    "1200",   "2400",
                                             "4800",  "9600",  "19200",  "38400",  "57600",
                                             "115200", "230400", "460800", "921600"};
inline constexpr const char* kDataBitsNames[] = {"8", "7", "6", "5"};
inline constexpr const char* kStopBitsNames[] = {"1", "1.5", "2"};
// The position itself goes into the node's configuration as the parity value, 0 to 2, with no
// table between, so the order must not change.
inline constexpr const char* kParityNames[] = {"None", "Odd", "Even"};

// One row of kAllTexts. A text added above needs its own row there, or a check that walks the
// table misses it. The name lists just above are not in the table.
struct TextEntry {
  // The constant's identifier, made by the # operator in the macros, so it follows when a constant
  // is renamed.
  const char* name;
  const char* text;
  bool ours;
};

// Every text above once, for checks that walk them all.
inline constexpr TextEntry kAllTexts[] = {
#define FB_TEXT(n) {#n, n, false}
#define FB_OWN_TEXT(n) {#n, n, true}
    FB_TEXT(kTitleHint), FB_TEXT(kTitleError), FB_TEXT(kNoNodeProgram), FB_TEXT(kNoPolicyFile),
    FB_TEXT(kTipCom), FB_TEXT(kTipBaud), FB_TEXT(kTipDataBits), FB_TEXT(kTipStopBits),
    FB_TEXT(kTipParity), FB_TEXT(kTipNicIp), FB_TEXT(kTipSync), FB_TEXT(kTipParam),
    FB_TEXT(kMainCaption), FB_TEXT(kLabelDevList), FB_TEXT(kLabelLog), FB_TEXT(kButtonParam),
    FB_TEXT(kButtonSync), FB_TEXT(kButtonStart), FB_TEXT(kButtonStop), FB_TEXT(kProtoNet),
    FB_TEXT(kProtoSerial), FB_TEXT(kProtoUsb), FB_TEXT(kLabelProtocol), FB_TEXT(kLabelName),
    FB_TEXT(kLabelSn), FB_TEXT(kLabelDesc), FB_TEXT(kLabelNicIp), FB_TEXT(kLabelDevCom),
    FB_TEXT(kLabelIpAddress), FB_TEXT(kLabelSerial), FB_TEXT(kLabelServer),
    FB_TEXT(kEntryOffline), FB_TEXT(kEntryOnline), FB_TEXT(kLanPrefix), FB_TEXT(kLanSuffix),
    FB_TEXT(kTitleStartedNet), FB_TEXT(kTitleStartedSerial), FB_TEXT(kTitleStartedUsb),
    FB_TEXT(kTitleStartedEnd), FB_TEXT(kMenuRename), FB_TEXT(kMenuReboot),
    FB_TEXT(kMenuChangeServer), FB_TEXT(kAddDeviceFirst), FB_TEXT(kStopFirst),
    FB_TEXT(kCloseWhileStarted), FB_OWN_TEXT(kStartFailed), FB_OWN_TEXT(kNicIpBad), FB_TEXT(kSyncDone), FB_TEXT(kTitleSyncDone),
    FB_OWN_TEXT(kSyncFailed), FB_TEXT(kNoDeviceSelected), FB_TEXT(kRebootSent),
    FB_TEXT(kNetworkTimeout), FB_TEXT(kServerChanged), FB_TEXT(kTraceReceivedOf),
    FB_TEXT(kTraceReceivedUnknown), FB_TEXT(kTraceReceivedAll), FB_OWN_TEXT(kTraceReplyTooLarge),
    FB_OWN_TEXT(kTraceCurlFailed), FB_TEXT(kParamCaption), FB_TEXT(kLabelAppId),
    FB_TEXT(kLabelAppKey), FB_TEXT(kLabelAppSecret), FB_TEXT(kLabelLocalCom), FB_TEXT(kParamHint),
    FB_TEXT(kButtonOk), FB_TEXT(kButtonCancel), FB_TEXT(kPolicyCaption), FB_TEXT(kButtonAgree),
    FB_TEXT(kRebootCaptionPrefix), FB_TEXT(kRebootNote1), FB_TEXT(kRebootNote2),
    FB_TEXT(kButtonRebootNow), FB_TEXT(kRenameCaptionPrefix), FB_TEXT(kLabelNewName),
    FB_TEXT(kLabelNewDesc), FB_TEXT(kResetSrvrCaptionPrefix), FB_TEXT(kResetSrvrNote1),
    FB_TEXT(kResetSrvrNote2), FB_TEXT(kResetSrvrNote3), FB_TEXT(kButtonModify),
    FB_TEXT(kCurrentServerPrefix), FB_TEXT(kAppIdEmpty), FB_TEXT(kAppIdBad),
    FB_TEXT(kAppKeyEmpty), FB_TEXT(kAppKeyBad), FB_TEXT(kAppSecretEmpty), FB_TEXT(kAppSecretBad),
    FB_TEXT(kLocalComBad), FB_TEXT(kNewNameEmpty), FB_TEXT(kNewDescEmpty),
    FB_TEXT(kServerConfigError),
#undef FB_TEXT
#undef FB_OWN_TEXT
};

}  // namespace farbridge::texts
