// MD5 message digest (RFC 1321).
#pragma once

#include "platform/WinTypes.h"

class StringBuffer;
class DataBuffer;

class Md5 {
 public:
  Md5();
  virtual ~Md5();

  void md5Init();
  // Null data or length 0 does nothing.
  void md5Update(const void* data, uint32_t length);
  // Pads, appends the bit count and writes the 16-byte digest.
  void md5Final(uint8_t* digest16);

  // One-shot digests.
  void digestBytes(const void* data, uint32_t length, uint8_t* digest16);
  void digestStringBuffer(StringBuffer& text, uint8_t* digest16);
  void digestDataBuffer(DataBuffer& bytes, uint8_t* digest16);

 private:
  void transform(const uint8_t* block);

  uint32_t m_state[4];
  uint32_t m_count[2];  // message length in bits: low, high
  uint8_t m_buffer[64];
};
