/*
 * Supplies fallback coder behaviour: nothing is decoded or encoded, and failures count byte by
 * byte.
 */
#include "core/encoding/EncodingBase.h"

EncodingBase::~EncodingBase() = default;

int EncodingBase::decode(ConvertState*, const uint8_t*, uint32_t, uint32_t*) { return 0; }

int EncodingBase::encode(ConvertState*, uint32_t, uint8_t*) { return 0; }

bool EncodingBase::decodesSequences() { return false; }
