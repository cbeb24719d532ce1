// Hostile response heads through the HTTP response header parser and back out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/StringBuffer.h"
#include "core/encoding/Charset.h"
#include "upload/HttpResponseHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  HttpResponseHeader head;
  head.parseResponseHeader(text.c_str());
  StringBuffer out;
  head.getResponseField("transfer-encoding", out);
  head.getResponseField("content-length", out);
  Charset cs;
  head.getResponseHeaderText(out, cs);
  head.clearResponseHeader();
  return 0;
}
