// Hostile ciphertext, keys, IVs, lengths and settings through the DES, RC2 and ARC4
// engines (one-shot and chunked decryption with padding removal) and the hash front:
// every call ends in a result or a refusal, and encrypting what decrypted gives it back.
// AES (ECB, CBC, the zip entries' counter mode) and SHA-1/SHA-256 run on every path the
// CPU has (AES instructions, byte shuffles two blocks or one block per register, tables;
// SHA instructions, AVX2, portable), and the paths must agree byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/DataBuffer.h"
#include "core/LogBase.h"
#include "core/StringBuffer.h"
#include "crypto/AesInstructions.h"
#include "crypto/Hashing.h"
#include "crypto/Hmac.h"
#include "crypto/Rijndael.h"
#include "crypto/Sha1.h"
#include "crypto/Sha2.h"
#include "crypto/ShaCompress.h"
#include "crypto/WinZipAesPrimitives.h"
#include "crypto/ZorvaneArc4.h"
#include "crypto/ZorvaneDes.h"
#include "crypto/ZorvaneRc2.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  void take(DataBuffer& out, size_t max) {
    size_t k = byte() % (max + 1);
    if (k > n) k = n;
    out.append(p, uint32_t(k));
    p += k;
    n -= k;
  }
};

template <class Engine>
void exercise(Engine& e, uint32_t mode, uint32_t pad, const DataBuffer& iv, const DataBuffer& in, LogBase& log) {
  e.setMode(mode);
  e.setPaddingScheme(pad);
  e.setIV(iv);
  std::unique_ptr<DataBuffer> plain(e.decryptAll(in, log));
  if (plain && mode == 1 && pad == 3 && in.getSize() % 8 == 0) {
    // ECB without padding to remove: encrypting the plaintext gives the input back.
    std::unique_ptr<DataBuffer> again(e.encryptAll(*plain, log));
    if (!again || again->getSize() != in.getSize() ||
        (in.getSize() != 0 && std::memcmp(again->getData(), in.getData(), in.getSize()) != 0))
      __builtin_trap();
  }
  uint8_t chain[8] = {};
  std::unique_ptr<DataBuffer> a(e.decryptFirstChunk(in, chain, log));
  std::unique_ptr<DataBuffer> b(e.decryptLastChunk(in, mode == 1 ? nullptr : chain, log));
  DataBuffer encChain;
  std::unique_ptr<DataBuffer> c(e.encryptFirstChunk(in, encChain, log));
  std::unique_ptr<DataBuffer> d(e.encryptLastChunk(in, encChain, log));
}

bool same(const DataBuffer* a, const DataBuffer* b) {
  if (!a || !b) return !a && !b;
  return a->getSize() == b->getSize() && (a->getSize() == 0 || std::memcmp(a->getData(), b->getData(), a->getSize()) == 0);
}

// Everything an AES engine gives for the input on the current path: one-shot both ways,
// chunks of whole blocks, single blocks, counter mode.
struct AesResults {
  std::unique_ptr<DataBuffer> sealed, opened, chunk1, chunk2, plainChunk1, plainChunk2;
  uint8_t block[32] = {};
  DataBuffer ctr;
};

void aesRun(const DataBuffer& key, int32_t bits, bool ecb, uint32_t pad, const uint8_t* iv16, const DataBuffer& in,
            size_t cut, LogBase& log, AesResults& out) {
  Rijndael r;
  r.setKeyLength(bits);
  if (ecb)
    r.setModeEcb();
  else
    r.setModeCbc();
  r.setKey(key);
  r.setIV(iv16);
  r.setPaddingScheme(pad);
  out.sealed.reset(r.encryptAll(in, log));
  out.opened.reset(r.decryptAll(in, log));
  if (out.sealed && out.sealed->getSize() != 0) {
    // Decrypting what was sealed gives the input back, padded as the scheme pads.
    std::unique_ptr<DataBuffer> back(r.decryptAll(*out.sealed, log));
    if (pad == 3 && in.getSize() % 16 == 0 && !same(back.get(), &in)) __builtin_trap();
  }
  const uint32_t whole = in.getSize() - in.getSize() % 16;
  const uint32_t head = uint32_t(cut % (whole / 16 + 1)) * 16;
  DataBuffer a, b, chain;
  a.append(in.getData(), head);
  b.append(in.getData() + head, whole - head);
  out.chunk1.reset(r.encryptFirstChunk(a, log));
  if (out.chunk1 && out.chunk1->getSize() >= 16) chain.append(out.chunk1->getData() + out.chunk1->getSize() - 16, 16);
  out.chunk2.reset(r.encryptNextChunk(b, chain, log));
  uint8_t c16[16] = {};
  out.plainChunk1.reset(r.decryptFirstChunk(a, c16, log));
  out.plainChunk2.reset(r.decryptNextChunk(b, c16, log));
  if (in.getSize() >= 16) {
    r.setupKey(0);
    r.encryptBlock(in.getData(), out.block);
    r.setupKey(1);
    r.decryptBlock(in.getData(), out.block + 16);
  }
  AesEncryptContext ctx{};
  uint8_t counter[16], k32[32] = {};
  std::memcpy(counter, iv16, 16);
  if (key.getSize() != 0) std::memcpy(k32, key.getData(), key.getSize() < 32 ? key.getSize() : 32);
  if (aesEncryptKey(k32, uint32_t(bits), &ctx) == 1 || aesEncryptKey(k32, key.getSize(), &ctx) == 1) {
    out.ctr.append(in.getData(), whole);
    aesCtrXorBlocks(counter, out.ctr.getData(), whole / 16, &ctx);
    out.ctr.append(counter, 16);
  }
}

