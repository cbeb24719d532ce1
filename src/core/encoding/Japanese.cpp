/*
 * Converts between ISO-2022-JP, where escape sequences decide what the following bytes mean, and
 * Shift_JIS, where the byte values themselves do. Each direction is a single pass whose mode flags
 * are local, so every call starts in one-byte mode and nothing carries over to the next. Output
 * collects in a Chunk, whose destructor passes the rest to the caller's buffer on every return
 * path.
 */
#include "core/encoding/Japanese.h"

#include "core/DataBuffer.h"
#include "core/encoding/OutputChunk.h"

namespace {

// Indexed by the katakana byte minus 0xA1, which gives 63 entries, each with the lead byte in the
// high half and the trail byte in the low half.
constexpr uint16_t kHalfToFull[0xDF - 0xA1 + 1] = {
#include "core/encoding/HalfWidthKatakana.inc"
};

constexpr uint8_t ESC = 0x1B;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;

using Chunk = OutputChunk<200>;

void putTwoByteMode(Chunk& o) {
  o.put(ESC);
  o.put('$');
  o.put('B');
}

void putOneByteMode(Chunk& o) {
  o.put(ESC);
  o.put('(');
  o.put('B');
}

// Shift_JIS pair (lead 0x81-0x9F / 0xE0-0xEF, trail 0x40-0xFC) to its JIS row and cell.
void sjisToJis(uint8_t c, uint8_t c2, uint8_t* j1, uint8_t* j2) {
  // One lead byte covers two JIS rows, and a trail below 0x9F selects the first of them. For 0x82
  // 0xA0 the row is (0x82 - 0x70) * 2 = 0x24 and the cell 0xA0 - 0x7E = 0x22. Trails above 0x7F
  // lose one more because Shift_JIS skips 0x7F.
  const int adjust = c2 < 0x9F ? 1 : 0;
  *j1 = static_cast<uint8_t>((c - (c < 0xA0 ? 0x70 : 0xB0)) * 2 - adjust);
  *j2 = static_cast<uint8_t>(c2 - (adjust == 0 ? 0x7E : (c2 > 0x7F ? 0x20 : 0x1F)));
}

}  // namespace

Japanese::~Japanese() = default;

bool Japanese::iso2022JpToSjis(const uint8_t* bytes, uint32_t length, DataBuffer& out) {
  if (bytes == nullptr || length == 0) return true;
  Chunk o(out);
  bool twoByte = false;
  bool katakana = false;
  bool ok = true;
  uint32_t i = 0;
  while (i < length) {
    const uint8_t c = bytes[i++];
    if (c == ESC) {
      // Escapes are never written; an unknown one is dropped with what was read for it.
      if (i >= length) return false;
      const uint8_t c1 = bytes[i++];
      if (c1 != '$' && c1 != '(') {
        ok = false;
        continue;
      }
      if (i >= length) return false;
      const uint8_t c2 = bytes[i++];
      if (c1 == '$' && (c2 == '@' || c2 == 'B')) {
        twoByte = true;
        katakana = false;
      } else if (c1 == '(' && (c2 == 'B' || c2 == 'J')) {
        twoByte = false;
        katakana = false;
      } else if (c1 == '(' && c2 == 'I') {
        katakana = true;
        twoByte = false;
      } else {
        ok = false;
      }
      continue;
    }
    if (c == CR || c == LF) {
      // A line end also ends two-byte mode, so a missing escape garbles no more than one line.
      // Katakana mode stays on.
      if (twoByte) twoByte = katakana = false;
      o.put(c);
    } else if (twoByte) {
      if (i >= length) return false;
      const uint8_t c2 = bytes[i++];
      // The reverse of sjisToJis: 0x24 0x22 gives (0x25 >> 1) + 0x70 = 0x82 and, the row being
      // even, 0x22 + 0x7E = 0xA0. Rows from 0x5F on use 0xB0 to jump over the lead values
      // 0xA0-0xDF.
      o.put(static_cast<uint8_t>(((c + 1) >> 1) + (c < 0x5F ? 0x70 : 0xB0)));
      o.put(static_cast<uint8_t>(c2 + ((c & 1) ? (c2 <= 0x5F ? 0x1F : 0x20) : 0x7E)));
    } else if (katakana) {
      o.put(static_cast<uint8_t>(c + 0x80));
    } else {
      o.put(c);
    }
  }
  return ok;
}

