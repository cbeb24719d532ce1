// One-character coder between bytes of a page and Unicode characters.
//
// Characters are exchanged as code points (U+0000-U+10FFFF), not as UTF-16
// units, so a character above U+FFFF is one call on both sides; the loops turn
// code points into UTF-16 with utf16PutChar / utf16NextChar (Utf16.h).
#pragma once

#include "platform/WinTypes.h"

class ConvertState;

class EncodingBase {
 public:
  constexpr EncodingBase() = default;
  virtual ~EncodingBase();

  // Decodes one character from bytes[0..count). Returns the bytes used (> 0) with
  // the character in *charOut, -1 when the bytes are invalid, -2 when they are a
  // valid start cut off by the end of the input.
  virtual int decode(ConvertState* state, const uint8_t* bytes, uint32_t count, uint32_t* charOut);

  // Encodes one character into out (room for 4 bytes). Returns the bytes written,
  // or -1 when the character cannot be encoded.
  virtual int encode(ConvertState* state, uint32_t ch, uint8_t* out);

  // True when decode failures span whole sequences (the error handlers then take
  // the sequence, not one byte).
  virtual bool decodesSequences();
};
