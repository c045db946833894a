#pragma once
// Answer datagrams and what the reader must make of them: the table of the
// reader's test, and the seeds of its fuzzer. What is offered is what is left
// once addresses that cannot be a hub are refused, for an answer that came
// in on 192.168.1.7/24 (kTableSubnetBroadcast).
#include <cstdint>
#include <string>
#include <vector>

#include "tests/lookup/dns_builder.h"

namespace tw::test {

constexpr const char* kTableSubnetBroadcast = "192.168.1.255";

struct MdnsAnswerCase {
  std::string label;  // also the seed's file name
  std::vector<uint8_t> bytes;
  int queryId;
  bool offers;
  std::string ipv4, ipv6;
  uint16_t port = 0;
  std::string name;
  std::string refused = {};  // the log line of a refused address; empty when none is
};

inline std::vector<MdnsAnswerCase> mdnsAnswerCases() {
  using B = DnsBytes;
  const std::vector<uint8_t> v6 = {0xfd, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
  std::vector<MdnsAnswerCase> c;
  auto full = [](B b) { return b.srv(7575).a(192, 168, 1, 20).txt("hub1").b; };
  c.push_back({"answer_section", full(B().header(7, 1, 3).question()), 7, true, "192.168.1.20", "", 7575, "hub1"});
  c.push_back({"authority_section", full(B().header(7, 0, 0, 3)), 7, true, "192.168.1.20", "", 7575, "hub1"});
  c.push_back({"additional_section", full(B().header(7, 0, 1, 0, 3).record(12, {0xC0, 0x0C})), 7, true,
               "192.168.1.20", "", 7575, "hub1"});
  c.push_back({"a_and_aaaa", B().header(7, 0, 3).srv(7575).a(10, 0, 0, 5).record(28, v6).b, 7, true, "10.0.0.5",
               "fd00:0:0:1::2", 7575, ""});
  c.push_back({"no_srv", B().header(7, 0, 2).a(10, 0, 0, 5).txt("x").b, 7, false, "", "", 0, ""});
  c.push_back({"srv_7_bytes", B().header(7, 0, 2).record(33, {0, 0, 0, 0, 0x1d, 0x97, 0}).a(10, 0, 0, 5).b, 7,
               false, "", "", 0, ""});
  c.push_back({"txt_60_gives_37", B().header(7, 0, 3).srv(1).a(10, 0, 0, 5).txt(std::string(60, 'n')).b, 7, true,
               "10.0.0.5", "", 1, std::string(37, 'n')});
  c.push_back({"txt_empty", B().header(7, 0, 3).srv(1).a(10, 0, 0, 5).record(16, {}).b, 7, true, "10.0.0.5", "", 1,
               ""});
  // The string's length byte says 200; the record holds 4 bytes after it.
  c.push_back({"txt_length_past_rdlength",
               B().header(7, 0, 4).srv(1).a(10, 0, 0, 5).record(16, {200, 'a', 'b', 'c', 'd'}).a(10, 0, 0, 6).b, 7,
               true, "10.0.0.6", "", 1, "abcd"});
  c.push_back({"txt_length_past_datagram", B().header(7, 0, 3).srv(1).a(10, 0, 0, 5).record(16, {200, 'a'}).b, 7,
               true, "10.0.0.5", "", 1, "a"});
  // The third record's data length runs past the end: the first two count.
  c.push_back({"rdlength_past_end",
               B().header(7, 0, 3).srv(9).a(10, 0, 0, 5).u16(0xC00C).u16(16).u16(1).u32(0).u16(500).text("zz").b, 7,
               true, "10.0.0.5", "", 9, ""});
  c.push_back({"record_header_cut", B().header(7, 0, 3).srv(9).a(10, 0, 0, 5).u16(0xC00C).u16(16).b, 7, true,
               "10.0.0.5", "", 9, ""});
  c.push_back({"name_past_end", B().header(7, 0, 3).srv(9).a(10, 0, 0, 5).u8(40).text("short").b, 7, true,
               "10.0.0.5", "", 9, ""});
  // Pointers are never followed: one to itself, or two names at 12 and 28
  // that point at each other, end their names.
  c.push_back({"pointer_to_itself", B().header(7, 1, 2).u16(0xC00C).u16(12).u16(1).srv(9).a(10, 0, 0, 5).b, 7, true,
               "10.0.0.5", "", 9, ""});
  c.push_back({"pointer_loop",
               B().header(7, 0, 2).u16(0xC01C).u16(1).u16(1).u32(0).u16(4).raw({10, 0, 0, 7}).srv(9).b, 7,
               true, "10.0.0.7", "", 9, ""});
  c.push_back({"pointer_one_byte_left", B().header(7, 0, 2).srv(9).a(10, 0, 0, 5).u8(0xC0).b, 7, true, "10.0.0.5",
               "", 9, ""});
  c.push_back({"label_63", B().header(7, 0, 2).name({std::string(63, 'l')}).u16(1).u16(1).u32(0).u16(4)
                               .raw({10, 0, 0, 8}).srv(9).b,
               7, true, "10.0.0.8", "", 9, ""});
  c.push_back({"label_64_past_end", B().header(7, 0, 2).srv(9).a(10, 0, 0, 5).u8(64).text("abc").b, 7, true,
               "10.0.0.5", "", 9, ""});
  c.push_back({"label_0xBF_past_end", B().header(7, 0, 2).srv(9).a(10, 0, 0, 5).u8(0xBF).text("abc").b, 7, true,
               "10.0.0.5", "", 9, ""});
  {
    B b;
    b.u16(7).u16(0x8400).u16(1).u16(65535).u16(65535).u16(65535);
    while (b.b.size() < 60) b.u8(0);
    c.push_back({"counts_65535_in_60_bytes", b.b, 7, false, "", "", 0, ""});
  }
  c.push_back({"empty", {}, 0, false, "", "", 0, ""});
  c.push_back({"eleven_bytes", std::vector<uint8_t>(11, 0), 0, false, "", "", 0, ""});
  c.push_back({"header_only", B().header(7, 0, 0).b, 7, false, "", "", 0, ""});
  c.push_back({"two_questions", full(B().header(7, 2, 3).question().question()), 7, false, "", "", 0, ""});
  c.push_back({"wrong_id", full(B().header(8, 0, 3)), 7, false, "", "", 0, ""});
  c.push_back({"any_id_against_0", full(B().header(8, 0, 3)), 0, true, "192.168.1.20", "", 7575, "hub1"});
  c.push_back({"any_id_against_unsent", full(B().header(8, 0, 3)), -1, true, "192.168.1.20", "", 7575, "hub1"});
  c.push_back({"id_above_32767", full(B().header(40000, 0, 3)), 40001, false, "", "", 0, ""});
  c.push_back({"a_3_bytes", B().header(7, 0, 2).srv(9).record(1, {10, 0, 0}).b, 7, false, "", "", 0, ""});
  // Addresses that are never a hub: the last A record is what counts.
  const auto refusedA = [&](const char* label, std::vector<uint8_t> a, const char* line) {
    c.push_back({label, B().header(7, 0, 2).srv(9).record(1, a).b, 7, false, "", "", 0, "", line});
  };
  refusedA("a_zero", {0, 0, 0, 0}, "Ignoring mDNS answer address 0.0.0.0 (unspecified)");
  c.push_back({"a_zero_after_good", B().header(7, 0, 3).srv(9).a(10, 0, 0, 5).a(0, 0, 0, 0).b, 7, false, "", "", 0, "",
               "Ignoring mDNS answer address 0.0.0.0 (unspecified)"});
  refusedA("a_this_network", {0, 0, 0, 1}, "Ignoring mDNS answer address 0.0.0.1 (this network)");
  refusedA("a_this_network_top", {0, 255, 255, 255}, "Ignoring mDNS answer address 0.255.255.255 (this network)");
  refusedA("a_loopback", {127, 0, 0, 1}, "Ignoring mDNS answer address 127.0.0.1 (loopback)");
  refusedA("a_loopback_top", {127, 255, 255, 254}, "Ignoring mDNS answer address 127.255.255.254 (loopback)");
  refusedA("a_multicast", {224, 0, 0, 1}, "Ignoring mDNS answer address 224.0.0.1 (multicast)");
  refusedA("a_multicast_top", {239, 255, 255, 255}, "Ignoring mDNS answer address 239.255.255.255 (multicast)");
  refusedA("a_broadcast", {255, 255, 255, 255}, "Ignoring mDNS answer address 255.255.255.255 (broadcast)");
  refusedA("a_subnet_broadcast", {192, 168, 1, 255}, "Ignoring mDNS answer address 192.168.1.255 (subnet broadcast)");
  // Neighbours of the refused ranges are hubs like any other.
  for (auto a : {std::vector<uint8_t>{1, 0, 0, 0}, {126, 255, 255, 255}, {128, 0, 0, 1}, {223, 255, 255, 255},
                 {240, 0, 0, 1}, {255, 255, 255, 254}, {192, 168, 1, 254}, {10, 0, 0, 255}}) {
    const std::string text = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
                             std::to_string(a[3]);
    c.push_back({"a_hub_" + text, B().header(7, 0, 2).srv(9).record(1, a).b, 7, true, text, "", 9, ""});
  }
  // A refused address leaves the other family's.
  c.push_back({"a_loopback_aaaa_good", B().header(7, 0, 3).srv(9).a(127, 0, 0, 1).record(28, v6).b, 7, true, "",
               "fd00:0:0:1::2", 9, "", "Ignoring mDNS answer address 127.0.0.1 (loopback)"});
  c.push_back({"aaaa_15_bytes", B().header(7, 0, 2).srv(9).record(28, std::vector<uint8_t>(15, 1)).b, 7, false, "", "", 0, ""});
  const auto refusedAaaa = [&](const char* label, std::vector<uint8_t> a, const char* line) {
    c.push_back({label, B().header(7, 0, 2).srv(9).record(28, a).b, 7, false, "", "", 0, "", line});
  };
  std::vector<uint8_t> v6Loopback(16, 0), v6Multicast(16, 0), v6Mapped(16, 0), v6MappedHub(16, 0);
  v6Loopback[15] = 1;
  v6Multicast[0] = 0xff;
  v6Multicast[1] = 0x02;
  v6Multicast[15] = 1;
  for (auto* m : {&v6Mapped, &v6MappedHub}) (*m)[10] = (*m)[11] = 0xff;
  v6Mapped[12] = 127;
  v6Mapped[15] = 1;
  v6MappedHub[12] = 10;
  v6MappedHub[15] = 5;
  refusedAaaa("aaaa_zero", std::vector<uint8_t>(16, 0), "Ignoring mDNS answer address :: (unspecified)");
  refusedAaaa("aaaa_loopback", v6Loopback, "Ignoring mDNS answer address ::1 (loopback)");
  refusedAaaa("aaaa_multicast", v6Multicast, "Ignoring mDNS answer address ff02::1 (multicast)");
  refusedAaaa("aaaa_mapped_loopback", v6Mapped, "Ignoring mDNS answer address ::ffff:127.0.0.1 (loopback)");
  c.push_back({"aaaa_mapped_hub", B().header(7, 0, 2).srv(9).record(28, v6MappedHub).b, 7, true, "", "::ffff:10.0.0.5",
               9, ""});
  c.push_back({"aaaa_only", B().header(7, 0, 2).srv(9).record(28, v6).b, 7, true, "", "fd00:0:0:1::2", 9, ""});
  return c;
}

}  // namespace tw::test
