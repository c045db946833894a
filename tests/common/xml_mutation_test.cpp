// Pipe and state-report texts come from another process: mutated texts must
// never crash a reader, and a Base64 value never writes past its array. Run
// under ASan/UBSan in the asan preset; the seed is fixed so a failure repeats.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "common/base64.h"
#include "common/connection_event.h"
#include "common/device_event.h"
#include "common/payloads.h"

namespace tw {
namespace {

// Applies one to four random edits to the bytes: replace, insert, erase up to 8, or copy a stretch
// of up to 15 to another place. It works on bytes, not characters, so it can split a UTF-8
// sequence.
std::string mutate(std::string text, std::mt19937& rng) {
  // Markup signs, digits and letters hit the XML and number readers. The last bytes are a two-byte
  // UTF-8 character, inserted in halves, and 0xff, which UTF-8 never uses.
  static const char kPieces[] = "<>\"'&=/ -+0123456789AZaz\xc3\xa4\xff";
  std::uniform_int_distribution<int> what(0, 3);
  const int edits = 1 + static_cast<int>(rng() % 4);
  // An erase can leave nothing, and the position is a remainder by the size, so an empty text must
  // end the loop.
  for (int i = 0; i < edits && !text.empty(); ++i) {
    const std::size_t pos = rng() % text.size();
    // One less than the array size, to leave out the terminating zero.
    const char piece = kPieces[rng() % (sizeof kPieces - 1)];
    switch (what(rng)) {
      case 0: text[pos] = piece; break;
      case 1: text.insert(pos, 1, piece); break;
      case 2: text.erase(pos, 1 + rng() % 8); break;
      default: text.insert(pos, text.substr(rng() % text.size(), rng() % 16)); break;
    }
  }
  return text;
}

TEST(XmlMutation, ReadersSurviveMutatedTexts) {
  // Factories rather than objects: each reading starts from a fresh payload, so nothing left from
  // an earlier text can hide or cause a failure.
  std::vector<std::function<std::unique_ptr<SerializablePayload>()>> makers = {
      [] { return std::make_unique<StringPayload>(); },
      [] { return std::make_unique<HostPortPayload>(); },
      [] { return std::make_unique<ReversePayload>(); },
      [] { return std::make_unique<QualifiedAddressPayload>(); },
      [] { return std::make_unique<AddressConnIdStringPayload>(); },
      [] { return std::make_unique<SetDeviceNicknamePayload>(); },
      [] { return std::make_unique<IgnoreDevicePayload>(); },
      [] { return std::make_unique<RenameServerPayload>(); },
      [] { return std::make_unique<ToggleAutoUsePayload>(); },
      [] { return std::make_unique<ToggleSkyreachPayload>(); },
      [] { return std::make_unique<ConnectionLatencyStatisticPayload>(); },
  };
  std::vector<std::string> seeds;
  for (auto& make : makers) seeds.push_back(std::string(make()->serialize(58).utf8_str()));
  {
    tinyxml2::XMLDocument doc;
    // Both records stand side by side at the top level, which is why the reading loop below walks
    // over siblings.
    doc.InsertEndChild(DeviceEvent().toXml(doc));
    doc.InsertEndChild(ConnectionEvent().toXml(doc));
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    seeds.push_back(printer.CStr());
  }

  std::mt19937 rng(20261216);
  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string text = mutate(seeds[rng() % seeds.size()], rng);
    // Bytes that are not valid UTF-8 make this conversion return an empty string, so such damage
    // reaches the record readers only through the direct parse below.
    const wxString wide = wxString::FromUTF8(text.c_str());
    for (auto& make : makers) parsed += make()->deserialize(wide) ? 1 : 0;
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    if (doc.Parse(text.c_str()) == tinyxml2::XML_SUCCESS) {
      for (auto* el = doc.FirstChildElement(); el; el = el->NextSiblingElement()) {
        // Both constructors get the element whatever its name is, so each also meets attributes
        // meant for the other.
        DeviceEvent device(*el);
        ConnectionEvent connection(*el);
        EXPECT_GE(connection.connectedTime, -1);
        EXPECT_LT(connection.connectedTime, 2147483647);
      }
    }
  }
  // Without this the test would pass even if the readers refused everything.
  EXPECT_GT(parsed, 0);  // the mutations left some texts readable
}

TEST(XmlMutation, Base64NeverWritesPastItsArray) {
  std::mt19937 rng(4648);
  const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/== \n-";
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const std::size_t length = rng() % 40;
    for (std::size_t i = 0; i < length; ++i) text += kChars[rng() % (sizeof kChars - 1)];
    const std::size_t capacity = rng() % 20;
    // The eight extra bytes are a guard zone behind the stated capacity; any that no longer holds
    // 0xee was overwritten. Up to 39 characters can decode to 27 bytes while the capacity ends at
    // 19, so both too little and enough room occur.
    std::vector<uint8_t> buffer(capacity + 8, 0xee);
    const std::size_t written = base64DecodeInto(text.c_str(), buffer.data(), capacity);
    ASSERT_LE(written, capacity) << text;
    for (std::size_t i = capacity; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xee) << text;
  }
}

}  // namespace
}  // namespace tw
