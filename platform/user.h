#pragma once
// The account that runs the process: the local account database's view.
#include <string>

namespace tw::platform {

class UserAccounts {
 public:
  virtual ~UserAccounts() = default;
  // Login name and full name of the effective user. The full name is the
  // account's comment field up to its first ",". False when the account
  // cannot be looked up; the outputs are then untouched.
  virtual bool currentAccount(std::string& login, std::string& fullName) const = 0;
  virtual std::string hostName() const = 0;
};

// getpwuid_r on the effective uid; gethostname.
class RealUserAccounts : public UserAccounts {
 public:
  bool currentAccount(std::string& login, std::string& fullName) const override;
  std::string hostName() const override;
};

class FakeUserAccounts : public UserAccounts {
 public:
  bool found = true;
  std::string login = "user";
  std::string gecos;  // cut at the first "," like the real one
  std::string host = "host";
  bool currentAccount(std::string& outLogin, std::string& outFullName) const override;
  std::string hostName() const override { return host; }
};

// The full name inside an account comment field ("Ada Example,Room 1" gives
// "Ada Example").
std::string fullNameFromGecos(const std::string& gecos);

// The accounts the process asks; the real one unless a test set another.
const UserAccounts& userAccounts();
// Tests only: nullptr puts the real one back.
void setUserAccountsForTesting(const UserAccounts* accounts);

}  // namespace tw::platform
