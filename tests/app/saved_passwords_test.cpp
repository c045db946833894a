#include <sys/stat.h>

#include "platform/dataprotect.h"
#include "tests/app/device_use_fixture.h"

using namespace tw;

namespace {

class SavedPasswordsTest : public test::DeviceUseTest {
 protected:
  void SetUp() override {
    DeviceUseTest::SetUp();
    app->protectKeyPath = root + "/keys/protect.key";
    addConnection(1, "Hub One", "hub1");
    addConnection(2, "Hub Two", "hub2");
  }
  void remember(uint32_t address, uint16_t cid, const wxString& text) {
    busPost(BUS_PRESAVED_PASSWORD, AddressConnIdStringPayload(address, cid, text));
    pump();
  }
  void grant(uint32_t address, uint16_t cid) {
    std::lock_guard<std::mutex> lock(app->modelMutex);
    app->savePendingPasswordLocked(address, cid);
  }
  wxString list() { return entry("/General/PresavedPasswords"); }
};

}  // namespace

TEST(DataProtection, SealsOpensAndRefusesTampering) {
  char tmpl[] = "/tmp/twdp.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  platform::DataProtection a(dir + "/a/protect.key"), b(dir + "/b/protect.key");
  std::vector<uint8_t> plain{'s', 'e', 'c', 'r', 'e', 't'}, sealed, back;
  std::string error;
  ASSERT_TRUE(a.protect(plain, sealed, error)) << error;
  EXPECT_EQ(sealed.size(), 4 + 12 + plain.size() + 16);
  EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 4), "TWP1");
  ASSERT_TRUE(a.unprotect(sealed, back, error)) << error;
  EXPECT_EQ(back, plain);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/a/protect.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  EXPECT_FALSE(b.unprotect(sealed, back, error));  // another key: no key file there
  ASSERT_TRUE(b.protect(plain, back, error));
  EXPECT_FALSE(b.unprotect(sealed, back, error));  // another key
  std::vector<uint8_t> bad = sealed;
  bad.back() ^= 1;
  EXPECT_FALSE(a.unprotect(bad, back, error));
  bad = sealed;
  bad[0] = 'X';
  EXPECT_FALSE(a.unprotect(bad, back, error));
  bad.assign(sealed.begin(), sealed.begin() + 31);
  EXPECT_FALSE(a.unprotect(bad, back, error));

  // A key file others can read is not used.
  ::chmod((dir + "/a/protect.key").c_str(), 0644);
  EXPECT_FALSE(a.unprotect(sealed, back, error));
  EXPECT_NE(error.find("not a private"), std::string::npos);
  EXPECT_FALSE(a.protect(plain, back, error));

  std::vector<uint8_t> bytes;
  EXPECT_EQ(platform::toHex({0x00, 0xab, 0x7f}), "00ab7f");
  EXPECT_TRUE(platform::fromHex("00AB7f", bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0xab, 0x7f}));
  EXPECT_FALSE(platform::fromHex("abc", bytes));
  EXPECT_FALSE(platform::fromHex("zz", bytes));
}

TEST_F(SavedPasswordsTest, RememberTwiceKeepsTheSecondSealed) {
  remember(7, 1, "first");
  remember(7, 1, "user\\second");
  grant(7, 1);
  EXPECT_TRUE(app->pendingPasswordList.empty());
  wxString text = list();
  ASSERT_TRUE(text.StartsWith("hub1.7,"));
  EXPECT_FALSE(text.Contains("second"));
  EXPECT_TRUE(text.AfterFirst(',').StartsWith(platform::toHex({'T', 'W', 'P', '1'})));
  EXPECT_EQ(app->getPresavedPassword(7, 1), "user\\second");
  // Under another account's key the item is taken as plain text.
  app->protectKeyPath = root + "/other/protect.key";
  EXPECT_EQ(app->getPresavedPassword(7, 1), text.AfterFirst(','));
  EXPECT_FALSE(collector->contains("second"));
}

