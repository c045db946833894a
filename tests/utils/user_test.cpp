/*
 * Tests the display name built from an account's login and full name, first with a fake account
 * source, then checks the real source against the running process.
 */
#include <gtest/gtest.h>
#include <wx/utils.h>

#include "common/utils.h"
#include "platform/user.h"

namespace {

class UserDisplayName : public ::testing::Test {
 protected:
  // The override outlives a single call, so TearDown must clear it before the fixture and its fake
  // are destroyed.
  void SetUp() override { tw::platform::setUserAccountsForTesting(&fake); }
  void TearDown() override { tw::platform::setUserAccountsForTesting(nullptr); }
  tw::platform::FakeUserAccounts fake;
};

}  // namespace

// The full name ends at the first comma of gecos; when it is empty, the blank and the login still
// follow.
TEST_F(UserDisplayName, FullNameThenLogin) {
  struct Case {
    const char* login;
    const char* gecos;
    const char* expected;
  } cases[] = {
      {"ada", "Ada Example,Room 1,,", "Ada Example (ada)"},
      {"ada", "Ada Example", "Ada Example (ada)"},
      {"ada", "", " (ada)"},
      {"ada", ",Room 1", " (ada)"},
      {"jose", "José Núñez", "José Núñez (jose)"},
  };
  for (const auto& c : cases) {
    fake.login = c.login;
    fake.gecos = c.gecos;
    EXPECT_EQ(tw::getUserDisplayName().utf8_string(), c.expected);
  }
}

TEST_F(UserDisplayName, LookupFailureFallsBackToTheToolkitsUserName) {
  fake.found = false;
  EXPECT_EQ(tw::getUserDisplayName(), wxGetUserName() + " (" + wxGetUserId() + ")");
}

// Needs an account entry for the user who runs the tests.
TEST(UserAccounts, RealAccountOfThisProcess) {
  std::string login, fullName;
  ASSERT_TRUE(tw::platform::RealUserAccounts().currentAccount(login, fullName));
  EXPECT_EQ(wxString::FromUTF8(login), wxGetUserId());
  EXPECT_EQ(fullName.find(','), std::string::npos);
  EXPECT_FALSE(tw::platform::RealUserAccounts().hostName().empty());
}
