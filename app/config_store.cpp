/*
 * Keeps the client's settings in an ini file through wxFileConfig. load picks the files and must
 * come first; until then, and again after close, reads fail or give their default and writes
 * return false. Reads of text replace %NAME% with environment variables, while writes refuse what
 * the file format cannot hold and normally go to disk at once. The methods that work on entries
 * take one mutex, which is not recursive, so the helpers readRaw and flushLocked expect it to be
 * held already.
 */
#include "app/config_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <vector>

#include <wx/fileconf.h>
#include <wx/filename.h>
#include <wx/log.h>

#include "common/utils.h"
#include "platform/paths.h"

namespace tw {

namespace {

// Saved items must reach the code that uses them exactly as they were stored.
const wxString kUnexpandedKey = "/General/PresavedPasswords";

wxString fromUtf8(const std::string& s) { return wxString::FromUTF8(s.c_str()); }

// The result has no trailing slash.
wxString userConfigDir() {
  wxString file = fromUtf8(platform::userConfigFile());
  return file.BeforeLast('/');
}

bool fileExists(const wxString& path) { return wxFileName::FileExists(path); }

// Why the file cannot hold the entry as given; null when it can. A control
// character in a key would end the entry's line and begin another (a line
// feed makes the rest a group header and an entry of its own), a key without
// an entry name stores nothing, and a value is written only up to a zero byte.
const char* unstorable(const wxString& key, const wxString& value) {
  for (wxUniChar c : key)
    if (isControlChar(c)) return "a control character in the key";
  // "/General/" is refused here, while "/General/AutoFind" has an entry name and passes.
  if (key.AfterLast('/').empty()) return "no entry name in the key";
  if (value.find(wxUniChar(0)) != wxString::npos) return "a zero byte in the value";
  return nullptr;
}

// The key is blanked for the message because a line feed in it would split the log line.
bool refused(const wxString& key, const wxString& value) {
  const char* why = unstorable(key, value);
  if (why) wxLogWarning("Refused the setting %s: %s", blankControls(key), why);
  return why != nullptr;
}

}  // namespace

ConfigStore::ConfigStore() = default;
// Deleting config_ needs the complete wxFileConfig type, which is included here.
ConfigStore::~ConfigStore() = default;

// With HOME set to /home/u, "%HOME%/a" becomes "/home/u/a". Inserted text is not scanned again, so
// a percent sign inside a variable's value stays as it is.
wxString ConfigStore::expandPercentVariables(const wxString& text) {
  wxString out;
  size_t i = 0;
  const size_t n = text.length();
  while (i < n) {
    if (text[i] != '%') {
      out += text[i++];
      continue;
    }
    size_t end = text.find('%', i + 1);
    // An empty name, as in "%%", is not looked up, and both signs are kept.
    if (end != wxString::npos && end > i + 1) {
      wxString name = text.substr(i + 1, end - i - 1);
      const char* value = std::getenv(name.utf8_str());
      if (value) {
        out += wxString::FromUTF8(value);
        i = end + 1;
        continue;
      }
    }
    // No variable was found, so just this sign is copied and the scan goes on behind it. The
    // closing sign may thus open the next name: with NOPE unset, "%NOPE%HOME%" gives
    // "%NOPE/home/u".
    out += '%';
    ++i;
  }
  return out;
}

// Works on the text alone and does not resolve links: "/a/./b//../c" becomes "/a/c". A ".." at the
// root is dropped.
wxString ConfigStore::normalisePath(const wxString& path) {
  wxString expanded = expandPercentVariables(path);
  wxString absolute = fromUtf8(platform::makeAbsolute(std::string(expanded.utf8_str())));
  std::vector<wxString> parts;
  wxString part;
  auto take = [&](const wxString& p) {
    if (p.empty() || p == ".") return;
    if (p == "..") {
      if (!parts.empty()) parts.pop_back();
      return;
    }
    parts.push_back(p);
  };
  for (wxUniChar c : absolute) {
    if (c == '/') {
      take(part);
      part.clear();
    } else {
      part += c;
    }
  }
  // The last part has no slash behind it, so the loop has not taken it yet.
  take(part);
  wxString result;
  for (const auto& p : parts) result += "/" + p;
  return result.empty() ? wxString("/") : result;
}

// Three cases: a given path is used alone; a file beside the executable supplies the base values;
// otherwise the system file does. In the last two, values in the user's local file override the
// base, and changes are written to the local file.
void ConfigStore::load(const wxString& configOption) {
  std::lock_guard<std::mutex> lock(mutex_);
  wxString global;
  if (!configOption.empty()) {
    path_ = normalisePath(configOption);
    localFile_ = path_;
    wxLogMessage("Using config at %s", path_);
  } else {
    wxString beside = fromUtf8(platform::configFileBesideExecutable());
    if (fileExists(beside)) {
      path_ = beside;
      global = beside;
      wxString exe = wxFileName(fromUtf8(platform::executablePath())).GetName();
      // An executable named lab gets lab.ini in the user's folder, so differently named copies
      // keep separate changes. path_ still names the file beside the executable.
      localFile_ = userConfigDir() + "/" + (exe.empty() ? wxString("twui") : exe) + ".ini";
      wxLogMessage("Found config in executable path, using %s", path_);
    } else {
      path_ = fromUtf8(platform::userConfigFile());
      localFile_ = path_;
      global = fromUtf8(platform::systemConfigFile());
      wxLogMessage("Using config at %s", path_);
    }
  }
  long style = wxCONFIG_USE_LOCAL_FILE;
  if (!global.empty()) style |= wxCONFIG_USE_GLOBAL_FILE;
  config_ = std::make_unique<wxFileConfig>(wxEmptyString, wxEmptyString, localFile_, global, style);
  // Our own %VAR% expansion replaces the toolkit's $VAR one.
  config_->SetExpandEnvVars(false);
  // Reading a missing key with a default must not put that default into the file.
  config_->SetRecordDefaults(false);
  // The file holds hooks that the service runs: nobody else may read or change it.
  config_->SetUmask(0077);
  // Cleared first so that a second load does not keep an old finding. The first file with a reason
  // is the one reported.
  writableByOthers_.clear();
  for (const wxString& file : {localFile_, global}) {
    if (file.empty()) continue;
    const std::string why = platform::writableByOthers(std::string(file.utf8_str()));
    if (!why.empty()) {
      writableByOthers_ = wxString::FromUTF8(why.c_str());
      break;
    }
  }
}

wxString ConfigStore::writableByOthers() const { return writableByOthers_; }

bool ConfigStore::loaded() const { return config_ != nullptr; }

wxString ConfigStore::path() const { return path_; }

// The caller holds mutex_ and has checked config_. The key is used just for the warning.
bool ConfigStore::flushLocked(const wxString& key) {
  // The per-user folder appears at the first flush, private to the user.
  wxString dir = localFile_.BeforeLast('/');
  if (!dir.empty()) platform::ensureDir(std::string(dir.utf8_str()), 0700);
  // The toolkit gives the file it writes the mode of the one it replaces:
  // a file that others could write would stay so.
  const std::string file(localFile_.utf8_str());
  ::chmod(file.c_str(), 0600);
  if (config_->Flush()) {
    // Repeated because the flush may have created the file. When there was nothing to write there
    // may be no file at all, so ENOENT is no reason to warn.
    if (::chmod(file.c_str(), 0600) != 0 && errno != ENOENT)
      wxLogWarning("Could not make %s private (%s)", localFile_, std::strerror(errno));
    return true;
  }
  wxLogWarning("Could not save the setting %s to %s", key, localFile_);
  return false;
}

// True means that the value has reached the file, not just the memory.
bool ConfigStore::writeString(const wxString& key, const wxString& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!config_ || refused(key, value)) return false;
  if (!config_->Write(key, value)) {
    wxLogWarning("Could not write the setting %s", key);
    return false;
  }
  return flushLocked(key);
}

