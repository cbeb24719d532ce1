// Standard UTF-8 (RFC 3629) as a one-character coder: 1-4 byte sequences,
// U+0000-U+10FFFF; encoded surrogates, overlong forms and values above
// U+10FFFF are invalid both ways.
#pragma once

#include "core/encoding/EncodingBase.h"

class EncodingUtf8 final : public EncodingBase {
 public:
  constexpr EncodingUtf8() = default;
  ~EncodingUtf8() override;

  int decode(ConvertState* state, const uint8_t* bytes, uint32_t count, uint32_t* charOut) override;
  int encode(ConvertState* state, uint32_t ch, uint8_t* out) override;
  bool decodesSequences() override;
};

// The one instance, used as decoder and encoder of code page 65001. It holds no
// state, so all threads share it; constant-initialised, so it is ready before
// any dynamic initialiser runs.
extern EncodingUtf8 g_encodingUtf8;
