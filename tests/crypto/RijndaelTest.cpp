#include "crypto/Rijndael.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "core/LogBase.h"
#include "core/Logger.h"
#include "core/StringBuffer.h"
#include "crypto/AesInstructions.h"
#include "crypto/CipherTestSupport.h"
#include "support/Subprocess.h"

using namespace ciphertest;

namespace {

using Result = std::unique_ptr<DataBuffer>;

Rijndael* configured(Rijndael& r, const Bytes& key, int bits, bool ecb, const Bytes* iv, uint32_t scheme) {
  DataBuffer k;
  fill(k, key);
  r.setKeyLength(bits);
  if (ecb)
    r.setModeEcb();
  else
    r.setModeCbc();
  r.setKey(k);
  if (iv) r.setIV(iv->data());
  r.setPaddingScheme(scheme);
  return &r;
}

Bytes encryptAll(const Bytes& key, int bits, bool ecb, const Bytes* iv, uint32_t scheme, const Bytes& pt) {
  Rijndael r;
  configured(r, key, bits, ecb, iv, scheme);
  DataBuffer in;
  fill(in, pt);
  LogNull log;
  Result out(r.encryptAll(in, log));
  EXPECT_EQ(in.getSize(), pt.size()) << "the input keeps its size";
  EXPECT_TRUE(out != nullptr);
  return contents(out.get());
}

Result decryptAll(const Bytes& key, int bits, bool ecb, const Bytes* iv, uint32_t scheme, const Bytes& ct,
                  LogBase& log) {
  Rijndael r;
  configured(r, key, bits, ecb, iv, scheme);
  DataBuffer in;
  fill(in, ct);
  return Result(r.decryptAll(in, log));
}

const char* kEvpEcb[] = {"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"};
const char* kEvpCbc[] = {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};

}  // namespace

TEST(Rijndael, Fips197ExampleVectors) {
  struct Case {
    const char* key;
    int bits;
    const char* ct;
  } cases[] = {
      {"000102030405060708090a0b0c0d0e0f", 128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
      {"000102030405060708090a0b0c0d0e0f1011121314151617", 192, "dda97ca4864cdfe06eaf70a0ec0d7191"},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 256, "8ea2b7ca516745bfeafc49904b496089"},
  };
  const Bytes pt = unhex("00112233445566778899aabbccddeeff");
  for (const Case& c : cases) {
    // Scheme 3 adds nothing to an aligned block, so one block comes out.
    EXPECT_EQ(hex(encryptAll(unhex(c.key), c.bits, true, nullptr, 3, pt)), c.ct) << c.bits;
    LogNull log;
    Result back = decryptAll(unhex(c.key), c.bits, true, nullptr, 3, unhex(c.ct), log);
    EXPECT_EQ(hex(contents(back.get())), hex(pt)) << c.bits;
  }
}

