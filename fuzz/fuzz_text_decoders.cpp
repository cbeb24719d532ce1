// Hostile bytes through the text decoders: base64, quoted-printable, Q, URL and
// encoded words, then charset conversion between a few pages chosen by the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/DataBuffer.h"
#include "core/StringBuffer.h"
#include "core/encoding/ContentCoding.h"
#include "core/encoding/EncodingConvert.h"
#include "platform/WinKernel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const int n = static_cast<int>(size);
  {
    DataBuffer out;
    ContentCoding::decodeBase64(text.c_str(), n, out);
    out.clear();
    ContentCoding::decodeQuotedPrintable(text.c_str(), n, out);
  }
  unsigned len = 0;
  if (char* q = ContentCoding::decodeQ(text.c_str(), n, &len)) HeapFree(GetProcessHeap(), 0, q);
  {
    StringBuffer sb;
    sb.append(text.c_str());
    DataBuffer out;
    ContentCoding::urlDecode(sb, out);
    StringBuffer words;
    words.append(text.c_str());
    bool comma = false;
    ContentCoding::decodeWordsComma(words, &comma);
  }
  static const int kPages[] = {65001, 1200, 1201, 65000, 1252, 932, 936, 949, 950, 50220, 50225, 12000, 20127, 437};
  const int pages = static_cast<int>(sizeof kPages / sizeof kPages[0]);
  if (size >= 2) {
    EncodingConvert conv;
    DataBuffer out;
    conv.convert(kPages[data[0] % pages], kPages[data[1] % pages], data + 2, static_cast<uint32_t>(size - 2), out);
  }
  return 0;
}
