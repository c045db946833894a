#include "lookup/mdns_codec.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace tw {

namespace {

constexpr uint16_t TYPE_A = 1;
constexpr uint16_t TYPE_PTR = 12;
constexpr uint16_t TYPE_TXT = 16;
constexpr uint16_t TYPE_AAAA = 28;
constexpr uint16_t TYPE_SRV = 33;

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xff));
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Moves pos past one name. A pointer byte (0xC0 and up) ends the name after
// its second byte; the pointer itself is never followed, so loops and
// forward references cost nothing. False when the name runs past the end.
bool skipName(const uint8_t* data, size_t length, size_t& pos) {
  for (;;) {
    if (pos >= length) return false;
    const uint8_t b = data[pos];
    if (b == 0) {
      pos += 1;
      return true;
    }
    if (b >= 0xC0) {
      if (length - pos < 2) return false;
      pos += 2;
      return true;
    }
    pos += 1 + static_cast<size_t>(b);
  }
}

std::string addressText(int family, const uint8_t* data) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!::inet_ntop(family, data, text, sizeof text)) return {};
  return text;
}

// Why an IPv4 address (network byte order) cannot be a hub; nullptr when
// it can be one.
const char* ipv4Refusal(uint32_t address, const std::vector<uint32_t>& subnetBroadcasts) {
  const uint32_t a = ntohl(address);
  if (a == 0) return "unspecified";
  if ((a >> 24) == 0) return "this network";
  if ((a >> 24) == 127) return "loopback";
  if ((a >> 28) == 0xE) return "multicast";
  if (a == 0xFFFFFFFFu) return "broadcast";
  if (std::find(subnetBroadcasts.begin(), subnetBroadcasts.end(), address) != subnetBroadcasts.end())
    return "subnet broadcast";
  return nullptr;
}

const char* ipv6Refusal(const in6_addr& address, const std::vector<uint32_t>& subnetBroadcasts) {
  if (IN6_IS_ADDR_UNSPECIFIED(&address)) return "unspecified";
  if (IN6_IS_ADDR_LOOPBACK(&address)) return "loopback";
  if (IN6_IS_ADDR_MULTICAST(&address)) return "multicast";
  // A socket connects to ::ffff:127.0.0.1 as it does to 127.0.0.1.
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    uint32_t v4;
    std::memcpy(&v4, address.s6_addr + 12, sizeof v4);
    return ipv4Refusal(v4, subnetBroadcasts);
  }
  return nullptr;
}

std::string refusalLine(const std::string& address, const char* kind) {
  return "Ignoring mDNS answer address " + address + " (" + kind + ")";
}

}  // namespace

std::vector<uint8_t> buildMdnsQuery(const std::string& name, uint16_t id, uint16_t qclass) {
  if (name.size() > MDNS_MAX_QUERY_NAME) return {};
  std::vector<uint8_t> out;
  put16(out, id);
  put16(out, 0);  // flags
  put16(out, 1);  // questions
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const size_t len = dot - start;
    if (len > 0) {
      // The length byte, the label and what must still follow it: the
      // closing 0 and the type and class.
      if (len > 0xff || out.size() + 1 + len + 5 > MDNS_BUFFER_SIZE) return {};
      out.push_back(static_cast<uint8_t>(len));
      out.insert(out.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
    }
    start = dot + 1;
  }
  out.push_back(0);
  put16(out, TYPE_PTR);
  put16(out, qclass);
  return out;
}

std::optional<MdnsAnswer> parseMdnsAnswer(const uint8_t* data, size_t length, int queryId) {
  if (!data || length < 12) return std::nullopt;
  const uint16_t id = get16(data);
  const uint16_t questions = get16(data + 4);
  const size_t records = static_cast<size_t>(get16(data + 6)) + get16(data + 8) + get16(data + 10);
  if (!(queryId <= 0 || queryId == id) || questions > 1) return std::nullopt;

  MdnsAnswer answer;
  size_t pos = 12;
  bool intact = true;
  for (uint16_t q = 0; q < questions && intact; ++q) {
    intact = skipName(data, length, pos) && length - pos >= 4;
    if (intact) pos += 4;
  }
  for (size_t r = 0; r < records && intact; ++r) {
    if (!skipName(data, length, pos) || length - pos < 10) break;
    const uint16_t type = get16(data + pos);
    const size_t rdlength = get16(data + pos + 8);
    pos += 10;
    if (length - pos < rdlength) break;
    const uint8_t* rdata = data + pos;
    pos += rdlength;
    switch (type) {
      case TYPE_A:
        answer.ipv4 = rdlength == 4 ? addressText(AF_INET, rdata) : std::string();
        break;
      case TYPE_AAAA:
        if (rdlength == 16) {
          answer.ipv6 = addressText(AF_INET6, rdata);
          answer.ipv6LinkLocal = rdata[0] == 0xfe && (rdata[1] & 0xc0) == 0x80;
        } else {
          answer.ipv6.clear();
          answer.ipv6LinkLocal = false;
        }
        break;
      case TYPE_SRV:
        answer.port = rdlength >= 8 ? get16(rdata + 4) : 0;
        break;
      case TYPE_TXT: {
        // The string's own length byte may claim more than the record holds.
        size_t n = 0;
        if (rdlength > 0) n = std::min({static_cast<size_t>(rdata[0]), rdlength - 1, MDNS_MAX_SERVER_NAME});
        std::string text(reinterpret_cast<const char*>(rdata) + (rdlength > 0 ? 1 : 0), n);
        // The name is a C string in the record's eyes: a 0 byte ends it.
        text.resize(std::strlen(text.c_str()));
        answer.name = std::move(text);
        break;
      }
      default:
        break;
    }
  }
  if ((answer.ipv4.empty() && answer.ipv6.empty()) || answer.port == 0) return std::nullopt;
  return answer;
}

uint32_t subnetBroadcast(uint32_t address, uint32_t netmask) {
  const uint32_t hostBits = ~ntohl(netmask);
  // /31 and /32 subnets have no broadcast address, and no netmask is no subnet.
  if (netmask == 0 || hostBits < 3) return 0;
  return htonl(ntohl(address) | hostBits);
}

std::vector<std::string> refuseNonHubAddresses(MdnsAnswer& answer, const std::vector<uint32_t>& subnetBroadcasts) {
  std::vector<std::string> lines;
  in_addr v4{};
  if (!answer.ipv4.empty() && ::inet_pton(AF_INET, answer.ipv4.c_str(), &v4) == 1) {
    if (const char* kind = ipv4Refusal(v4.s_addr, subnetBroadcasts)) {
      lines.push_back(refusalLine(answer.ipv4, kind));
      answer.ipv4.clear();
    }
  }
  in6_addr v6{};
  if (!answer.ipv6.empty() && ::inet_pton(AF_INET6, answer.ipv6.c_str(), &v6) == 1) {
    if (const char* kind = ipv6Refusal(v6, subnetBroadcasts)) {
      lines.push_back(refusalLine(answer.ipv6, kind));
      answer.ipv6.clear();
      answer.ipv6LinkLocal = false;
    }
  }
  return lines;
}

std::string chooseMdnsHost(const MdnsAnswer& answer, bool preferV6, const std::string& ifname) {
  std::string v6 = answer.ipv6;
  if (!v6.empty() && answer.ipv6LinkLocal) v6 = ifname.empty() ? std::string() : v6 + "%" + ifname;
  if (preferV6) return !v6.empty() ? v6 : answer.ipv4;
  return !answer.ipv4.empty() ? answer.ipv4 : v6;
}

}  // namespace tw