// Stored as 1 or 0, the form readBool understands. The empty text passed to the check means that
// only the key is examined.
bool ConfigStore::writeBool(const wxString& key, bool value) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!config_ || refused(key, wxString())) return false;
  if (!config_->Write(key, value ? 1L : 0L)) {
    wxLogWarning("Could not write the setting %s", key);
    return false;
  }
  return flushLocked(key);
}

// Without the flush the value stays in memory until a later one, which lets a caller write several
// numbers with one disk access.
bool ConfigStore::writeInt(const wxString& key, int value, bool flush) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!config_ || refused(key, wxString())) return false;
  if (!config_->Write(key, static_cast<long>(value))) {
    wxLogWarning("Could not write the setting %s", key);
    return false;
  }
  return flush ? flushLocked(key) : true;
}

// Gives the stored text without expansion and leaves the output untouched when the key is missing.
bool ConfigStore::readRaw(const wxString& key, wxString& out) {
  if (!config_) return false;
  wxString value;
  if (!config_->Read(key, &value)) return false;
  out = value;
  return true;
}

// A missing key leaves the output as it was; the overload with a default fills it in.
bool ConfigStore::readString(const wxString& key, wxString& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  wxString value;
  if (!readRaw(key, value)) return false;
  out = key == kUnexpandedKey ? value : expandPercentVariables(value);
  return true;
}

