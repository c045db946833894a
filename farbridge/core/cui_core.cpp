// Start-up, the parameter files, the device list file and the list drawing.
#include "farbridge/core/cui_core.h"

#include <fcntl.h>
#include <tinyxml2.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

#include "farbridge/core/texts.h"
#include "farbridge/core/util.h"

namespace farbridge {

namespace {

// Loads and saves a device list and its connection settings as files in the working directory, and
// turns the list into row texts and detail records for the view. Start-up runs checks that can end
// the program, then loads the devices, then the user parameters, and starts the status link last.
// The device vector keeps a fixed number of slots, of which the first `count` are in use;
// `selected` and `running` are indexes into it, with -1 for none. devices.xml says which devices
// exist, while devicesRun.param holds their protocol settings, joined by uuid. listLock is not
// recursive, so a method that takes it must not be called with it held.
const char kUserParam[] = "./user.param";
const char kDevicesRunParam[] = "./devicesRun.param";
const char kUserPolicy[] = "./user.policy";
const char kSaltFile[] = "./clientId.salt";
const char kDevicesXml[] = "devices.xml";

constexpr size_t kUserParamMax = 64 * 1024;
constexpr size_t kPolicyBytes = 31;
constexpr size_t kSaltBytes = 63;

// Sizes of the selection lists that the serial indexes point into.
constexpr int kComCount = 2, kBaudCount = 14, kDataBitsCount = 4, kParityCount = 3, kStopBitsCount = 3;

// The format comes from the caller at run time and must consume exactly one int. Output beyond 63
// characters is cut off by snprintf.
std::string Format(const char* fmt, int value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, value);
  return buf;
}

// Opening the file, rather than looking at its mode bits, tests existence and read permission in
// one step.
bool CanOpenForReading(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Reads "a.b.c.d.e" of five decimal numbers; false on anything else.
bool ReadFiveNumbers(const std::string& text, int out[5]) {
  // Six digits at most are taken per number, so v stays within 999999 and fits an int. A seventh
  // digit is left in place and fails the dot or end test. On false, out may already hold the
  // earlier numbers, so callers must use it only after true.
  size_t i = 0;
  for (int k = 0; k < 5; ++k) {
    size_t start = i;
    long v = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && i - start < 6)
      v = v * 10 + (text[i++] - '0');
    if (i == start) return false;
    out[k] = static_cast<int>(v);
    if (k < 4) {
      if (i >= text.size() || text[i] != '.') return false;
      ++i;
    }
  }
  return i == text.size();
}

}  // namespace

CuiCore::CuiCore(const CuiDeps& deps)
    : clientProgram(deps.client), nodeName(deps.nodeName), devices(MAX_PT_DEVICES), deps_(deps) {}

// The link is stopped in the destructor body, while the members it may still use have not yet been
// destroyed.
CuiCore::~CuiCore() { StopStatusLink(); }

