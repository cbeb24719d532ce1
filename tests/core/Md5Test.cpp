/*
 * Checks an MD5 implementation against published digests and against OpenSSL, over input given
 * whole, in pieces, or inside the project's buffer types. Streaming runs md5Init, then any number
 * of md5Update calls, then md5Final; the digest methods do the whole job in one call and can be
 * repeated on the same object.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/DataBuffer.h"
#include "core/Md5.h"
#include "core/StringBuffer.h"

namespace {

std::string hex(const uint8_t* d, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[d[i] >> 4]);
    s.push_back(digits[d[i] & 15]);
  }
  return s;
}

// OpenSSL supplies the reference digest. It sets n to the digest length, 16 for MD5, so only the
// filled part of the larger array is converted.
std::string opensslMd5(const std::vector<uint8_t>& v) {
  uint8_t d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(v.data(), v.size(), d, &n, EVP_md5(), nullptr);
  return hex(d, n);
}

}  // namespace

TEST(Md5, Rfc1321Suite) {
  struct Case {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // One object serves all the cases, so state left over from one text would spoil the next digest.
  Md5 md5;
  for (const Case& c : cases) {
    uint8_t d[16];
    md5.digestBytes(c.text, static_cast<uint32_t>(std::strlen(c.text)), d);
    EXPECT_EQ(hex(d, 16), c.digest) << '"' << c.text << '"';
  }
}

TEST(Md5, BlockBoundaryLengthsMatchOpenSsl) {
  // The fixed seed gives the same bytes and piece sizes on every run, so a failure can be
  // repeated.
  std::mt19937 rng(99);
  // Padding adds one marker byte and eight length bytes to fill 64-byte blocks. 55 bytes just fit,
  // as 55 + 1 + 8 = 64, while 56 need a second block; 119 and 120 straddle the next such edge.
  const size_t lengths[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 121, 127, 128, 129, 191, 192, 1000, 65536, 1 << 20};
  for (size_t n : lengths) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    const std::string expected = opensslMd5(v);

    Md5 oneShot;
    uint8_t d[16];
    oneShot.digestBytes(v.data(), static_cast<uint32_t>(n), d);
    EXPECT_EQ(hex(d, 16), expected) << "one shot, length " << n;

    // The same bytes in random pieces, some crossing block edges.
    Md5 fed;
    fed.md5Init();
    size_t pos = 0;
    while (pos < n) {
      // Pieces run from 0 to 149 bytes. A zero-length piece does occur; it must leave the digest
      // alone, and the loop simply draws again.
      size_t piece = std::min<size_t>(n - pos, rng() % 150);
      fed.md5Update(v.data() + pos, static_cast<uint32_t>(piece));
      pos += piece;
    }
    fed.md5Final(d);
    EXPECT_EQ(hex(d, 16), expected) << "in pieces, length " << n;
  }
}

TEST(Md5, NullOrEmptyUpdateChangesNothing) {
  Md5 md5;
  // The null pointer comes with a length of 10, so the pointer itself has to be checked. There is
  // no md5Init here: a new object is ready for updates.
  md5.md5Update(nullptr, 10);
  const char x = 'x';
  md5.md5Update(&x, 0);
  uint8_t d[16];
  md5.md5Final(d);
  EXPECT_EQ(hex(d, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, ObjectIsReusableAfterInit) {
  Md5 md5;
  uint8_t d[16];
  md5.digestBytes("abc", 3, d);
  md5.digestBytes("a", 1, d);
  EXPECT_EQ(hex(d, 16), "0cc175b9c0f1b6a831c399e269772661");
}

TEST(Md5, BufferDigestsEqualTheBytes) {
  // The zero in the middle shows that the length is used: hashing up to a terminator would cover
  // only "ab".
  std::vector<uint8_t> bytes = {'a', 'b', 0, 'c', 0xFF};
  const std::string expected = opensslMd5(bytes);
  Md5 md5;
  uint8_t d[16];

  StringBuffer sb;
  sb.appendN(bytes.data(), static_cast<int>(bytes.size()));
  md5.digestStringBuffer(sb, d);
  EXPECT_EQ(hex(d, 16), expected) << "by length, without the terminator";

  DataBuffer db;
  db.append(bytes.data(), static_cast<uint32_t>(bytes.size()));
  md5.digestDataBuffer(db, d);
  EXPECT_EQ(hex(d, 16), expected);

  // Buffers that were never filled must give the digest of empty input.
  DataBuffer empty;
  md5.digestDataBuffer(empty, d);
  EXPECT_EQ(hex(d, 16), "d41d8cd98f00b204e9800998ecf8427e");
  StringBuffer emptyText;
  md5.digestStringBuffer(emptyText, d);
  EXPECT_EQ(hex(d, 16), "d41d8cd98f00b204e9800998ecf8427e");
}
