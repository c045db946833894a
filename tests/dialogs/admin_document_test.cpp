// The bounds a server's administration document keeps before the toolkit
// reads it, and the replay of the fuzzer's seeds and crash inputs.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dialogs/logic/admin_document.h"
#include "fuzz/admin_document_fuzz_input.h"

namespace tw::admin {
namespace {

// Runs the document check on real sample files and on strings built to sit just inside or just
// outside its bounds, then feeds whole directories of stored inputs to the fuzzer's entry point.
// The first test compares verdicts; the second looks at no result, so an input passes by being
// processed without a crash or a reported failure. A file that cannot be opened comes back from
// the reader as an empty vector, not as an error.
std::vector<uint8_t> read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

DocumentVerdict check(const std::string& text) {
  return checkDocument(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// All the opening tags come first, three bytes each, then the closing ones at four bytes each. The
// tests rely on this layout when they cut the text at 3 * depth.
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<a>";
  for (int i = 0; i < depth; ++i) s += "</a>";
  return s;
}

TEST(AdminDocument, BoundsOfDepthAndSize) {
  for (const char* sample : {"admin-sample.xml", "admin-no-script.xml", "admin-syntax-error.xml"}) {
    const std::vector<uint8_t> bytes = read(std::string(TW_ADMIN_SAMPLES_DIR "/") + sample);
    // Catches a missing sample here, since an unreadable file looks the same as an empty one.
    ASSERT_FALSE(bytes.empty()) << sample;
    EXPECT_EQ(checkDocument(bytes.data(), bytes.size()), DocumentVerdict::Readable) << sample;
  }
  // Cuts the 210 bytes of nested(30) at 90, giving thirty opening tags and thirty closing ones.
  const std::string l30 = nested(30).substr(0, 90), c30 = nested(30).substr(90);
  // Each entity wraps the one before it in 30 more levels: d0 holds 30, d1 60 and d2 90, so &d2;
  // inside <r> reaches 91. The shallow case, <r> around d0, reaches 31.
  const std::string entities = "<!DOCTYPE r [<!ENTITY d0 \"" + l30 + c30 + "\"><!ENTITY d1 \"" + l30 + "&d0;" + c30 +
                               "\"><!ENTITY d2 \"" + l30 + "&d1;" + c30 + "\">]>";
  // "<r>" and "</r>" take 7 bytes, so kMaxDocumentBytes - 7 fillers land exactly on the size
  // bound. In the malformed case the wrong closing tag comes before the deep part, and the earlier
  // problem decides the verdict.
  const struct {
    const char* what;
    std::string text;
    DocumentVerdict verdict;
  } cases[] = {
      {"at the depth bound", nested(kMaxDocumentDepth), DocumentVerdict::Readable},
      {"one deeper", nested(kMaxDocumentDepth + 1), DocumentVerdict::TooDeep},
      {"deep and never closed", nested(30000).substr(0, 3 * 30000), DocumentVerdict::TooDeep},
      {"malformed before it gets deep", "<a><b></a>" + nested(30000), DocumentVerdict::NotXml},
      {"deep through entities", entities + "<r>&d2;</r>", DocumentVerdict::TooDeep},
      {"shallow entities", entities.substr(0, entities.find("<!ENTITY d1")) + "]><r>&d0;</r>", DocumentVerdict::Readable},
      {"a byte past the size bound", "<r>" + std::string(kMaxDocumentBytes - 7 + 1, 'x') + "</r>",
       DocumentVerdict::TooLarge},
      {"at the size bound", "<r>" + std::string(kMaxDocumentBytes - 7, 'x') + "</r>", DocumentVerdict::Readable},
      {"an encoding expat does not know", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><r>caf\xe9 \x80</r>",
       DocumentVerdict::Readable},
      {"not XML", "xml, but no document", DocumentVerdict::NotXml},
      {"empty", "", DocumentVerdict::NotXml},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.text), c.verdict) << c.what;
}

// The fuzzer's seeds, the sample documents and every crash input it found,
// replayed in every build (under ASan and UBSan in the asan preset).
TEST(AdminDocument, ReplaysSeedsAndCrashInputs) {
  size_t replayed = 0;
  for (const std::string dir : {TW_ADMIN_SEEDS_DIR, TW_ADMIN_SAMPLES_DIR, TW_ADMIN_REGRESS_DIR}) {
    DIR* d = ::opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    while (dirent* e = ::readdir(d)) {
      // Skips the "." and ".." entries, which are directories, along with hidden files.
      if (e->d_name[0] == '.') continue;
      const std::vector<uint8_t> bytes = read(dir + "/" + e->d_name);
      SCOPED_TRACE(e->d_name);
      runAdminDocumentFuzzInput(bytes.data(), bytes.size());
      ++replayed;
    }
    ::closedir(d);
  }
  // The count runs over all three directories together, so one empty directory passes but a replay
  // of nothing does not.
  EXPECT_GT(replayed, 0u);
}

}  // namespace
}  // namespace tw::admin
