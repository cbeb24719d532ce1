// The ECB/CBC, padding and chunk rules shared by the 8-byte block engines (DES, RC2).
// An engine supplies encryptBlock/decryptBlock; results are new buffers owned by the
// caller: empty input gives an empty buffer, a failure gives null with the reason logged
// (input that is not whole blocks, padding that does not check, a missing chain block).
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "core/DataBuffer.h"
#include "core/LogBase.h"
#include "crypto/CipherBuffers.h"
#include "platform/WinKernel.h"

class BlockModes8 {
 public:
  // Whole blocks of in (n a multiple of 8) into out; CBC when chain is not null.
  template <class Engine>
  static void encryptBlocks(const Engine& e, const uint8_t* in, uint32_t n, uint8_t* out, uint8_t* chain) {
    for (uint32_t off = 0; off < n; off += 8) {
      uint8_t b[8];
      std::memcpy(b, in + off, 8);
      if (chain != nullptr)
        for (int k = 0; k < 8; ++k) b[k] ^= chain[k];
      e.encryptBlock(b, out + off);
      if (chain != nullptr) std::memcpy(chain, out + off, 8);
    }
  }

  template <class Engine>
  static void decryptBlocks(const Engine& e, const uint8_t* in, uint32_t n, uint8_t* out, uint8_t* chain) {
    for (uint32_t off = 0; off < n; off += 8) {
      uint8_t c[8];
      std::memcpy(c, in + off, 8);
      e.decryptBlock(c, out + off);
      if (chain != nullptr) {
        for (int k = 0; k < 8; ++k) out[off + k] ^= chain[k];
        std::memcpy(chain, c, 8);
      }
    }
  }

  // pad: add the padding scheme's bytes first. chain: null in ECB mode.
  template <class Engine>
  static DataBuffer* encrypt(const Engine& e, const DataBuffer& in, bool pad, uint32_t scheme, uint8_t* chain,
                             const char* engineName, LogBase& log) {
    DataBuffer* out = new (std::nothrow) DataBuffer();
    if (out == nullptr) return nullptr;
    const uint32_t n = in.getSize();
    if (n == 0) return out;
    // Whole blocks go from the input straight into the result; only the padded tail is
    // put together apart.
    const uint32_t whole = n - n % 8;
    DataBuffer tail;
    if (pad)
      CipherBuffers::paddedTail(in, scheme, 8, tail);
    else if (whole != n)
      tail.append(in.getData() + whole, n - whole);
    const uint32_t total = whole + tail.getSize();
    if (total % 8 != 0) return notWhole(out, engineName, total, log);
    if (!out->ensureCapacity(total + 32)) return failed(out, "Out of memory for the cipher result", log);
    out->setSize(total);
    encryptBlocks(e, in.getData(), whole, out->getData(), chain);
    encryptBlocks(e, tail.getData(), tail.getSize(), out->getData() + whole, chain);
    CipherBuffers::wipeBuffer(tail);
    return out;
  }

  // unpad: remove the padding scheme's bytes afterwards (schemes 0 and 1 are checked).
  template <class Engine>
  static DataBuffer* decrypt(const Engine& e, const DataBuffer& in, bool unpad, uint32_t scheme, uint8_t* chain,
                             bool chainRequired, const char* engineName, LogBase& log) {
    DataBuffer* out = new (std::nothrow) DataBuffer();
    if (out == nullptr) return nullptr;
    const uint32_t n = in.getSize();
    if (n == 0) return out;
    if (n % 8 != 0) return notWhole(out, engineName, n, log);
    if (chainRequired && chain == nullptr) return failed(out, "No chaining block for CBC decryption", log);
    if (!out->ensureCapacity(n + 32)) return failed(out, "Out of memory for the cipher result", log);
    out->setSize(n);
    decryptBlocks(e, in.getData(), n, out->getData(), chain);
    if (unpad && !out->unpadCipher(int(scheme), 8, log)) {
      delete out;
      return nullptr;
    }
    return out;
  }

  // The chaining value of an encryption stream lives in the first 8 bytes of a caller's
  // buffer; its reported size stays as it was.
  static uint8_t* chainOf(DataBuffer& chain) {
    if (!chain.ensureCapacity(8)) return nullptr;
    return chain.getData();
  }

