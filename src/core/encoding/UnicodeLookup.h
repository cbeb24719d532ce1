// Flat map of a single-byte code page towards UTF-16: one unit per byte value.
// A unit of 0 means that the byte has no mapping (byte 0x00 itself is left to
// the converter).
#pragma once

#include "platform/WinTypes.h"

class UnicodeLookup {
 public:
  UnicodeLookup();
  virtual ~UnicodeLookup();

  char16_t get(uint8_t b) const { return units[b]; }
  void set(uint8_t b, char16_t u) { units[b] = b == 0 ? 0 : u; }
  const char16_t* table() const { return units; }

 private:
  char16_t units[256];
};
