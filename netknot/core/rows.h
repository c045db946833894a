#pragma once
// The table of gateways found: one row per MAC text, numbered in the order
// the gateways first answered.
#include <cstddef>
#include <string>
#include <vector>

namespace netknot {

// Copies the bytes of `bytes` up to its first zero byte into `out` as UTF-8,
// each byte becoming the character of the same value (Latin-1). Returns the
// number of characters.
size_t WidenAscii(const char* bytes, std::string& out);

struct GatewayRow {
  std::string number;  // "01", "02", ...
  std::string name;
  std::string mac;
  std::string ip;
};

class GatewayRows {
 public:
  struct Change {
    size_t row = 0;
    bool added = false;
  };

  // A row with the same MAC text takes the new IP and keeps its number and
  // name; otherwise a row is appended, numbered after the current count.
  // localIp (the adapter that heard the gateway) is not shown.
  Change AddOrUpdateDevice(const std::string& localIp, const char* name, const char* ip,
                           const char* mac);
  void Clear() { rows_.clear(); }
  const std::vector<GatewayRow>& rows() const { return rows_; }

 private:
  std::vector<GatewayRow> rows_;
};

}  // namespace netknot
