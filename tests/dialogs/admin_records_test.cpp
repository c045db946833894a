// The administration key and records, without a display. The cipher vectors
// come from another Blowfish implementation (OpenSSL's bf-cfb under the same
// initialisation vector), so a slip in the key padding shows here.
#include <gtest/gtest.h>

#include "dialogs/admin_records.h"

namespace tw::admin {
namespace {

// Checks how a password becomes a key, how buffers are enciphered with it, and how the remote
// execution and password change records are laid out inside those buffers. The helpers build the
// expected bytes by hand, so the record builders are compared with an independent layout and not
// with their own parsers. Later tests combine the layers: a record is built, sealed under a
// password, then opened again or deciphered and parsed. Refusals show up as false or as an empty
// optional.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Takes two digits per byte; an odd last digit is dropped by the i + 1 bound.
std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes each length as four bytes, lowest first, so header(3, 0, 0) is 03 00 00 00 followed by
// eight zero bytes, 12 bytes in all.
std::vector<uint8_t> header(uint32_t l0, uint32_t l1, uint32_t l2) {
  std::vector<uint8_t> h;
  for (uint32_t v : {l0, l1, l2})
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return h;
}

// Eight bytes is a minimum and not a block multiple: nine characters stay nine bytes. The upper
// limit is 56 bytes, and the last case has 56 characters but 2 + 55 = 57 bytes, so it gives no
// key.
TEST(AdminKey, PadsToEightAndRefusesWhatCannotBeAKey) {
  const std::string s56(56, 'k');
  struct Case {
    wxString password;
    std::optional<std::vector<uint8_t>> key;
  } cases[] = {
      {"", std::vector<uint8_t>(8, 0)},
      {"a", std::vector<uint8_t>{'a', 0, 0, 0, 0, 0, 0, 0}},
      {"abcdefgh", bytes("abcdefgh")},
      {"abcdefghi", bytes("abcdefghi")},
      {wxString(s56), bytes(s56)},
      {wxString(std::string(57, 'k')), std::nullopt},
      // Counted in UTF-8 bytes, not characters: 2 bytes each.
      {wxString::FromUTF8("\xc3\xa9"), std::vector<uint8_t>{0xc3, 0xa9, 0, 0, 0, 0, 0, 0}},
      {wxString::FromUTF8(std::string(28 * 2, 'x').replace(0, 2, "\xc3\xa9")), bytes("\xc3\xa9" + std::string(54, 'x'))},
      {wxString::FromUTF8("\xc3\xa9" + std::string(55, 'x')), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.password.utf8_str()));
    EXPECT_EQ(adminKey(c.password), c.key);
  }
}

// The plain text is 22 bytes, two full eight-byte blocks and six bytes more, and so is each
// expected cipher text. This pins down that the cipher adds no padding and handles a partial last
// block.
TEST(AdminKey, CipherMatchesAnIndependentBlowfishAndRoundTrips) {
  const std::vector<uint8_t> plain = bytes("Hello, administration!");
  struct Case {
    wxString password;
    const char* cipherHex;
  } cases[] = {
      {"secret", "f74c400e37bbc7953597c20f50d3ecf41193341ca62d"},
      {wxString::FromUTF8("p\xc3\xa4ss"), "13cf2ddf263e14c622e339c7346c197949a097875079"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.password.utf8_str()));
    std::vector<uint8_t> sealed, opened;
    ASSERT_TRUE(adminEncipher(c.password, plain, sealed));
    EXPECT_EQ(sealed, fromHex(c.cipherHex));
    ASSERT_TRUE(adminDecipher(c.password, sealed, opened));
    EXPECT_EQ(opened, plain);
  }
  // A password that gives no key enciphers nothing.
  std::vector<uint8_t> out{1};
  // The output starts with one byte in it, so the check after this shows that a refused call also
  // clears old content.
  EXPECT_FALSE(adminEncipher(wxString(std::string(57, 'k')), plain, out));
  EXPECT_TRUE(out.empty());
  // An empty buffer is no error.
  EXPECT_TRUE(adminEncipher("secret", {}, out));
  // The output is empty here as after the refusal above; only the return value tells the two
  // apart.
  EXPECT_TRUE(out.empty());
}

TEST(AdminDocument, XmlAnywhereWithinTheBytesMeansDeciphered) {
  EXPECT_TRUE(looksDeciphered(bytes("<?xml version=\"1.0\"?>")));
  EXPECT_TRUE(looksDeciphered(bytes("abcxml")));  // the last three bytes
  // This and the empty buffer are shorter than the three letters searched for, where a search
  // bound of size minus three would wrap around.
  EXPECT_FALSE(looksDeciphered(bytes("xm")));
  EXPECT_FALSE(looksDeciphered({}));
  // The search is case-sensitive.
  EXPECT_FALSE(looksDeciphered(bytes("XML")));
  // The document under a wrong password.
  std::vector<uint8_t> sealed, opened;
  ASSERT_TRUE(adminEncipher("right", bytes("<?xml version=\"1.0\"?><resource/>"), sealed));
  // Deciphering under the wrong password still returns true, because the cipher cannot tell that
  // the key is wrong. Callers have to look at the resulting bytes.
  ASSERT_TRUE(adminDecipher("wrong", sealed, opened));
  EXPECT_FALSE(looksDeciphered(opened));
}

// The texts follow the 12-byte header in the order first, callback, context, with no separators or
// terminators, so the lengths alone say where each one ends. Three empty texts still give the
// whole header.
TEST(RemoteExecRecord, BuildsThreeLengthsThenTheTexts) {
  std::vector<uint8_t> commandOnly = header(3, 0, 0);
  commandOnly.insert(commandOnly.end(), {'g', 'e', 't'});
  EXPECT_EQ(buildRemoteExecRecord({"get", "", ""}), commandOnly);
  EXPECT_EQ(buildRemoteExecRecord({"", "", ""}), header(0, 0, 0));
  std::vector<uint8_t> all = header(2, 3, 1);
  for (char ch : std::string("abcdef")) all.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(buildRemoteExecRecord({"ab", "cde", "f"}), all);
}

