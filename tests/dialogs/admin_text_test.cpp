// The administration script's text and file functions, and the rule that it
// reaches only files the user picked.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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
  const std::string out = dir.path + "/out";
  const std::string noFolder = dir.path + "/no/such/folder/f";
  PickedFiles files;
  for (const std::string& p : {two, out, dir.path + "/missing", dir.path, noFolder}) files.pick(p);

  const std::string data = files.fileDataHex(two, 1000);
  EXPECT_EQ(data, "\\\\x00\\\\xff");
  EXPECT_EQ(data.size(), 10u);
  EXPECT_EQ(files.fileSize(two), 2u);
  EXPECT_EQ(files.fileDataHex(two, 9), "") << "a text over the limit is not made";
  EXPECT_EQ(files.fileDataHex(dir.path + "/missing", 1000), "");
  EXPECT_EQ(files.fileSize(dir.path + "/missing"), 0u);
  EXPECT_EQ(files.fileSize(dir.path), 0u);

  EXPECT_TRUE(files.appendHex(out, ""));
  EXPECT_TRUE(fs::exists(out));
  EXPECT_TRUE(files.appendHex(out, "414"));
  EXPECT_TRUE(files.appendHex(out, "00fF0a"));
  EXPECT_EQ(contents(out), std::string("A\x00\xff\n", 4));
  EXPECT_EQ(files.fileSize(out), 4u);
  EXPECT_FALSE(files.appendHex(noFolder, "41"));

  EXPECT_TRUE(files.deleteFile(out));
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(files.deleteFile(out)) << "a missing file counts as deleted";
  // A backup deletes, then appends: the name is the picked file's again.
  EXPECT_TRUE(files.appendHex(out, "42"));
  EXPECT_EQ(files.fileDataHex(out, 1000), "\\\\x42");
}

// What another process puts under a picked name afterwards, a link or a file
// of its own, is neither read, written nor deleted; the picked file is
// reached again once it is back.
TEST(AdminText, WhatTakesAPickedNameIsNeverTouched) {
  TempDir dir;
  const std::string picked = dir.file("picked", "mine");
  const std::string other = dir.file("other", "theirs");
  const std::string saveTo = dir.path + "/backup";
  fs::create_hard_link(picked, dir.path + "/keep");
  PickedFiles files;
  files.pick(picked);
  files.pick(saveTo);

  auto replace = [&](const std::string& name, const std::function<void(const std::string&)>& make) {
    make(dir.path + "/tmp");
    fs::rename(dir.path + "/tmp", name);
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"a link to another file", [&](const std::string& at) { fs::create_symlink(other, at); }},
      {"another file", [&](const std::string& at) { std::ofstream(at) << "placed"; }},
      {"a hard link to another file", [&](const std::string& at) { fs::create_hard_link(other, at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    replace(picked, c.make);
    EXPECT_EQ(files.fileSize(picked), 0u);
    EXPECT_EQ(files.fileDataHex(picked, 1000), "");
    EXPECT_FALSE(files.appendHex(picked, "41"));
    EXPECT_FALSE(files.deleteFile(picked));
    EXPECT_TRUE(fs::exists(fs::symlink_status(picked)));
    EXPECT_EQ(contents(other), "theirs");
    replace(picked, [&](const std::string& at) { fs::create_hard_link(dir.path + "/keep", at); });
    EXPECT_EQ(files.fileDataHex(picked, 1000), "\\\\x6d\\\\x69\\\\x6e\\\\x65");
  }

  // A save target named no file when picked: a file someone else makes there
  // first is not the one picked.
  fs::create_symlink(other, saveTo);
  EXPECT_FALSE(files.appendHex(saveTo, "41"));
  fs::remove(saveTo);
  std::ofstream(saveTo) << "early";
  EXPECT_EQ(files.fileDataHex(saveTo, 1000), "");
  EXPECT_FALSE(files.appendHex(saveTo, "41"));
  EXPECT_EQ(contents(saveTo), "early");
  EXPECT_EQ(contents(other), "theirs");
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
