#pragma once
// The IPv4 neighbour (ARP) table in the shape the link code walks: rows in
// table order with their type and physical address. Linux reads
// /proc/net/arp; tests inject a table of their own.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/errors.h"

namespace tw::platform {

constexpr uint32_t ARP_TYPE_OTHER = 1;
constexpr uint32_t ARP_TYPE_INVALID = 2;
constexpr uint32_t ARP_TYPE_DYNAMIC = 3;
constexpr uint32_t ARP_TYPE_STATIC = 4;

struct ArpRow {
  uint32_t ipv4 = 0;  // network byte order
  uint32_t physLength = 0;
  uint8_t phys[8] = {};
  uint32_t type = 0;
};

// Parses the text of /proc/net/arp. Flag 0x4 (permanent) is static, else 0x2
// (complete) dynamic; incomplete rows and malformed lines are skipped.
std::vector<ArpRow> parseProcNetArp(const std::string& text);

// Reads the current table (or the injected one).
ErrorCode readArpTable(std::vector<ArpRow>& rows);

// Replaces the table source; an empty function restores /proc/net/arp.
void setArpTableSource(std::function<ErrorCode(std::vector<ArpRow>&)> source);

}  // namespace tw::platform
