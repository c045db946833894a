// Script engine figures: parse speed, loop cost against C++, string growth and
// the cost of a typical administration script from engine creation on.
#include "script/ast.h"
#include "script/engine.h"
#include "tests/script/fake_admin.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main() {
  using namespace tw::script;
  const std::string corpus = TW_SOURCE_DIR "/tests/script/corpus/";

  // 1. Parse speed of a 1 MiB script made of corpus scripts.
  std::string piece = readFile(corpus + "tour.chai") + readFile(corpus + "callbacks.chai");
  std::string big;
  while (big.size() < (1u << 20)) big += piece;
  auto t0 = Clock::now();
  int rounds = 0;
  while (secondsSince(t0) < 1.0 || rounds < 3) {
    parseProgram(big, "bench", Limits());
    ++rounds;
  }
  double mbps = double(big.size()) * rounds / secondsSince(t0) / 1e6;
  std::printf("parse: %.1f MB/s (%zu-byte script, %d rounds)\n", mbps, big.size(), rounds);

  // 2. A counting loop against the same loop in C++.
  Engine loop;
  t0 = Clock::now();
  loop.evaluate("var s = 0; for (var i = 0; i < 1000000; ++i) { s += i % 7 }", "loop");
  double scriptNs = secondsSince(t0) * 1e9 / 1e6;
  t0 = Clock::now();
  volatile int sink = 0;
  int s = 0;
  for (volatile int i = 0; i < 1000000; ++i) s += i % 7;
  sink = s;
  (void)sink;
  double cppNs = secondsSince(t0) * 1e9 / 1e6;
  std::printf("loop: %.1f ns per iteration (C++ %.2f ns, ratio %.0f)\n", scriptNs, cppNs,
              scriptNs / (cppNs > 0 ? cppNs : 1e-3));

  // 3. A 5 MB string grown by += of 4 KiB pieces.
  Engine grow;
  t0 = Clock::now();
  grow.evaluate("var p = \"\"; for (var i = 0; i < 4096; ++i) { p += \"x\" }\n"
                "var s = \"\"; while (s.size() < 5000000) { s += p }", "grow");
  std::printf("string: 5 MB by 4 KiB += in %.2f ms\n", secondsSince(t0) * 1e3);

  // 4. The typical administration script: new engine, registrations, the
  // settings form script and three callbacks.
  std::string form = readFile(corpus + "settings_form.chai");
  double worst = 0;
  for (int run = 0; run < 20; ++run) {
    fakewx::AdminHost h;
    h.add<fakewx::wxTextCtrl>("port");
    h.add<fakewx::wxComboBox>("mode");
    h.add<fakewx::wxCheckBox>("enabled");
    h.add<fakewx::wxRadioButton>("fast");
    h.add<fakewx::wxButton>("save");
    h.add<fakewx::wxButton>("close");
    t0 = Clock::now();
    Engine e;
    fakewx::registerAdmin(e, h);
    e.setOutput([](const std::string&) {});
    e.evaluate(form, "settings_form");
    e.call("buttonClicked", {Value::string("save")});
    e.call("onSaved", {Value::string("OK\r\n"), Value::string("save#1")});
    e.call("checkClicked", {Value::string("enabled"), Value::boolean(true)});
    double ms = secondsSince(t0) * 1e3;
    if (run > 0 && ms > worst) worst = ms;  // the first run warms caches
  }
  std::printf("admin script: %.3f ms worst of 19 (target under 10 ms: %s)\n", worst,
              worst < 10.0 ? "met" : "not met");
  return 0;
}
