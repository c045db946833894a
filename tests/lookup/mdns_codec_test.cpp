// The query datagram and the reading of answer datagrams, malformed ones
// included. The cases also seed the fuzzer of the answer reader.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fstream>
#include <iterator>

#include "fuzz/mdns_answer_fuzz_input.h"
#include "lookup/mdns_codec.h"
#include "tests/lookup/dns_builder.h"
#include "tests/lookup/mdns_cases.h"

namespace tw {
namespace {

TEST(MdnsQuery, ExactDatagramAndLimits) {
  const std::vector<uint8_t> expected = {
      0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,                 // header
      6, '_', 't', 'w', 'u', 's', 'b', 4, '_', 't', 'c', 'p',  // _twusb._tcp
      5, 'l', 'o', 'c', 'a', 'l', 0,                           // local.
      0, 12, 0x80, 0x01};
  EXPECT_EQ(buildMdnsQuery("_twusb._tcp.local.", 0x1234, MDNS_CLASS_IN_UNICAST), expected);
  auto plainClass = buildMdnsQuery("_twusb._tcp.local.", 0x1234, MDNS_CLASS_IN);
  ASSERT_EQ(plainClass.size(), expected.size());
  EXPECT_EQ(plainClass[plainClass.size() - 1], 1);
  EXPECT_EQ(plainClass[plainClass.size() - 2], 0);

  // Labels of 63 up to 2000 characters fit the buffer; a name of 2032
  // characters is over the limit even where its labels would fit.
  auto labels = [](size_t total) {
    std::string n;
    while (n.size() + 64 <= total) n += std::string(63, 'x') + ".";
    return n + std::string(total - n.size(), 'y');
  };
  auto built = buildMdnsQuery(labels(2000), 1, MDNS_CLASS_IN_UNICAST);
  EXPECT_FALSE(built.empty());
  EXPECT_LE(built.size(), MDNS_BUFFER_SIZE);
  EXPECT_TRUE(buildMdnsQuery(labels(2032), 1, MDNS_CLASS_IN_UNICAST).empty());
  const std::string dots2031 = std::string(2013, '.') + "_twusb._tcp.local.";
  ASSERT_EQ(dots2031.size(), 2031u);
  EXPECT_EQ(buildMdnsQuery(dots2031, 1, MDNS_CLASS_IN_UNICAST), buildMdnsQuery("_twusb._tcp.local.", 1, MDNS_CLASS_IN_UNICAST));
  EXPECT_TRUE(buildMdnsQuery("." + dots2031, 1, MDNS_CLASS_IN_UNICAST).empty());
  // One label of 300 characters has no length byte to carry it.
  EXPECT_TRUE(buildMdnsQuery(std::string(300, 'a') + ".local.", 1, MDNS_CLASS_IN_UNICAST).empty());
}

uint32_t ipv4(const char* text) {
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, text, &a), 1) << text;
  return a.s_addr;
}

TEST(MdnsAnswer, Table) {
  const std::vector<uint32_t> broadcasts = {subnetBroadcast(ipv4("192.168.1.7"), ipv4("255.255.255.0"))};
  ASSERT_EQ(broadcasts[0], ipv4(test::kTableSubnetBroadcast));
  for (const auto& c : test::mdnsAnswerCases()) {
    SCOPED_TRACE(c.label);
    auto got = parseMdnsAnswer(c.bytes.data(), c.bytes.size(), c.queryId);
    std::vector<std::string> refused;
    if (got) refused = refuseNonHubAddresses(*got, broadcasts);
    EXPECT_EQ(refused, c.refused.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.refused});
    ASSERT_EQ(got && !chooseMdnsHost(*got, false, "eth0").empty(), c.offers);
    if (!c.offers) continue;
    EXPECT_EQ(got->ipv4, c.ipv4);
    EXPECT_EQ(got->ipv6, c.ipv6);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->name, c.name);
  }
}

TEST(MdnsAnswer, SubnetBroadcastOfAddressAndNetmask) {
  struct Case {
    const char* address;
    const char* netmask;
    const char* broadcast;  // nullptr: none
  } cases[] = {
      {"192.168.1.7", "255.255.255.0", "192.168.1.255"}, {"10.1.2.3", "255.0.0.0", "10.255.255.255"},
      {"10.0.0.1", "255.255.255.252", "10.0.0.3"},       {"10.0.0.1", "255.255.255.254", nullptr},
      {"10.0.0.1", "255.255.255.255", nullptr},          {"10.0.0.1", "0.0.0.0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + "/" + c.netmask);
    EXPECT_EQ(subnetBroadcast(ipv4(c.address), ipv4(c.netmask)), c.broadcast ? ipv4(c.broadcast) : 0u);
  }
}

TEST(MdnsAnswer, HostFollowsPreferenceAndScope) {
  MdnsAnswer both{"10.0.0.5", "fd00::5", false, 7575, ""};
  MdnsAnswer v4{"10.0.0.5", "", false, 7575, ""};
  MdnsAnswer v6{"", "fd00::5", false, 7575, ""};
  MdnsAnswer linkLocal{"10.0.0.5", "fe80::1", true, 7575, ""};
  MdnsAnswer linkLocalOnly{"", "fe80::1", true, 7575, ""};
  struct Case {
    const MdnsAnswer* answer;
    bool preferV6;
    const char* ifname;
    const char* host;
  } cases[] = {
      {&both, false, "eth0", "10.0.0.5"},       {&both, true, "eth0", "fd00::5"},
      {&v4, true, "eth0", "10.0.0.5"},          {&v6, false, "eth0", "fd00::5"},
      {&linkLocal, true, "eth0", "fe80::1%eth0"}, {&linkLocal, true, "", "10.0.0.5"},
      {&linkLocalOnly, false, "", ""},          {&linkLocalOnly, false, "nkh0", "fe80::1%nkh0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + (c.preferV6 ? " v6" : " v4"));
    EXPECT_EQ(chooseMdnsHost(*c.answer, c.preferV6, c.ifname), c.host);
  }
}

// The fuzzer's seeds and every crash input it found, replayed in every build
// (under ASan and UBSan in the asan preset).
TEST(MdnsAnswer, ReplaysSeedsAndCrashInputs) {
  size_t replayed = 0;
  for (const std::string dir : {TW_MDNS_SEEDS_DIR, TW_MDNS_REGRESS_DIR}) {
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(dir + "/" + e->d_name, std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      SCOPED_TRACE(e->d_name);
      runMdnsAnswerFuzzInput(bytes.data(), bytes.size());
      ++replayed;
    }
    ::closedir(d);
  }
  EXPECT_GT(replayed, 0u);
}

}  // namespace
}  // namespace tw
