#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>

#include "core/DataBuffer.h"
#include "crypto/CryptIds.h"
#include "crypto/Hashing.h"
#include "crypto/Hmac.h"
#include "crypto/Md2.h"
#include "crypto/Sha1.h"
#include "crypto/Sha2.h"
#include "crypto/ShaCompress.h"
#include "crypto/CryptoTestSupport.h"
#include "support/Subprocess.h"

using cryptotest::hex;

namespace {

std::string digestOf(int id, const std::string& text) {
  DataBuffer out;
  cryptotest::ErrorLog log;
  EXPECT_TRUE(hashBytes(text.data(), uint32_t(text.size()), id, out, log));
  return hex(out);
}

}  // namespace

TEST(Digests, Fips180Examples) {
  const std::string abc = "abc";
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const std::string two512 =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
  EXPECT_EQ(digestOf(kHashSha1, abc), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(digestOf(kHashSha1, two), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(digestOf(kHashSha256, abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digestOf(kHashSha256, two), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(digestOf(kHashSha384, abc),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  EXPECT_EQ(digestOf(kHashSha384, two512),
            "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039");
  EXPECT_EQ(digestOf(kHashSha512, abc),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
            "454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(digestOf(kHashSha512, two512),
            "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
            "c7d329eeb6dd26545e96e55b874be909");
  // One million 'a', fed in uneven pieces.
  std::string million(1000000, 'a');
  Sha1 s1;
  s1.initDigest();
  Sha2 s256;
  s256.init(Sha2::kSha256);
  for (size_t pos = 0, step = 1; pos < million.size(); pos += step, step = step * 3 % 9973 + 1) {
    size_t n = std::min(step, million.size() - pos);
    s1.updateDigest(million.data() + pos, uint32_t(n));
    s256.sha2Update(million.data() + pos, uint32_t(n));
  }
  DataBuffer d1;
  s1.finalDigest(d1);
  uint8_t d256[32];
  s256.sha2Final(d256);
  EXPECT_EQ(hex(d1), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(hex(d256, 32), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Every length from 0 to 300 (all block boundaries of both block sizes) against hashlib,
// whole and in random splits through the incremental objects.
TEST(Digests, HashlibEveryLengthAndSplit) {
  std::string script = std::string("import hashlib\n") + cryptotest::kPythonPattern +
                       "for n in range(301):\n"
                       "    d = pattern(n)\n"
                       "    print(' '.join(hashlib.new(a, d).hexdigest() for a in ('sha1','sha256','sha384','sha512','md5')))\n";
  zvtest::ProcessResult r = zvtest::runPython(script);
  ASSERT_EQ(r.exitCode, 0);
  std::vector<std::string> rows = cryptotest::lines(r.out);
  ASSERT_EQ(rows.size(), 301u);
  const int ids[5] = {kHashSha1, kHashSha256, kHashSha384, kHashSha512, kHashMd5};
  std::mt19937 rng(1234);
  for (size_t n = 0; n <= 300; ++n) {
    std::vector<uint8_t> data = cryptotest::pattern(n);
    std::vector<std::string> want;
    for (size_t pos = 0; pos < rows[n].size(); pos = rows[n].find(' ', pos) + 1) {
      want.push_back(rows[n].substr(pos, rows[n].find(' ', pos) - pos));
      if (rows[n].find(' ', pos) == std::string::npos) break;
    }
    ASSERT_EQ(want.size(), 5u);
    for (int k = 0; k < 5; ++k) {
      DataBuffer out;
      cryptotest::ErrorLog log;
      ASSERT_TRUE(hashBytes(data.data(), uint32_t(n), ids[k], out, log));
      EXPECT_EQ(hex(out), want[k]) << "id " << ids[k] << " length " << n;
    }
    // Random split into up to four pieces.
    Sha1 s1;
    s1.initDigest();
    Sha2 ctx[3];
    ctx[0].init(Sha2::kSha256);
    ctx[1].init(Sha2::kSha384);
    ctx[2].init(Sha2::kSha512);
    Sha2 v0;
    v0.init(Sha2::kSha1);
    size_t pos = 0;
    for (int piece = 0; piece < 4 && pos <= n; ++piece) {
      size_t take = piece == 3 ? n - pos : std::uniform_int_distribution<size_t>(0, n - pos)(rng);
      const uint8_t* p = data.data() + pos;
      s1.updateDigest(p, uint32_t(take));
      v0.sha2Update(p, uint32_t(take));
      for (Sha2& c : ctx) c.sha2Update(p, uint32_t(take));
      pos += take;
    }
    DataBuffer d1;
    s1.finalDigest(d1);
    EXPECT_EQ(hex(d1), want[0]) << "split sha1 " << n;
    uint8_t d[64];
    v0.sha2Final(d);
    EXPECT_EQ(hex(d, 20), want[0]) << "split sha2 variant 0 " << n;
    const size_t lens[3] = {32, 48, 64};
    for (int k = 0; k < 3; ++k) {
      ctx[k].sha2Final(d);
      EXPECT_EQ(hex(d, lens[k]), want[k + 1]) << "split " << k << " " << n;
    }
  }
}

TEST(Digests, Md2Rfc1319Suite) {
  struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "8350e5a3e24c153df2275c9f80692773"},
      {"a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
      {"abc", "da853b0d3f88d99b30283a69e6ded6bb"},
      {"message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
      {"abcdefghijklmnopqrstuvwxyz", "4e8ddff3650292ab5a4108c3aa47940b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "da33def2a42df13975352846c30338cd"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "d5976f79d83d3a0dc9806c3c66f3efd8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digestOf(kHashMd2, c.text), c.digest) << c.text;
    // Byte by byte gives the same digest.
    Md2 m;
    m.initDigest();
    for (const char* p = c.text; *p; ++p) m.updateDigest(p, 1);
    DataBuffer out;
    m.finalDigest(out);
    EXPECT_EQ(hex(out), c.digest);
  }
}

TEST(Digests, NameParsing) {
  struct {
    const char* name;
    int id;
  } cases[] = {
      {" SHA-256 ", 7}, {"Sha256Digest", 7}, {"SHA 512", 3}, {"MD-5", 5}, {"\tsha384\r\n", 2},
      {"md2", 4},       {"sha1", 1},         {"SHA1DIGEST", 1}, {"", 1}, {"whirlpool", 1},
      {"md4", 8},       {"RIPEMD-160", 10},  {"ripemd128", 9}, {"ripemd256", 11}, {"ripemd320", 12},
      {"haval", 6},
  };
  for (const auto& c : cases) EXPECT_EQ(hashAlgIdFromName(c.name), c.id) << c.name;
  EXPECT_EQ(hashAlgIdFromName(nullptr), 1);
}

TEST(Digests, LengthsAndUnsupportedIds) {
  EXPECT_EQ(hashLength(kHashSha1), 20u);
  EXPECT_EQ(hashLength(kHashSha256), 32u);
  EXPECT_EQ(hashLength(kHashSha384), 48u);
  EXPECT_EQ(hashLength(kHashSha512), 64u);
  EXPECT_EQ(hashLength(kHashMd2), 16u);
  EXPECT_EQ(hashLength(kHashMd5), 16u);
  EXPECT_EQ(hashLength(kHashMd4), 16u);
  struct {
    int id;
    const char* message;
  } refused[] = {
      {kHashMd4, "Hash algorithm not supported: md4"},
      {kHashHaval, "Hash algorithm not supported: haval"},
      {kHashRipemd128, "Hash algorithm not supported: ripemd128"},
      {kHashRipemd160, "Hash algorithm not supported: ripemd160"},
      {kHashRipemd256, "Hash algorithm not supported: ripemd256"},
      {kHashRipemd320, "Hash algorithm not supported: ripemd320"},
      {0, "Hash algorithm not supported: 0"},
      {13, "Hash algorithm not supported: 13"},
  };
  for (const auto& c : refused) {
    DataBuffer out;
    out.append("old", 3);
    cryptotest::ErrorLog log;
    EXPECT_FALSE(hashBytes("abc", 3, c.id, out, log));
    EXPECT_EQ(out.getSize(), 0u);
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_EQ(log.errors[0], c.message);
  }
}

TEST(Digests, AppendAndEmptyRules) {
  // hashBytes empties out first; the static Sha2 functions append.
  DataBuffer out;
  out.append("xy", 2);
  cryptotest::ErrorLog log;
  ASSERT_TRUE(hashBytes(nullptr, 0, kHashSha256, out, log));
  EXPECT_EQ(hex(out), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  DataBuffer app;
  app.append("xy", 2);
  Sha2::sha256Bytes("abc", 3, app);
  ASSERT_EQ(app.getSize(), 34u);
  EXPECT_EQ(hex(app.getData() + 2, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  DataBuffer in;
  in.append("abc", 3);
  DataBuffer app2;
  app2.append("z", 1);
  Sha2::sha256DataBuffer(in, app2);
  EXPECT_EQ(app2.getSize(), 33u);
  Sha2::sha512Bytes("abc", 3, app2);
  Sha2::sha384Bytes("abc", 3, app2);
  EXPECT_EQ(app2.getSize(), 33u + 64u + 48u);
  // A null pointer with a length is the empty message.
  DataBuffer e;
  Sha1::digestBytes(nullptr, 5, e);
  EXPECT_EQ(hex(e), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  Hashing h;
  DataBuffer viaFacade;
  ASSERT_TRUE(h.sha1DataBuffer(in, viaFacade, log));
  EXPECT_EQ(hex(viaFacade), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Digests, Sha2ContextReusedAfterFinal) {
  Sha2* ctx = Sha2::createSha384();
  ASSERT_NE(ctx, nullptr);
  uint8_t d[48];
  ctx->sha2Update("some earlier message", 20);
  ctx->sha2Final(d);
  ctx->sha2Update("abc", 3);
  ctx->sha2Final(d);
  EXPECT_EQ(hex(d, 48),
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7");
  delete ctx;
}

// The committed constant tables are what the generator makes from the primes, the digits
// of pi and the FIPS 46-3 definitions.
TEST(CryptoTables, GeneratedTablesAreUpToDate) {
  zvtest::ProcessResult r = zvtest::runProcess(
      {"/usr/bin/python3", std::string(ZV_SOURCE_DIR) + "/tools/crypto/gen_crypto_tables.py", "--check"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

// Long inputs reach the wide paths (four and eight blocks at once) that the short
// lengths above never touch; each path (the SHA instructions, AVX2, portable) is forced
// through the seam and checked against OpenSSL, whole and in random splits.
TEST(Digests, WidePathsAndPortableFallbackMatchOpenssl) {
  std::mt19937 rng(99);
  std::vector<size_t> lengths;
  for (size_t k = 0; k <= 20; ++k)
    for (size_t r : {0, 1, 55, 63}) lengths.push_back(64 * k + r);
  for (size_t n : {15, 16, 17, 56, 65, 4095, 4096, 4097}) lengths.push_back(n);
  for (int i = 0; i < 6; ++i) lengths.push_back(rng() % 20000);
  lengths.push_back(16384 + 37);
  for (sha::ShaPath path : {sha::ShaPath::kShaInstructions, sha::ShaPath::kAvx2, sha::ShaPath::kPortable}) {
    sha::limitShaPathForTesting(path);
    const int portable = int(path);
    for (size_t n : lengths) {
      std::vector<uint8_t> data(n);
      for (uint8_t& b : data) b = uint8_t(rng());
      uint8_t want1[20], want256[32];
      unsigned len = 0;
      ASSERT_EQ(EVP_Digest(data.data(), n, want1, &len, EVP_sha1(), nullptr), 1);
      ASSERT_EQ(EVP_Digest(data.data(), n, want256, &len, EVP_sha256(), nullptr), 1);
      DataBuffer out;
      cryptotest::ErrorLog log;
      ASSERT_TRUE(hashBytes(data.data(), uint32_t(n), kHashSha1, out, log));
      EXPECT_EQ(hex(out), hex(want1, 20)) << "sha1 " << n << " path " << portable;
      DataBuffer out256;
      ASSERT_TRUE(hashBytes(data.data(), uint32_t(n), kHashSha256, out256, log));
      EXPECT_EQ(hex(out256), hex(want256, 32)) << "sha256 " << n << " path " << portable;
      Sha1 s1;
      s1.initDigest();
      Sha2 s256;
      s256.init(Sha2::kSha256);
      for (size_t pos = 0; pos < n;) {
        size_t take = std::uniform_int_distribution<size_t>(1, n - pos)(rng);
        s1.updateDigest(data.data() + pos, uint32_t(take));
        s256.sha2Update(data.data() + pos, uint32_t(take));
        pos += take;
      }
      DataBuffer d1;
      s1.finalDigest(d1);
      EXPECT_EQ(hex(d1), hex(want1, 20)) << "split sha1 " << n << " path " << portable;
      uint8_t d[64];
      s256.sha2Final(d);
      EXPECT_EQ(hex(d, 32), hex(want256, 32)) << "split sha256 " << n << " path " << portable;
      // HMAC runs on the same compression functions: a key of one block and a longer one.
      for (size_t keyLength : {20, 100}) {
        std::vector<uint8_t> key(keyLength);
        for (uint8_t& b : key) b = uint8_t(rng());
        unsigned macLength = 0;
        uint8_t wantMac[32];
        for (int id : {kHashSha1, kHashSha256}) {
          HMAC(id == kHashSha1 ? EVP_sha1() : EVP_sha256(), key.data(), int(keyLength), data.data(), n, wantMac,
               &macLength);
          DataBuffer mac;
          ASSERT_TRUE(hmac(data.data(), int32_t(n), key.data(), int32_t(keyLength), id, mac, log));
          EXPECT_EQ(hex(mac), hex(wantMac, macLength)) << "hmac " << id << " " << n << " path " << portable;
        }
      }
    }
  }
  sha::limitShaPathForTesting(sha::ShaPath::kShaInstructions);
}
