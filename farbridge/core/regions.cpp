/*
 * Maps region names to relay hosts and back by row number. The name lists are fixed and shared by
 * all tables, while the hosts belong to one RegionTable and start at generated defaults. A lookup
 * without a match answers with a fallback instead of failing. Override keeps the hosts distinct,
 * so a search from host to name has one answer.
 */
#include "farbridge/core/regions.h"

#include <cstdio>

#include "farbridge/core/texts.h"
#include "farbridge/core/util.h"

namespace farbridge {

namespace {
const char kEastChina[] = "中国华东";
}

const std::vector<std::string>& RegionTable::SelectableNames() {
  static const std::vector<std::string> names = {
      "中国华北",   "中国华北1", "中国华北2", "中国华北3",  "中国华东",    "中国华东1",  "中国华东2",
      "中国华东3",  "中国华南",  "中国华南1", "中国华南2",  "中国华南3",   "中国西南",   "中国西南1",
      "中国西南2",  "中国西南3", "海外东南亚", "海外东南亚1", "海外东南亚2"};
  return names;
}

// The selectable names come first, so their index is also their row here and in hosts_. The 16
// added names bring the list to kRegionRows.
const std::vector<std::string>& RegionTable::AllNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> all = SelectableNames();
    for (const char* n : {"中国华中", "中国华中1", "中国华中2", "中国华中3", "海外欧洲", "海外欧洲1",
                          "海外欧洲2", "海外北美", "海外北美1", "海外北美2", "海外南美", "海外南美1",
                          "海外南美2", "海外中东", "海外中东1", "海外中东2"})
      all.push_back(n);
    return all;
  }();
  return names;
}

// row counts from 0 and the host from 1: row 0 gives r01, row 34 gives r35.
std::string RegionTable::DefaultHost(int row) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "r%02d.relay.farbridge.invalid", row + 1);
  return buf;
}

RegionTable::RegionTable() {
  for (int i = 0; i < kRegionRows; ++i) hosts_.push_back(DefaultHost(i));
}

// Names that are only in AllNames also give 1, which is "中国华北1" and not the fallback of
// RegionNameFromIndex.
int RegionTable::RegionIndexFromName(const std::string& name) const {
  const auto& names = SelectableNames();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return 1;
}

std::string RegionTable::RegionNameFromIndex(int index) const {
  if (index < 0 || index >= kSelectableRegions) return kEastChina;
  return SelectableNames()[static_cast<size_t>(index)];
}

std::string RegionTable::RegionNameFromHost(const std::string& host) const {
  for (size_t i = 0; i < hosts_.size(); ++i)
    if (hosts_[i] == host) return AllNames()[i];
  return texts::kServerConfigError;
}

std::string RegionTable::RegionHostFromName(const std::string& name) const {
  const auto& names = AllNames();
  size_t east = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return hosts_[i];
    if (names[i] == kEastChina) east = i;
  }
  return hosts_[east];
}

bool RegionTable::Override(const std::string& name, const std::string& host) {
  const auto& names = AllNames();
  size_t row = names.size();
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) row = i;
  if (row == names.size() || host.empty()) {
    Trace("region override ignored: unknown region or empty host\n");
    return false;
  }
  for (size_t i = 0; i < hosts_.size(); ++i) {
    // Skipping the row itself lets a region be given the host it already has.
    if (i != row && hosts_[i] == host) {
      Trace("region override ignored: host %s already belongs to another region\n", host.c_str());
      return false;
    }
  }
  hosts_[row] = host;
  return true;
}

std::vector<std::pair<std::string, std::string>> RegionTable::Overrides() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (size_t i = 0; i < hosts_.size(); ++i)
    if (hosts_[i] != DefaultHost(static_cast<int>(i))) out.emplace_back(AllNames()[i], hosts_[i]);
  return out;
}

}  // namespace farbridge
