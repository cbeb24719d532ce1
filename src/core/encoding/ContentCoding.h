// Byte-to-text coders of mail and web formats: base64, quoted-printable, the
// Q form of encoded words and URL decoding. Every operation works on plain
// bytes; none knows about charsets.
//
// A returned block comes from HeapAlloc(GetProcessHeap()); the caller owns it
// and releases it with HeapFree. A returned length never counts the
// terminating zero.
#pragma once

#include "platform/WinTypes.h"

class DataBuffer;
class StringBuffer;

class ContentCoding {
 public:
  ContentCoding();
  virtual ~ContentCoding();

  // ---- base64 (standard alphabet, '=' padding) ----
  // Room the line-broken encoder asks for ahead of n bytes.
  int base64EncodedSize(int n) const;
  // Append to out: with CR LF after every lineLength characters and at the end...
  void encodeBase64(const void* bytes, int n, StringBuffer& out) const;
  // ...or without any line break.
  void encodeBase64NoCrlf(const void* bytes, int n, StringBuffer& out) const;
  // New block: base64 of n bytes without line breaks, zero-terminated.
  static char* encodeBase64Static(const void* bytes, int n, unsigned* outLen);
  // The decoder: skips every character outside the alphabet, stops at '=' or
  // a zero byte. *done is false only when outLen is null or memory ran out.
  static unsigned char* decodeBase64Block(const char* text, int n, unsigned* outLen, bool* done);
  // The same decoder; null for empty input as well as for a failed allocation.
  static unsigned char* decodeBase64Static(const char* text, int n, unsigned* outLen);
  // Replaces out's contents with the decoded bytes; false only when memory ran
  // out (out unchanged). Empty input succeeds with out emptied.
  static bool decodeBase64(const char* text, int n, DataBuffer& out);
  // Appends the bytes of the base64 C string to out (NULs included).
  static void decodeBase64ToSb(const char* text, StringBuffer& out);

  // ---- quoted-printable ----
  // Appends the quoted-printable form, soft line breaks at lineLength columns.
  void encodeQuotedPrintable(const void* bytes, int n, StringBuffer& out) const;
  // New block: the decoded bytes, line ends as CR LF. Null for a null or empty
  // text (also when it starts with a zero byte), or when memory ran out.
  static unsigned char* decodeQuotedPrintableBlock(const char* text, int n, unsigned* outLen);
  // Replaces out's contents with the decoded bytes; false (out unchanged)
  // whenever the block decoder gives null.
  static bool decodeQuotedPrintable(const char* text, int n, DataBuffer& out);

  // ---- Q encoding of encoded words ----
  // New zero-terminated blocks; null when n <= 0 or an argument is null.
  static char* encodeQ(const void* bytes, int n, unsigned* outLen);
  static char* encodeQComma(const void* bytes, int n, unsigned* outLen);
  // n < 1 means the C-string length of text. Null for a null or empty text;
  // outLen may be null.
  static char* decodeQ(const char* text, int n, unsigned* outLen);

  // ---- URL decoding ----
  // Appends the decoded bytes of in's C string to out.
  static void urlDecode(const StringBuffer& in, DataBuffer& out);
  // Decodes text in place.
  static void urlDecodeSb(StringBuffer& text);

  // Where the line-broken encoders break lines; no caller changes it.
  int lineLength;
  // When set, the Q words built for address headers also escape commas.
  bool escapeCommas;
};
