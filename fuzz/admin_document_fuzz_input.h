// One fuzz input for the check of a server's administration document: what
// passes it is read by the toolkit's own XML reader, which must find it no
// deeper than the check allows. Shared by the libFuzzer target and the replay
// that runs in every build.
#pragma once

#include <wx/log.h>
#include <wx/mstream.h>
#include <wx/xml/xml.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "dialogs/logic/admin_document.h"

namespace tw {

// Elements only, without recursion: a tree the check let through too deep
// must show up as a finding, not as a crash of the measure.
inline int adminElementDepth(const wxXmlNode* root) {
  int deepest = 0;
  std::vector<std::pair<const wxXmlNode*, int>> open;
  if (root) open.push_back({root, 1});
  while (!open.empty()) {
    auto [node, depth] = open.back();
    open.pop_back();
    if (node->GetType() != wxXML_ELEMENT_NODE) continue;
    if (depth > deepest) deepest = depth;
    for (const wxXmlNode* child = node->GetChildren(); child; child = child->GetNext()) open.push_back({child, depth + 1});
  }
  return deepest;
}

inline void runAdminDocumentFuzzInput(const uint8_t* data, size_t size) {
  // A copy of exactly the input's size, so a read past its end is caught.
  std::vector<uint8_t> document(data, data + size);
  if (admin::checkDocument(document.data(), document.size()) != admin::DocumentVerdict::Readable) return;
  wxLogNull quiet;
  wxMemoryInputStream in(document.data(), document.size());
  wxXmlDocument xml;
  if (!xml.Load(in)) return;
  if (adminElementDepth(xml.GetRoot()) > admin::kMaxDocumentDepth) __builtin_trap();
}

}  // namespace tw
