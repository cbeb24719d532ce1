// The SHA compression functions over whole 64- or 128-byte blocks, shared by every
// SHA object of the library and by HMAC's prepared states.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/ByteOrder.h"

namespace sha {

extern const uint32_t kSha1Init[5];
extern const uint32_t kSha256Init[8];
extern const uint64_t kSha384Init[8];
extern const uint64_t kSha512Init[8];

void sha1Compress(uint32_t state[5], const uint8_t* blocks, size_t blockCount);
void sha256Compress(uint32_t state[8], const uint8_t* blocks, size_t blockCount);
void sha512Compress(uint64_t state[8], const uint8_t* blocks, size_t blockCount);

// Test seam: the fastest code SHA-1 and SHA-256 may take, where the CPU has it: the SHA
// instructions, the AVX2 code, or the code every CPU runs.
enum class ShaPath { kShaInstructions = 0, kAvx2 = 1, kPortable = 2 };
void limitShaPathForTesting(ShaPath path);
// limitShaPathForTesting(kPortable) when on, else no limit.
void forcePortableShaForTesting(bool on);

using byteorder::load32be;
using byteorder::load64be;
using byteorder::store32be;
using byteorder::store64be;

}  // namespace sha
