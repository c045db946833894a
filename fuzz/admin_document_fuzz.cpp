// libFuzzer target for the check of a server's administration document.
#include "fuzz/admin_document_fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tw::runAdminDocumentFuzzInput(data, size);
  return 0;
}
