#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "crypto/AesInstructions.h"
#include "crypto/CryptoTestSupport.h"
#include "crypto/WinZipAesPrimitives.h"
#include "platform/TestSeams.h"
#include "support/Subprocess.h"

using cryptotest::hex;
using cryptotest::unhex;

namespace {

std::string aes(const std::string& keyHex, uint32_t length, const std::string& plainHex) {
  std::vector<uint8_t> key = unhex(keyHex), in = unhex(plainHex);
  AesEncryptContext c{};
  EXPECT_EQ(aesEncryptKey(key.data(), length, &c), 1);
  uint8_t out[16];
  EXPECT_EQ(aesEncryptBlock(in.data(), out, &c), 1);
  // In place gives the same.
  EXPECT_EQ(aesEncryptBlock(in.data(), in.data(), &c), 1);
  EXPECT_EQ(hex(in), hex(out, 16));
  return hex(out, 16);
}

std::string hmacOf(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data, size_t keyPiece,
                   uint32_t macLength = 20) {
  HmacSha1Context c;
  EXPECT_EQ(hmacSha1Begin(&c), 0);
  for (size_t pos = 0; pos < key.size(); pos += keyPiece)
    EXPECT_EQ(hmacSha1Key(key.data() + pos, uint32_t(std::min(keyPiece, key.size() - pos)), &c), 0);
  hmacSha1Data(data.data(), uint32_t(data.size()), &c);
  uint8_t mac[20];
  hmacSha1End(mac, macLength, &c);
  return hex(mac, macLength);
}

}  // namespace

