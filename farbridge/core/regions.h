#pragma once
// Server regions: the names shown to the user and the relay host of each.
#include <string>
#include <vector>

namespace farbridge {

inline constexpr int kSelectableRegions = 19;
inline constexpr int kRegionRows = 35;

class RegionTable {
 public:
  // Row k (1-based) starts as "rNN.relay.farbridge.invalid".
  RegionTable();

  // Index in the selectable list; 1 when the name is not in it.
  int RegionIndexFromName(const std::string& name) const;
  // "中国华东" when the index is outside the selectable list.
  std::string RegionNameFromIndex(int index) const;
  // "服务器配置错误" when no row has the host.
  std::string RegionNameFromHost(const std::string& host) const;
  // The host of "中国华东" when no row has the name.
  std::string RegionHostFromName(const std::string& name) const;

  static const std::vector<std::string>& SelectableNames();
  static const std::vector<std::string>& AllNames();

  // Points a region at another host. Refused (false, with a trace line) for an
  // unknown name, an empty host, or a host another row already has.
  bool Override(const std::string& name, const std::string& host);
  // The rows whose host differs from the default, in table order.
  std::vector<std::pair<std::string, std::string>> Overrides() const;
  static std::string DefaultHost(int row);

 private:
  std::vector<std::string> hosts_;
};

}  // namespace farbridge
