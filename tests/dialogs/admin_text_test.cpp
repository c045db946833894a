// The administration script's text and file functions, and the rule that it
// reaches only files the user picked.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "dialogs/logic/admin_text.h"

namespace tw::admin {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/twadminXXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string file(const std::string& name, const std::string& bytes) const {
    std::ofstream(path + "/" + name, std::ios::binary) << bytes;
    return path + "/" + name;
  }
};

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AdminText, SubStrAndTrim) {
  EXPECT_EQ(subStr("abc", 1, 10), "bc");
  EXPECT_EQ(subStr("abc", 3, 1), "");
  EXPECT_EQ(subStr("abc", 0, 2), "ab");
  EXPECT_THROW(subStr("abc", 4, 1), std::out_of_range);
  EXPECT_THROW(subStr("abc", -1, 1), std::out_of_range);

  const std::pair<const char*, const char*> trims[] = {
      {"  a\r\nb  ", "ab"}, {"\tone two\r\n", "one two"}, {"\r\n", ""}, {"", ""}, {"x\ny\rz", "xyz"}};
  for (const auto& [in, out] : trims) EXPECT_EQ(removeCRLFAndTrim(in), out) << in;

  EXPECT_EQ(sizeT(-1), UINT64_MAX);
  EXPECT_EQ(sizeT(7), 7u);
}

TEST(AdminText, HexFormsOfFileData) {
  TempDir dir;
  const std::string two = dir.file("two", std::string("\x00\xff", 2));
  const std::string data = fileDataHex(two, 1000);
  EXPECT_EQ(data, "\\\\x00\\\\xff");
  EXPECT_EQ(data.size(), 10u);
  EXPECT_EQ(fileSize(two), 2u);
  EXPECT_EQ(fileDataHex(two, 9), "") << "a text over the limit is not made";
  EXPECT_EQ(fileDataHex(dir.path + "/missing", 1000), "");
  EXPECT_EQ(fileSize(dir.path + "/missing"), 0u);
  EXPECT_EQ(fileSize(dir.path), 0u);

  const std::string out = dir.path + "/out";
  EXPECT_TRUE(appendHex(out, ""));
  EXPECT_TRUE(fs::exists(out));
  EXPECT_TRUE(appendHex(out, "414"));
  EXPECT_TRUE(appendHex(out, "00fF0a"));
  EXPECT_EQ(contents(out), std::string("A\x00\xff\n", 4));
  EXPECT_FALSE(appendHex(dir.path + "/no/such/folder/f", "41"));

  EXPECT_TRUE(deleteFile(out));
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(deleteFile(out)) << "a missing file counts as deleted";
}

TEST(AdminText, OnlyPickedFilesUnderAnySpelling) {
  TempDir dir;
  fs::create_directory(dir.path + "/real");
  fs::create_directory_symlink(dir.path + "/real", dir.path + "/link");
  const std::string picked = dir.file("real/picked", "p");
  dir.file("real/other", "o");

  PickedFiles files;
  EXPECT_FALSE(files.allows(picked));
  files.pick(dir.path + "/link/picked");
  files.pick(dir.path + "/real/new-backup");  // a save target that does not exist yet
  EXPECT_TRUE(files.allows(picked));
  EXPECT_TRUE(files.allows(dir.path + "/real/./../real/picked"));
  EXPECT_TRUE(files.allows(dir.path + "/link/new-backup"));
  EXPECT_FALSE(files.allows(dir.path + "/real/other"));
  EXPECT_FALSE(files.allows(dir.path + "/real"));
  EXPECT_FALSE(files.allows(""));

  // A link that later points a picked name elsewhere does not follow along.
  fs::create_symlink(dir.path + "/real/other", dir.path + "/real/new-backup");
  EXPECT_FALSE(files.allows(dir.path + "/real/new-backup"));
}

}  // namespace
}  // namespace tw::admin