TEST(WinZipAesPrimitives, Fips197Examples) {
  const std::string plain = "00112233445566778899aabbccddeeff";
  EXPECT_EQ(aes("000102030405060708090a0b0c0d0e0f", 16, plain), "69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(aes("000102030405060708090a0b0c0d0e0f", 128, plain), "69c4e0d86a7b0430d8cdb78070b4c55a");
  EXPECT_EQ(aes("000102030405060708090a0b0c0d0e0f1011121314151617", 24, plain), "dda97ca4864cdfe06eaf70a0ec0d7191");
  EXPECT_EQ(aes("000102030405060708090a0b0c0d0e0f1011121314151617", 192, plain), "dda97ca4864cdfe06eaf70a0ec0d7191");
  const std::string k256 = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  EXPECT_EQ(aes(k256, 32, plain), "8ea2b7ca516745bfeafc49904b496089");
  EXPECT_EQ(aes(k256, 256, plain), "8ea2b7ca516745bfeafc49904b496089");
  EXPECT_EQ(aes("2b7e151628aed2a6abf7158809cf4f3c", 16, "3243f6a8885a308d313198a2e0370734"),
            "3925841d02dc09fbdc118597196a0b32");
}

TEST(WinZipAesPrimitives, RefusedKeyLeavesOutputUntouched) {
  std::vector<uint8_t> key(32, 1);
  AesEncryptContext c{};
  ASSERT_EQ(aesEncryptKey(key.data(), 16, &c), 1);
  EXPECT_EQ(aesEncryptKey(key.data(), 20, &c), 0);
  EXPECT_EQ(c.rounds, 0u);
  EXPECT_EQ(c.flags & 1, 0u);
  uint8_t in[16] = {}, out[16];
  std::memset(out, 0xA5, 16);
  EXPECT_EQ(aesEncryptBlock(in, out, &c), 0);
  EXPECT_EQ(hex(out, 16), "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5");
}

TEST(WinZipAesPrimitives, HmacSha1Rfc2202WithKeysInPieces) {
  const std::vector<uint8_t> kaa80(80, 0xaa);
  const auto large = cryptotest::bytesOf("Test Using Larger Than Block-Size Key - Hash Key First");
  const auto large2 = cryptotest::bytesOf("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data");
  for (size_t piece : {size_t(80), size_t(1), size_t(7), size_t(64), size_t(65)}) {
    EXPECT_EQ(hmacOf(kaa80, large, piece), "aa4ae5e15272d00e95705637ce8a3b55ed402112") << piece;
    EXPECT_EQ(hmacOf(kaa80, large2, piece), "e8e99d0f45237d786d6bbaa7965c7808bbff1a91") << piece;
  }
  EXPECT_EQ(hmacOf(std::vector<uint8_t>(20, 0x0b), cryptotest::bytesOf("Hi There"), 20),
            "b617318655057264e28bc0b6fb378c8ef146be00");
  EXPECT_EQ(hmacOf(cryptotest::bytesOf("Jefe"), cryptotest::bytesOf("what do ya want for nothing?"), 3),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(hmacOf(std::vector<uint8_t>(20, 0xaa), std::vector<uint8_t>(50, 0xdd), 20, 10), "125d7342b9ac11cd91a3");
  // Key bytes after data input has begun are refused.
  HmacSha1Context c;
  hmacSha1Begin(&c);
  hmacSha1Key(reinterpret_cast<const uint8_t*>("Jefe"), 4, &c);
  hmacSha1Data(reinterpret_cast<const uint8_t*>("what do ya "), 11, &c);
  EXPECT_EQ(hmacSha1Key(reinterpret_cast<const uint8_t*>("x"), 1, &c), -1);
  hmacSha1Data(reinterpret_cast<const uint8_t*>("want for nothing?"), 17, &c);
  uint8_t mac[20];
  hmacSha1End(mac, 20, &c);
  EXPECT_EQ(hex(mac, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

TEST(WinZipAesPrimitives, Pbkdf2Rfc6070AndBlockCounts) {
  struct {
    std::string password, salt;
    uint32_t iterations, length;
    const char* key;
  } cases[] = {
      {"password", "salt", 1, 20, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {"password", "salt", 2, 20, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {"password", "salt", 4096, 20, "4b007901b765489abead49d926f721d065a429c1"},
      {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16, "56fa6aa75548099dcc37d7f03425e0c3"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> key(c.length);
    deriveKeyPbkdf2(reinterpret_cast<const uint8_t*>(c.password.data()), uint32_t(c.password.size()),
                    reinterpret_cast<const uint8_t*>(c.salt.data()), uint32_t(c.salt.size()), c.iterations, key.data(),
                    c.length);
    EXPECT_EQ(hex(key), c.key);
  }
  // 0 iterations: zero bytes.
  std::vector<uint8_t> zero(34, 0xff);
  deriveKeyPbkdf2(reinterpret_cast<const uint8_t*>("pw"), 2, reinterpret_cast<const uint8_t*>("salt"), 4, 0,
                  zero.data(), 34);
  EXPECT_EQ(hex(zero), std::string(68, '0'));
}

TEST(WinZipAesPrimitives, Sha1SplitAnywhere) {
  std::vector<uint8_t> data = cryptotest::pattern(1000);
  Sha1State whole;
  sha1Begin(&whole);
  sha1Hash(data.data(), uint32_t(data.size()), &whole);
  uint8_t want[20];
  sha1End(want, &whole);
  std::string script = std::string("import hashlib\n") + cryptotest::kPythonPattern + "print(hashlib.sha1(pattern(1000)).hexdigest())\n";
  zvtest::ProcessResult r = zvtest::runPython(script);
  ASSERT_EQ(r.exitCode, 0);
  EXPECT_EQ(hex(want, 20), cryptotest::lines(r.out)[0]);
  std::mt19937 rng(5);
  for (int trial = 0; trial < 50; ++trial) {
    Sha1State s;
    sha1Begin(&s);
    size_t pos = 0;
    while (pos < data.size()) {
      size_t n = std::min(data.size() - pos, size_t(rng() % 150));
      sha1Hash(data.data() + pos, uint32_t(n), &s);
      pos += n;
    }
    uint8_t d[20];
    sha1End(d, &s);
    EXPECT_EQ(hex(d, 20), hex(want, 20));
  }
}

// The entry format end to end against python3-cryptography: PBKDF2-SHA1 with 1000 rounds
// gives the AES key, the authentication key and the 2-byte verifier; AES-CTR with a
// little-endian counter from 1 encrypts; HMAC-SHA1 of the ciphertext cut to 10 bytes.
TEST(WinZipAesPrimitives, EntryFormatAgainstPythonCryptography) {
  const std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives import hashes, hmac\n"
      "from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC\n"
      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
      "data = bytes((i * 13 + 1) & 255 for i in range(1000))\n"
      "for strength, keylen, saltlen in ((1, 16, 8), (2, 24, 12), (3, 32, 16)):\n"
      "    salt = bytes(range(saltlen))\n"
      "    dk = PBKDF2HMAC(hashes.SHA1(), 2 * keylen + 2, salt, 1000).derive(b'zip pass\\x00word')\n"
      "    enc = Cipher(algorithms.AES(dk[:keylen]), modes.ECB()).encryptor()\n"
      "    stream = b''.join(enc.update(n.to_bytes(16, 'little')) for n in range(1, len(data) // 16 + 2))\n"
      "    ct = bytes(a ^ b for a, b in zip(data, stream))\n"
      "    h = hmac.HMAC(dk[keylen:2 * keylen], hashes.SHA1()); h.update(ct)\n"
      "    print(dk.hex(), ct.hex(), h.finalize()[:10].hex())\n";
  zvtest::ProcessResult r = zvtest::runPython(script);
  ASSERT_EQ(r.exitCode, 0) << r.out;
  std::vector<std::string> rows = cryptotest::lines(r.out);
  ASSERT_EQ(rows.size(), 3u);
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13 + 1);
  const std::string password("zip pass\0word", 13);
  const struct {
    uint32_t keyLength, saltLength;
  } strengths[] = {{16, 8}, {24, 12}, {32, 16}};
  for (int s = 0; s < 3; ++s) {
    const uint32_t kl = strengths[s].keyLength;
    std::vector<uint8_t> salt(strengths[s].saltLength);
    for (size_t i = 0; i < salt.size(); ++i) salt[i] = uint8_t(i);
    std::vector<uint8_t> dk(2 * kl + 2);
    deriveKeyPbkdf2(reinterpret_cast<const uint8_t*>(password.data()), uint32_t(password.size()), salt.data(),
                    uint32_t(salt.size()), 1000, dk.data(), uint32_t(dk.size()));
    AesEncryptContext aesCtx{};
    ASSERT_EQ(aesEncryptKey(dk.data(), kl, &aesCtx), 1);
    std::vector<uint8_t> ct = data;
    uint8_t counter[16] = {}, stream[16];
    for (size_t pos = 0; pos < ct.size(); pos += 16) {
      for (int k = 0; k < 16 && ++counter[k] == 0; ++k) {
      }
      aesEncryptBlock(counter, stream, &aesCtx);
      for (size_t k = 0; k < 16 && pos + k < ct.size(); ++k) ct[pos + k] ^= stream[k];
    }
    HmacSha1Context mac;
    hmacSha1Begin(&mac);
    hmacSha1Key(dk.data() + kl, kl, &mac);
    hmacSha1Data(ct.data(), 600, &mac);
    hmacSha1Data(ct.data() + 600, 400, &mac);
    uint8_t code[10];
    hmacSha1End(code, 10, &mac);
    std::string row = hex(dk) + " " + hex(ct) + " " + hex(code, 10);
    EXPECT_EQ(row, rows[s]) << "strength " << s + 1;
    // The code compares equal only to itself.
    std::vector<uint8_t> want = unhex(rows[s].substr(rows[s].rfind(' ') + 1));
    EXPECT_EQ(winZipAesCodesEqual(code, want.data(), 10), 1);
    want[9] ^= 1;
    EXPECT_EQ(winZipAesCodesEqual(code, want.data(), 10), 0);
  }
}

TEST(WinZipAesPrimitives, SaltsComeFromTheSystemSource) {
  uint8_t a[16] = {}, b[16] = {};
  ASSERT_EQ(winZipAesRandomSalt(a, 16), 0);
  ASSERT_EQ(winZipAesRandomSalt(b, 16), 0);
  EXPECT_NE(hex(a, 16), hex(b, 16));
  // When the system source fails there is no weaker fallback.
  zvseam::failCryptGenRandom(true);
  uint8_t c[16] = {};
  EXPECT_EQ(winZipAesRandomSalt(c, 16), -1);
  zvseam::failCryptGenRandom(false);
}

// The entries' counter mode on every AES path (the instructions, the byte-shuffle code
// two blocks or one block per register, the tables) against OpenSSL's AES-ECB of counter
// blocks built here: the first eight bytes count up little-endian (wrapping without
// carrying into the last eight), the block is encrypted, the data XORed with it.
TEST(WinZipAesPrimitives, CounterBlocksMatchOpenSslOnEveryPath) {
  std::mt19937 rng(77);
  const size_t blockCounts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 63, 64, 65, 256, 257};
  for (int path = 0; path <= int(aesni::AesPath::kTables); ++path) {
    aesni::limitAesPathForTesting(aesni::AesPath(path));
    for (uint32_t keyLength : {16u, 24u, 32u}) {
      for (size_t blocks : blockCounts) {
        SCOPED_TRACE("path " + std::to_string(path) + " key " + std::to_string(keyLength) + " blocks " +
                     std::to_string(blocks));
        std::vector<uint8_t> key(keyLength), counter(16), data(16 * blocks);
        for (auto& b : key) b = uint8_t(rng());
        for (auto& b : counter) b = uint8_t(rng());
        // Near the wrap of the low half, or at it.
        if (blocks % 2 == 1) std::fill(counter.begin(), counter.begin() + 7, 0xFF);
        if (blocks == 9) std::fill(counter.begin(), counter.begin() + 8, 0xFF);
        for (auto& b : data) b = uint8_t(rng());
        std::vector<uint8_t> counters, c = counter;
        for (size_t i = 0; i < blocks; ++i) {
          for (int k = 0; k < 8; ++k)
            if (++c[size_t(k)] != 0) break;
          counters.insert(counters.end(), c.begin(), c.end());
        }
        std::vector<uint8_t> keystream(counters.size() + 16);
        int n = 0, n2 = 0;
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        const EVP_CIPHER* cipher = keyLength == 16 ? EVP_aes_128_ecb() : keyLength == 24 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr), 1);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        ASSERT_EQ(EVP_EncryptUpdate(ctx, keystream.data(), &n, counters.data(), int(counters.size())), 1);
        ASSERT_EQ(EVP_EncryptFinal_ex(ctx, keystream.data() + n, &n2), 1);
        EVP_CIPHER_CTX_free(ctx);
        std::vector<uint8_t> want = data;
        for (size_t i = 0; i < want.size(); ++i) want[i] ^= keystream[i];

        AesEncryptContext aes{};
        ASSERT_EQ(aesEncryptKey(key.data(), keyLength, &aes), 1);
        aesCtrXorBlocks(counter.data(), data.data(), blocks, &aes);
        EXPECT_EQ(hex(data), hex(want));
        EXPECT_EQ(hex(counter), hex(c)) << "the counter is left at the last block's value";
      }
    }
  }
  aesni::forceTablesForTesting(false);
}
