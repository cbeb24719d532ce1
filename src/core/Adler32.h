// Adler-32 checksum of RFC 1950.
#pragma once

#include "platform/WinTypes.h"

// Continues an Adler-32 checksum (start with 1). A length below 1 returns adler unchanged.
uint32_t adler32Update(uint32_t adler, const uint8_t* data, int32_t length);
