/*
 * Converts Korean text by adding or removing the high bit of each byte of a two-byte character,
 * while SO and SI mark where such characters begin and end in the 7-bit form. One local flag
 * records the current shift state, so calls are independent of each other.
 */
#include "core/encoding/Korean.h"

#include "core/DataBuffer.h"
#include "core/encoding/OutputChunk.h"

namespace {

constexpr uint8_t ESC = 0x1B;
constexpr uint8_t SO = 0x0E;
constexpr uint8_t SI = 0x0F;
constexpr uint8_t kDesignation[4] = {ESC, '$', ')', 'C'};

}  // namespace

Korean::~Korean() = default;

bool Korean::iso2022KrToEucKr(const uint8_t* bytes, uint32_t length, DataBuffer& out) {
  if (bytes == nullptr || length == 0) return true;
  OutputChunk<200> o(out);
  bool shifted = false;
  bool ok = true;
  uint32_t i = 0;
  while (i < length) {
    const uint8_t c = bytes[i++];
    if (c == ESC) {
      // The length test comes first so that the three bytes are read only if present. A
      // designation also returns to the unshifted state.
      if (length - i >= 3 && bytes[i] == '$' && bytes[i + 1] == ')' && bytes[i + 2] == 'C') {
        i += 3;
        shifted = false;
      } else {
        ok = false;  // an ESC of anything else is dropped alone
      }
    } else if (c == SO) {
      shifted = true;
    } else if (c == SI) {
      shifted = false;
    } else if (shifted) {
      if (i >= length) {
        ok = false;
        break;
      }
      o.put(static_cast<uint8_t>(c + 0x80));
      o.put(static_cast<uint8_t>(bytes[i++] + 0x80));
    } else {
      o.put(c);
    }
  }
  return ok;
}

bool Korean::eucKrToIso2022Kr(const uint8_t* bytes, uint32_t length, DataBuffer& out) {
  if (bytes == nullptr || length == 0) return true;
  // Appended directly, ahead of anything the chunk flushes later, so it always comes first, even
  // for pure ASCII text.
  out.append(kDesignation, sizeof kDesignation);
  OutputChunk<200> o(out);
  bool shifted = false;
  bool ok = true;
  uint32_t i = 0;
  while (i < length) {
    const uint8_t c = bytes[i++];
    if (c < 0x80) {
      if (shifted) o.put(SI);
      shifted = false;
      o.put(c);
      continue;
    }
    if (i >= length) {
      ok = false;  // a lead byte without its trail byte
      break;
    }
    // SO is written only on entering a run: 0x41 0xB0 0xA1 0x42 becomes 0x41 SO 0x30 0x21 SI 0x42.
    if (!shifted) o.put(SO);
    shifted = true;
    o.put(static_cast<uint8_t>(c - 0x80));
    o.put(static_cast<uint8_t>(bytes[i++] - 0x80));
  }
  return ok;
}
