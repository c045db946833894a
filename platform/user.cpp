/*
 * Looks up the effective user's login, full name and the host name through the UserAccounts
 * interface. userAccounts hands out the real implementation unless a test has set a pointer, which
 * must stay valid while in use.
 */
#include "platform/user.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <vector>

namespace tw::platform {

// Without a comma find gives npos, and substr returns the whole field.
std::string fullNameFromGecos(const std::string& gecos) { return gecos.substr(0, gecos.find(',')); }

bool RealUserAccounts::currentAccount(std::string& login, std::string& fullName) const {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
  passwd entry{};
  passwd* result = nullptr;
  for (;;) {
    const int rc = getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result);
    // ERANGE means the buffer is too small. Starting from 1024 bytes, ten doublings reach the 1
    // MiB limit, after which the lookup fails.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A zero rc with a null result means the user id has no entry.
    if (rc != 0 || !result) return false;
    break;
  }
  login = entry.pw_name ? entry.pw_name : "";
  fullName = fullNameFromGecos(entry.pw_gecos ? entry.pw_gecos : "");
  return true;
}

std::string RealUserAccounts::hostName() const {
  // The last byte is kept back, so the name ends in zero even if it is cut.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool FakeUserAccounts::currentAccount(std::string& outLogin, std::string& outFullName) const {
  if (!found) return false;
  outLogin = login;
  outFullName = fullNameFromGecos(gecos);
  return true;
}

namespace {
const RealUserAccounts g_realAccounts;
std::atomic<const UserAccounts*> g_accounts{nullptr};
}  // namespace

const UserAccounts& userAccounts() {
  const UserAccounts* a = g_accounts.load(std::memory_order_acquire);
  return a ? *a : g_realAccounts;
}

void setUserAccountsForTesting(const UserAccounts* accounts) {
  g_accounts.store(accounts, std::memory_order_release);
}

}  // namespace tw::platform
