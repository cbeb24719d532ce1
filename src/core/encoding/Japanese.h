// ISO-2022-JP (code pages 50220-50222) <-> Shift_JIS (932) by JIS X 0208 row
// arithmetic; Shift_JIS half-width katakana is widened on the way out.
#pragma once

#include "platform/WinTypes.h"

class DataBuffer;

class Japanese {
 public:
  Japanese() = default;
  virtual ~Japanese();

  // Both append to out; null input or length 0 writes nothing. They return false
  // when input bytes had to be dropped (an escape or a two-byte character cut
  // off by the end, an unknown escape, a lone lead byte at the end).
  bool iso2022JpToSjis(const uint8_t* bytes, uint32_t length, DataBuffer& out);
  bool sjisToIso2022Jp(const uint8_t* bytes, uint32_t length, DataBuffer& out);

  // Full-width Shift_JIS code of the half-width katakana c (0xA1-0xDF), combined
  // with a following voiced or semi-voiced sound mark when the pair has one
  // full-width character. next/remaining: the bytes after c. Returns how many of
  // them were used (0 or 1).
  int halfToFullKatakana(const uint8_t* next, uint32_t remaining, uint8_t c, uint8_t* first,
                         uint8_t* second);
};