bool Japanese::sjisToIso2022Jp(const uint8_t* bytes, uint32_t length, DataBuffer& out) {
  if (bytes == nullptr || length == 0) return true;
  Chunk o(out);
  bool twoByte = false;
  bool ok = true;
  uint32_t i = 0;
  while (i < length) {
    const uint8_t c = bytes[i++];
    if (c == CR || c == LF) {
      // Each line must end in one-byte mode, so the escape goes out before the line break.
      if (twoByte) putOneByteMode(o);
      twoByte = false;
      o.put(c);
      continue;
    }
    if ((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xEF)) {
      if (i >= length) {
        ok = false;  // a lead byte without its trail byte
        break;
      }
      const uint8_t c2 = bytes[i++];
      if (c2 >= 0x40 && c2 <= 0xFC) {
        uint8_t j1, j2;
        sjisToJis(c, c2, &j1, &j2);
        // Escapes are written only when the mode changes, so a run of two-byte characters shares
        // one.
        if (!twoByte) putTwoByteMode(o);
        twoByte = true;
        o.put(j1);
        o.put(j2);
      } else {
        o.put(c);
        o.put(c2);
      }
      continue;
    }
    if (c < 0xA1 || c > 0xDF) {
      if (twoByte) putOneByteMode(o);
      twoByte = false;
      o.put(c);
      continue;
    }
    // Half-width katakana travels as its full-width twin in JIS X 0208.
    uint8_t f, s, j1, j2;
    // The return value skips a sound mark that was merged into the character; otherwise it would
    // be written again by itself.
    i += static_cast<uint32_t>(halfToFullKatakana(bytes + i, length - i, c, &f, &s));
    sjisToJis(f, s, &j1, &j2);
    if (!twoByte) putTwoByteMode(o);
    twoByte = true;
    o.put(j1);
    o.put(j2);
  }
  // Also reached after the break for a lone lead byte, so the output still ends in one-byte mode.
  if (twoByte) putOneByteMode(o);
  return ok;
}

int Japanese::halfToFullKatakana(const uint8_t* next, uint32_t remaining, uint8_t c, uint8_t* first,
                                 uint8_t* second) {
  if (c < 0xA1 || c > 0xDF) {
    // Not half-width katakana: nothing to widen; keeps the table index in range.
    *first = 0;
    *second = c;
    return 0;
  }
  const uint16_t full = kHalfToFull[c - 0xA1];
  uint8_t lead = static_cast<uint8_t>(full >> 8);
  uint8_t trail = static_cast<uint8_t>(full);
  int used = 0;
  if (next != nullptr && remaining > 0) {
    const uint8_t mark = next[0];
    const bool voicedBase = (c >= 0xB6 && c <= 0xC4) || (c >= 0xCA && c <= 0xCE) || c == 0xB3;
    const bool semiVoicedBase = c >= 0xCA && c <= 0xCE;
    if (mark == 0xDE && voicedBase) {
      // In Shift_JIS the voiced form directly follows its plain kana, and in the 0x6E-0x7A group
      // the semi-voiced form comes next. Hence plus one here and plus two below: 0x83 0x4A becomes
      // 0x83 0x4B.
      if ((trail >= 0x4A && trail <= 0x67) || (trail >= 0x6E && trail <= 0x7A)) {
        ++trail;
      } else if (lead == 0x83 && trail == 0x45) {
        trail = 0x94;  // U + voiced mark = VU
      }
      used = 1;
    } else if (mark == 0xDF && semiVoicedBase) {
      if (trail >= 0x6E && trail <= 0x7A) trail = static_cast<uint8_t>(trail + 2);
      used = 1;
    }
  }
  *first = lead;
  *second = trail;
  return used;
}