CuiCore::StartResult CuiCore::StartUp() {
  if (!CanOpenForReading("./" + nodeName)) {
    deps_.view->messageBox(texts::kNoNodeProgram, texts::kTitleError);
    return StartResult::Exit0;
  }
  auto policy = ReadFile(kUserPolicy, kPolicyBytes);
  if (!policy) {
    deps_.view->messageBox(texts::kNoPolicyFile, texts::kTitleError);
    return StartResult::Exit0;
  }
  size_t digitPos = std::string::npos;
  if (LeadingNumber(*policy, &digitPos) == 1) {
    if (!deps_.dialogs->showPolicy()) return StartResult::Exit0;
    // Opened without O_TRUNC, so only the one byte at digitPos changes and the rest of the policy
    // file survives.
    int fd = ::open(kUserPolicy, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return StartResult::Exit0;
    // The digit that was read becomes "0"; for " 1" that is the second byte.
    bool written = ::pwrite(fd, "0", 1, static_cast<off_t>(digitPos)) == 1;
    ::close(fd);
    // Without a recorded acceptance the program ends here and no new salt is written.
    if (!written) return StartResult::Exit0;
    WriteFile(kSaltFile, deps_.guids->NewGuidText(), 0600);
  }
  // A missing salt file is not an error: the salt is then empty.
  salt = ReadFile(kSaltFile, kSaltBytes).value_or(std::string());
  // With no running device and a count of zero, LoadDevices has no earlier state to carry over and
  // no node to stop.
  selected = -1;
  running = -1;
  count = 0;
  LoadDevices();
  LoadUserParam();
  PrepareLoginCredentials();
  clientProgram = deps_.client;
  StartStatusLink();
  return StartResult::GoOn;
}

// ---- user.param ----

int CuiCore::SaveUserParam() {
  // Changes the member itself, not just the saved text. The cast to unsigned char is needed
  // because toupper is undefined for negative char values.
  for (char& c : localCom) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string text = "appId=" + appId + "\nappKey=" + appKey + "\nappSecret=" + appSecret +
                     "\nlocalCom=" + localCom + "\nrelaySrvrAddr=" + relaySrvrAddr +
                     "\nrelaySrvrPort=" + std::to_string(relaySrvrPort) + "\npingSrvrAddr=" + pingSrvrAddr +
                     "\npingSrvrPort=" + std::to_string(pingSrvrPort) + "\nwebSrvrAddr=" + webSrvrAddr +
                     "\nwebSrvrPort=" + std::to_string(webSrvrPort) + "\n";
  // One line per override, for example "region.east=host"; LoadUserParam strips the prefix again
  // to recover the name.
  for (const auto& [name, host] : regions.Overrides()) text += "region." + name + "=" + host + "\n";
  // Mode 0600 keeps the file, which contains appSecret, readable by its owner only.
  return WriteFile(kUserParam, text, 0600) ? 1 : 0;
}

int CuiCore::LoadUserParam() {
  auto data = ReadFile(kUserParam, kUserParamMax);
  // Without a file the fields keep their current values; the defaults below apply only once a file
  // has been read, as a base for lines it lacks.
  if (!data) return 0;
  relaySrvrAddr = kDefaultRelayHost;
  relaySrvrPort = kDefaultRelayPort;
  pingSrvrAddr = kDefaultRelayHost;
  pingSrvrPort = kDefaultPingPort;
  webSrvrAddr = kDefaultWebHost;
  webSrvrPort = kDefaultWebPort;

  size_t pos = 0;
  while (true) {
    size_t lf = data->find('\n', pos);
    if (lf == std::string::npos) break;  // a last line without LF is not taken
    std::string key = data->substr(pos, lf - pos);
    pos = lf + 1;
    std::string rest;
    if (SplitKeyValue(key, rest, '=') != 0) continue;
    // The value is the first run of non-blank characters: "  COM3 x" gives "COM3". This also drops
    // the CR of a CRLF line end.
    size_t b = 0;
    while (b < rest.size() && std::isspace(static_cast<unsigned char>(rest[b]))) ++b;
    size_t e = b;
    while (e < rest.size() && !std::isspace(static_cast<unsigned char>(rest[e]))) ++e;
    std::string value = rest.substr(b, e - b);

    // Takes the leading digits, so "8080x" gives 8080. The limit is tested after each digit, so v
    // cannot overflow however long the number is; 70000 leaves the field as it was.
    auto port = [&](uint16_t& field) {
      size_t digits = 0;
      unsigned long v = 0;
      while (digits < value.size() && std::isdigit(static_cast<unsigned char>(value[digits]))) {
        v = v * 10 + static_cast<unsigned long>(value[digits] - '0');
        if (v > 65535) return;  // not a port: the line is left unread
        ++digits;
      }
      field = static_cast<uint16_t>(v);
    };
    if (MatchKey(key, "appId") == 0) {
      appId = value;
      continue;
    }
    // These keys are found anywhere in the text before the "=", so blanks around them do no harm.
    // The region lines are tried last and need their prefix at the very start, hence the trimming
    // there.
    if (key.find("appKey") != std::string::npos) appKey = value;
    else if (key.find("appSecret") != std::string::npos) appSecret = value;
    else if (key.find("localCom") != std::string::npos) localCom = value;
    else if (key.find("relaySrvrPort") != std::string::npos) port(relaySrvrPort);
    else if (key.find("relaySrvrAddr") != std::string::npos) relaySrvrAddr = value;
    else if (key.find("pingSrvrPort") != std::string::npos) port(pingSrvrPort);
    else if (key.find("pingSrvrAddr") != std::string::npos) pingSrvrAddr = value;
    else if (key.find("webSrvrPort") != std::string::npos) port(webSrvrPort);
    else if (key.find("webSrvrAddr") != std::string::npos) webSrvrAddr = value;
    else {
      size_t k = 0;
      while (k < key.size() && std::isspace(static_cast<unsigned char>(key[k]))) ++k;
      size_t end = key.size();
      while (end > k && std::isspace(static_cast<unsigned char>(key[end - 1]))) --end;
      std::string trimmed = key.substr(k, end - k);
      if (trimmed.compare(0, 7, "region.") == 0) regions.Override(trimmed.substr(7), value);
    }
  }
  return 1;
}

// ---- devicesRun.param ----

void CuiCore::SaveDevicesRunParam() {
  std::string text;
  // Held to the end of the method, so the file is also written under the lock and two saves cannot
  // interleave.
  std::lock_guard<std::mutex> lock(listLock);
  for (int i = 0; i < count; ++i) {
    const PtDevice& d = devices[static_cast<size_t>(i)];
    if (d.protocol == PROTO_NET) {
      text += d.uuid + "=0@" + d.nicIp + "\r\n";
    } else if (d.protocol == PROTO_SERIAL) {
      // Five ints of up to 11 characters, four dots, "=1@" and CRLF make 64 characters plus the
      // terminator, which fits.
      char buf[96];
      std::snprintf(buf, sizeof buf, "=1@%d.%d.%d.%d.%d\r\n", d.comIndex, d.baudIndex, d.dataBitsIndex,
                    d.parityIndex, d.stopBitsIndex);
      text += d.uuid + buf;
    } else {
      text += d.uuid + "=2@\r\n";
    }
  }
  WriteFile(kDevicesRunParam, text, 0666);
}

void CuiCore::LoadDevicesRunParam() {
  auto data = ReadFile(kDevicesRunParam, 4u << 20);
  if (!data) return;
  std::lock_guard<std::mutex> lock(listLock);
  size_t pos = 0;
  while (pos < data->size()) {
    // Unlike in LoadUserParam, a last line without LF is taken too.
    size_t lf = data->find('\n', pos);
    std::string line = data->substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    pos = lf == std::string::npos ? data->size() : lf + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string key = line.substr(0, eq);
    // The first slot with this uuid wins; lines for devices no longer in the list are skipped.
    PtDevice* d = nullptr;
    for (int i = 0; i < count && !d; ++i)
      if (devices[static_cast<size_t>(i)].uuid == key) d = &devices[static_cast<size_t>(i)];
    // The length test also guarantees that rest[0] below exists.
    if (!d || eq + 1 >= line.size()) continue;
    std::string rest = line.substr(eq + 1);
    switch (rest[0]) {
      case '0':
        // The protocol is taken even when the address after it is malformed; only nicIp then keeps
        // its value.
        d->protocol = PROTO_NET;
        if (rest.compare(0, 2, "0@") == 0 && IsDottedQuad(rest.substr(2))) d->nicIp = rest.substr(2);
        break;
      case '1': {
        d->protocol = PROTO_SERIAL;
        int v[5];
        if (rest.compare(0, 2, "1@") == 0 && ReadFiveNumbers(rest.substr(2), v) && v[0] < kComCount &&
            v[1] < kBaudCount && v[2] < kDataBitsCount && v[3] < kParityCount && v[4] < kStopBitsCount) {
          d->comIndex = v[0];
          d->baudIndex = v[1];
          d->dataBitsIndex = v[2];
          d->parityIndex = v[3];
          d->stopBitsIndex = v[4];
        }
        break;
      }
      case '2':
        d->protocol = PROTO_USB;
        break;
      default:
        break;
    }
  }
}

// ---- devices.xml ----

int CuiCore::LoadDevices() {
  tinyxml2::XMLDocument doc;
  if (doc.LoadFile(kDevicesXml) != tinyxml2::XML_SUCCESS || !doc.RootElement()) return 0;

  // Built aside first, so a file that cannot be parsed returns above with the current list
  // untouched. The loop's cap guarantees that the result fits the fixed slots.
  std::vector<PtDevice> loaded;
  for (auto* el = doc.RootElement()->FirstChildElement(); el && loaded.size() < MAX_PT_DEVICES;
       el = el->NextSiblingElement()) {
    if (std::strcmp(el->Name(), "device") != 0) continue;
    auto text = [&](const char* child) {
      const tinyxml2::XMLElement* c = el->FirstChildElement(child);
      // GetText returns null for an element without text, and a std::string must not be built from
      // null.
      const char* t = c ? c->GetText() : nullptr;
      return std::string(t ? t : "");
    };
    PtDevice d;
    d.name = text("name");
    d.uuid = text("uuid");
    HexToPeerId(d.uuid, d.peerId);  // a wrong length leaves the id zero
    d.srvr = text("srvr");
    if (d.srvr.empty()) d.srvr = regions.RegionHostFromName("中国华东");
    d.desc = text("desc");
    // Not carried over from the old slot below; LoadDevicesRunParam restores it from the file.
    d.nicIp = "0.0.0.0";
    // At 6 the device is listed as offline and its LAN address is hidden.
    d.missCount = 6;
    loaded.push_back(std::move(d));
  }

  // Runtime fields follow their device, not their slot: a reordered list must
  // not hand one device's settings or started state to another.
  std::string runningUuid;
  {
    // Only the uuid is copied under the lock, which is released again because StopRunningDevice
    // takes it itself.
    std::lock_guard<std::mutex> lock(listLock);
    if (running >= 0 && running < count) runningUuid = devices[static_cast<size_t>(running)].uuid;
  }
  // Settled while the old slots are still in place, since StopRunningDevice needs the old index.
  // If the device at index 2 now comes first in the file, newRunning is 0.
  int newRunning = -1;
  if (running >= 0) {
    for (size_t i = 0; i < loaded.size() && newRunning < 0; ++i)
      if (loaded[i].uuid == runningUuid) newRunning = static_cast<int>(i);
    // The started device is gone from the list: stop it as the stop button would.
    if (newRunning < 0) StopRunningDevice();
  }

  {
    std::lock_guard<std::mutex> lock(listLock);
    // Each old slot hands its state on once. When a uuid occurs twice, the first new entry gets
    // the first old slot and the second gets the next.
    std::vector<bool> used(static_cast<size_t>(count), false);
    for (PtDevice& d : loaded) {
      if (d.uuid.empty()) continue;
      for (int j = 0; j < count; ++j) {
        const PtDevice& old = devices[static_cast<size_t>(j)];
        if (used[static_cast<size_t>(j)] || old.uuid != d.uuid) continue;
        used[static_cast<size_t>(j)] = true;
        d.running = old.running;
        d.protocol = old.protocol;
        d.lastLog = old.lastLog;
        d.comIndex = old.comIndex;
        d.baudIndex = old.baudIndex;
        d.stopBitsIndex = old.stopBitsIndex;
        d.dataBitsIndex = old.dataBitsIndex;
        d.parityIndex = old.parityIndex;
        d.lastQuery = old.lastQuery;
        d.lanIp = old.lanIp;
        break;
      }
    }
    for (size_t i = 0; i < loaded.size(); ++i) devices[i] = std::move(loaded[i]);
    // Clears the slots after a shorter list, so no removed device lingers beyond count.
    for (size_t i = loaded.size(); i < devices.size(); ++i) devices[i] = PtDevice{};
    count = static_cast<int>(loaded.size());
    // StopRunningDevice has already set running to -1 if the device is gone, so only a device
    // still listed gets its new index.
    if (running >= 0) running = newRunning;
    if (count > 0) selected = 0;
  }
  // Called after the lock is released, as both calls take it. The file's settings override those
  // carried over, and drawing comes last so that the view shows them.
  LoadDevicesRunParam();
  FillDeviceList();
  return 1;
}

int CuiCore::SaveDevices() {
  tinyxml2::XMLDocument doc;
  doc.InsertEndChild(doc.NewDeclaration("xml version=\"1.0\" encoding=\"UTF-8\""));
  tinyxml2::XMLElement* root = doc.NewElement("ptdev");
  root->SetAttribute("version", "1.0");
  root->SetAttribute("describe", "passthrough device config");
  doc.InsertEndChild(root);
  {
    // The lock covers only the copying into the document; printing and writing need no access to
    // the list.
    std::lock_guard<std::mutex> lock(listLock);
    for (int i = 0; i < count; ++i) {
      const PtDevice& d = devices[static_cast<size_t>(i)];
      tinyxml2::XMLElement* dev = root->InsertNewChildElement("device");
      dev->InsertNewChildElement("name")->SetText(d.name.c_str());
      dev->InsertNewChildElement("srvr")->SetText(d.srvr.c_str());
      dev->InsertNewChildElement("uuid")->SetText(d.uuid.c_str());
      dev->InsertNewChildElement("desc")->SetText(d.desc.c_str());
    }
  }
  tinyxml2::XMLPrinter printer;
  doc.Print(&printer);
  // CStrSize counts the terminating NUL, which must not end up in the file.
  ReplaceFile(kDevicesXml, std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1)), 0666);
  return 1;
}

