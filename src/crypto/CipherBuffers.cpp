#include "crypto/CipherBuffers.h"

#include <cstring>

#include "core/LogBase.h"

DataBuffer* CipherBuffers::newResult(uint32_t n) {
  // Not zeroed first: every engine writes all n bytes, and clearing a large result
  // costs as much as a fast cipher's pass over it.
  DataBuffer* out = new DataBuffer();
  if (!out->ensureCapacity(n + 32)) {
    delete out;
    return nullptr;
  }
  out->setSize(n);
  return out;
}

void CipherBuffers::paddedTail(const DataBuffer& in, uint32_t scheme, int padBlock, DataBuffer& tail) {
  uint32_t blk = padBlock == 8 ? 8 : 16;
  uint32_t whole = in.getSize() - in.getSize() % blk;
  tail.clear();
  if (in.getSize() > whole) tail.append(in.getData() + whole, in.getSize() - whole);
  tail.padForCipher(static_cast<int>(scheme), static_cast<int>(blk));
}

bool CipherBuffers::checkWholeBlocks(uint32_t n, uint32_t blockSize, const char* engine, LogBase& log) {
  if (n % blockSize == 0) return true;
  log.logError("Input is not a whole number of cipher blocks");
  log.logData("cipher", engine);
  log.logDataLong("inputSizeInBytes", static_cast<int32_t>(n));
  log.logDataLong("blockSize", static_cast<int32_t>(blockSize));
  return false;
}

void CipherBuffers::wipe(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  // A whole-block clear; the barrier keeps the stores from being dropped as dead
  // (byte stores through a volatile pointer cost a cycle a byte on packet buffers).
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

void CipherBuffers::wipeBuffer(DataBuffer& b) {
  if (b.getData() != nullptr && !b.isBorrowed()) wipe(b.getData(), b.getCapacity());
  b.clear();
}
