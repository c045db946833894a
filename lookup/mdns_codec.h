#pragma once
// The multicast DNS datagrams of the lookup: the PTR query it sends and the
// reading of one answer datagram. Answers come from anybody on the LAN, so
// every read is checked against the datagram's end and compression pointers
// are never followed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tw {

constexpr size_t MDNS_BUFFER_SIZE = 2048;
constexpr size_t MDNS_MAX_QUERY_NAME = 2031;
constexpr size_t MDNS_MAX_SERVER_NAME = 37;
constexpr uint16_t MDNS_CLASS_IN = 1;
constexpr uint16_t MDNS_CLASS_IN_UNICAST = 0x8001;

// One PTR query for name ("_twusb._tcp.local."); empty when the name is
// longer than MDNS_MAX_QUERY_NAME or does not fit the buffer.
std::vector<uint8_t> buildMdnsQuery(const std::string& name, uint16_t id, uint16_t qclass);

// What one answer datagram says of a server: the last A, AAAA, SRV and TXT
// records of its answer, authority and additional sections.
struct MdnsAnswer {
  std::string ipv4;  // numeric text, empty without an A record of 4 bytes
  std::string ipv6;  // numeric text without brackets, empty without an AAAA record of 16 bytes
  bool ipv6LinkLocal = false;  // fe80::/10: needs the scope of the interface it came in on
  uint16_t port = 0;           // SRV port; 0 without one
  std::string name;            // first string of the TXT record, at most 37 bytes
};

// Reads one datagram. queryId is the id sent on the socket it came in on,
// -1 when nothing was sent; 0 or less takes any transaction id. Gives the
// record only when it names an address and a port.
std::optional<MdnsAnswer> parseMdnsAnswer(const uint8_t* bytes, size_t length, int queryId);

// The IPv4 broadcast address (network byte order) of a subnet with this
// address and netmask; 0 when there is none (a netmask of 0, /31 or /32).
uint32_t subnetBroadcast(uint32_t address, uint32_t netmask);

// Anybody on the LAN may answer, so an answer may name an address that is
// never a hub on the network it came from. Clears each such address of the
// answer: for IPv4 (also mapped into IPv6) loopback 127/8, multicast 224/4,
// the limited broadcast, the broadcast of one of the given local subnets,
// unspecified 0.0.0.0 and "this network" 0/8; for IPv6 loopback ::1,
// unspecified :: and multicast ff00::/8. Gives one log line per address
// cleared.
std::vector<std::string> refuseNonHubAddresses(MdnsAnswer& answer, const std::vector<uint32_t>& subnetBroadcasts);

// The host to connect to: with preferV6 the IPv6 text when there is one,
// else the IPv4 text; without it the other way round. A link-local IPv6
// text gets "%<ifname>"; without an interface name the IPv4 text serves,
// and empty means nothing to connect to.
std::string chooseMdnsHost(const MdnsAnswer& answer, bool preferV6, const std::string& ifname);

}  // namespace tw