// ---- list drawing ----

std::string CuiCore::EntryText(int i) const {
  // Neither checks the index nor locks: callers hold listLock and pass an index below count. Slot
  // 0 is shown as number 1.
  const PtDevice& d = devices[static_cast<size_t>(i)];
  return Format(d.missCount >= 5 ? texts::kEntryOffline : texts::kEntryOnline, i + 1) + d.name;
}

std::string CuiCore::DescriptionText(int i) const {
  const PtDevice& d = devices[static_cast<size_t>(i)];
  std::string text = d.desc;
  if (d.missCount <= 5 && !d.lanIp.empty()) text += texts::kLanPrefix + d.lanIp + texts::kLanSuffix;
  return text;
}

void CuiCore::FillDeviceList() {
  // The lock stays held during the view calls, so the view must not call back into a method here
  // that takes it.
  std::lock_guard<std::mutex> lock(listLock);
  std::vector<std::string> entries;
  for (int i = 0; i < count; ++i) entries.push_back(EntryText(i));
  deps_.view->setEntries(entries, count > 0 ? selected : -1);
  ShowDeviceDetails(selected);
}

void CuiCore::UpdateDeviceListItem(int i) {
  std::lock_guard<std::mutex> lock(listLock);
  // The list may have shrunk since the caller obtained its index, so the range is tested under the
  // lock.
  if (i < 0 || i >= count) return;
  deps_.view->setEntry(i, EntryText(i), selected);
  if (i == selected) deps_.view->setDescription(DescriptionText(i));
}

