/*
 * Converts between UTF-8, UTF-16LE and UTF-32, appending to the output buffer. UTF-8 to UTF-32
 * stops at the first illegal sequence, and what was converted before it still reaches the output.
 * The other transforms carry on past bad input and report it through the return value: UTF-32
 * values are replaced, while bad UTF-8 bytes and lone surrogates are left out. The UTF-16
 * transforms handle common cases inline and pass the rest to the single-character helpers.
 */
#include "core/encoding/Utf8.h"

#include <array>
#include <bit>
#include <cstring>

#include "core/DataBuffer.h"
#include "core/encoding/OutputChunk.h"
#include "core/encoding/Utf16.h"
#include "core/encoding/Utf8Char.h"

namespace {

// Trailing bytes announced by each lead byte (continuation bytes count 0 and are
// then refused by isLegalUtf8).
constexpr std::array<uint8_t, 256> kTrailing = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0; b < 256; ++b) {
    // Leads from 0xF8 up announce four or five trailing bytes; isLegalUtf8 refuses them because it
    // accepts no length above 4.
    t[b] = b < 0xC0 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : b < 0xF8 ? 3 : b < 0xFC ? 4 : 5;
  }
  return t;
}();

// Subtracted after summing a sequence with 6-bit shifts: removes the lead marks
// and continuation tags, by trailing-byte count.
constexpr uint32_t kOffsets[6] = {0x00000000u, 0x00003080u, 0x000E2080u,
                                  0x03C82080u, 0xFA082080u, 0x82082080u};

// Lead-byte marks by sequence length.
constexpr uint8_t kLeadMarks[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

const uint8_t* bytesOf(const DataBuffer& b) {
  return b.getData();
}

bool utf8ToUtf32Order(const DataBuffer& in, DataBuffer& out, bool bigEndian) {
  const uint32_t n = in.getSize();
  if (n == 0) return true;
  const uint8_t* p = bytesOf(in);
  OutputChunk<4096> chunk(out);
  uint32_t i = 0;
  while (i < n) {
    const int t = kTrailing[p[i]];
    // The length test must come first: it keeps isLegalUtf8 from reading past the end of the
    // input.
    if (static_cast<uint32_t>(t) >= n - i || !isLegalUtf8(p + i, t + 1)) return false;
    uint32_t v = 0;
    for (int k = 0; k <= t; ++k) {
      if (k != 0) v <<= 6;
      v += p[i + k];
    }
    // For 0xC3 0xA9 the sum is (0xC3 << 6) + 0xA9 = 0x3169, and subtracting 0x3080 leaves U+00E9.
    v -= kOffsets[t];
    i += static_cast<uint32_t>(t) + 1;
    uint8_t* o = chunk.reserve(4);
    if (bigEndian) {
      o[0] = static_cast<uint8_t>(v >> 24);
      o[1] = static_cast<uint8_t>(v >> 16);
      o[2] = static_cast<uint8_t>(v >> 8);
      o[3] = static_cast<uint8_t>(v);
    } else {
      o[0] = static_cast<uint8_t>(v);
      o[1] = static_cast<uint8_t>(v >> 8);
      o[2] = static_cast<uint8_t>(v >> 16);
      o[3] = static_cast<uint8_t>(v >> 24);
    }
    chunk.commit(4);
  }
  return true;
}

}  // namespace

bool isLegalUtf8(const uint8_t* bytes, int length) {
  if (bytes == nullptr || length < 1 || length > 4) return false;
  const uint8_t lead = bytes[0];
  // The lead byte must announce exactly the given length. The switch then falls through from the
  // last byte to the first, each case checking one byte.
  if (length != kTrailing[lead] + 1) return false;
  switch (length) {
    case 4:
      if (bytes[3] < 0x80 || bytes[3] > 0xBF) return false;
      [[fallthrough]];
    case 3:
      if (bytes[2] < 0x80 || bytes[2] > 0xBF) return false;
      [[fallthrough]];
    case 2: {
      const uint8_t a = bytes[1];
      if (a > 0xBF) return false;
      // The second byte has a narrower range after some leads. 0xE0 and 0xF0 need a higher
      // minimum, since lower values would fit a shorter form; 0xED stops at 0x9F to exclude
      // surrogates, and 0xF4 at 0x8F to stay within U+10FFFF.
      switch (lead) {
        case 0xE0:
          if (a < 0xA0) return false;
          break;
        case 0xED:
          if (a < 0x80 || a > 0x9F) return false;
          break;
        case 0xF0:
          if (a < 0x90) return false;
          break;
        case 0xF4:
          if (a < 0x80 || a > 0x8F) return false;
          break;
        default:
          if (a < 0x80) return false;
          break;
      }
      [[fallthrough]];
    }
    case 1:
      // 0x80-0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms of
      // ASCII.
      if (lead >= 0x80 && lead < 0xC2) return false;
      break;
  }
  // 0xF5-0xF7 pass the length test as four-byte leads, so they are refused here.
  return lead <= 0xF4;
}

