// libFuzzer target for the script engine.
#include "fuzz/script_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tw::script::runFuzzInput(data, size);
  return 0;
}
