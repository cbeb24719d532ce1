/*
 * Walks a cursor through an owned text so that parsers can skip, search and capture pieces of it.
 * The cursor is an index, while textChars caches the address of the text; each method that changes
 * the text fetches it again, since the characters may have moved. Scans start from here(), which
 * clamps the index to the terminator. The capture methods measure a length and hand it to take,
 * which appends and advances.
 */
#include "core/ParseEngine.h"

#include <cstring>

#include "core/TextFunctions.h"

// here() adds to textChars without a null check, so it is set even before any text arrives.
ParseEngine::ParseEngine() : textChars(nullptr), position(0) { textChars = text.getString(); }

ParseEngine::~ParseEngine() {}

void ParseEngine::setString(const char* s) {
  text.setString(s ? s : "");
  textChars = text.getString();
  position = 0;
}

void ParseEngine::appendText(const char* s) {
  if (!s) return;
  text.append(s);
  textChars = text.getString();
}

const char* ParseEngine::here() const {
  uint32_t len = static_cast<uint32_t>(text.getSize());
  return textChars + (position < len ? position : len);
}

bool ParseEngine::atEnd() const { return *here() == 0; }

// k must not reach past the terminator; the callers get it from scans that stop there.
void ParseEngine::take(uint32_t k, StringBuffer& out) {
  if (k == 0) return;
  out.appendN(here(), static_cast<int>(k));
  position += k;
}

void ParseEngine::skipChars(const char* set) {
  if (!set || !*set || atEnd()) return;
  position += static_cast<uint32_t>(std::strspn(here(), set));
}

void ParseEngine::skipAnyOf4(char a, char b, char c, char d) {
  const char* p = here();
  const char* start = p;
  while (*p && (*p == a || *p == b || *p == c || *p == d)) ++p;
  position += static_cast<uint32_t>(p - start);
}

void ParseEngine::seekChar(char c) {
  if (atEnd()) return;
  const char* p = here();
  const char* hit = c ? std::strchr(p, c) : nullptr;
  position += static_cast<uint32_t>(hit ? hit - p : std::strlen(p));
}

bool ParseEngine::seekTextNoCase(const char* s) {
  const char* p = here();
  const char* hit = stristr(p, s);
  if (!hit) return false;
  position += static_cast<uint32_t>(hit - p);
  return true;
}

void ParseEngine::captureToAnyOf(const char* set, StringBuffer& out) {
  if (!set || !*set) return;
  take(static_cast<uint32_t>(std::strcspn(here(), set)), out);
}

void ParseEngine::captureToAnyOfUnescaped(const char* set, StringBuffer& out) {
  if (!set || !*set) return;
  const char* start = here();
  const char* p = start;
  while (*p) {
    // Testing for the start first keeps p[-1] from looking before the cursor, which at position 0
    // would be outside the text. The backslash itself is captured: with ; as the set, a\;b;c gives
    // a\;b.
    if (std::strchr(set, *p) && (p == start || p[-1] != '\\')) break;
    ++p;
  }
  take(static_cast<uint32_t>(p - start), out);
}

void ParseEngine::captureToAnyOf4(const char set[4], StringBuffer& out) {
  if (!set) return;
  const char* start = here();
  const char* p = start;
  while (*p && *p != set[0] && *p != set[1] && *p != set[2] && *p != set[3]) ++p;
  take(static_cast<uint32_t>(p - start), out);
}

void ParseEngine::captureToChar(char c, StringBuffer& out) {
  const char* start = here();
  const char* hit = c ? std::strchr(start, c) : nullptr;
  take(static_cast<uint32_t>(hit ? hit - start : std::strlen(start)), out);
}

void ParseEngine::captureToCharOutsideQuotes(char c, StringBuffer& out) {
  const char* start = here();
  const char* p = start;
  bool quoted = false;
  char quote = 0;
  for (; *p; ++p) {
    if (!quoted && *p == c) break;
    if (*p == '"' || *p == '\'') {
      if (!quoted) {
        quoted = true;
        // The opening mark is remembered so that the other kind is plain text inside: in "it's"
        // the apostrophe does not end the stretch.
        quote = *p;
      } else if (*p == quote) {
        quoted = false;
      }
    }
  }
  // An unclosed quote makes the loop run to the terminator. Capturing to ; in it's;x therefore
  // ends up in the fallback, which still gives it's.
  if (*p && *p == c) {
    take(static_cast<uint32_t>(p - start), out);
    return;
  }
  // No c outside quotes: fall back to the first c anywhere.
  captureToChar(c, out);
}

void ParseEngine::removeCharFromPos(char c) {
  if (position >= static_cast<uint32_t>(text.getSize())) return;
  text.removeCharFrom(c, static_cast<int>(position));
  textChars = text.getString();
}
