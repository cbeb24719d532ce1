// Buffer steps the block cipher engines share: the result buffer, the padded tail of a
// message, the refusal of input that is not whole blocks, and wiping of key material.
#pragma once

#include "core/DataBuffer.h"
#include "platform/WinTypes.h"

class LogBase;

class CipherBuffers {
 public:
  // A new buffer of n bytes for the caller to overwrite whole (not cleared; room for 32
  // more), or null when it cannot be allocated.
  static DataBuffer* newResult(uint32_t n);
  // tail := the bytes of `in` after its last whole padBlock-byte block, padded with the
  // scheme to padBlock bytes (8 or 16). Schemes that add nothing leave tail unaligned.
  static void paddedTail(const DataBuffer& in, uint32_t scheme, int padBlock, DataBuffer& tail);
  // False (with the sizes logged) when n is not a multiple of the block size.
  static bool checkWholeBlocks(uint32_t n, uint32_t blockSize, const char* engine, LogBase& log);
  // Overwrites memory so that key material does not outlive its owner.
  static void wipe(void* p, size_t n);
  // Wipes the buffer's bytes up to its capacity, then empties it.
  static void wipeBuffer(DataBuffer& b);
};
