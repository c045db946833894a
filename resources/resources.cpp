#include "resources/resources.h"

#include <cstring>

#include "resources/embedded_files.h"

namespace tw {
namespace {

const resources::detail::EmbeddedFile* findFile(const std::string& name) {
  using namespace resources::detail;
  for (std::size_t i = 0; i < kEmbeddedFileCount; ++i) {
    if (name == kEmbeddedFiles[i].name) return &kEmbeddedFiles[i];
  }
  return nullptr;
}

bool isUtf8Text(const std::string& name) { return name == "language.txt" || name == "license.txt"; }

}  // namespace

std::string getResourceBytes(const std::string& name) {
  const auto* file = findFile(name);
  if (!file) return {};
  return std::string(reinterpret_cast<const char*>(file->data), file->size);
}

wxString getResource(const wxString& name) {
  const std::string key = name.utf8_string();
  const auto* file = findFile(key);
  if (!file) return {};
  if (isUtf8Text(key)) {
    return wxString::FromUTF8(reinterpret_cast<const char*>(file->data), file->size);
  }
  // One character per byte (ISO-8859-1), NUL bytes included.
  wxString text;
  text.reserve(file->size);
  for (std::size_t i = 0; i < file->size; ++i) text.append(1, wxUniChar(static_cast<unsigned>(file->data[i])));
  return text;
}

}  // namespace tw
