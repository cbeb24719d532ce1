// A forward-moving cursor over an owned 8-bit text for hand-written parsers.
// Every scan stops at the terminating zero; captures append to their output
// and leave the cursor on the stopping character without consuming it.
#pragma once

#include "core/StringBuffer.h"
#include "platform/WinTypes.h"

class ParseEngine {
 public:
  ParseEngine();
  virtual ~ParseEngine();

  ParseEngine(const ParseEngine&) = delete;
  ParseEngine& operator=(const ParseEngine&) = delete;

  // The text becomes s (empty for null); the cursor goes to its start.
  void setString(const char* s);
  // Appends s (nothing for null); the cursor stays.
  void appendText(const char* s);

  // The character at the cursor is zero (also past the end of the text).
  bool atEnd() const;
  // Moves over every character in set.
  void skipChars(const char* set);
  // Moves over every character equal to one of the four (none may be zero).
  void skipAnyOf4(char a, char b, char c, char d);
  // Moves to the next c at or after the cursor, or to the end.
  void seekChar(char c);
  // Moves to the next match of s ignoring ASCII case; false (cursor kept)
  // when there is none.
  bool seekTextNoCase(const char* s);

  // Captures up to the first character of set, or to the end.
  void captureToAnyOf(const char* set, StringBuffer& out);
  // The same, but a set character right after a backslash does not stop the
  // capture unless it is the first character captured.
  void captureToAnyOfUnescaped(const char* set, StringBuffer& out);
  // The same with exactly four stop characters.
  void captureToAnyOf4(const char set[4], StringBuffer& out);
  void captureToChar(char c, StringBuffer& out);
  // Captures up to c outside single- or double-quoted stretches; without such
  // a c, up to the first c anywhere (or the end).
  void captureToCharOutsideQuotes(char c, StringBuffer& out);

  // Deletes every c at and after the cursor; the cursor keeps its index.
  void removeCharFromPos(char c);

  uint32_t getPosition() const { return position; }
  // The character at the cursor (0 at the end), and one step over it.
  char currentChar() const { return *here(); }
  void stepOver() {
    if (*here() != '\0') ++position;
  }

 private:
  // The cursor's character; the terminator should the cursor ever lie past
  // the end, so no scan can read beyond the text.
  const char* here() const;
  // Appends the k characters at the cursor and moves over them.
  void take(uint32_t k, StringBuffer& out);

  StringBuffer text;
  const char* textChars;
  uint32_t position;
};