// Gives the number of bytes to step over: 0 without input, the full length of a legal sequence,
// and 1 for an illegal one, so that a caller always advances.
int utf8SequenceLength(const uint8_t* bytes, int remaining) {
  if (bytes == nullptr || remaining <= 0) return 0;
  const uint8_t lead = bytes[0];
  if ((lead >= 0x80 && lead < 0xC2) || lead > 0xF4) return 1;  // starts no sequence at all
  const int n = kTrailing[lead] + 1;
  // A sequence cut off by the end takes all that is left, without checking those bytes: 0xE2 0x82
  // alone gives 2.
  if (n > remaining) return remaining;
  return isLegalUtf8(bytes, n) ? n : 1;
}

bool utf8ToUtf32(const DataBuffer& in, DataBuffer& out) { return utf8ToUtf32Order(in, out, false); }

bool utf8ToUtf32BE(const DataBuffer& in, DataBuffer& out) { return utf8ToUtf32Order(in, out, true); }

bool utf32ToUtf8(const DataBuffer& in, DataBuffer& out) {
  const uint32_t n = in.getSize();
  if (n == 0) return true;
  if (n < 4) return false;
  const uint8_t* p = bytesOf(in);
  bool ok = (n % 4) == 0;
  OutputChunk<4096> chunk(out);
  // One to three bytes left at the end are not converted; ok is already false for them.
  for (uint32_t i = 0; i + 4 <= n; i += 4) {
    uint32_t v = static_cast<uint32_t>(p[i]) | static_cast<uint32_t>(p[i + 1]) << 8 |
                 static_cast<uint32_t>(p[i + 2]) << 16 | static_cast<uint32_t>(p[i + 3]) << 24;
    if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) {
      // The replacement character keeps one output character for each input value.
      v = 0xFFFD;
      ok = false;
    }
    const int len = v < 0x80 ? 1 : v < 0x800 ? 2 : v < 0x10000 ? 3 : 4;
    uint8_t* o = chunk.reserve(4);
    // Fills the continuation bytes from the last backwards, six bits each. U+20AC gives 0xAC, then
    // 0x82, and the remaining 2 joins the mark 0xE0 as 0xE2.
    for (int k = len - 1; k > 0; --k) {
      o[k] = static_cast<uint8_t>(0x80 | (v & 0x3F));
      v >>= 6;
    }
    o[0] = static_cast<uint8_t>(kLeadMarks[len] | v);
    chunk.commit(static_cast<uint32_t>(len));
  }
  return ok;
}

