#include "dialogs/logic/admin_document.h"

#include <expat.h>

#include <memory>

namespace tw::admin {
namespace {

struct Depth {
  XML_Parser parser;
  int now = 0;
  bool tooDeep = false;
};

void XMLCALL onStart(void* data, const XML_Char*, const XML_Char**) {
  auto* d = static_cast<Depth*>(data);
  if (++d->now > kMaxDocumentDepth) {
    d->tooDeep = true;
    XML_StopParser(d->parser, XML_FALSE);
  }
}

void XMLCALL onEnd(void* data, const XML_Char*) { --static_cast<Depth*>(data)->now; }

// The toolkit reads an encoding expat does not know through a byte map of its
// own; the markup is ASCII in every such encoding it can read, so each byte
// standing for itself shows the same structure.
int XMLCALL anyByteEncoding(void*, const XML_Char*, XML_Encoding* info) {
  for (int i = 0; i < 256; ++i) info->map[i] = i;
  info->data = nullptr;
  info->convert = nullptr;
  info->release = nullptr;
  return XML_STATUS_OK;
}

}  // namespace

DocumentVerdict checkDocument(const uint8_t* bytes, size_t size) {
  if (size > kMaxDocumentBytes) return DocumentVerdict::TooLarge;
  std::unique_ptr<XML_ParserStruct, void (*)(XML_Parser)> parser(XML_ParserCreate(nullptr), XML_ParserFree);
  if (!parser) return DocumentVerdict::NotXml;
  Depth depth{parser.get()};
  XML_SetUserData(parser.get(), &depth);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetUnknownEncodingHandler(parser.get(), anyByteEncoding, nullptr);
  const XML_Status status =
      XML_Parse(parser.get(), reinterpret_cast<const char*>(bytes), static_cast<int>(size), XML_TRUE);
  if (depth.tooDeep) return DocumentVerdict::TooDeep;
  return status == XML_STATUS_OK ? DocumentVerdict::Readable : DocumentVerdict::NotXml;
}

}  // namespace tw::admin