 private:
  static DataBuffer* failed(DataBuffer* out, const char* why, LogBase& log) {
    log.logError(why);
    delete out;
    return nullptr;
  }
  static DataBuffer* notWhole(DataBuffer* out, const char* engineName, uint32_t n, LogBase& log) {
    log.logError("Input is not a whole number of 8-byte blocks");
    log.logData("cipher", engineName);
    log.logDataLong("inputSize", int32_t(n));
    delete out;
    return nullptr;
  }
};

// The IV, mode and padding of an 8-byte block engine and its one-shot and chunk
// operations over BlockModes8; Engine supplies encryptBlock/decryptBlock. One-shot
// operations chain from the IV and leave the last ciphertext block in it.
template <class Engine>
class BlockEngine8 {
 public:
  // The first 8 bytes; a shorter IV is zero-extended.
  void setIV(const DataBuffer& in) {
    std::memset(iv, 0, 8);
    const uint32_t n = in.getSize() < 8 ? in.getSize() : 8;
    if (n != 0) std::memcpy(iv, in.getData(), n);
  }
  // 1 = ECB, anything else CBC.
  void setMode(uint32_t m) { mode = m; }
  void setPaddingScheme(uint32_t scheme) { paddingScheme = scheme; }

  DataBuffer* encryptAll(const DataBuffer& in, LogBase& log) {
    return BlockModes8::encrypt(engine(), in, true, paddingScheme, isCbc() ? iv : nullptr, name, log);
  }
  DataBuffer* encryptFirstChunk(const DataBuffer& in, DataBuffer& chain, LogBase& log) {
    uint8_t* c = nullptr;
    if (isCbc()) {
      if ((c = BlockModes8::chainOf(chain)) == nullptr) return nullptr;
      std::memcpy(c, iv, 8);
    }
    return BlockModes8::encrypt(engine(), in, false, paddingScheme, c, name, log);
  }
  DataBuffer* encryptNextChunk(const DataBuffer& in, DataBuffer& chain, LogBase& log) {
    return encryptChunk(in, chain, false, log);
  }
  DataBuffer* encryptLastChunk(const DataBuffer& in, DataBuffer& chain, LogBase& log) {
    return encryptChunk(in, chain, true, log);
  }
  DataBuffer* decryptAll(const DataBuffer& in, LogBase& log) {
    return BlockModes8::decrypt(engine(), in, true, paddingScheme, isCbc() ? iv : nullptr, false, name, log);
  }
  DataBuffer* decryptFirstChunk(const DataBuffer& in, uint8_t* chain8, LogBase& log) {
    if (isCbc() && chain8 != nullptr && in.getSize() != 0) std::memcpy(chain8, iv, 8);
    return decryptChunk(in, chain8, false, log);
  }
  DataBuffer* decryptNextChunk(const DataBuffer& in, uint8_t* chain8, LogBase& log) {
    return decryptChunk(in, chain8, false, log);
  }
  DataBuffer* decryptLastChunk(const DataBuffer& in, uint8_t* chain8, LogBase& log) {
    return decryptChunk(in, chain8, true, log);
  }

 protected:
  BlockEngine8(const char* engineName, uint32_t defaultMode)
      : iv{}, mode(defaultMode), paddingScheme(0), name(engineName) {}
  ~BlockEngine8() { SecureZeroMemory(iv, sizeof iv); }
  BlockEngine8(const BlockEngine8&) = delete;
  BlockEngine8& operator=(const BlockEngine8&) = delete;

  bool isCbc() const { return mode != 1; }

  uint8_t iv[8];
  uint32_t mode;
  uint32_t paddingScheme;

 private:
  const Engine& engine() const { return static_cast<const Engine&>(*this); }
  DataBuffer* encryptChunk(const DataBuffer& in, DataBuffer& chain, bool last, LogBase& log) {
    uint8_t* c = isCbc() ? BlockModes8::chainOf(chain) : nullptr;
    if (isCbc() && c == nullptr) return nullptr;
    return BlockModes8::encrypt(engine(), in, last, paddingScheme, c, name, log);
  }
  DataBuffer* decryptChunk(const DataBuffer& in, uint8_t* chain8, bool last, LogBase& log) {
    return BlockModes8::decrypt(engine(), in, last, paddingScheme, isCbc() ? chain8 : nullptr, isCbc(), name, log);
  }

  const char* name;
};
