#include "core/Adler32.h"

#include <zlib.h>

uint32_t adler32Update(uint32_t adler, const uint8_t* data, int32_t length) {
  if (length < 1 || !data) return adler;
  // zlib assumes both halves are already reduced; an arbitrary start value
  // gives the same result once they are, since every step is taken mod 65521.
  const uint32_t a = (adler & 0xFFFFu) % 65521u;
  const uint32_t b = (adler >> 16) % 65521u;
  return static_cast<uint32_t>(adler32_z((b << 16) | a, data, static_cast<size_t>(length)));
}
