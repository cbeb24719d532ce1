// Flat lookups over the built-in code-page maps, so that the converter's table legs
// cost one or two array reads per character. Each page's lookups are built once, on
// first use, from the page's maps and then shared read-only by every thread.
#pragma once

#include "platform/WinTypes.h"

// Entries of both tables: bit 16 set when the key has a mapping.
constexpr uint32_t kCodePageMapped = 0x10000;

// Page bytes to UTF-16. A single-byte page uses `single` only; its entry for byte 0 is
// unmapped (the converter writes U+0000 for it).
struct ToUnicodeTable {
  bool multiByte;
  bool asciiSame;
  // Bytes 0x00-0x7F map to the same units (whatever the stored flag says).
  bool asciiIdentity;
  // Unit of each one-byte key (kCodePageMapped | unit).
  uint32_t single[256];
  // Two-byte keys by lead byte; leads without any point at one shared empty row.
  const uint32_t* pairs[256];
  bool leadHasPairs[256];
};

// UTF-16 units to page bytes: rows[unit >> 8][unit & 0xFF] holds the length (1-3) in
// bits 24-25 and the bytes from bits 0-7 on, first byte lowest; 0 unmapped.
struct FromUnicodeTable {
  bool asciiSame;
  const uint32_t* rows[256];
};

class CodePageCache {
 public:
  // Null when the page has no table (or its lookups could not be allocated).
  static const ToUnicodeTable* toUnicode(int codePage);
  static const FromUnicodeTable* fromUnicode(int codePage);
};
