// Byte-to-text coders of mail and web formats: base64, quoted-printable, the
// Q form of encoded words and URL decoding. Every operation works on plain
// bytes; none knows about charsets.
//
// A returned block comes from HeapAlloc(GetProcessHeap()); the caller owns it
// and releases it with HeapFree. A returned length never counts the
// terminating zero.
#pragma once

#include "platform/WinTypes.h"

class ContentCoding {
 public:
  ContentCoding();
  virtual ~ContentCoding();

  // ---- base64 (standard alphabet, '=' padding) ----
  // New block: base64 of n bytes without line breaks, zero-terminated.
  static char* encodeBase64Static(const void* bytes, int n, unsigned* outLen);
  // The decoder: skips every character outside the alphabet, stops at '=' or
  // a zero byte. *done is false only when outLen is null or memory ran out.
  static unsigned char* decodeBase64Block(const char* text, int n, unsigned* outLen, bool* done);
  // The same decoder; null for empty input as well as for a failed allocation.
  static unsigned char* decodeBase64Static(const char* text, int n, unsigned* outLen);

  // Where the line-broken encoders break lines; no caller changes it.
  int lineLength;
  // When set, the Q words built for address headers also escape commas.
  bool escapeCommas;
};
