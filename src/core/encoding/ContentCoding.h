// Byte-to-text coders of mail and web formats: base64, quoted-printable, the
// Q form of encoded words and URL decoding, and RFC 2047 encoded words built
// from and decoded to text. Only the encoded-word operations know charsets.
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

  // ---- RFC 2047 encoded words ----
  // One word: "=?" charset "?B?" base64 "?=", or "?Q?" with the Q form (commas
  // escaped while escapeCommas is set). A null or empty charset is "utf-8".
  void encodeBWord(const void* bytes, int n, const char* charset, StringBuffer& out) const;
  void encodeQWord(const void* bytes, int n, const char* charset, StringBuffer& out) const;
  // Text in the charset as one or more words, each on a continuation line
  // ("\r\n\t" between them). Words hold whole characters: the text is cut at
  // character boundaries and never inside a surrogate pair. Text in a charset
  // the tables do not know (or that does not convert) stays one word.
  void encodeBWords(const void* bytes, int n, const char* charset, StringBuffer& out) const;
  void encodeQWords(const void* bytes, int n, const char* charset, StringBuffer& out) const;
  // One word, B or Q by the charset; text that already holds words (within its
  // first 100 bytes) is appended unchanged.
  void encodeWord(const void* bytes, int n, const char* charset, StringBuffer& out) const;
  // Replaces every encoded word of value by its text in UTF-8. White space
  // between two adjacent words goes; malformed words stay as written, and so
  // does a word whose bytes cannot be turned into UTF-8 as they are.
  static void decodeWords(StringBuffer& value);
  // The same for address lists: commas out of decoded words are held as
  // "_COMMA_"; *commaFound tells whether there was one.
  static void decodeWordsComma(StringBuffer& value, bool* commaFound);
  // Appends value to out with each word replaced by its payload bytes, no
  // charset conversion.
  static void decodeWordPayload(const StringBuffer& value, DataBuffer& out);

  // Where the line-broken encoders break lines; no caller changes it.
  int lineLength;
  // When set, the Q words built for address headers also escape commas.
  bool escapeCommas;

 private:
  void encodeSplitWords(bool q, const void* bytes, int n, const char* charset, StringBuffer& out) const;
};
