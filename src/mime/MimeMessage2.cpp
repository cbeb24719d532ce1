#include "mime/MimeMessage2.h"

#include <cstring>

#include "core/DataBuffer.h"
#include "core/encoding/Charset.h"
#include "core/encoding/EncodingConvert.h"

MimeMessage2::MimeMessage2() {}

MimeMessage2::~MimeMessage2() {}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// RFC 2231 percent-decoding: "%" and two hex digits give a byte; everything else,
// "+" included, is literal.
void percentDecode(const char* t, size_t n, DataBuffer& out) {
  for (size_t i = 0; i < n; ++i) {
    if (t[i] == '%') {
      int hi = i + 1 < n ? hexDigit(t[i + 1]) : -1;
      int lo = i + 2 < n ? hexDigit(t[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out.appendByte(static_cast<uint8_t>((hi << 4) | lo));
        i += 2;
        continue;
      }
    }
    out.appendByte(static_cast<uint8_t>(t[i]));
  }
}

bool isLanguageChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool isCharsetChar(char c) {
  return isLanguageChar(c) || c == '_' || c == '.' || c == ':' || c == '+' || c == '(' || c == ')';
}

// Finds the "charset'language'" prefix; false when the value has none.
bool splitExtendedPrefix(const char* t, size_t n, size_t* firstQuote, size_t* textAt) {
  const char* dq = std::strstr(t, "''");
  if (dq) {
    const char* q1 = std::strchr(t, '\'');
    *firstQuote = static_cast<size_t>(q1 - t);
    *textAt = static_cast<size_t>(dq - t) + 2;
    return true;
  }
  // charset'lang'text: a known charset name and a language tag.
  const char* q1 = std::strchr(t, '\'');
  if (!q1 || q1 == t) return false;
  const char* q2 = std::strchr(q1 + 1, '\'');
  if (!q2 || q2 == q1 + 1) return false;
  for (const char* p = t; p < q1; ++p)
    if (!isCharsetChar(*p)) return false;
  for (const char* p = q1 + 1; p < q2; ++p)
    if (!isLanguageChar(*p)) return false;
  StringBuffer name;
  name.appendN(t, static_cast<int>(q1 - t));
  if (charsetNameToCodePage(name.getString()) == 0) return false;
  *firstQuote = static_cast<size_t>(q1 - t);
  *textAt = static_cast<size_t>(q2 - t) + 1;
  (void)n;
  return true;
}

}  // namespace

void MimeMessage2::decodeRfc2231Value(const StringBuffer& value, const char* defaultCharset, StringBuffer& out,
                                      StringBuffer& charsetOut) {
  charsetOut.clear();
  StringBuffer v;
  v.setSb(value);
  const char* t = v.getString();
  size_t n = std::strlen(t);

  DataBuffer decoded;
  int codePage;
  size_t firstQuote = 0;
  size_t textAt = 0;
  if (splitExtendedPrefix(t, n, &firstQuote, &textAt)) {
    charsetOut.appendN(t, static_cast<int>(firstQuote));
    charsetOut.toLowerCase();
    codePage = charsetNameToCodePage(charsetOut.getString());
    if (codePage == 0) codePage = 65001;
    const char* rest = t + textAt;
    size_t restLen = n - textAt;
    if (std::memchr(rest, '%', restLen))
      percentDecode(rest, restLen, decoded);
    else
      decoded.append(rest, static_cast<uint32_t>(restLen));
  } else {
    if (std::memchr(t, '%', n))
      percentDecode(t, n, decoded);
    else
      decoded.append(t, static_cast<uint32_t>(n));
    codePage = charsetNameToCodePage(defaultCharset ? defaultCharset : "utf-8");
  }

  if (codePage != 0 && codePage != 65001) {
    EncodingConvert conv;
    DataBuffer utf8;
    conv.convert(codePage, 65001, decoded.getData(), decoded.getSize(), utf8);
    out.appendDb(utf8);
    return;
  }
  out.appendDb(decoded);
}
