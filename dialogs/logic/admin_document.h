#pragma once
// The bounds a server's administration document must keep before the toolkit
// reads it. The toolkit loads and lays out a document recursively, so a deep
// one overflows the stack or takes minutes to show; real documents need a
// fraction of either bound.
#include <cstddef>
#include <cstdint>

namespace tw::admin {

constexpr size_t kMaxDocumentBytes = 256 * 1024;
constexpr int kMaxDocumentDepth = 64;  // elements, the root counting as 1

enum class DocumentVerdict { Readable, TooLarge, TooDeep, NotXml };

// Reads the document as the toolkit will (its declared encoding, its internal
// entities expanded) without building it, and stops at the first element
// deeper than the bound.
DocumentVerdict checkDocument(const uint8_t* bytes, size_t size);

}  // namespace tw::admin
