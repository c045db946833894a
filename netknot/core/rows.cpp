#include "netknot/core/rows.h"

#include <cstdio>

namespace netknot {

size_t WidenAscii(const char* bytes, std::string& out) {
  out.clear();
  if (!bytes) return 0;
  size_t count = 0;
  for (const auto* p = reinterpret_cast<const unsigned char*>(bytes); *p; ++p, ++count) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p));
    } else {
      out.push_back(static_cast<char>(0xC0 | (*p >> 6)));
      out.push_back(static_cast<char>(0x80 | (*p & 0x3F)));
    }
  }
  return count;
}

GatewayRows::Change GatewayRows::AddOrUpdateDevice(const std::string& /*localIp*/,
                                                   const char* name, const char* ip,
                                                   const char* mac) {
  GatewayRow row;
  WidenAscii(name, row.name);
  WidenAscii(ip, row.ip);
  WidenAscii(mac, row.mac);
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].mac == row.mac) {
      rows_[i].ip = row.ip;
      return {i, false};
    }
  }
  char number[24];
  std::snprintf(number, sizeof number, "%02zu", rows_.size() + 1);
  row.number = number;
  rows_.push_back(std::move(row));
  return {rows_.size() - 1, true};
}

}  // namespace netknot
