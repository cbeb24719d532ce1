#include "upload/HttpResponseHeader.h"

#include <cstring>

#include "core/encoding/Charset.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// First place in [begin, end) where needle (lower case) starts, ASCII case ignored.
const char* findNoCase(const char* begin, const char* end, const char* needle) {
  const size_t n = std::strlen(needle);
  for (const char* p = begin; p + n <= end; ++p) {
    size_t i = 0;
    while (i < n && lowerAscii(p[i]) == needle[i]) ++i;
    if (i == n) return p;
  }
  return nullptr;
}

// The head ends at its blank line; nothing after it is looked at.
const char* headEnd(const char* text) {
  const char* blank = std::strstr(text, "\r\n\r\n");
  return blank ? blank + 2 : text + std::strlen(text);
}

}  // namespace

HttpResponseHeader::HttpResponseHeader() = default;

HttpResponseHeader::~HttpResponseHeader() = default;

void HttpResponseHeader::clearResponseHeader() {
  m_fields.clearFields(2);
  m_reason.clear();
  m_statusLine.clear();
  m_statusCode = 0;
  m_contentLength = 0;
  m_hasContentLength = false;
  m_badContentLength = false;
  m_contentLengthText.clear();
}

void HttpResponseHeader::parseResponseHeader(const char* text) {
  clearResponseHeader();
  if (text == nullptr) return;

  const char* end = headEnd(text);
  const char* cr = static_cast<const char*>(std::memchr(text, '\r', static_cast<size_t>(end - text)));
  const char* lineEnd = cr ? cr : end;
  m_statusLine.appendN(text, static_cast<int>(lineEnd - text));
  if (std::strncmp(text, "HTTP", 4) != 0) return;

  // Status code and reason come from the status line alone, so that a line without a
  // reason phrase leaves the first field where it is.
  const char* space = static_cast<const char*>(std::memchr(text, ' ', static_cast<size_t>(lineEnd - text)));
  if (space == nullptr) return;
  const char* code = space + 1;
  if (lineEnd - code < 3) return;
  for (int i = 0; i < 3; ++i)
    if (code[i] < '0' || code[i] > '9') return;
  if (code + 3 < lineEnd && code[3] != ' ') return;
  m_statusCode = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  if (code + 3 < lineEnd) {
    m_reason.appendN(code + 3, static_cast<int>(lineEnd - (code + 3)));
    m_reason.trim2();
  }

  if (const char* at = findNoCase(text, end, "\r\ncontent-length:")) {
    m_hasContentLength = true;
    const char* p = at + std::strlen("\r\ncontent-length:");
    const char* valueEnd = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
    if (valueEnd == nullptr) valueEnd = end;
    m_contentLengthText.appendN(p, static_cast<int>(valueEnd - p));
    m_contentLengthText.trim2();
    while (p < valueEnd && isBlank(*p)) ++p;
    ULONGLONG value = 0;
    bool digits = false, overflow = false;
    for (; p < valueEnd && *p >= '0' && *p <= '9'; ++p) {
      const ULONGLONG digit = static_cast<ULONGLONG>(*p - '0');
      if (value > (~0ULL - digit) / 10) overflow = true;
      value = value * 10 + digit;
      digits = true;
    }
    while (p < valueEnd && isBlank(*p)) ++p;
    if (!digits || overflow || p != valueEnd)
      m_badContentLength = true;
    else
      m_contentLength = value;
  }

  const char* fields = lineEnd;
  while (fields < end && (*fields == '\r' || *fields == '\n' || isBlank(*fields))) ++fields;
  m_fields.loadMimeHeader(fields, 0);
}

bool HttpResponseHeader::getResponseField(const char* name, StringBuffer& out) const {
  return m_fields.getFieldValue(name, out);
}

void HttpResponseHeader::getResponseHeaderText(StringBuffer& out, const Charset& charset) const {
  out.clear();
  out.appendSb(m_statusLine);
  out.append("\r\n");
  m_fields.getMimeHeaderText(out, nullptr, charset);
}
