// The self-contained primitives of WinZip AES entry encryption: an AES encryptor, SHA-1,
// HMAC-SHA1 with truncated output and PBKDF2-HMAC-SHA1, as plain functions over
// caller-owned contexts (no heap, no log), plus the salt and authentication-code helpers
// the entry format needs.
#pragma once

#include <cstddef>
#include <cstdint>

struct AesEncryptContext {
  uint32_t roundKeys[64];  // up to 60 used
  uint32_t rounds;         // 10, 12 or 14; 0 after a refused key
  uint32_t flags;          // 16, plus bit 0 once an encryption key is expanded
};

struct Sha1State {
  uint32_t count[2];  // bytes absorbed: low, high
  uint32_t hash[5];
  uint32_t wbuf[16];  // the 64-byte block
};

struct HmacSha1Context {
  uint8_t key[64];
  Sha1State ctx;
  uint32_t keyLength;  // key bytes given so far; 0xFFFFFFFF once data input has begun
};

// keyLength in bytes (16, 24, 32) or bits (128, 192, 256): 1. Any other length: 0, with
// the round count 0 and the key flag clear.
int aesEncryptKey(const uint8_t* key, uint32_t keyLength, AesEncryptContext* context);
// One 16-byte block (in and out may be the same): 1; 0 without writing when no key.
int aesEncryptBlock(const uint8_t* in, uint8_t* out, const AesEncryptContext* context);

// Counter mode of the entries over whole blocks of data, in place: before each block
// the first eight counter bytes are incremented as a little-endian number and the
// keystream block is the counter encrypted. Nothing without a key.
void aesCtrXorBlocks(uint8_t counter[16], uint8_t* data, size_t blocks, const AesEncryptContext* context);

void sha1Begin(Sha1State* state);
void sha1Hash(const uint8_t* data, uint32_t length, Sha1State* state);
void sha1End(uint8_t* digest20, Sha1State* state);
void sha1Compile(Sha1State* state);

int hmacSha1Begin(HmacSha1Context* context);
// 0, or -1 when data input has begun (the key bytes are then ignored).
int hmacSha1Key(const uint8_t* key, uint32_t length, HmacSha1Context* context);
void hmacSha1Data(const uint8_t* data, uint32_t length, HmacSha1Context* context);
// The first macLength bytes (at most 20) of the HMAC value.
void hmacSha1End(uint8_t* mac, uint32_t macLength, HmacSha1Context* context);

// keyLength bytes of PBKDF2-HMAC-SHA1; 0 iterations give zero bytes.
void deriveKeyPbkdf2(const uint8_t* password, uint32_t passwordLength, const uint8_t* salt, uint32_t saltLength,
                     uint32_t iterations, uint8_t* key, uint32_t keyLength);

// Fills a salt from the system's cryptographic random source: 0, or -1 when the source
// fails (nothing weaker is used instead).
int winZipAesRandomSalt(uint8_t* salt, uint32_t length);
// Compares two authentication codes in time independent of where they differ: 1 equal.
int winZipAesCodesEqual(const uint8_t* a, const uint8_t* b, uint32_t length);