// Takes no lock, because FillDeviceList calls it with listLock already held.
void CuiCore::ShowDeviceDetails(int i) { deps_.view->showDetails(DetailsOf(i)); }

DeviceDetails CuiCore::DetailsOf(int i) const {
  DeviceDetails v;
  // No valid selection gives a blank record with the start label and the controls for protocol -1.
  if (i < 0 || i >= count) {
    v.startLabel = texts::kButtonStart;
    v.controls = ControlsForProtocol(-1);
    return v;
  }
  const PtDevice& d = devices[static_cast<size_t>(i)];
  v.name = d.name;
  v.uuid = d.uuid;
  v.log = d.lastLog;
  v.description = DescriptionText(i);
  v.server = regions.RegionNameFromHost(d.srvr);
  v.fillServer = true;
  v.settings.protocol = d.protocol;
  v.settings.nicIp = d.nicIp;
  v.settings.comIndex = d.comIndex;
  v.settings.baudIndex = d.baudIndex;
  v.settings.dataBitsIndex = d.dataBitsIndex;
  v.settings.parityIndex = d.parityIndex;
  v.settings.stopBitsIndex = d.stopBitsIndex;
  v.settingsEnabled = !d.running;
  v.startLabel = d.running ? texts::kButtonStop : texts::kButtonStart;
  v.controls = ControlsForProtocol(d.protocol);
  // The serial indexes are copied for any protocol; this flag marks them as meant for display only
  // when the device is serial.
  v.fillSerial = d.protocol == PROTO_SERIAL;
  return v;
}

void CuiCore::RedrawFromLink(int i, const std::string& uuid) {
  {
    // The uuid is compared as well as the index, because a reload may have put another device in
    // that slot. The lock ends with this block, since UpdateDeviceListItem takes it and tests the
    // range again.
    std::lock_guard<std::mutex> lock(listLock);
    if (i < 0 || i >= count || devices[static_cast<size_t>(i)].uuid != uuid) return;
  }
  UpdateDeviceListItem(i);
}

void CuiCore::StopRunningDevice() {
  if (running < 0) return;
  deps_.view->setLog("");
  // The node is stopped before the lock is taken and before running is cleared, so running still
  // names the device during the call.
  StopNode();
  {
    std::lock_guard<std::mutex> lock(listLock);
    if (running < count) {
      devices[static_cast<size_t>(running)].running = false;
      devices[static_cast<size_t>(running)].lastLog.clear();
    }
    running = -1;
  }
  deps_.view->setTitle(texts::kMainCaption);
}

}  // namespace farbridge
