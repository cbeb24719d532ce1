// One UTF-8 character each way, shared by the coder object and the
// whole-buffer transforms. Internal to the encoding folder.
#pragma once

#include "platform/WinTypes.h"

// Bytes used (> 0) with the character, -1 for invalid bytes, -2 for a valid
// start cut off by the end of the input.
inline int utf8DecodeChar(const uint8_t* bytes, uint32_t count, uint32_t* charOut) {
  if (bytes == nullptr || count == 0) return -2;
  const uint32_t lead = bytes[0];
  if (lead < 0x80) {
    *charOut = lead;
    return 1;
  }
  if (lead < 0xC2 || lead > 0xF4) return -1;

  uint32_t need;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (lead < 0xE0) {
    need = 2;
  } else if (lead < 0xF0) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;       // overlong
    else if (lead == 0xED) hi = 0x9F;  // surrogates
  } else {
    need = 4;
    if (lead == 0xF0) lo = 0x90;       // overlong
    else if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  }

  // A cut-off sequence is "incomplete" only when what is there is a valid start.
  const uint32_t have = count < need ? count : need;
  if (have >= 2 && (bytes[1] < lo || bytes[1] > hi)) return -1;
  for (uint32_t i = 2; i < have; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return -1;
  }
  if (count < need) return -2;

  uint32_t ch;
  switch (need) {
    case 2:
      ch = (lead & 0x1F) << 6 | (bytes[1] & 0x3F);
      break;
    case 3:
      ch = (lead & 0x0F) << 12 | (bytes[1] & 0x3F) << 6 | (bytes[2] & 0x3F);
      break;
    default:
      ch = (lead & 0x07) << 18 | (bytes[1] & 0x3F) << 12 | (bytes[2] & 0x3F) << 6 | (bytes[3] & 0x3F);
      break;
  }
  *charOut = ch;
  return static_cast<int>(need);
}

// Bytes written (1-4), or -1 for a surrogate or a value above U+10FFFF.
inline int utf8EncodeChar(uint32_t ch, uint8_t* out) {
  if (ch < 0x80) {
    out[0] = static_cast<uint8_t>(ch);
    return 1;
  }
  if (ch < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | ch >> 6);
    out[1] = static_cast<uint8_t>(0x80 | (ch & 0x3F));
    return 2;
  }
  if (ch < 0x10000) {
    if (ch >= 0xD800 && ch <= 0xDFFF) return -1;  // a lone surrogate is not a character
    out[0] = static_cast<uint8_t>(0xE0 | ch >> 12);
    out[1] = static_cast<uint8_t>(0x80 | (ch >> 6 & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (ch & 0x3F));
    return 3;
  }
  if (ch < 0x110000) {
    out[0] = static_cast<uint8_t>(0xF0 | ch >> 18);
    out[1] = static_cast<uint8_t>(0x80 | (ch >> 12 & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (ch >> 6 & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (ch & 0x3F));
    return 4;
  }
  return -1;
}