TEST(Rijndael, Sp80038aEcbAndCbcVectors) {
  const Bytes pt = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const Bytes iv = unhex("000102030405060708090a0b0c0d0e0f");
  struct Case {
    const char* key;
    int bits;
    bool ecb;
    const char* ct;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c", 128, true,
       "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
       "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 192, true,
       "bd334f1d6e45f25ff712a214571fa5cc974104846d0ad3ad7734ecb3ecee4eef"
       "ef7afd2270e2e60adce0ba2face6444e9a4b41ba738d6c72fb16691603c18e0e"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 256, true,
       "f3eed1bdb5d2a03c064b5a7e3db181f8591ccb10d410ed26dc5ba74a31362870"
       "b6ed21b99ca6f4f9f153e7b1beafed1d23304b7a39f9f3ff067d8d8f9e24ecc7"},
      {"2b7e151628aed2a6abf7158809cf4f3c", 128, false,
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
       "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
      {"8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", 192, false,
       "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a"
       "571b242012fb7ae07fa9baac3df102e008b0e27988598881d920a9e64f5615cd"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", 256, false,
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
       "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(encryptAll(unhex(c.key), c.bits, c.ecb, &iv, 3, pt)), c.ct) << c.bits << (c.ecb ? " ECB" : " CBC");
    LogNull log;
    Result back = decryptAll(unhex(c.key), c.bits, c.ecb, &iv, 3, unhex(c.ct), log);
    EXPECT_EQ(contents(back.get()), pt) << c.bits << (c.ecb ? " ECB" : " CBC");
  }
}

// Random keys, IVs and lengths against OpenSSL, for every padding scheme: schemes 0, 3 and
// 4 are deterministic; 1 and 2 are checked by decrypting with OpenSSL without padding.
TEST(Rijndael, MatchesOpenSslForEveryPaddingScheme) {
  std::mt19937 rng(2024);
  for (int iter = 0; iter < 120; ++iter) {
    const int ki = iter % 3;
    const int bits = 128 + 64 * ki;
    const bool ecb = (iter / 3) % 2 == 0;
    const uint32_t scheme = static_cast<uint32_t>((iter / 6) % 5);
    const Bytes key = randomBytes(rng, bits / 8);
    const Bytes iv = randomBytes(rng, 16);
    const size_t len = 1 + rng() % 100;
    const Bytes pt = randomBytes(rng, len);
    const char* name = ecb ? kEvpEcb[ki] : kEvpCbc[ki];
    const Bytes* ivp = ecb ? nullptr : &iv;
    SCOPED_TRACE(std::string(name) + " scheme " + std::to_string(scheme) + " len " + std::to_string(len));

    const Bytes ours = encryptAll(key, bits, ecb, ivp, scheme, pt);
    const size_t k = 16 - len % 16;
    Bytes padded = pt;
    if (scheme == 3 || scheme == 4) {
      if (k != 16) padded.insert(padded.end(), k, scheme == 3 ? 0x00 : 0x20);
      EXPECT_EQ(ours, evp(name, key, iv, padded, true, false));
    } else if (scheme == 0) {
      EXPECT_EQ(ours, evp(name, key, iv, pt, true, true));
    } else {
      Bytes plain = evp(name, key, iv, ours, false, false);
      ASSERT_GE(plain.size(), len);
      EXPECT_EQ(Bytes(plain.begin(), plain.begin() + static_cast<long>(len)), pt);
      if (scheme == 1) {
        EXPECT_EQ(plain.size(), len + k);
        EXPECT_EQ(plain.back(), k);
      } else {
        EXPECT_EQ(plain.size(), k == 16 ? len : len + k);
      }
    }

    // Decryption of OpenSSL's ciphertext: schemes 0 and 1 remove their padding, the
    // others keep the decrypted bytes as they are.
    Bytes oracleCt;
    if (scheme == 0) {
      oracleCt = evp(name, key, iv, pt, true, true);
    } else if (scheme == 1) {
      padded = pt;
      for (size_t i = 0; i + 1 < k; ++i) padded.push_back(static_cast<uint8_t>(rng()));
      padded.push_back(static_cast<uint8_t>(k));
      oracleCt = evp(name, key, iv, padded, true, false);
    } else {
      padded = pt;
      if (k != 16) padded.insert(padded.end(), k, static_cast<uint8_t>(scheme == 4 ? 0x20 : 0x00));
      oracleCt = evp(name, key, iv, padded, true, false);
    }
    LogNull log;
    Result back = decryptAll(key, bits, ecb, ivp, scheme, oracleCt, log);
    ASSERT_TRUE(back != nullptr);
    EXPECT_EQ(contents(back.get()), scheme <= 1 ? pt : padded);
  }
}

TEST(Rijndael, EmptyInputGivesEmptyResultWithoutPadding) {
  Rijndael r;
  LogNull log;
  DataBuffer empty, chain;
  uint8_t block[16] = {};
  DataBuffer* results[] = {r.encryptAll(empty, log), r.encryptFirstChunk(empty, log),
                           r.encryptNextChunk(empty, chain, log), r.encryptLastChunk(empty, chain, log),
                           r.decryptAll(empty, log), r.decryptFirstChunk(empty, block, log),
                           r.decryptNextChunk(empty, block, log), r.decryptLastChunk(empty, block, log)};
  for (DataBuffer* p : results) {
    Result res(p);
    ASSERT_TRUE(res != nullptr);
    EXPECT_EQ(res->getSize(), 0u);
  }
}

TEST(Rijndael, PaddingSizesAndKeyLengthSelection) {
  const Bytes key(16, 0x42);
  const Bytes sixteen(16, 0x07);
  // Scheme 0 adds a whole block to aligned data; scheme 3 adds nothing.
  const Bytes padded = encryptAll(key, 128, true, nullptr, 0, sixteen);
  ASSERT_EQ(padded.size(), 32u);
  EXPECT_EQ(encryptAll(key, 128, true, nullptr, 3, sixteen).size(), 16u);
  LogNull log;
  Result raw = decryptAll(key, 128, true, nullptr, 3, padded, log);
  const Bytes plain = contents(raw.get());
  ASSERT_EQ(plain.size(), 32u);
  EXPECT_EQ(hex(Bytes(plain.begin() + 16, plain.end())), "10101010101010101010101010101010");

  Rijndael r;
  struct {
    int in;
    uint32_t out;
  } lengths[] = {{-5, 128}, {0, 128}, {128, 128}, {129, 192}, {192, 192}, {193, 256}, {100000, 256}};
  for (auto& l : lengths) EXPECT_EQ(r.setKeyLength(l.in), l.out) << l.in;

  // A short key is zero-extended, a long one cut.
  const Bytes five = unhex("0102030405");
  Bytes five16 = five;
  five16.resize(16, 0);
  EXPECT_EQ(encryptAll(five, 128, true, nullptr, 0, sixteen), encryptAll(five16, 128, true, nullptr, 0, sixteen));
  Bytes forty(40);
  for (size_t i = 0; i < 40; ++i) forty[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(encryptAll(forty, 256, false, nullptr, 0, sixteen),
            encryptAll(Bytes(forty.begin(), forty.begin() + 32), 256, false, nullptr, 0, sixteen));
  // The zero IV applies when none is set, and the IV does not advance between calls.
  const Bytes zeroIv(16, 0);
  EXPECT_EQ(encryptAll(key, 128, false, nullptr, 0, sixteen), evp("AES-128-CBC", key, zeroIv, sixteen, true, true));
  Rijndael twice;
  configured(twice, key, 128, false, nullptr, 0);
  DataBuffer in;
  fill(in, sixteen);
  Result a(twice.encryptAll(in, log)), b(twice.encryptAll(in, log));
  EXPECT_EQ(contents(a.get()), contents(b.get()));
}

TEST(Rijndael, ChunkStreamEqualsOneShot) {
  std::mt19937 rng(7);
  const Bytes key = randomBytes(rng, 32);
  const Bytes iv = randomBytes(rng, 16);
  const Bytes msg = randomBytes(rng, 16 * 9 + 5);
  for (bool ecb : {false, true}) {
    Rijndael enc;
    configured(enc, key, 256, ecb, &iv, 0);
    LogNull log;
    DataBuffer part, chain;
    Bytes joined;
    const size_t cuts[] = {0, 32, 80, 144, msg.size()};
    for (int i = 0; i < 4; ++i) {
      fill(part, Bytes(msg.begin() + static_cast<long>(cuts[i]), msg.begin() + static_cast<long>(cuts[i + 1])));
      Result r(i == 0 ? enc.encryptFirstChunk(part, log)
                      : i == 3 ? enc.encryptLastChunk(part, chain, log) : enc.encryptNextChunk(part, chain, log));
      ASSERT_TRUE(r != nullptr);
      Bytes got = contents(r.get());
      joined.insert(joined.end(), got.begin(), got.end());
      if (got.size() >= 16) {
        chain.clear();
        chain.append(got.data() + got.size() - 16, 16);
      }
    }
    EXPECT_EQ(joined, encryptAll(key, 256, ecb, &iv, 0, msg));

    // Decryption in chunks, the caller's block carrying the chain.
    Rijndael dec;
    configured(dec, key, 256, ecb, &iv, 0);
    uint8_t block[16];
    Bytes back;
    const size_t dcuts[] = {0, 48, 96, joined.size()};
    for (int i = 0; i < 3; ++i) {
      fill(part, Bytes(joined.begin() + static_cast<long>(dcuts[i]), joined.begin() + static_cast<long>(dcuts[i + 1])));
      Result r(i == 0 ? dec.decryptFirstChunk(part, block, log)
                      : i == 2 ? dec.decryptLastChunk(part, block, log) : dec.decryptNextChunk(part, block, log));
      ASSERT_TRUE(r != nullptr);
      Bytes got = contents(r.get());
      back.insert(back.end(), got.begin(), got.end());
    }
    EXPECT_EQ(back, msg);
  }
}

TEST(Rijndael, FailuresAreNullWithAReason) {
  const Bytes key(16, 1);
  struct Case {
    size_t len;
    const char* why;
  } cases[] = {{1, "error_code"}, {15, "error_code"}, {20, "not a whole number"}};
  for (const Case& c : cases) {
    Logger log;
    Result r = decryptAll(key, 128, false, nullptr, 0, Bytes(c.len, 9), log);
    EXPECT_TRUE(r == nullptr) << c.len;
    StringBuffer text;
    log.getText(text);
    EXPECT_NE(std::string(text.getString()).find(c.why), std::string::npos) << text.getString();
  }
  // A next chunk on an engine that never built a schedule.
  Rijndael fresh;
  Logger log;
  DataBuffer in, chain;
  fill(in, Bytes(16, 3));
  uint8_t block[16] = {};
  EXPECT_TRUE(Result(fresh.decryptNextChunk(in, block, log)) == nullptr);
  EXPECT_TRUE(Result(fresh.encryptNextChunk(in, chain, log)) == nullptr);
  // Encryption refuses data a scheme outside 0..4 leaves unaligned.
  Rijndael odd;
  configured(odd, key, 128, false, nullptr, 9);
  fill(in, Bytes(20, 3));
  EXPECT_TRUE(Result(odd.encryptAll(in, log)) == nullptr);
  // Bad scheme 0 padding fails instead of cutting the data.
  Bytes ct = encryptAll(key, 128, false, nullptr, 3, Bytes(16, 0x11));
  Result bad = decryptAll(key, 128, false, nullptr, 0, ct, log);
  EXPECT_TRUE(bad == nullptr);
}

TEST(Rijndael, ByteSwapReversesEachGroupAfterThePaddingIsRemoved) {
  const Bytes key(16, 0x31);
  const Bytes pt = unhex("000102030405060708090a0b0c0d0e0f1011121314151617");
  const Bytes ct = encryptAll(key, 128, false, nullptr, 0, pt);
  Rijndael r;
  configured(r, key, 128, false, nullptr, 0);
  r.setByteSwapOutput(true);
  DataBuffer in;
  fill(in, ct);
  LogNull log;
  Result out(r.decryptAll(in, log));
  EXPECT_EQ(hex(contents(out.get())), "03020100070605040b0a09080f0e0d0c1312111017161514");
}

// The nibble tables of the byte-shuffle code are what their generator writes; it checks
// the lookups against the S-box and its inverse from the field arithmetic before writing.
TEST(Rijndael, ShuffleTablesAreUpToDate) {
  zvtest::ProcessResult r = zvtest::runProcess(
      {"/usr/bin/python3", std::string(ZV_SOURCE_DIR) + "/tools/crypto/gen_vperm_tables.py", "--check"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

namespace {

// The lengths where the block loops change: one block, the four and eight blocks in
// flight and what is left after them (the byte-shuffle code starts at four), and
// page-sized inputs.
const size_t kBoundaryLengths[] = {0,  1,   15,  16,  17,  31,  32,  47,  48,  55,  56,   63,   64,  65,
                                   80, 112, 127, 128, 129, 144, 192, 240, 256, 272, 4095, 4096, 4097};

// Runs the body on each AES path the CPU has (the instructions, the byte-shuffle code
// two blocks or one block per register, the tables), and leaves the seam open afterwards.
template <class Body>
void onEveryAesPath(Body body) {
  for (aesni::AesPath path : {aesni::AesPath::kInstructions, aesni::AesPath::kVectorPermuteAvx2,
                              aesni::AesPath::kVectorPermute, aesni::AesPath::kTables}) {
    aesni::limitAesPathForTesting(path);
    SCOPED_TRACE(aesni::available()                ? "instructions"
                 : aesni::vectorPermuteAvx2()      ? "byte shuffles, AVX2"
                 : aesni::vectorPermuteAvailable() ? "byte shuffles, SSSE3"
                                                   : "tables");
    body();
  }
  aesni::forceTablesForTesting(false);
}

}  // namespace

// Every key size, ECB and CBC, both directions, on every AES path against OpenSSL: whole
// messages at the boundary lengths and random ones, and the same messages in chunks cut
// at random block boundaries so that the chain crosses every loop.
TEST(Rijndael, EveryPathMatchesOpenSslAtBlockBoundaries) {
  std::mt19937 rng(31337);
  std::vector<size_t> lengths(std::begin(kBoundaryLengths), std::end(kBoundaryLengths));
  for (int i = 0; i < 12; ++i) lengths.push_back(rng() % 3000);
  onEveryAesPath([&] {
    for (int ki = 0; ki < 3; ++ki) {
      const int bits = 128 + 64 * ki;
      for (bool ecb : {true, false}) {
        const char* name = ecb ? kEvpEcb[ki] : kEvpCbc[ki];
        for (size_t len : lengths) {
          SCOPED_TRACE(std::string(name) + " len " + std::to_string(len));
          const Bytes key = randomBytes(rng, size_t(bits / 8));
          const Bytes iv = randomBytes(rng, 16);
          const Bytes pt = randomBytes(rng, len);
          // Scheme 3 pads with zeros up to the block and adds nothing to aligned data.
          Bytes padded = pt;
          padded.resize((len + 15) / 16 * 16, 0);
          const Bytes want = evp(name, key, iv, padded, true, false);
          if (len != 0) {
            EXPECT_EQ(hex(encryptAll(key, bits, ecb, &iv, 3, pt)), hex(want));
          }
          if (padded.empty()) continue;
          LogNull log;
          Result back = decryptAll(key, bits, ecb, &iv, 3, want, log);
          EXPECT_EQ(hex(contents(back.get())), hex(padded));

          // The same in chunks of whole blocks, both directions.
          Rijndael enc, dec;
          configured(enc, key, bits, ecb, &iv, 3);
          configured(dec, key, bits, ecb, &iv, 3);
          DataBuffer part, chain;
          uint8_t block[16];
          Bytes joined, plain;
          for (size_t pos = 0; pos < padded.size();) {
            const size_t take = std::min(padded.size() - pos, 16 * (1 + rng() % 20));
            fill(part, Bytes(padded.begin() + long(pos), padded.begin() + long(pos + take)));
            Result e(pos == 0 ? enc.encryptFirstChunk(part, log) : enc.encryptNextChunk(part, chain, log));
            ASSERT_TRUE(e != nullptr);
            const Bytes got = contents(e.get());
            joined.insert(joined.end(), got.begin(), got.end());
            chain.clear();
            chain.append(got.data() + got.size() - 16, 16);
            fill(part, got);
            Result d(pos == 0 ? dec.decryptFirstChunk(part, block, log) : dec.decryptNextChunk(part, block, log));
            ASSERT_TRUE(d != nullptr);
            const Bytes p = contents(d.get());
            plain.insert(plain.end(), p.begin(), p.end());
            pos += take;
          }
          EXPECT_EQ(hex(joined), hex(want));
          EXPECT_EQ(hex(plain), hex(padded));

          // The single-block primitives on the schedule of each direction.
          enc.setupKey(0);
          uint8_t one[16];
          ASSERT_TRUE(enc.encryptBlock(padded.data(), one));
          EXPECT_EQ(hex(Bytes(one, one + 16)), hex(evp(kEvpEcb[ki], key, iv, Bytes(padded.begin(), padded.begin() + 16),
                                                        true, false)));
          EXPECT_FALSE(enc.decryptBlock(one, one));
          dec.setupKey(1);
          ASSERT_TRUE(dec.decryptBlock(one, one));
          EXPECT_EQ(hex(Bytes(one, one + 16)), hex(Bytes(padded.begin(), padded.begin() + 16)));
        }
      }
    }
  });
}

// The schedule is kept with its key: the same object with a new key, a new key length or
// a password key encrypts under the new one, and the same key set again changes nothing.
TEST(Rijndael, KeptScheduleFollowsEveryKeyChange) {
  std::mt19937 rng(5);
  const Bytes iv = randomBytes(rng, 16);
  const Bytes pt = randomBytes(rng, 160);
  onEveryAesPath([&] {
    Rijndael r;
    LogNull log;
    DataBuffer in;
    fill(in, pt);
    auto run = [&] { return contents(Result(r.encryptAll(in, log)).get()); };
    const Bytes k1 = randomBytes(rng, 32), k2 = randomBytes(rng, 32);
    configured(r, k1, 256, false, &iv, 3);
    EXPECT_EQ(hex(run()), hex(evp("AES-256-CBC", k1, iv, pt, true, false)));
    configured(r, k1, 256, false, &iv, 3);
    EXPECT_EQ(hex(run()), hex(evp("AES-256-CBC", k1, iv, pt, true, false)));
    configured(r, k2, 256, false, &iv, 3);
    EXPECT_EQ(hex(run()), hex(evp("AES-256-CBC", k2, iv, pt, true, false)));
    // The same key bytes at another length: the first 16 or 24 of them.
    r.setKeyLength(128);
    EXPECT_EQ(hex(run()), hex(evp("AES-128-CBC", Bytes(k2.begin(), k2.begin() + 16), iv, pt, true, false)));
    r.setKeyLength(192);
    EXPECT_EQ(hex(run()), hex(evp("AES-192-CBC", Bytes(k2.begin(), k2.begin() + 24), iv, pt, true, false)));
    // Decryption after encryption on the same object and key.
    DataBuffer ct;
    fill(ct, evp("AES-192-CBC", Bytes(k2.begin(), k2.begin() + 24), iv, pt, true, false));
    Result back(r.decryptAll(ct, log));
    EXPECT_EQ(hex(contents(back.get())), hex(pt));
    // A password key replaces the byte key.
    const Bytes before = run();
    r.setKeyFromPassword(reinterpret_cast<const uint8_t*>("secret"), 6);
    r.setKeyLength(256);
    EXPECT_NE(hex(run()), hex(before));
  });
}