bool ConfigStore::readString(const wxString& key, wxString& out, const wxString& def) {
  std::lock_guard<std::mutex> lock(mutex_);
  wxString value;
  if (!readRaw(key, value)) {
    out = def;
    return false;
  }
  out = key == kUnexpandedKey ? value : expandPercentVariables(value);
  return true;
}

// Takes no lock itself, because the overload it calls does and a second lock on the same thread
// would block.
wxString ConfigStore::readString(const wxString& key, const wxString& def) {
  wxString out;
  readString(key, out, def);
  return out;
}

// Works on the unexpanded text. Surrounding blanks are dropped, and the rest must be a number as a
// whole: " 12 " gives 12, "12x" gives the default.
bool ConfigStore::readLong(const wxString& key, long& out, long def) {
  std::lock_guard<std::mutex> lock(mutex_);
  wxString value;
  long number = 0;
  if (readRaw(key, value) && value.Strip(wxString::both).ToLong(&number)) {
    out = number;
    return true;
  }
  out = def;
  return false;
}

long ConfigStore::readLong(const wxString& key, long def) {
  long out = def;
  readLong(key, out, def);
  return out;
}

int ConfigStore::readInt(const wxString& key, int def) {
  return static_cast<int>(readLong(key, static_cast<long>(def)));
}

// Any number other than 0 is true. A text such as "true" is not a number and gives the default.
bool ConfigStore::readBool(const wxString& key, bool def) {
  long number = 0;
  if (!readLong(key, number, 0)) return def;
  return number != 0;
}

bool ConfigStore::flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!config_) return false;
  return flushLocked("(all)");
}

// wxFileConfig removes the local file itself here, so no flush follows.
void ConfigStore::deleteAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (config_) config_->DeleteAll();
}

// Destroying the wxFileConfig writes out changes that were not flushed yet.
void ConfigStore::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.reset();
}

}  // namespace tw

namespace tw {

// A missing entry returns false without touching the file. With groupIfEmpty, a group that loses
// its last entry goes too.
bool ConfigStore::deleteEntry(const wxString& key, bool groupIfEmpty) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!config_) return false;
  if (!config_->DeleteEntry(key, groupIfEmpty)) return false;
  return flushLocked(key);
}

// A group that does not exist is no failure: the result tells whether the flush worked.
bool ConfigStore::deleteGroup(const wxString& group) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!config_) return false;
  config_->DeleteGroup(group);
  return flushLocked(group);
}

}  // namespace tw
