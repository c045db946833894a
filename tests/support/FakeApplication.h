#pragma once
// In-memory settings for tests: the Application operations over a map, with
// the same defaults and lookup rules as the real configuration. Every write is
// also kept in order in a journal, with its type and whether it flushed (the
// string and bool writes always do; the int write when asked), and the shared
// flags are the Application's own, for a test to set.
#include <atomic>
#include <array>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/Application.h"

namespace tw::test {

class FakeApplication : public Application {
 public:
  // Discovery starts off, as in every test configuration, so that nothing
  // reaches the network by accident; a test about discovery sets it.
  FakeApplication() { values_["/General/AutoFind"] = "0"; }

  struct Write {
    std::string type;  // "string", "bool", "int"
    wxString key;
    wxString value;
    bool flush = false;
  };
  void set(const wxString& key, const wxString& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
  }
  void erase(const wxString& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_.erase(key);
  }

  bool configWriteString(const wxString& key, const wxString& value) override {
    record("string", key, value, true);
    return true;
  }
  bool configWriteBool(const wxString& key, bool value) override {
    record("bool", key, value ? "1" : "0", true);
    return true;
  }
  bool configWriteInt(const wxString& key, int value, bool flush) override {
    record("int", key, wxString::Format("%d", value), flush);
    return true;
  }
  std::vector<Write> journal() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return journal_;
  }
  void clearJournal() {
    std::lock_guard<std::mutex> lock(mutex_);
    journal_.clear();
  }
  bool configReadString(const wxString& key, wxString& out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return false;
    out = it->second;
    return true;
  }
  bool configReadString(const wxString& key, wxString& out, const wxString& def) override {
    out = def;
    return configReadString(key, out);
  }
  wxString configReadString(const wxString& key, const wxString& def) override {
    wxString out = def;
    configReadString(key, out);
    return out;
  }
  bool configReadLong(const wxString& key, long& out, long def) override {
    wxString text;
    out = def;
    if (!configReadString(key, text)) return false;
    long v = 0;
    if (text.ToLong(&v)) out = v;
    return true;
  }
  long configReadLong(const wxString& key, long def) override {
    long v = def;
    configReadLong(key, v, def);
    return v;
  }
  int configReadInt(const wxString& key, int def) override {
    return static_cast<int>(configReadLong(key, def));
  }
  bool configReadBool(const wxString& key, bool def) override {
    wxString text;
    long v = 0;
    if (!configReadString(key, text) || !text.ToLong(&v)) return def;
    return v != 0;
  }
  wxString getConnectionIpAsString(int) override { return {}; }
  wxString getSSLPeerInfoString(int) override { return {}; }
  bool isRunningAsService() const override { return service.load(); }
  bool ipv6Preferred() const override { return preferV6.load(); }

  bool isSkyreachServerConnected(const std::array<uint8_t, 16>& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return connectedRendezvousIds_.count(id) > 0;
  }
  // The rendezvous ids that count as connected.
  void setRendezvousConnected(const std::array<uint8_t, 16>& id, bool connected) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connected) connectedRendezvousIds_.insert(id);
    else connectedRendezvousIds_.erase(id);
  }

  std::atomic<bool> service{false};
  std::atomic<bool> preferV6{false};

 private:
  void record(const char* type, const wxString& key, const wxString& value, bool flush) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
    journal_.push_back(Write{type, key, value, flush});
  }

  mutable std::mutex mutex_;
  std::map<wxString, wxString> values_;
  std::vector<Write> journal_;
  std::set<std::array<uint8_t, 16>> connectedRendezvousIds_;
};

}  // namespace tw::test
