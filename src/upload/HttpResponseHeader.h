// The head of one HTTP response as the upload engine reads it: status code, reason
// phrase, status line, the header fields, and the Content-Length value.
#pragma once

#include "core/StringBuffer.h"
#include "mime/MimeHeader.h"
#include "platform/WinTypes.h"

class Charset;

class HttpResponseHeader {
 public:
  HttpResponseHeader();
  virtual ~HttpResponseHeader();

  HttpResponseHeader(const HttpResponseHeader&) = delete;
  HttpResponseHeader& operator=(const HttpResponseHeader&) = delete;

  void clearResponseHeader();
  // Parses the text from the status line up to the blank line that ends the head.
  // A status code that is not three digits leaves the status code 0.
  void parseResponseHeader(const char* text);

  int32_t getStatusCode() const { return m_statusCode; }
  const StringBuffer& getReason() const { return m_reason; }
  const StringBuffer& getStatusLine() const { return m_statusLine; }
  const MimeHeader& getFields() const { return m_fields; }

  bool hasContentLength() const { return m_hasContentLength; }
  ULONGLONG getContentLength() const { return m_contentLength; }
  // A Content-Length field was present but its value is not a plain decimal number
  // that fits in 64 bits (negative, empty, trailing junk, overflow).
  bool hasBadContentLength() const { return m_badContentLength; }
  // The Content-Length value as it was written, for the log.
  const StringBuffer& getContentLengthText() const { return m_contentLengthText; }

  // Appends the first field of that name (ASCII case ignored) to out.
  bool getResponseField(const char* name, StringBuffer& out) const;
  // out := the status line, CRLF, then the fields as "name: value" lines joined by
  // CRLF, in the charset's code page.
  void getResponseHeaderText(StringBuffer& out, const Charset& charset) const;

 private:
  int32_t m_statusCode = 0;
  StringBuffer m_reason;
  StringBuffer m_statusLine;
  MimeHeader m_fields;
  ULONGLONG m_contentLength = 0;
  bool m_hasContentLength = false;
  bool m_badContentLength = false;
  StringBuffer m_contentLengthText;
};
