#include "core/encoding/ContentCoding.h"

#include <climits>

#include "platform/WinKernel.h"

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Indexed by character minus '+', covering '+' to 'z'; 0x7F marks the
// characters of that range that are not in the alphabet.
constexpr unsigned char kNotBase64 = 0x7F;
struct Base64DecodeTable {
  unsigned char v[80];
  constexpr Base64DecodeTable() : v() {
    for (unsigned char& e : v) e = kNotBase64;
    for (int i = 0; i < 64; ++i) v[kBase64Alphabet[i] - '+'] = static_cast<unsigned char>(i);
  }
};
constexpr Base64DecodeTable kBase64Decode;

inline unsigned char base64Value(unsigned char c) {
  unsigned idx = static_cast<unsigned>(c) - '+';
  return idx < 80 ? kBase64Decode.v[idx] : kNotBase64;
}

void* allocBlock(uint64_t bytes) {
  if (bytes > static_cast<uint64_t>(SIZE_MAX)) return nullptr;
  return HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(bytes));
}

// Writes the four characters of one full group.
inline void encodeGroup(const unsigned char* in, char* out) {
  out[0] = kBase64Alphabet[in[0] >> 2];
  out[1] = kBase64Alphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
  out[2] = kBase64Alphabet[((in[1] & 0x0F) << 2) | (in[2] >> 6)];
  out[3] = kBase64Alphabet[in[2] & 0x3F];
}

// Writes the padded group of the last one or two bytes; returns 4.
inline int encodeTail(const unsigned char* in, int left, char* out) {
  out[0] = kBase64Alphabet[in[0] >> 2];
  if (left == 1) {
    out[1] = kBase64Alphabet[(in[0] & 0x03) << 4];
    out[2] = '=';
  } else {
    out[1] = kBase64Alphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
    out[2] = kBase64Alphabet[(in[1] & 0x0F) << 2];
  }
  out[3] = '=';
  return 4;
}

}  // namespace

ContentCoding::ContentCoding() : lineLength(72), escapeCommas(false) {}

ContentCoding::~ContentCoding() {}

char* ContentCoding::encodeBase64Static(const void* bytes, int n, unsigned* outLen) {
  if (!outLen) return nullptr;
  *outLen = 0;
  if (!bytes || n <= 0) return nullptr;
  uint64_t chars = (static_cast<uint64_t>(n) + 2) / 3 * 4;
  if (chars > UINT_MAX) return nullptr;
  char* block = static_cast<char*>(allocBlock(chars + 1));
  if (!block) return nullptr;
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  char* out = block;
  int i = 0;
  for (; n - i >= 3; i += 3, out += 4) encodeGroup(in + i, out);
  if (i < n) out += encodeTail(in + i, n - i, out);
  *out = 0;
  *outLen = static_cast<unsigned>(out - block);
  return block;
}

unsigned char* ContentCoding::decodeBase64Block(const char* text, int n, unsigned* outLen, bool* done) {
  bool ignored;
  if (!done) done = &ignored;
  *done = false;
  if (!outLen) return nullptr;
  *outLen = 0;
  if (!text || n <= 0) {
    *done = true;
    return nullptr;
  }
  uint64_t room = 3 * static_cast<uint64_t>(n) / 4 + 4;
  unsigned char* block = static_cast<unsigned char*>(allocBlock(room));
  if (!block) return nullptr;

  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + n;
  unsigned char* out = block;
  uint32_t acc = 0;
  int bits = 0;
  while (p < end) {
    // Fast path: four alphabet characters in a row give three bytes.
    if (bits == 0 && end - p >= 4) {
      unsigned char a = base64Value(p[0]), b = base64Value(p[1]), c = base64Value(p[2]), d = base64Value(p[3]);
      if ((a | b | c | d) < 64) {
        uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                     (static_cast<uint32_t>(c) << 6) | d;
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
        out += 3;
        p += 4;
        continue;
      }
    }
    unsigned char c = *p++;
    if (c == '=' || c == 0) break;
    unsigned char v = base64Value(c);
    if (v == kNotBase64) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out++ = static_cast<unsigned char>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  *outLen = static_cast<unsigned>(out - block);
  *done = true;
  return block;
}

unsigned char* ContentCoding::decodeBase64Static(const char* text, int n, unsigned* outLen) {
  if (!outLen) return nullptr;
  bool done = false;
  return decodeBase64Block(text, n, outLen, &done);
}
