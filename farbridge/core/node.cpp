// The node program's configuration, its start and stop, and its status tail.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "farbridge/core/cui_core.h"
#include "farbridge/core/util.h"

namespace farbridge {

namespace {

// StartNode hands "./mnd.xml" to the node as its own literal, so a new name here must be changed
// there too. Both paths resolve against the working directory.
const char kNodeConfig[] = "./mnd.xml";
const char kNodeStatus[] = "./mnd.run.status";
constexpr uint32_t kTailBytes = 4095;

const int kBand[] = {110, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600};
const int kDataBits[] = {8, 7, 6, 5};
const int kStopBits[] = {1, 1, 2};

// N comes from the table, so the range check follows a longer table. A bad index gives false and
// leaves out unchanged.
template <size_t N>
bool Pick(const int (&table)[N], int index, int& out) {
  if (index < 0 || static_cast<size_t>(index) >= N) return false;
  out = table[index];
  return true;
}

}  // namespace

// Works on a copy of the device, so listLock is not held while hashing and writing. Returns 0 for
// no running device, a bad address, a serial index outside its range or a failed write.
int CuiCore::WriteNodeConfig(const std::string& path) {
  if (running < 0 || running >= count) return 0;
  PtDevice d;
  {
    std::lock_guard<std::mutex> lock(listLock);
    d = devices[static_cast<size_t>(running)];
  }
  // The address goes into the node's configuration: it must be an address.
  std::string tunIp = d.protocol == PROTO_USB ? "10.10.7.1" : d.nicIp;
  // tunIp goes into the XML without XmlEscape, so this check is what keeps markup out of it. A
  // refusal here also leaves the old file in place, as unlink comes later.
  if (!IsDottedQuad(tunIp)) return 0;
  int band = 0, dataBits = 0, stopBits = 0;
  if (d.protocol == PROTO_SERIAL &&
      (!Pick(kBand, d.baudIndex, band) || !Pick(kDataBits, d.dataBitsIndex, dataBits) ||
       !Pick(kStopBits, d.stopBitsIndex, stopBits) || d.parityIndex < 0 || d.parityIndex > 2 ||
       d.comIndex < 0 || d.comIndex > 1))
    return 0;

  ::unlink(path.c_str());
  // One nonce serves both the username and the password hash, so the two must come from the same
  // call. The client id leaves it out and stays the same between starts while account, machine
  // text and salt do.
  std::string nonce = deps_.guids->NewGuidText();
  std::string machine = deps_.machine->Get();
  std::string password = Md5Hex(appKey + nonce + appSecret);
  std::string clientId = Md5Hex(appId + appKey + appSecret + machine + salt);

  std::string x = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  x += "<mnd version=\"1.0\" describe=\"meshlane node config\">\n";
  x += "\t<relay_server>" + XmlEscape(d.srvr) + "</relay_server>\n";
  x += "\t<relay_port>" + std::to_string(relaySrvrPort) + "</relay_port>\n";
  x += "\t<username>" + XmlEscape(appId) + "|" + nonce + "</username>\n";
  x += "\t<password>" + password + "</password>\n";
  x += "\t<tun_mtu>1200</tun_mtu>\n";
  x += "\t<tun_name>mnd</tun_name>\n";
  x += "\t<tun_ipaddr>" + tunIp + "</tun_ipaddr>\n";
  x += "\t<tun_mask>255.255.255.0</tun_mask>\n";
  x += "\t<client_id>" + clientId + "</client_id>\n";
  x += "\t<peer>\n";
  x += "\t\t<uuid>" + XmlEscape(d.uuid) + "</uuid>\n";
  if (d.protocol == PROTO_NET) {
    x += "\t\t<service>net</service>\n\t\t<param>\n";
    x += "\t\t\t<peer_ip>0.0.0.0</peer_ip>>\n";
    x += "\t\t\t<tun_jion>lan</tun_jion>\n";
  } else if (d.protocol == PROTO_SERIAL) {
    x += "\t\t<service>tty</service>\n\t\t<param>\n";
    if (d.comIndex == 0)
      x += "\t\t\t<remote_dev>COM" + std::to_string(d.comIndex + 1) + "</remote_dev>>\n";
    else
      x += "\t\t\t<remote_dev>USBCOM</remote_dev>>\n";
    x += "\t\t\t<local_dev>" + XmlEscape(localCom) + "</local_dev>>\n";
    x += "\t\t\t<band>" + std::to_string(band) + "</band>>\n";
    x += "\t\t\t<data>" + std::to_string(dataBits) + "</data>>\n";
    x += "\t\t\t<parity>" + std::to_string(d.parityIndex) + "</parity>>\n";
    x += "\t\t\t<stop>" + std::to_string(stopBits) + "</stop>>\n";
  } else {
    // USB also uses the net service, but with a fixed peer in the same /24 as the fixed tunIp
    // chosen above for USB.
    x += "\t\t<service>net</service>\n\t\t<param>\n";
    x += "\t\t\t<peer_ip>10.10.7.2</peer_ip>>\n";
    x += "\t\t\t<tun_jion>none</tun_jion>\n";
  }
  x += "\t\t</param>\n\t</peer>\n</mnd>";
  // Holds the account's password and client id: readable by the user only.
  return WriteFile(path, x, 0600) ? 1 : 0;
}

// The order matters: the status file and the configuration must be there before the node starts,
// and the timer then reads what the node writes. The first step that fails returns 0 and skips the
// rest.
int CuiCore::StartNode() {
  if (running < 0 || running >= count) return 0;
  ::unlink(kNodeStatus);
  if (!WriteFile(kNodeStatus, "", 0666)) return 0;
  if (!WriteNodeConfig(kNodeConfig)) return 0;
  std::string nodePath = "./" + nodeName;
  if (!deps_.processes->spawn(nodePath, {nodePath, "-u", "-c", "./mnd.xml"}, nodeProcess)) return 0;
  deps_.view->setNodeTimer(true);
  if (devices[static_cast<size_t>(running)].protocol == PROTO_USB) {
    if (!deps_.processes->spawn(clientProgram.path, {clientProgram.name}, clientProcess)) return 0;
  }
  return 1;
}

int CuiCore::StopNode() {
  deps_.view->setNodeTimer(false);
  if (!deps_.processes->terminate(nodeProcess)) KillProcessByName(nodeName);
  // Without this, a new run whose file reached the same length would look unchanged to
  // ReadStatusTail.
  lastStatusSize = 0;
  if (running >= 0 && running < count && devices[static_cast<size_t>(running)].protocol == PROTO_USB) {
    if (!deps_.processes->terminate(clientProcess)) KillProcessByName(clientProgram.name);
  }
  return 1;
}

// The tail is stored with the running device even while another is selected. The view is called
// after listLock is released.
void CuiCore::OnTimer() {
  if (running < 0) return;
  auto text = ReadStatusTail(kNodeStatus, lastStatusSize);
  if (!text) return;
  {
    std::lock_guard<std::mutex> lock(listLock);
    if (running < count) devices[static_cast<size_t>(running)].lastLog = *text;
  }
  if (selected == running) deps_.view->setLog(*text);
}

// News is judged by file size alone. nullopt means nothing new or nothing readable and leaves
// lastSize as it was, so the next call tries again.
std::optional<std::string> ReadStatusTail(const std::string& path, uint32_t& lastSize) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) {
    ::close(fd);
    return std::nullopt;
  }
  uint64_t length = static_cast<uint64_t>(st.st_size);
  uint64_t want = length > kTailBytes ? kTailBytes : length;
  std::string text(static_cast<size_t>(want), '\0');
  // Reads the last want bytes: a 10000-byte file from offset 5905, a 300-byte file from 0.
  ssize_t got = want ? ::pread(fd, text.data(), static_cast<size_t>(want), static_cast<off_t>(length - want)) : 0;
  ::close(fd);
  if (got <= 0 || static_cast<uint32_t>(length) == lastSize) return std::nullopt;
  text.resize(static_cast<size_t>(got));
  lastSize = static_cast<uint32_t>(length);
  if (static_cast<uint64_t>(got) < length) {
    // The first line was cut by the window: it starts after the first line break.
    size_t brk = text.find_first_of("\r\n");
    // A window without a line break gives an empty string, which still counts as new text.
    text = brk == std::string::npos ? std::string() : text.substr(brk + 1);
  }
  return SanitizeUtf8(text);
}

// Tries the environment's name or the default beside this executable, then in PATH; a name with a
// slash skips the search, and one found nowhere comes back bare. StartNode spawns the path, while
// the name becomes the first argument and StopNode's fallback.
ClientProgram ResolveClientProgram(const std::string& defaultName) {
  std::string name = defaultName;
  if (const char* env = std::getenv("FARBRIDGE_CLIENT_PROGRAM"); env && *env) name = env;
  if (name.find('/') != std::string::npos) {
    size_t slash = name.rfind('/');
    return {name, name.substr(slash + 1)};
  }
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    std::string dir(exe, static_cast<size_t>(n));
    dir.resize(dir.rfind('/') + 1);
    if (::access((dir + name).c_str(), X_OK) == 0) return {dir + name, name};
  }
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    size_t pos = 0;
    while (pos <= p.size()) {
      size_t colon = p.find(':', pos);
      std::string dir = p.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
      if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return {dir + "/" + name, name};
      if (colon == std::string::npos) break;
      pos = colon + 1;
    }
  }
  return {name, name};
}

}  // namespace farbridge
