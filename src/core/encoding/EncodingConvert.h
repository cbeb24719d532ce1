// Converts a byte string from one Windows code page into another. Everything meets in
// UTF-16LE (1200): table pages through the built-in tables, UTF-8 through the UTF-8
// coder, UTF-7 and UTF-32 through their whole-buffer transforms, ISO-2022 through their
// 8-bit relatives. A converter lives on its caller's stack for one conversion.
#pragma once

#include "platform/WinTypes.h"

#include "core/DataBuffer.h"

class EncodingBase;
struct ToUnicodeTable;
struct FromUnicodeTable;

// What happens to a character that has no mapping in the target (or source) page.
enum EncodingErrorAction : uint32_t {
  Drop = 0,           // nothing is written
  Substitute = 1,     // the substitute bytes
  HexReference = 2,   // "&#x" + upper-case hex of the input bytes + ";"
  AlternatePage = 6,  // the input converted again, to the alternate page
  CopyBytes = 7,      // the unmapped input bytes themselves
  WidenByte = 8,      // a source byte followed by 0x00
};

class EncodingConvert {
 public:
  EncodingConvert();
  virtual ~EncodingConvert();

  EncodingConvert(const EncodingConvert&) = delete;
  EncodingConvert& operator=(const EncodingConvert&) = delete;

  // ---- settings (the system itself always converts with Drop) ----
  void setErrorAction(uint32_t action) { errorAction = action; }
  uint32_t getErrorAction() const { return errorAction; }
  // 0 means the target page of the conversion under way.
  void setAlternateCodePage(uint32_t codePage) { alternateCodePage = codePage; }
  // At most 100 bytes are kept.
  void setSubstitute(const void* bytes, uint32_t length);

  // ---- conversions: all append to out and never clear it ----
  // False when a character had no mapping (it was handled by the error action and the
  // rest converted), the input was not well formed in its page, or a page has no table.
  bool convert(int fromCodePage, int toCodePage, const void* bytes, uint32_t length, DataBuffer& out);
  // Unknown names (code page 0) write nothing and return false.
  bool convertByNames(const char* fromName, const char* toName, const void* bytes, uint32_t length,
                      DataBuffer& out);
  bool convertFromName(const char* fromName, int toCodePage, const void* bytes, uint32_t length,
                       DataBuffer& out);
  // From / to the process's ANSI code page (GetACP, asked on every call).
  bool convertFromAnsi(int toCodePage, const void* bytes, uint32_t length, DataBuffer& out);
  bool convertToAnsi(int fromCodePage, const void* bytes, uint32_t length, DataBuffer& out);

 private:
  bool convertMain(int from, int to, const uint8_t* bytes, uint32_t n, DataBuffer& out);
  bool convertViaUnicode(int from, int to, const uint8_t* bytes, uint32_t n, DataBuffer& out);
  // Page to UTF-16LE, UTF-16LE to page.
  bool toUnicode(int codePage, const uint8_t* bytes, uint32_t n, DataBuffer& out);
  bool fromUnicode(int codePage, const uint8_t* utf16, uint32_t n, DataBuffer& out);
  bool singleByteToUnicode(const ToUnicodeTable& table, const uint8_t* bytes, uint32_t n, DataBuffer& out);
  bool multiByteToUnicode(int codePage, const ToUnicodeTable& table, const uint8_t* bytes,
                          uint32_t n, DataBuffer& out);
  bool unicodeToCodePage(int codePage, const FromUnicodeTable& table, const uint8_t* utf16,
                         uint32_t n, DataBuffer& out);
  // Both legs at once, for the common pairs of a single-byte page and UTF-8 converted with
  // Drop: the same result as the two legs without the UTF-16 text in between.
  bool singleByteToUtf8(const ToUnicodeTable& table, const uint8_t* bytes, uint32_t n, DataBuffer& out);
  bool utf8ToSingleByte(int codePage, const FromUnicodeTable& table, const uint8_t* bytes, uint32_t n,
                        DataBuffer& out);
  // The first leg's raw output sits out of band; the second leg writes it at its place.
  bool secondLegWithInserts(int to, const DataBuffer& utf16, DataBuffer& out);
  bool fromUnicodeLeg(int to, const uint8_t* utf16, uint32_t n, DataBuffer& out);
  bool decodeLoop(EncodingBase& decoder, const uint8_t* bytes, uint32_t n, DataBuffer& out);
  bool encodeLoop(EncodingBase& encoder, const uint8_t* utf16, uint32_t n, DataBuffer& out);
  bool transcodeLoop(EncodingBase& decoder, EncodingBase& encoder, const uint8_t* bytes, uint32_t n,
                     DataBuffer& out);

  // ---- error actions ----
  void handleUnconvertible(uint8_t b, DataBuffer& out);
  void handleUnconvertibleUnit(const uint8_t* unit, DataBuffer& out);
  // Returns the bytes consumed (1 .. remaining).
  uint32_t handleUnconvertibleSequence(const uint8_t* bytes, uint32_t remaining, DataBuffer& out);
  uint32_t handleUndecodable(EncodingBase& decoder, const uint8_t* bytes, uint32_t left, DataBuffer& out);
  // twoByte: the position starts a two-byte character of the page.
  uint32_t handleUnconvertibleMulti(const uint8_t* bytes, uint32_t remaining, bool twoByte, DataBuffer& out);
  // Bytes an action produces for the final output: into the side list during the first
  // leg, straight into out otherwise.
  void emitRaw(const uint8_t* bytes, uint32_t n, DataBuffer& out);
  void emitHexReference(const uint8_t* bytes, uint32_t n, DataBuffer& out);
  void emitAlternate(int fromPage, const uint8_t* bytes, uint32_t n, DataBuffer& out);
  // True while the leg under way writes UTF-16 as the final output.
  bool writesUtf16Output() const;

  uint32_t errorAction;
  uint32_t alternateCodePage;
  uint32_t substituteLength;
  uint8_t substituteBytes[100];
  int fromCodePage;
  int toCodePage;
  bool inFirstLeg;
  bool inSecondLeg;
  // Set while a table or UTF-8 leg writes the caller's UTF-16 output directly.
  bool utf16Target;
  // Raw bytes of the first leg: records of (byte offset in the UTF-16 text, length,
  // bytes), in order of offset. Kept out of band so that no real text is taken for them.
  DataBuffer firstLegInserts;
};