TEST(RemoteExecRecord, ParsesOnlyWhatFitsItsLength) {
  const std::vector<uint8_t> body = bytes("outcbctx");
  // bodyBytes may be at most 8, the size of body, or the range would run past its end. The lengths
  // are independent of it, which lets a case claim more than it holds.
  auto record = [&](uint32_t l0, uint32_t l1, uint32_t l2, size_t bodyBytes) {
    std::vector<uint8_t> r = header(l0, l1, l2);
    r.insert(r.end(), body.begin(), body.begin() + static_cast<long>(bodyBytes));
    return r;
  };
  // The wrapping cases need a sum wider than 32 bits: 0xFFFFFFFF twice plus 9 comes to 7 when cut
  // to 32 bits, which would seem to fit the 8 bytes present. Bytes left over after the three texts
  // are ignored, as with 3 + 2 + 0 = 5 of 8, while a header of 11 bytes is one short.
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    std::optional<RemoteExecRecord> parsed;
  } cases[] = {
      {"exact fit", record(3, 2, 3, 8), RemoteExecRecord{"out", "cb", "ctx"}},
      {"bytes beyond the record", record(3, 2, 0, 8), RemoteExecRecord{"out", "cb", ""}},
      {"empty callback", record(3, 0, 0, 3), RemoteExecRecord{"out", "", ""}},
      {"empty context", record(3, 2, 0, 5), RemoteExecRecord{"out", "cb", ""}},
      {"header alone", header(0, 0, 0), RemoteExecRecord{"", "", ""}},
      {"one byte more than the data", record(3, 2, 4, 8), std::nullopt},
      {"wraps to 7 in 32 bits", record(0xFFFFFFFFu, 0xFFFFFFFFu, 9, 8), std::nullopt},
      {"wraps to 0 in 32 bits", record(0x80000000u, 0x80000000u, 0, 8), std::nullopt},
      {"each length alone too big", record(0, 0, 0xFFFFFFFFu, 8), std::nullopt},
      {"short header", std::vector<uint8_t>(11, 0), std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<RemoteExecRecord> got = parseRemoteExecRecord(c.data);
    // Stops the test on a mismatch, so that the expected record is only dereferenced below when
    // there is one.
    ASSERT_EQ(got.has_value(), c.parsed.has_value());
    if (!got) continue;
    EXPECT_EQ(got->first, c.parsed->first);
    EXPECT_EQ(got->callback, c.parsed->callback);
    EXPECT_EQ(got->context, c.parsed->context);
  }
}

TEST(RemoteExecRecord, SealedRequestsOpenUnderTheSamePasswordOnly) {
  // The explicit length of 12 keeps the zero byte and what follows it. With the byte 0xff, which
  // is never valid in UTF-8, this shows that the text travels as raw bytes.
  const RemoteExecRecord request{std::string("set name \0x\xff", 12), "onSet", "ctx"};
  std::vector<uint8_t> sealed;
  ASSERT_TRUE(sealRemoteExecRequest("pw", request, sealed));
  // Sealing adds nothing to the record: 12 for the header, then 12 + 5 + 3 for the texts, 32 bytes
  // in all.
  EXPECT_EQ(sealed.size(), 12 + request.first.size() + 5 + 3);
  const std::optional<RemoteExecRecord> opened = openRemoteExecResponse("pw", sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->first, request.first);
  EXPECT_EQ(opened->callback, "onSet");
  EXPECT_EQ(opened->context, "ctx");
  // A wrong password and one too long to give a key both end in no record, so the caller cannot
  // tell them apart from this result.
  EXPECT_FALSE(openRemoteExecResponse("other", sealed));
  EXPECT_FALSE(openRemoteExecResponse(wxString(std::string(57, 'k')), sealed));
}

TEST(PasswordChangeRecord, IsTheBytesAndOneZero) {
  // An empty password still produces one byte, the terminator, so it differs from an empty buffer,
  // which the parser refuses below.
  EXPECT_EQ(buildPasswordChangeRecord(""), std::vector<uint8_t>{0});
  EXPECT_EQ(buildPasswordChangeRecord("n\xc3\xa9w"), (std::vector<uint8_t>{'n', 0xc3, 0xa9, 'w', 0}));
  // Enciphered under the current password; an empty current one is eight zero bytes.
  std::vector<uint8_t> sealed, opened;
  ASSERT_TRUE(sealPasswordChange("", "", sealed));
  // The single sealed byte is the enciphered terminator.
  ASSERT_EQ(sealed.size(), 1u);
  ASSERT_TRUE(adminDecipher("", sealed, opened));
  EXPECT_EQ(opened, std::vector<uint8_t>{0});
  ASSERT_TRUE(sealPasswordChange("old", "new", sealed));
  ASSERT_TRUE(adminDecipher("old", sealed, opened));
  // The parser takes the terminator off again: the four bytes n, e, w, 0 give "new".
  EXPECT_EQ(parsePasswordChangeRecord(opened.data(), opened.size()), std::optional<std::string>("new"));
  const uint8_t unterminated[] = {'a', 'b'};
  // Bytes without a closing zero are refused, not taken as a password that runs to the end of the
  // buffer.
  EXPECT_FALSE(parsePasswordChangeRecord(unterminated, 2));
  EXPECT_FALSE(parsePasswordChangeRecord(nullptr, 0));
}

}  // namespace
}  // namespace tw::admin
