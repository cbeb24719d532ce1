// AES (128-bit blocks; 128-, 192- or 256-bit keys) in ECB or CBC mode over DataBuffers,
// on the CPU's AES instructions where it has them, else on byte shuffles (SSSE3) for
// runs of blocks, else table-driven. One object holds one set of settings and the round
// keys built from them (expanded once per key, for both directions); a message is
// encrypted or decrypted whole or as first/next/last chunks.
//
// Results are new buffers owned by the caller. An empty input gives an empty buffer; a
// failure (no key schedule, input that is not whole blocks, bad padding) gives null with
// the reason in the log, so that a caller never mistakes it for empty data.
#pragma once

#include "core/DataBuffer.h"
#include "crypto/AesInstructions.h"
#include "platform/WinTypes.h"

class LogBase;

class Rijndael {
 public:
  Rijndael();
  ~Rijndael();

  Rijndael(const Rijndael&) = delete;
  Rijndael& operator=(const Rijndael&) = delete;

  // >= 193 gives 256, 129..192 gives 192, anything else 128; returns the length chosen.
  uint32_t setKeyLength(int32_t bits);
  bool setModeEcb();
  void setModeCbc();
  // The key and key length count from the next key set-up (first chunk or one-shot).
  void setKey(const DataBuffer& key);
  // The 32-byte key derived from the password bytes (a NUL inside is part of them).
  void setKeyFromPassword(const uint8_t* password, uint32_t length);
  // Copies 16 bytes; null leaves the IV unchanged.
  void setIV(const uint8_t* iv16);
  void setPaddingScheme(uint32_t scheme);
  void setByteSwapOutput(bool flag);

  // Encryption. First and next chunks take whole blocks and never pad; the caller keeps
  // the last 16 result bytes as the chain of the next call. Last chunk and one-shot pad.
  DataBuffer* encryptFirstChunk(const DataBuffer& in, LogBase& log);
  DataBuffer* encryptNextChunk(const DataBuffer& in, DataBuffer& chain, LogBase& log);
  DataBuffer* encryptLastChunk(const DataBuffer& in, DataBuffer& chain, LogBase& log);
  DataBuffer* encryptAll(const DataBuffer& in, LogBase& log);

  // Decryption. chain16 is the caller's 16-byte chaining block: the first chunk starts it
  // from the IV, every chunk leaves the last ciphertext block in it (CBC).
  DataBuffer* decryptFirstChunk(const DataBuffer& in, uint8_t* chain16, LogBase& log);
  DataBuffer* decryptNextChunk(const DataBuffer& in, uint8_t* chain16, LogBase& log);
  DataBuffer* decryptLastChunk(const DataBuffer& in, uint8_t* chain16, LogBase& log);
  DataBuffer* decryptAll(const DataBuffer& in, LogBase& log);

  // Single-block primitives on the current schedule, for callers that run their own
  // mode (counter mode of the zip entries). False without a schedule of that direction.
  bool encryptBlock(const uint8_t* in16, uint8_t* out16) const;
  bool decryptBlock(const uint8_t* in16, uint8_t* out16) const;

  // Key set-up for a direction (0 encryption, 1 decryption) from the current key; the
  // schedule is expanded again only after the key or its length changed.
  void setupKey(uint32_t direction);

 private:
  enum : uint32_t { kEncrypt = 0, kDecrypt = 1 };

  // Whole blocks of `in` (n bytes, a multiple of 16) into out, chaining through chain
  // in CBC mode. Results as the design's block routines: bits processed, 0 without a
  // block, -5 without a schedule, -6 with the schedule of the other direction.
  int32_t encryptBlocks(const uint8_t* in, uint32_t n, uint8_t* out, uint8_t* chain) const;
  int32_t decryptBlocks(const uint8_t* in, uint32_t n, uint8_t* out, uint8_t* chain) const;

  DataBuffer* encryptWith(const DataBuffer& in, bool pad, uint8_t* chain, LogBase& log);
  DataBuffer* decryptWith(const DataBuffer& in, bool unpad, uint8_t* chain, LogBase& log);

  uint32_t paddingScheme;
  bool byteSwapOutput;
  DataBuffer key;
  uint32_t keySize;  // 0 = 128, 1 = 192, 2 = 256 bits
  int32_t notReady;
  uint32_t mode;  // 0 = ECB, 1 = CBC
  uint32_t direction;
  uint8_t iv[16];
  int32_t rounds;
  bool expanded;  // the schedules below belong to key and keySize
  uint32_t encKeys[60];
  uint32_t decKeys[60];  // equivalent inverse cipher
  aesni::Schedule hw;    // the same as bytes, for the instructions

  void expandKey();
};
