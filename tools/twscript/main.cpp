// twscript FILE [--steps N]: runs a script with the standard library only.
#include "script/engine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

// Reads one script file whole and evaluates it under an optional step limit, with script output on
// stdout and diagnostics on stderr; exits 0 on success, 1 when the file cannot be opened or a
// ScriptError arrives, 2 on bad arguments.
int main(int argc, char** argv) {
  const char* file = nullptr;
  tw::script::Limits limits;
  for (int i = 1; i < argc; ++i) {
    // A trailing --steps without a value fails this test and, starting with a dash, ends in the
    // usage error.
    if (std::strcmp(argv[i], "--steps") == 0 && i + 1 < argc) {
      char* end = nullptr;
      unsigned long long n = std::strtoull(argv[++i], &end, 10);
      // Trailing text as in "10x" leaves *end nonzero; an empty argument parses as 0.
      if (!end || *end || n == 0) {
        std::fprintf(stderr, "twscript: --steps needs a positive number\n");
        return 2;
      }
      limits.maxSteps = n;
    } else if (!file && argv[i][0] != '-') {
      file = argv[i];
    } else {
      std::fprintf(stderr, "usage: twscript FILE [--steps N]\n");
      return 2;
    }
  }
  if (!file) {
    std::fprintf(stderr, "usage: twscript FILE [--steps N]\n");
    return 2;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "twscript: could not open %s (%s)\n", file, std::strerror(errno));
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  tw::script::Engine engine(limits);
  engine.setOutput([](const std::string& s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
  });
  try {
    engine.evaluate(text.str(), file);
  } catch (const tw::script::ScriptError& e) {
    // Buffered script output must go out before the unbuffered error text to keep their order.
    std::fflush(stdout);
    std::fprintf(stderr, "%s error: %s\n", tw::script::kindName(e.kind()), e.what());
    // Innermost first; runs of one function (recursion) print once with a count.
    const auto& chain = e.callChain();
    for (size_t i = chain.size(); i > 0;) {
      // For {main, f, f, f}, i=4 walks j down to 1: run 3, then main alone.
      size_t j = i - 1;
      while (j > 0 && chain[j - 1] == chain[i - 1]) --j;
      size_t run = i - j;
      if (run > 1) std::fprintf(stderr, "  in %s (%zu calls deep)\n", chain[i - 1].c_str(), run);
      else std::fprintf(stderr, "  in %s\n", chain[i - 1].c_str());
      i = j;
    }
    return 1;
  }
  return 0;
}
