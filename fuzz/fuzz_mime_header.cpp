// Hostile header text through the MIME header and address-list parsers and back out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/ExtPtrArray.h"
#include "core/StringBuffer.h"
#include "core/encoding/Charset.h"
#include "mime/MimeHeader.h"
#include "mime/Rfc822Address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  MimeHeader header;
  header.loadMimeHeader(text.c_str());
  StringBuffer out;
  header.getFieldValue("content-type", out);
  header.getFieldAttribute("content-disposition", "filename", out);
  Charset cs;
  header.getMimeHeaderText(out, nullptr, cs);
  ExtPtrArray addresses;
  parseAddressList(text.c_str(), addresses, true);
  addresses.removeAllObjects();
  return 0;
}
