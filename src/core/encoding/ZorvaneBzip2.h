// One-shot bzip2 decompression of a stored block (magic, decoded size, bzip2
// stream) through libbzip2. The decompressor's work areas come from the
// process heap and are owned by this object until libbzip2 gives them back.
#pragma once

#include "platform/WinTypes.h"

class DataBuffer;

class ZorvaneBzip2 {
 public:
  ZorvaneBzip2();
  virtual ~ZorvaneBzip2();

  ZorvaneBzip2(const ZorvaneBzip2&) = delete;
  ZorvaneBzip2& operator=(const ZorvaneBzip2&) = delete;

  // in: 32-bit LE magic 0xB394A7E1, 32-bit LE decoded size, bzip2 stream.
  // Replaces out by the decoded bytes. An empty in gives an empty out and true;
  // a wrong magic, a stream that is damaged or does not end within the stated
  // size (plus 20 bytes of slack) gives false.
  bool decompressBlock(DataBuffer& in, DataBuffer& out);

  static constexpr uint32_t kMagic = 0xB394A7E1u;

 private:
  bool bufferToBuffer(uint8_t* dest, uint32_t* destLength, const uint8_t* source, uint32_t sourceLength);
  static void* allocWork(void* self, int items, int size);
  static void freeWork(void* self, void* block);

  void* workAreas[3];
};
