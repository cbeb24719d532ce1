// CRC-32 of zip and gzip (reflected 0x04C11DB7, initial value and final XOR 0xFFFFFFFF).
#pragma once

#include "platform/WinTypes.h"

class ZipCRC {
 public:
  ZipCRC();
  virtual ~ZipCRC();

  // Running value := 0xFFFFFFFF; call before the first update.
  void resetCrc();
  // Feeds bytes; null or 0 bytes change nothing.
  void updateCrc(const uint8_t* data, uint32_t length);
  // CRC of everything fed since resetCrc; feeding may continue.
  uint32_t getCrc() const;

  // One-shot CRC-32 (0 for an empty buffer). With isBinary given it also
  // receives 1 when the bytes look binary, 0 when they look like text.
  static uint32_t crc32Buffer(const uint8_t* data, uint32_t length, uint16_t* isBinary);

  // The low `bits` bits of value in reverse order; 0 when bits < 1.
  static uint32_t reflectBits(uint32_t value, int32_t bits);

  // The shared 256-entry table (entry b = CRC-32 of the single byte b), built once.
  static const uint32_t* crcTable();

 private:
  uint32_t m_running;
};
