// Saved device passwords: the list "/General/PresavedPasswords" of pairs of an
// entry key ("<server key>.<address>") and the password sealed for this
// account, written as hex.
#include <algorithm>
#include <cstring>

#include <wx/log.h>

#include "app/local_application.h"
#include "common/payloads.h"
#include "common/utils.h"
#include "platform/dataprotect.h"

namespace tw {

namespace {

const char* const kPasswordsKey = "/General/PresavedPasswords";

wxString joinItems(const std::vector<wxString>& items) {
  wxString out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += items[i];
  }
  return out;
}

// The index of the first key equal to entryKey, or npos.
size_t findPair(const std::vector<wxString>& items, const wxString& entryKey) {
  for (size_t i = 0; i < items.size(); i += 2)
    if (items[i] == entryKey) return i;
  return wxString::npos;
}

template <class List>
typename List::iterator findEntry(List& list, uint32_t address, uint16_t connectionId) {
  return std::find_if(list.begin(), list.end(), [&](const auto& e) {
    return e.address == address && e.connectionId == connectionId;
  });
}

void wipe(std::string& s) {
  if (!s.empty()) std::memset(&s[0], 0, s.size());
}

}  // namespace

wxString LocalApplication::passwordEntryKeyLocked(uint32_t address, uint16_t connectionId) {
  auto it = connectionStates.find(connectionId);
  if (it == connectionStates.end() || !it->second || !it->second->latestEvent) return wxString();
  const ConnectionEvent& server = *it->second->latestEvent;
  wxString key = serverKey(server.serverName, server.serverSerial, server.interfaceName);
  if (key.empty()) return wxString();
  return wxString::Format("%s.%u", key, address);
}

bool LocalApplication::protectPassword(const wxString& password, wxString& item) {
  std::string utf8(password.utf8_str());
  std::vector<uint8_t> plain(utf8.begin(), utf8.end());
  wipe(utf8);
  std::vector<uint8_t> sealed;
  std::string error;
  platform::DataProtection protection(protectKeyPath.empty() ? platform::DataProtection::defaultKeyPath(runAsService)
                                                             : protectKeyPath);
  bool ok = protection.protect(plain, sealed, error);
  if (!plain.empty()) std::memset(plain.data(), 0, plain.size());
  if (!ok) {
    wxLogWarning("Could not protect the device password, so it was not saved: %s", wxString::FromUTF8(error.c_str()));
    return false;
  }
  item = wxString::FromUTF8(platform::toHex(sealed).c_str());
  return true;
}

wxString LocalApplication::unprotectItem(const wxString& item) {
  std::vector<uint8_t> sealed, plain;
  if (!platform::fromHex(std::string(item.utf8_str()), sealed)) return item;
  std::string error;
  platform::DataProtection protection(protectKeyPath.empty() ? platform::DataProtection::defaultKeyPath(runAsService)
                                                             : protectKeyPath);
  // Not sealed, or not with this account's key: a list written in the plain
  // form stays readable.
  if (!protection.unprotect(sealed, plain, error)) return item;
  wxString password = wxString::FromUTF8(reinterpret_cast<const char*>(plain.data()), plain.size());
  if (!plain.empty()) std::memset(plain.data(), 0, plain.size());
  return password;
}

void LocalApplication::handleDevicePasswordAnswer(BusEvent& evt) {
  auto p = requirePayload<AddressConnIdStringPayload>(evt);
  if (!p) return;
  if (!p->string.empty())
    rememberDevicePassword(*p);
  else if (p->address != 0 || p->connectionId != 0)
    forgetPresavedPassword(*p);
  else
    clearPresavedPasswords();
}

void LocalApplication::rememberDevicePassword(const AddressConnIdStringPayload& payload) {
  auto it = findEntry(pendingPasswordList, payload.address, payload.connectionId);
  if (it != pendingPasswordList.end())
    it->string = payload.string;
  else
    pendingPasswordList.push_back(payload);
}

wxString LocalApplication::getPresavedPassword(uint32_t address, uint16_t connectionId) {
  std::lock_guard<std::mutex> lock(modelMutex);
  return getPresavedPasswordLocked(address, connectionId);
}

wxString LocalApplication::getPresavedPasswordLocked(uint32_t address, uint16_t connectionId) {
  wxString list;
  if (!configReadString(kPasswordsKey, list)) return wxString();
  wxString entryKey = passwordEntryKeyLocked(address, connectionId);
  if (entryKey.empty()) return wxString();
  std::vector<wxString> items = splitCommaList(list);
  size_t at = findPair(items, entryKey);
  if (at == wxString::npos || at + 1 >= items.size()) return wxString();
  return unprotectItem(items[at + 1]);
}

void LocalApplication::savePendingPasswordLocked(uint32_t address, uint16_t connectionId) {
  auto pending = findEntry(pendingPasswordList, address, connectionId);
  if (pending == pendingPasswordList.end()) return;
  const wxString password = pending->string;
  pendingPasswordList.erase(pending);
  wxString entryKey = passwordEntryKeyLocked(address, connectionId);
  if (entryKey.empty()) return;
  if (entryKey.Contains(",")) {
    // A "," in the key would shift every later pair of the list.
    wxLogWarning("The password of device %u was not saved: its server key holds a comma", address);
    return;
  }
  wxString list;
  configReadString(kPasswordsKey, list);
  std::vector<wxString> items = splitCommaList(list);
  size_t at = findPair(items, entryKey);
  if (at != wxString::npos && at + 1 < items.size() && unprotectItem(items[at + 1]) == password) return;
  wxString item;
  if (!protectPassword(password, item)) return;
  if (at == wxString::npos) {
    items.push_back(entryKey);
    items.push_back(item);
  } else if (at + 1 < items.size()) {
    // In place: a new password behind the old one would never be used.
    items[at + 1] = item;
  } else {
    items.push_back(item);
  }
  configWriteString(kPasswordsKey, joinItems(items));
}

void LocalApplication::forgetPresavedPassword(const AddressConnIdStringPayload& payload) {
  auto pending = findEntry(pendingPasswordList, payload.address, payload.connectionId);
  if (pending != pendingPasswordList.end()) pendingPasswordList.erase(pending);
  std::lock_guard<std::mutex> lock(modelMutex);
  wxString entryKey = passwordEntryKeyLocked(payload.address, payload.connectionId);
  if (entryKey.empty()) return;
  wxString list;
  configReadString(kPasswordsKey, list);
  std::vector<wxString> items = splitCommaList(list);
  size_t at = findPair(items, entryKey);
  if (at == wxString::npos) return;
  items.erase(items.begin() + static_cast<long>(at),
              items.begin() + static_cast<long>(std::min(at + 2, items.size())));
  configWriteString(kPasswordsKey, joinItems(items));
}

void LocalApplication::clearPresavedPasswords() {
  configWriteString(kPasswordsKey, "");
  pendingPasswordList.clear();
}

}  // namespace tw
