/*
 * Table-driven checks of the version, address and port parsers in the common utilities. Each test
 * walks an array of inputs with their expected results and streams the input into the failure
 * message, so a broken row names itself. Output arguments start with values that no row expects,
 * which exposes a function that leaves them unwritten.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/utils.h"

TEST(Helpers, IsVersionLessThan) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"5.1.4", "5.1.10", true},   {"5.1.10", "5.1.4", false}, {"5.1.4", "5.1.4", false},
      {"5.2.0", "5.1.9", false},   {"5.1.9", "5.2.0", true},   {"4.9.9", "5.0.0", true},
      {"5.1", "5.1.1", false},     {"5.1.1", "5.1", false},    {"5.1", "5.1.2", true},
      {"7", "7.7.7", false},       {"6", "7.7.7", true},       {"1.2.3.4", "1.2.5", true},
      {"1.2.3.4", "1.2.4", false}, {"", "0.0.0", false},       {"a.b.c", "0.0.1", true},
      {" 5. 1.4", "5.1.4", false}, {"5.1.4beta", "5.1.4", false}, {"-1.0.0", "0.0.0", true},
      {"99999999999.0.0", "2147483647.0.0", false},  // saturates instead of overflowing
      {"2147483646.0.0", "99999999999.0.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::isVersionLessThan(c.a, c.b), c.less) << c.a << " < " << c.b;
}

// A number that does not fit 32 bits makes the version unreadable; its
// numbers still saturate as the comparison reads them.
TEST(Helpers, ReadVersion) {
  struct Case {
    const char* text;
    bool readable;
    int32_t part[3];
  } cases[] = {
      {"5.1.4", true, {5, 1, 4}},
      {"3.9", true, {3, 9, 9}},
      {"", true, {0, 0, 0}},
      {"2147483647.-2147483648.0", true, {2147483647, -2147483648, 0}},
      {"99999999999999999999.1.1", false, {2147483647, 1, 1}},
      {"2147483648.0.0", false, {2147483647, 0, 0}},
      {"1.-21474836480.0", false, {1, -2147483648, 0}},
      {"1.2.99999999999", false, {1, 2, 2147483647}},
  };
  for (const auto& c : cases) {
    // All three must be overwritten, also when the version is reported unreadable.
    int32_t part[3] = {7, 7, 7};
    EXPECT_EQ(tw::readVersion(c.text, part), c.readable) << c.text;
    EXPECT_EQ(std::vector<int32_t>(part, part + 3), std::vector<int32_t>(c.part, c.part + 3)) << c.text;
  }
}

// A bad port falls back to the default 7575 while the host part is still taken. 4294967296 would
// become 0 if cut to 32 bits, so that row tells a refusal from a wrap. Several colons without
// brackets make the whole text the host.
TEST(Helpers, SplitHostPort) {
  struct Case {
    const char* text;
    const char* host;
    int32_t port;
  } cases[] = {
      {"hub.local:7576", "hub.local", 7576},
      {"  hub.local \t\r\n", "hub.local", 7575},
      {"[fe80::1]:7576", "[fe80::1]", 7576},
      {"[fe80::1]", "[fe80::1]", 7575},
      {"fe80::1", "fe80::1", 7575},
      {"hub.local:", "hub.local", 7575},
      {"hub.local:abc", "hub.local", 7575},
      {"hub.local:76x", "hub.local", 7575},
      {"hub.local:-5", "hub.local", -5},
      {"hub.local:+80", "hub.local", 80},
      {"hub.local:70000", "hub.local", 70000},  // not checked against TCP's range
      {"hub:2147483647", "hub", 2147483647},
      {"hub:-2147483648", "hub", -2147483647 - 1},
      {"hub:2147483648", "hub", 7575},
      {"hub:4294967296", "hub", 7575},
      {"hub:99999999999999999999", "hub", 7575},
      {"hub: 7576", "hub", 7575},  // the rest must be the number alone
      {" hub:7576 ", "hub", 7576},
      {"hub:-", "hub", 7575},
      {":7576", "", 7576},
      {"", "", 7575},
      {"[::1]:", "[::1]", 7575},
  };
  for (const auto& c : cases) {
    wxString host = "unset";
    int32_t port = -99;
    tw::splitHostPort(c.text, host, port, 7575);
    EXPECT_EQ(host.utf8_string(), c.host) << '"' << c.text << '"';
    EXPECT_EQ(port, c.port) << '"' << c.text << '"';
  }
}

// Lengths 21 and 29 pass, 20 and 30 do not. The refused rows of 24 and 25 characters lie inside
// that range, so length alone cannot be what turns them away.
TEST(Helpers, IsRendezvousAddress) {
  const std::string pin = "-3yZe7d";  // 7 characters with the "-"
  struct Case {
    std::string text;
    bool expected;
  } cases[] = {
      {std::string(13, 'A') + pin, false},  // 20
      {std::string(14, 'A') + pin, true},   // 21
      {std::string(22, 'A') + pin, true},   // 29
      {std::string(23, 'A') + pin, false},  // 30
      {std::string(20, 'A') + "-B-C", false},
      {std::string(20, 'A') + ".B-C", false},
      {std::string(20, 'A') + ":B-C", false},
      {std::string(25, 'A'), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::isRendezvousAddress(c.text), c.expected) << c.text;
}