void aesDifferential(const DataBuffer& key, int32_t bits, bool ecb, uint32_t pad, const DataBuffer& iv,
                     const DataBuffer& in, size_t cut, LogBase& log) {
  uint8_t iv16[16] = {};
  if (iv.getSize() != 0) std::memcpy(iv16, iv.getData(), iv.getSize() < 16 ? iv.getSize() : 16);
  // Each path against the first (the AES instructions where the CPU has them).
  AesResults hw;
  aesni::limitAesPathForTesting(aesni::AesPath::kInstructions);
  aesRun(key, bits, ecb, pad, iv16, in, cut, log, hw);
  for (aesni::AesPath path :
       {aesni::AesPath::kVectorPermuteAvx2, aesni::AesPath::kVectorPermute, aesni::AesPath::kTables}) {
    AesResults other;
    aesni::limitAesPathForTesting(path);
    aesRun(key, bits, ecb, pad, iv16, in, cut, log, other);
    aesni::forceTablesForTesting(false);
    // Scheme 1 pads with random bytes: the sealed messages differ, not their size.
    const bool sealedSame =
        pad == 1 || pad == 2 ? (!hw.sealed) == (!other.sealed) : same(hw.sealed.get(), other.sealed.get());
    if (!sealedSame || !same(hw.opened.get(), other.opened.get()) || !same(hw.chunk1.get(), other.chunk1.get()) ||
        !same(hw.chunk2.get(), other.chunk2.get()) || !same(hw.plainChunk1.get(), other.plainChunk1.get()) ||
        !same(hw.plainChunk2.get(), other.plainChunk2.get()) || std::memcmp(hw.block, other.block, 32) != 0 ||
        !same(&hw.ctr, &other.ctr))
      __builtin_trap();
  }
}

// SHA-1 and SHA-256 of the input, whole and split at `cut`, on each path; all agree.
void shaDifferential(const DataBuffer& in, size_t cut) {
  uint8_t first[104] = {};
  bool have = false;
  const uint32_t n = in.getSize();
  const uint32_t at = n ? uint32_t(cut % (n + 1)) : 0;
  for (sha::ShaPath path : {sha::ShaPath::kShaInstructions, sha::ShaPath::kAvx2, sha::ShaPath::kPortable}) {
    sha::limitShaPathForTesting(path);
    uint8_t d[104];
    Sha1 s1;
    s1.initDigest();
    s1.updateDigest(in.getData(), n);
    s1.finalRaw(d);
    s1.initDigest();
    s1.updateDigest(in.getData(), at);
    s1.updateDigest(in.getData() + at, n - at);
    s1.finalRaw(d + 20);
    Sha2 s2;
    s2.init(Sha2::kSha256);
    s2.sha2Update(in.getData(), n);
    s2.sha2Final(d + 40);
    s2.init(Sha2::kSha256);
    s2.sha2Update(in.getData(), at);
    s2.sha2Update(in.getData() + at, n - at);
    s2.sha2Final(d + 72);
    if (std::memcmp(d, d + 20, 20) != 0 || std::memcmp(d + 40, d + 72, 32) != 0) __builtin_trap();
    if (have && std::memcmp(first, d, sizeof d) != 0) __builtin_trap();
    std::memcpy(first, d, sizeof d);
    have = true;
  }
  sha::limitShaPathForTesting(sha::ShaPath::kShaInstructions);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  LogNull log;
  const uint8_t which = r.byte();
  const uint32_t mode = r.byte() & 1;
  const uint32_t pad = r.byte() % 7;
  const int32_t bits = int32_t(int8_t(r.byte())) * 4;
  DataBuffer key, iv, in;
  r.take(key, 40);
  r.take(iv, 12);
  in.append(r.p, uint32_t(r.n));
  switch (which % 6) {
    case 3:
      aesDifferential(key, bits, mode == 1, pad, iv, in, size_t(which) * 7 + key.getSize(), log);
      break;
    case 4:
      shaDifferential(in, size_t(which) * 13 + key.getSize());
      break;
    case 0: {
      ZorvaneDes des;
      des.desSetKey(key, bits, log);
      exercise(des, mode, pad, iv, in, log);
      break;
    }
    case 1: {
      ZorvaneRc2 rc2;
      rc2.setKey(key, uint32_t(bits) & 0xFF, uint32_t(bits) * 7);
      exercise(rc2, mode, pad, iv, in, log);
      break;
    }
    case 2: {
      ZorvaneArc4 a, b;
      a.setKey(key, uint32_t(bits) & 0x1FF);
      b.setKey(key, uint32_t(bits) & 0x1FF);
      std::unique_ptr<DataBuffer> c(a.crypt(in, log));
      std::unique_ptr<DataBuffer> p(c ? b.crypt(*c, log) : nullptr);
      if (p && (p->getSize() != in.getSize() ||
                (in.getSize() != 0 && std::memcmp(p->getData(), in.getData(), in.getSize()) != 0)))
        __builtin_trap();
      break;
    }
    default: {
      DataBuffer out;
      const int id = int(int8_t(r.byte()));
      hashBytes(in.getData(), in.getSize(), id, out, log);
      hmac(in.getData(), int32_t(in.getSize()), key.getData(), int32_t(key.getSize()), id % 14, out, log);
      StringBuffer name;
      name.appendN(reinterpret_cast<const char*>(key.getData()), int(key.getSize()));
      hashAlgIdFromName(name.getString());
      break;
    }
  }
  return 0;
}