namespace {

// Bits that must be clear for four UTF-16LE units, loaded as one word, to be below U+0080.
constexpr uint64_t kWideAsciiMask =
    std::endian::native == std::endian::little ? 0xFF80FF80FF80FF80ull : 0x80FF80FF80FF80FFull;

uint64_t load64(const uint8_t* p) {
  // Copied with memcpy because p may have any alignment; reading through a cast pointer would be
  // undefined behaviour.
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

// Both transforms stage their output in a stack block and keep the write
// pointer in a local, so the byte stores cannot make the compiler reload it;
// each step writes at most kStep bytes.
constexpr uint32_t kStage = 16384;
// The largest step is eight ASCII bytes widened to 16. A new step that writes more needs a larger
// value here, or it could overrun the stage.
constexpr uint32_t kStep = 16;

bool utf8ToUtf16(const DataBuffer& in, DataBuffer& out) {
  const uint32_t n = in.getSize();
  if (n == 0) return true;
  const uint8_t* p = bytesOf(in);
  uint8_t stage[kStage];
  uint8_t* o = stage;
  // The last position from which a full step still fits, so one test at the top of each turn is
  // enough.
  uint8_t* const limit = stage + kStage - kStep;
  bool ok = true;
  uint32_t i = 0;
  while (i < n) {
    if (o > limit) {
      out.append(stage, static_cast<uint32_t>(o - stage));
      o = stage;
    }
    // The mask tests the top bit of every byte, so it works in either byte order.
    if (n - i >= 8 && (load64(p + i) & 0x8080808080808080ull) == 0) {  // eight ASCII bytes
      for (int k = 0; k < 8; ++k) {
        o[2 * k] = p[i + static_cast<uint32_t>(k)];
        o[2 * k + 1] = 0;
      }
      o += 16;
      i += 8;
      continue;
    }
    const uint8_t lead = p[i];
    uint32_t ch;
    if (lead < 0x80) {
      ch = lead;
      ++i;
    } else if (lead >= 0xC2 && lead < 0xE0 && n - i >= 2 && (p[i + 1] & 0xC0) == 0x80) {
      ch = (lead & 0x1Fu) << 6 | (p[i + 1] & 0x3Fu);
      i += 2;
    } else if (lead > 0xE0 && lead < 0xF0 && lead != 0xED && n - i >= 3 &&
               (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80) {
      // Three bytes whose lead needs no range check of the second byte.
      ch = (lead & 0x0Fu) << 12 | (p[i + 1] & 0x3Fu) << 6 | (p[i + 2] & 0x3Fu);
      i += 3;
    } else {
      // Takes what the branches above leave: leads 0xE0 and 0xED, four-byte sequences, and
      // malformed or cut-off input.
      const int r = utf8DecodeChar(p + i, n - i, &ch);
      if (r <= 0) {
        ok = false;
        // Only one byte is skipped and nothing is written, so decoding tries again at the very
        // next byte.
        ++i;
        continue;
      }
      i += static_cast<uint32_t>(r);
      // May write a surrogate pair, so the pointer moves by the returned count and the two-byte
      // store below is bypassed.
      o += utf16PutChar(ch, o);
      continue;
    }
    o[0] = static_cast<uint8_t>(ch);
    o[1] = static_cast<uint8_t>(ch >> 8);
    o += 2;
  }
  if (o != stage) out.append(stage, static_cast<uint32_t>(o - stage));
  return ok;
}

bool utf16ToUtf8(const DataBuffer& in, DataBuffer& out) {
  const uint32_t n = in.getSize();
  if (n == 0) return true;
  const uint8_t* p = bytesOf(in);
  const uint32_t units = n / 2;
  // An odd last byte is no whole unit; it is left out and makes the result false.
  bool ok = (n % 2) == 0;
  uint8_t stage[kStage];
  uint8_t* o = stage;
  uint8_t* const limit = stage + kStage - kStep;
  uint32_t i = 0;
  while (i < units) {
    if (o > limit) {
      out.append(stage, static_cast<uint32_t>(o - stage));
      o = stage;
    }
    // The count test keeps the eight-byte load inside the input.
    if (units - i >= 4 && (load64(p + 2 * i) & kWideAsciiMask) == 0) {  // four units below U+0080
      for (int k = 0; k < 4; ++k) o[k] = p[2 * (i + static_cast<uint32_t>(k))];
      o += 4;
      i += 4;
      continue;
    }
    const uint32_t u = static_cast<uint32_t>(p[2 * i] | p[2 * i + 1] << 8);
    if (u < 0x80) {
      *o++ = static_cast<uint8_t>(u);
      ++i;
    } else if (u < 0x800) {
      o[0] = static_cast<uint8_t>(0xC0 | u >> 6);
      o[1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
      o += 2;
      ++i;
    } else if (u < 0xD800 || u > 0xDFFF) {
      o[0] = static_cast<uint8_t>(0xE0 | u >> 12);
      o[1] = static_cast<uint8_t>(0x80 | (u >> 6 & 0x3F));
      o[2] = static_cast<uint8_t>(0x80 | (u & 0x3F));
      o += 3;
      ++i;
    } else {
      uint32_t ch;
      // Moves past one unit or a whole pair before encoding, so a refused surrogate is skipped and
      // the loop still advances.
      i += static_cast<uint32_t>(utf16NextChar(p + 2 * i, units - i, &ch));
      const int r = utf8EncodeChar(ch, o);  // a lone surrogate is refused
      if (r < 0) ok = false;
      else o += r;
    }
  }
  // Hands over what has gathered since the last full stage.
  if (o != stage) out.append(stage, static_cast<uint32_t>(o - stage));
  return ok;
}
