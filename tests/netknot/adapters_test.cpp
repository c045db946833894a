/*
 * Checks how interface records turn into the adapter drop-down, and how a drop-down index turns
 * back into adapters. Hand-built records reach EnumAdapters through an injected lister; it fills a
 * table whose entries and choices are compared, and AdapterSnapshot then reads that table by
 * selection. The last test lists the machine's real interfaces, so it asserts only what does not
 * depend on the host's setup.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "netknot/core/adapters.h"

using namespace netknot;

namespace {

constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

InterfaceRecord v4(const std::string& name, const char* ip, unsigned flags = kUp) {
  InterfaceRecord r;
  r.name = name;
  r.flags = flags;
  r.family = AF_INET;
  inet_pton(AF_INET, ip, &r.address);
  return r;
}

// For families whose address the tests do not need; r.address keeps its default.
InterfaceRecord other(const std::string& name, int family, unsigned flags = kUp) {
  InterfaceRecord r;
  r.name = name;
  r.flags = flags;
  r.family = family;
  return r;
}

// The records are captured by value, so the lister stays usable after the caller's vector is gone.
InterfaceLister listing(std::vector<InterfaceRecord> records) {
  return [records](std::vector<InterfaceRecord>& out) {
    out = records;
    return true;
  };
}

}  // namespace

TEST(Adapters, FromRecords) {
  std::vector<InterfaceRecord> many;
  // One more than the 128 entries the table may hold, so eth128 must be dropped and eth127 come
  // last.
  for (int i = 0; i < 129; ++i) many.push_back(v4("eth" + std::to_string(i), "10.0.0.1"));

  struct Case {
    const char* what;
    std::vector<InterfaceRecord> records;
    std::vector<std::string> choices;
  } cases[] = {
      {"skips loopback, down, 0.0.0.0 and IPv6-only",
       {v4("lo", "127.0.0.1", kUp | IFF_LOOPBACK), other("eth0", AF_PACKET),
        v4("eth0", "192.168.1.5"), v4("down0", "10.1.1.1", 0), v4("wifi0", "0.0.0.0"),
        v4("wifi0", "10.2.2.2"), other("six0", AF_INET6), other("six0", AF_PACKET)},
       {"All Net Adapters", "eth0[192.168.1.5]"}},
      {"first IPv4 address of an interface",
       {other("br0", AF_INET6), v4("br0", "192.0.2.1"), v4("br0", "192.0.2.9"),
        v4("eth1", "198.51.100.1")},
       {"All Net Adapters", "br0[192.0.2.1]", "eth1[198.51.100.1]"}},
      {"no adapter at all", {}, {"All Net Adapters"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AdapterTable table;
    ASSERT_EQ(EnumAdapters(table, listing(c.records)), 0);
    EXPECT_EQ(table.choices, c.choices);
    // The extra choice is "All Net Adapters" at index 0, so choice n stands for entry n - 1.
    ASSERT_EQ(table.entries.size() + 1, table.choices.size());
  }

  AdapterTable table;
  ASSERT_EQ(EnumAdapters(table, listing(many)), 0);
  EXPECT_EQ(table.entries.size(), 128u);
  EXPECT_EQ(table.entries.back().name, "eth127");
  EXPECT_EQ(table.entries[5].description, "eth5");
  EXPECT_EQ(table.entries[5].ip, "10.0.0.1");

  // A listing that fails leaves the table and the drop-down empty.
  EXPECT_EQ(EnumAdapters(table, [](std::vector<InterfaceRecord>&) { return false; }), -1);
  EXPECT_TRUE(table.entries.empty());
  EXPECT_TRUE(table.choices.empty());
}

TEST(Adapters, SnapshotOfTheSelection) {
  std::vector<InterfaceRecord> records;
  for (int i = 0; i < 40; ++i) records.push_back(v4("eth" + std::to_string(i), "10.0.0.1"));
  AdapterTable table;
  ASSERT_EQ(EnumAdapters(table, listing(records)), 0);

  // Selection 0 means every adapter, but the snapshot stops at 32 of the 40 entries.
  auto all = AdapterSnapshot(table, 0);
  ASSERT_EQ(all.size(), 32u);
  EXPECT_EQ(all.front().name, "eth0");
  EXPECT_EQ(all.back().name, "eth31");
  auto one = AdapterSnapshot(table, 3);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].name, "eth2");
  // A single selection is not bound by the limit of 32: choice 40 reaches entry 39, and 41 is one
  // past the end.
  EXPECT_EQ(AdapterSnapshot(table, 40).at(0).name, "eth39");
  EXPECT_TRUE(AdapterSnapshot(table, 41).empty());
  EXPECT_TRUE(AdapterSnapshot(table, -1).empty());  // no selection
  EXPECT_TRUE(AdapterSnapshot(AdapterTable{}, 0).empty());
}

TEST(Adapters, SystemListingWorks) {
  std::vector<InterfaceRecord> records;
  ASSERT_TRUE(ListSystemInterfaces(records));
  AdapterTable table;
  EXPECT_EQ(EnumAdapters(table), 0);
  // The table may be empty on a host with nothing but loopback; the loop then checks nothing.
  for (const auto& e : table.entries) EXPECT_NE(e.ip, "127.0.0.1");
}
