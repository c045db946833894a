#pragma once
// The test PKI (CA, server and client certificates) made for one benchmark
// run in a fresh temporary folder, removed again at the end. Needs
// TW_SOURCE_DIR, the source tree whose tests/pki/make-pki.sh makes it.
#include <cstdlib>
#include <stdlib.h>
#include <string>

namespace tw::bench {

struct TempPki {
  std::string dir;
  bool ok = false;
  // name: the start of the folder's name, for whoever finds one left over.
  explicit TempPki(const std::string& name) {
    std::string pattern = "/tmp/" + name + ".XXXXXX";
    if (!::mkdtemp(&pattern[0])) return;
    dir = pattern;
    const std::string cmd = std::string(TW_SOURCE_DIR) + "/tests/pki/make-pki.sh '" + dir + "' >/dev/null";
    ok = std::system(cmd.c_str()) == 0;
  }
  ~TempPki() {
    if (!dir.empty()) std::system(("rm -rf '" + dir + "'").c_str());
  }
  TempPki(const TempPki&) = delete;
  TempPki& operator=(const TempPki&) = delete;
  std::string file(const std::string& n) const { return dir + "/" + n; }
};

}  // namespace tw::bench
