/*
 * Converts UTF-16LE to UTF-7 and back by packing units into Base64 runs that open with '+', while
 * a set of plain ASCII characters is copied as it stands. Both directions share one read-only
 * table and keep the bits left over between characters in a small local accumulator. Output is
 * gathered in a stack chunk that flushes when the function returns.
 */
#include "core/encoding/Utf7.h"

#include "core/DataBuffer.h"
#include "core/encoding/OutputChunk.h"

namespace {

struct Utf7Classes {
  char alphabet[64];
  int8_t inverse[256];  // -1 for bytes outside the alphabet
  bool direct[128];     // written as themselves outside a run
};

Utf7Classes buildUtf7Classes() {
  Utf7Classes c{};
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // The value 0 belongs to 'A', so bytes outside the alphabet need a different mark.
  for (int i = 0; i < 256; ++i) c.inverse[i] = -1;
  for (int i = 0; i < 64; ++i) {
    c.alphabet[i] = alphabet[i];
    c.inverse[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  }
  const char* directSet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789'(),-./:? \t\r\n";
  for (const char* d = directSet; *d; ++d) c.direct[static_cast<uint8_t>(*d)] = true;
  return c;
}

// Built on first use; the function-local static makes a first use on two
// threads at once safe (one builds, the other waits).
const Utf7Classes& utf7Classes() {
  static const Utf7Classes classes = buildUtf7Classes();
  return classes;
}

const uint8_t* bytesOf(const DataBuffer& b) {
  return b.getData();
}

}  // namespace

bool utf16ToUtf7(const DataBuffer& in, DataBuffer& out) {
  const uint32_t n = in.getSize();
  if (n == 0) return true;
  const Utf7Classes& cls = utf7Classes();
  const uint8_t* p = bytesOf(in);
  const uint32_t units = n / 2;
  uint32_t i = 0;
  if (units > 0 && (p[0] | p[1] << 8) == 0xFEFF) i = 1;

  OutputChunk<1024> chunk(out);
  bool inRun = false;
  uint32_t bits = 0;  // at most 5 waiting bits + 16 new ones
  int nbits = 0;
  auto closeRun = [&] {
    // Left-over bits are moved to the top of a last six-bit digit, with zeros below them.
    if (nbits > 0) chunk.put(static_cast<uint8_t>(cls.alphabet[(bits << (6 - nbits)) & 0x3F]));
    bits = 0;
    nbits = 0;
    chunk.put('-');
    inRun = false;
  };
  for (; i < units; ++i) {
    const uint32_t u = static_cast<uint32_t>(p[2 * i] | p[2 * i + 1] << 8);
    const bool direct = u < 0x80 && cls.direct[u];
    if (direct) {
      // The closing '-' is written whatever follows. If the next character is itself '-', the
      // decoder would otherwise take it for the terminator.
      if (inRun) closeRun();
      chunk.put(static_cast<uint8_t>(u));
      continue;
    }
    if (!inRun) {
      chunk.put('+');
      // Outside a run '+' has the short form "+-". Inside one it is encoded like any other unit,
      // since it is not in the direct set.
      if (u == '+') {
        chunk.put('-');
        continue;
      }
      inRun = true;
    }
    // U+00E9 is 0000000011101001: the digits 000000 and 001110 give "AO", and the remaining 1001
    // is padded to 100100, 'k', so the result is "+AOk-".
    bits = (bits << 16) | u;
    nbits += 16;
    while (nbits >= 6) {
      nbits -= 6;
      chunk.put(static_cast<uint8_t>(cls.alphabet[(bits >> nbits) & 0x3F]));
    }
    // Drops the bits already written, so the next shift by 16 cannot overflow.
    bits &= (1u << nbits) - 1;
  }
  if (inRun) closeRun();
  return (n % 2) == 0;
}

bool utf7ToUtf16(const DataBuffer& in, DataBuffer& out) {
  const uint32_t n = in.getSize();
  if (n == 0) return true;
  const Utf7Classes& cls = utf7Classes();
  const uint8_t* p = bytesOf(in);

  OutputChunk<1024> chunk(out);
  auto putUnit = [&](uint32_t u) {
    chunk.put(static_cast<uint8_t>(u));
    chunk.put(static_cast<uint8_t>(u >> 8));
  };
  bool ok = true;
  bool inRun = false;
  bool firstInRun = false;
  bool wroteInRun = false;
  uint32_t bits = 0;
  int nbits = 0;
  // One step past the end: the end closes an open run like any other character.
  for (uint32_t i = 0; i <= n; ++i) {
    const bool atEnd = i == n;
    const uint8_t c = atEnd ? 0 : p[i];
    if (inRun) {
      if (!atEnd && cls.inverse[c] >= 0) {
        bits = (bits << 6) | static_cast<uint32_t>(cls.inverse[c]);
        nbits += 6;
        firstInRun = false;
        // At most 15 bits wait here before a digit adds six, so one digit completes at most one
        // unit.
        if (nbits >= 16) {
          nbits -= 16;
          putUnit(bits >> nbits);
          wroteInRun = true;
        }
        bits &= (1u << nbits) - 1;
        continue;
      }
      inRun = false;
      const bool dash = !atEnd && c == '-';
      if (dash && firstInRun) {
        putUnit('+');  // "+-" stands for '+'
      } else if (!wroteInRun) {
        ok = false;
      }
      // In "+AOk-" three digits carry 18 bits: 16 form U+00E9 and the last two must be zero.
      if (bits != 0) ok = false;  // pad bits must be zero
      bits = 0;
      nbits = 0;
      // Any other character that ends the run is not part of it and goes on to be handled as plain
      // text.
      if (dash) continue;  // the run's terminator is used up
    }
    if (atEnd) break;
    if (c == '+') {
      inRun = true;
      firstInRun = true;
      wroteInRun = false;
      continue;
    }
    if (c >= 0x80) ok = false;
    putUnit(c);
  }
  return ok;
}
