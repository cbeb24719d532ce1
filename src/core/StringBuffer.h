// Growable NUL-terminated 8-bit text with an explicit length. Never hands out a null
// text: without memory it falls back to one shared static empty text.
#pragma once

#include "core/ZorvaneObject.h"
#include "platform/WinTypes.h"

class DataBuffer;
class LogBase;
class XString;
class ExtPtrArray;

class StringBuffer : public ZorvaneObject {
 public:
  // ---- construction and memory ----
  StringBuffer();
  explicit StringBuffer(const char* s);
  StringBuffer(const StringBuffer& other);
  // A block of `size` bytes and that growth step (0 means 200).
  explicit StringBuffer(int size);
  ~StringBuffer() override;

  StringBuffer& operator=(const StringBuffer&) = delete;

  // Shrinks the block to length + 1 when it is more than 4 bytes larger.
  void minimizeMemory();
  // Makes room for n more bytes; false only when the allocation fails.
  bool expectNumBytes(int n);
  // Hands the block (from HeapAlloc; free it with HeapFree) to the caller and starts a
  // fresh empty one. Null when no block could be had.
  char* detachString(int* lengthOut = nullptr);
  // Clears, then takes the buffer's block without copying when it holds 2 bytes or more
  // ending in the terminating 0; the DataBuffer then holds no block.
  void takeFromDb(DataBuffer& db);

  // ---- access ----
  const char* getString() const { return text; }
  int getSize() const { return length; }
  int getCapacity() const { return capacity; }
  // text + offset, unchecked.
  char* pointerAt(int offset) { return text + offset; }
  bool isValid() const { return validity == 0xAA; }
  // The byte at i; 0 out of range.
  char charAt(int i) const;
  char lastChar() const;
  int getEncodingTag() const { return encodingTag; }
  // 0 not set, 1 ANSI, 2 UTF-8; other values store 0.
  void setEncodingTag(int tag);

  // ---- setting and appending (a buffer's own bytes may be the source) ----
  void clear();
  void setString(const char* s);
  void setSb(const StringBuffer& other);
  void append(const char* s);
  // n bytes, NULs included; nothing for null or n <= 0.
  void appendN(const void* bytes, int n);
  void appendChar(char c);
  void appendCharN(char c, int n);
  void appendSb(const StringBuffer& other);
  void appendDb(const DataBuffer& db);
  void appendInt(int v);
  void prepend(const char* s);
  // Upper-case digit pairs, a space after every second byte, a LF after every sixteenth.
  void appendHexDump(const void* bytes, int n);
  void appendLastError();
  // The system's text for the code, then the whole text trimmed (trim2).
  void appendWindowsError(DWORD code);

  // ---- queries ----
  bool equals(const char* s) const;
  bool equalsIgnoreCase(const char* s) const;
  // -1, 0 or 1 by unsigned byte order.
  int compare(const char* s) const;
  bool beginsWith(const char* s) const;
  bool endsWith(const char* s) const;
  bool contains(const char* s) const;
  // Ignoring ASCII case; false for a null s and on an empty text.
  bool containsNoCase(const char* s) const;
  bool containsChar(char c) const;
  int countChar(char c) const;
  // The first n bytes (0 or more than the length: all) are below 0x80.
  bool is7bit(int n) const;
  int intValue() const;
  // "%d" into a buffer of the calling thread, valid until that thread's next call.
  static const char* formatIntStatic(int v);

  // ---- editing in place ----
  void trimSpaceTab();
  void trim2();
  void collapseWhitespace();
  void removeChar(char c);
  void removeCharFrom(char c, int pos);
  void truncateAtChar(char c);
  void replaceChar(char a, char b);
  // Every byte equal to one of the five bytes at set becomes c.
  void replaceAnyOf5(const char* set, char c);
  void shorten(int n);
  void toLowerCase();
  void toUpperCase();
  bool replaceFirst(const char* find, const char* repl);
  int replaceAll(const char* find, const char* repl);
  void encodeXmlEntities();
  void toCRLF();
  void toLF();
  // Keeps only what follows the last '/' or '\'.
  void stripDirectory();

  // ---- splitting (the text as a C string; parts are new StringBuffers appended
  // to out, owned by the caller; an allocation failure stops with the parts so far) ----
  // Every delimiter ends a part, empty parts included; with quotes a delimiter
  // inside double quotes, with escapes one after a backslash, does not. Quote and
  // backslash characters stay in the parts. An empty text gives no parts.
  void split(ExtPtrArray& out, char delimiter, bool quotes, bool escapes) const;
  // The non-empty pieces between occurrences of separator; maxParts 0 = no limit,
  // the rest of the text after the last allowed piece is dropped. An empty
  // separator gives the whole text as one piece.
  void splitAtString(const StringBuffer& separator, ExtPtrArray& out, int maxParts) const;
  // name = value: both trimmed, one pair of double quotes around the value removed.
  void splitNameValue(StringBuffer& name, StringBuffer& value) const;

  // ---- code-page conversion in place (the converter's output replaces the text,
  // also when it reports characters it could not convert) ----
  void utf8ToAnsi();
  void ansiToCodePage(int codePage);
  // Nothing for an empty text, a page of 0, or 7-bit text from 437 to a page
  // that agrees with it below 0x80 (65001, 1252, 28591).
  void convertEncoding(int fromCodePage, int toCodePage);

  // ---- whole-file loading (null log: no messages) ----
  // A new buffer holding the whole file, or null. A "file:///" prefix (any case)
  // is dropped and '|' read as ':'. Files too large for the text fail.
  static StringBuffer* loadFile(XString& path, LogBase* log);
  // Appends the whole file. A text starting with a UTF-16 byte-order mark is then
  // converted to UTF-8 as a whole; a leading UTF-8 mark is removed. On failure
  // the text stays as it was.
  bool loadFromFile(XString& path, LogBase* log);

 private:
  void checkValid() const;
  void initBlock(int64_t bytes);
  bool isOwnText(const void* p) const;
  // Moves the text into a block of newCapacity bytes; false (text unchanged) on failure.
  bool growTo(int64_t newCapacity);
  void updateGrowBy();
  void appendBytes(const char* bytes, int n, bool cString);
  void setLength(int n);
  void replaceByConverted(DataBuffer& converted);

  uint8_t validity;
  uint8_t encodingTag;
  char* text;
  int32_t capacity;
  int32_t length;
  int32_t growBy;
};
