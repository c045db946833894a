// One fuzz input: parse, then evaluate under small budgets. Shared by the
// libFuzzer target and the regression replay that runs in every build.
#pragma once

#include "script/engine.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace tw::script {

inline Limits fuzzLimits() {
  Limits l;
  l.maxSteps = 10000;
  l.maxStringBytes = 1u << 20;
  l.maxLiveBytes = 1u << 20;
  l.maxElements = 10000;
  l.maxSeconds = 5;
  return l;
}

// Any outcome but a crash, a hang or a leak is fine; only ScriptError may leave.
inline void runFuzzInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Engine engine(fuzzLimits());
  engine.setOutput([](const std::string&) {});
  try {
    engine.evaluate(text, "fuzz");
  } catch (const ScriptError&) {
  }
  // Calling a function the input defined exercises the entry from the host.
  if (auto f = engine.findFunction("f")) {
    try {
      engine.call(*f, {Value::i32(1)});
    } catch (const ScriptError&) {
    }
  }
}

}  // namespace tw::script
