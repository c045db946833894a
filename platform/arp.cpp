#include "platform/arp.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace tw::platform {

namespace {

std::mutex sourceMutex;
std::function<ErrorCode(std::vector<ArpRow>&)> injectedSource;

bool parseMac(const std::string& text, ArpRow& row) {
  unsigned b[6];
  char tail;
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) row.phys[i] = static_cast<uint8_t>(b[i]);
  row.physLength = 6;
  return true;
}

}  // namespace

std::vector<ArpRow> parseProcNetArp(const std::string& text) {
  std::vector<ArpRow> rows;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string ip, hwType, flags, mac;
    if (!(fields >> ip >> hwType >> flags >> mac)) continue;
    ArpRow row;
    in_addr a{};
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) continue;
    row.ipv4 = a.s_addr;
    unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
    if (f & 0x4) {
      row.type = ARP_TYPE_STATIC;
    } else if (f & 0x2) {
      row.type = ARP_TYPE_DYNAMIC;
    } else {
      continue;
    }
    if (!parseMac(mac, row)) continue;
    rows.push_back(row);
  }
  return rows;
}

ErrorCode readArpTable(std::vector<ArpRow>& rows) {
  {
    std::lock_guard<std::mutex> lock(sourceMutex);
    if (injectedSource) return injectedSource(rows);
  }
  std::ifstream file("/proc/net/arp");
  if (!file) return ERROR_NOT_SUPPORTED;
  std::stringstream text;
  text << file.rdbuf();
  rows = parseProcNetArp(text.str());
  return ERROR_SUCCESS;
}

void setArpTableSource(std::function<ErrorCode(std::vector<ArpRow>&)> source) {
  std::lock_guard<std::mutex> lock(sourceMutex);
  injectedSource = std::move(source);
}

}  // namespace tw::platform
