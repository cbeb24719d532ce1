/*
 * Upper-cases ASCII letters and searches text ignoring their case.
 */
#include "core/TextFunctions.h"

char toUpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

const char* stristr(const char* haystack, const char* needle) {
  if (!haystack || !needle || !*haystack || !*needle) return nullptr;
  const char first = toUpperAscii(*needle);
  for (const char* h = haystack; *h; ++h) {
    if (toUpperAscii(*h) != first) continue;
    const char* a = h + 1;
    const char* b = needle + 1;
    // Needs no test for the end of the haystack: its NUL differs from the non-zero *b and ends the
    // loop.
    while (*b && toUpperAscii(*a) == toUpperAscii(*b)) {
      ++a;
      ++b;
    }
    if (!*b) return h;
    // The rest of the haystack is shorter than the needle.
    if (!*a) return nullptr;
  }
  return nullptr;
}
