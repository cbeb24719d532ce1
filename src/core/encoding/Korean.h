// ISO-2022-KR (code page 50225, RFC 1557) <-> EUC-KR (949) by shifting KS X 1001
// bytes between G1 (SO/SI, 7-bit) and the high half.
#pragma once

#include "platform/WinTypes.h"

class DataBuffer;

class Korean {
 public:
  Korean() = default;
  virtual ~Korean();

  // Both append to out; null input or length 0 writes nothing. They return false
  // when input bytes had to be dropped (an ESC that is not the KS X 1001
  // designation, a two-byte character cut off by the end).
  bool iso2022KrToEucKr(const uint8_t* bytes, uint32_t length, DataBuffer& out);
  bool eucKrToIso2022Kr(const uint8_t* bytes, uint32_t length, DataBuffer& out);
};
