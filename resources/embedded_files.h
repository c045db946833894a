#pragma once
// The table the build generates from the files in resources/.
#include <cstddef>

namespace tw::resources::detail {

struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

}  // namespace tw::resources::detail
