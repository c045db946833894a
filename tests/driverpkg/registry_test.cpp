// The installed-programs registry read from its directory tree: value lines
// as they may be found on disk, key names and paths that must never resolve,
// and links that are never followed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/registry.h"

using namespace tw::platform;

namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/twregistrytestXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }

  std::string dir(const std::string& relative) {
    std::string d = root + "/" + relative;
    EXPECT_EQ(0, std::system(("mkdir -p '" + d + "'").c_str()));
    return d;
  }

  std::string root;
};

TEST_F(Registry, ValueLines) {
  struct Row {
    std::string line;
    ErrorCode rc;
    std::string name;
    uint32_t type;
    std::string data;
  } rows[] = {
      {"DisplayName\tREG_SZ\ttwhcd", 0, "DisplayName", REG_SZ, "twhcd"},
      {"Path\tREG_EXPAND_SZ\t%ProgramFiles%\\tw", 0, "Path", REG_EXPAND_SZ, "%ProgramFiles%\\tw"},
      {"Size\tREG_DWORD\t4096", 0, "Size", REG_DWORD, "4096"},
      {"Blob\tREG_BINARY\t", 0, "Blob", REG_BINARY, ""},
      {"\tREG_SZ\tdefault value", 0, "", REG_SZ, "default value"},
      {"Tabs\tREG_SZ\ta\tb", 0, "Tabs", REG_SZ, "a\tb"},
      {"Limit\tREG_SZ\t" + std::string(kMaxValueDataBytes, 'd'), 0, "Limit", REG_SZ,
       std::string(kMaxValueDataBytes, 'd')},
      {"Long\tREG_SZ\t" + std::string(kMaxValueDataBytes + 1, 'd'), ERROR_MORE_DATA, "", 0, ""},
      {std::string(kMaxValueNameChars + 1, 'n') + "\tREG_SZ\tx", ERROR_MORE_DATA, "", 0, ""},
      {"NoType\tx", ERROR_INVALID_PARAMETER, "", 0, ""},
      {"Odd\tREG_QWORD\t1", ERROR_INVALID_PARAMETER, "", 0, ""},
      {"", ERROR_INVALID_PARAMETER, "", 0, ""},
  };
  {
    std::ofstream out(dir("K") + "/values", std::ios::binary);
    for (const auto& r : rows) out << r.line << "\n";
  }
  UninstallRegistry registry(root);
  RegKey key = 0;
  ASSERT_EQ(ERROR_SUCCESS, registry.openKey("K", key));
  uint32_t subKeys = 9, values = 0;
  ASSERT_EQ(ERROR_SUCCESS, registry.queryInfoKey(key, subKeys, values));
  EXPECT_EQ(0u, subKeys);
  // A line that cannot be read keeps its index, so the ones after it stay put.
  ASSERT_EQ(std::size(rows), values);
  for (uint32_t i = 0; i < values; ++i) {
    SCOPED_TRACE(rows[i].line.substr(0, 40));
    std::string name = "unchanged", data;
    uint32_t type = 0;
    ErrorCode rc = registry.enumValue(key, i, name, type, data);
    EXPECT_EQ(rows[i].rc, rc);
    if (rc != ERROR_SUCCESS) continue;
    EXPECT_EQ(rows[i].name, name);
    EXPECT_EQ(rows[i].type, type);
    EXPECT_EQ(rows[i].data, data);
  }
  std::string name, data;
  uint32_t type;
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, registry.enumValue(key, values, name, type, data));
  registry.closeKey(key);
  EXPECT_EQ(ERROR_INVALID_HANDLE, registry.enumValue(key, 0, name, type, data));
}

TEST_F(Registry, SubkeysAndPaths) {
  dir("A/b");
  dir("A/a");
  dir("A/C");
  std::ofstream(root + "/A/file").close();
  ASSERT_EQ(0, ::symlink((root + "/A/a").c_str(), (root + "/A/link").c_str()));
  ASSERT_EQ(0, ::symlink((root + "/A/a").c_str(), (root + "/Alias").c_str()));
  dir("V");
  ASSERT_EQ(0, ::symlink("/etc/hostname", (root + "/V/values").c_str()));

  UninstallRegistry registry(root);
  RegKey key = 0;
  ASSERT_EQ(ERROR_SUCCESS, registry.openKey("A", key));
  std::vector<std::string> names;
  std::string name;
  for (uint32_t i = 0; registry.enumKey(key, i, name) == ERROR_SUCCESS; ++i) names.push_back(name);
  registry.closeKey(key);
  // Name order; a file and a link are not keys. (No file system here holds a
  // name past the key-name limit, so that check never shows.)
  EXPECT_EQ((std::vector<std::string>{"C", "a", "b"}), names);

  struct Row {
    std::string path;
    ErrorCode rc;
  } rows[] = {
      {"A\\a", ERROR_SUCCESS},
      {"A\\missing", ERROR_FILE_NOT_FOUND},
      {"A\\file", ERROR_FILE_NOT_FOUND},
      {"A\\file\\x", ERROR_FILE_NOT_FOUND},
      {"A\\..\\A", ERROR_FILE_NOT_FOUND},
      {"A\\.", ERROR_FILE_NOT_FOUND},
      {"A\\\\a", ERROR_FILE_NOT_FOUND},
      {"A/a", ERROR_FILE_NOT_FOUND},
      {"A\\" + std::string(kMaxKeyNameChars + 1, 'k'), ERROR_FILE_NOT_FOUND},
      {"A\\link", ERROR_ACCESS_DENIED},
      {"Alias\\x", ERROR_ACCESS_DENIED},
      {"V", ERROR_ACCESS_DENIED},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path.substr(0, 40));
    RegKey k = 0;
    EXPECT_EQ(r.rc, registry.openKey(r.path, k));
    if (r.rc == ERROR_SUCCESS) registry.closeKey(k);
  }
  UninstallRegistry missingRoot(root + "/none");
  RegKey k = 0;
  EXPECT_EQ(ERROR_FILE_NOT_FOUND, missingRoot.openKey("A", k));
}

}  // namespace
