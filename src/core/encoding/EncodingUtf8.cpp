/*
 * Forwards the coder interface to utf8DecodeChar and utf8EncodeChar; the ConvertState argument is
 * ignored, so nothing is carried between characters.
 */
#include "core/encoding/EncodingUtf8.h"

#include "core/encoding/Utf8Char.h"

constinit EncodingUtf8 g_encodingUtf8;

EncodingUtf8::~EncodingUtf8() = default;

int EncodingUtf8::decode(ConvertState*, const uint8_t* bytes, uint32_t count, uint32_t* charOut) {
  return utf8DecodeChar(bytes, count, charOut);
}

int EncodingUtf8::encode(ConvertState*, uint32_t ch, uint8_t* out) { return utf8EncodeChar(ch, out); }

bool EncodingUtf8::decodesSequences() { return true; }
