// One text held lazily in up to three forms: UTF-16LE, the process's ANSI code page and
// UTF-8. A missing form is made from a current one when it is asked for, so a value that
// comes in as UTF-16 and leaves as UTF-8 is converted once.
//
// An ANSI form that lost characters (ansiState 2) may be read, but it is never the source
// of another form, never the only form kept after an edit and never compared: the other
// forms come from UTF-16 or UTF-8.
#pragma once

#include "core/DataBuffer.h"
#include "core/StringBuffer.h"
#include "core/ZorvaneObject.h"
#include "platform/WinTypes.h"

class Charset;

class XString : public ZorvaneObject {
 public:
  XString();
  ~XString() override;

  XString(const XString&) = delete;
  XString& operator=(const XString&) = delete;

  // ---- setting ----
  // All three forms current and empty, ansiState 0.
  void clear();
  // Null or empty text clears.
  void setFromAnsi(const char* s);
  void setFromUtf8(const char* s);
  // n bytes; a null pointer or a first byte of 0 clears.
  void setFromUtf8N(const char* bytes, uint32_t n);
  // NUL-terminated UTF-16; a null pointer or a first unit of 0 clears.
  void setFromUnicode(const char16_t* s);
  void setFromWide(const char16_t* s) { setFromUnicode(s); }
  void copyFrom(const XString& other);

  // ---- reading (each makes its form first when it is not current) ----
  const char16_t* getUnicode();
  const char16_t* getWide() { return getUnicode(); }
  const char* getAnsi();
  const char* getUtf8();
  // The UTF-8 buffer as it stands, without making it (current only when utf8Valid).
  StringBuffer& getUtf8Sb() { return utf8; }
  int getSizeAnsi();
  int getSizeUtf8();
  // Bytes of a current exact ANSI form, else UTF-16 units.
  int getNumChars();
  // The text in the charset's code page, appended to out (cleared first when it goes
  // from the UTF-16 form). The converter's result.
  bool getConverted(const Charset& charset, DataBuffer& out);
  // Whether the text converts to the ANSI code page without loss (cached in ansiState).
  bool isAnsiExact();

  // ---- appending ----
  void appendAnsi(const char* s);
  void appendUtf8(const char* s);
  void appendUnicode(const char16_t* s);
  void appendX(XString& other);

  // ---- comparing and searching ----
  bool equalsAnsi(const char* s);
  bool equalsIgnoreCaseAnsi(const char* s);
  bool beginsWithUtf8(const char* s);
  bool containsUtf8(const char* s);

  // ---- editing ----
  // Spaces, tabs, CR and LF at both ends, on the UTF-8 form.
  void trim();
  bool replaceFirstAnsi(const char* find, const char* repl);
  // Each UTF-16 unit through toLowerWide.
  void toLowerCase();
  void replaceCharAnsi(char a, char b);
  void truncateAtCharAnsi(char c);

  // ---- state, for callers that pick an API by it ----
  int getAnsiState() const { return ansiState; }
  bool isUtf16Valid() const { return utf16Valid; }
  bool isAnsiValid() const { return ansiValid; }
  bool isUtf8Valid() const { return utf8Valid; }

 private:
  bool compareAnsi(const char* s, bool ignoreCase);
  void makeUtf16();
  void makeUtf8();
  void makeAnsi();
  // The ANSI form may feed another form or a comparison.
  bool ansiUsable() const { return ansiValid && ansiState != 2; }
  // Converts the current UTF-16 or UTF-8 form (UTF-16 first) to the ANSI page into `ansi`.
  bool convertToAnsiForm(bool utf16First);
  void dropAnsiForm();
  // The ANSI text s in UTF-8, for edits and comparisons that cannot use the ANSI form.
  static void ansiToUtf8(const char* s, StringBuffer& out);

 protected:
  // The COM glue fills the UTF-16 form directly (zero units inside the text included).
  int32_t ansiState;
  bool utf16Valid;
  bool ansiValid;
  bool utf8Valid;
  DataBuffer utf16;
  StringBuffer ansi;
  StringBuffer utf8;
};

// Lower-case form of one UTF-16 code unit: ASCII through the C library, Latin-1 capitals
// by offset, others through the simple mappings of the Unicode 4.1 capitals.
char16_t toLowerWide(char16_t unit);