TEST_F(SavedPasswordsTest, SameWritesNothingNewReplacesInPlace) {
  app->configWriteString("/General/PresavedPasswords", "hub2.3,P,hub1.7,X,hub2.12,Z");
  remember(7, 1, "X");  // equal to the plain item: nothing written
  grant(7, 1);
  EXPECT_EQ(list(), "hub2.3,P,hub1.7,X,hub2.12,Z");
  remember(7, 1, "Y");
  grant(7, 1);
  wxString text = list();
  EXPECT_TRUE(text.StartsWith("hub2.3,P,hub1.7,"));
  EXPECT_TRUE(text.EndsWith(",hub2.12,Z"));
  EXPECT_EQ(app->getPresavedPassword(7, 1), "Y");
  EXPECT_EQ(app->getPresavedPassword(3, 2), "P");  // plain items are sent unchanged
  // A grant without a pending entry leaves the list as it is.
  grant(12, 2);
  EXPECT_EQ(list(), text);
}

TEST_F(SavedPasswordsTest, ListParsingAndForgetting) {
  struct Case {
    const char* list;
    uint32_t address;
    uint16_t cid;
    const char* found;
    const char* afterForget;
  } cases[] = {
      {"hub1.7,X,hub2.12,Z", 7, 1, "X", "hub2.12,Z"},
      {"hub1.7,X,hub2.12,Z", 12, 2, "Z", "hub1.7,X"},
      {"hub1.7,X", 8, 1, "", "hub1.7,X"},
      {"hub1.7", 7, 1, "", ""},        // a key without an item: no password
      {",hub1.7,X", 7, 1, "", ",hub1.7,X"},  // the leading empty item shifts the pairs
      {"hub1.7,X,", 7, 1, "X", ""},
      {"xhub1.7,X", 7, 1, "", "xhub1.7,X"},  // keys are compared whole
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    app->configWriteString("/General/PresavedPasswords", c.list);
    EXPECT_EQ(app->getPresavedPassword(c.address, c.cid), c.found);
    busPost(BUS_PRESAVED_PASSWORD, AddressConnIdStringPayload(c.address, c.cid, ""));
    pump();
    EXPECT_EQ(list(), c.afterForget);
  }
  // No connection record: nothing found, nothing forgotten.
  app->configWriteString("/General/PresavedPasswords", "hub1.7,X");
  EXPECT_EQ(app->getPresavedPassword(7, 9), "");
  remember(7, 9, "p");
  busPost(BUS_PRESAVED_PASSWORD, AddressConnIdStringPayload(7, 9, ""));
  pump();
  EXPECT_TRUE(app->pendingPasswordList.empty());
  EXPECT_EQ(list(), "hub1.7,X");
  // Address 0 and connection 0 without text clear everything.
  remember(5, 2, "q");
  busPost(BUS_PRESAVED_PASSWORD, AddressConnIdStringPayload(0, 0, ""));
  pump();
  EXPECT_EQ(list(), "");
  EXPECT_TRUE(app->pendingPasswordList.empty());
}

TEST_F(SavedPasswordsTest, CommaInServerKeyIsNotSaved) {
  addConnection(3, "n", "a,b");
  remember(4, 3, "secret");
  grant(4, 3);
  EXPECT_EQ(list(), "<absent>");
  EXPECT_TRUE(collector->contains("The password of device 4 was not saved"));
  EXPECT_FALSE(collector->contains("secret"));
}

TEST_F(SavedPasswordsTest, ProtectionFailureSavesNothing) {
  ASSERT_EQ(::mkdir((root + "/keys").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(app->protectKeyPath.c_str(), 0700), 0);  // a directory where the key should be
  remember(7, 1, "secret");
  grant(7, 1);
  EXPECT_EQ(list(), "<absent>");
  EXPECT_TRUE(collector->contains("Could not protect the device password"));
}
