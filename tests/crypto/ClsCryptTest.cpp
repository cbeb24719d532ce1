#include "crypto/ClsCrypt.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/LogBase.h"
#include "core/Logger.h"
#include "core/StringBuffer.h"
#include "crypto/CipherTestSupport.h"

using namespace ciphertest;

namespace {

using Result = std::unique_ptr<DataBuffer>;

std::string logText(LogBase& log) {
  StringBuffer sb;
  log.getText(sb);
  return sb.getString();
}

std::string lastError(ClsCrypt& c) {
  StringBuffer sb;
  c.copyLastErrorText(sb);
  return sb.getString();
}

struct CryptSetup {
  const char* algorithm;
  int keyBits;
  int mode;
  int scheme;
  bool withIv;
};

void apply(ClsCrypt& c, const CryptSetup& s, const Bytes& key, const Bytes& iv) {
  c.setCryptAlgorithmByName(s.algorithm);
  c.setKeyLength(s.keyBits);
  c.setCipherMode(s.mode);
  c.setPaddingScheme(s.scheme);
  DataBuffer k;
  fill(k, key);
  c.setSecretKey(k);
  if (s.withIv) {
    DataBuffer v;
    fill(v, iv);
    c.setIV(v);
  }
}

Bytes oneShot(const CryptSetup& s, const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt, bool* ok = nullptr) {
  ClsCrypt c;
  apply(c, s, key, iv);
  DataBuffer in, out;
  fill(in, data);
  LogNull log;
  bool good = encrypt ? c.encryptBytes(in, out, log) : c.decryptBytes(in, out, log);
  if (ok) *ok = good;
  return contents(&out);
}

// Feeds the chunks as one stream (first, middles, last) and joins the results.
Bytes stream(ClsCrypt& c, const Bytes& data, const std::vector<size_t>& cuts, bool encrypt, LogBase& log,
             bool* ok = nullptr) {
  Bytes joined;
  size_t pos = 0;
  bool good = true;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t end = i < cuts.size() ? cuts[i] : data.size();
    c.setFirstChunk(i == 0);
    c.setLastChunk(i == cuts.size());
    DataBuffer in, out;
    fill(in, Bytes(data.begin() + static_cast<long>(pos), data.begin() + static_cast<long>(end)));
    bool r = encrypt ? c.encryptBytes(in, out, log) : c.decryptBytes(in, out, log);
    EXPECT_EQ(in.getSize(), end - pos) << "the caller's input keeps its bytes";
    good = good && r;
    Bytes got = contents(&out);
    joined.insert(joined.end(), got.begin(), got.end());
    pos = end;
  }
  if (ok) *ok = good;
  return joined;
}

const CryptSetup kStreamSetups[] = {
    {"aes", 128, 0, 0, true},       {"aes", 256, 1, 0, false},     {"aes", 192, 0, 3, true},
    {"twofish", 256, 0, 0, true},   {"twofish", 128, 1, 4, false}, {"blowfish", 128, 0, 0, false},
    {"blowfish", 448, 0, 3, false}, {"blowfish2", 128, 0, 0, true}, {"blowfish2", 64, 2, 0, true},
    {"blowfish2", 128, 1, 3, false}, {"3des", 192, 0, 0, true},   {"des", 64, 1, 0, false},
    {"tdes", 128, 0, 3, true},      {"rc2", 128, 0, 0, true},      {"rc2", 64, 1, 4, false},
    {"arc4", 128, 0, 0, false},
};

}  // namespace

TEST(ClsCrypt, AlgorithmAndHashNames) {
  struct {
    const char* name;
    int32_t id;
  } names[] = {{" AES ", 2},      {"Tri-ple-DES", 7}, {"BLOWFISH-2", 6}, {"aes-256", 2}, {"twofish256", 2},
               {"arc four", 2},   {"rjindael", 2},    {"blowfish", 3},   {"pbes1", 10},  {"PBES2", 11},
               {"Twofish", 4},    {"3des", 7},        {"tdes", 7},       {"des", 7},     {"rc2", 8},
               {"arcfour", 9},    {"ARC4", 9},        {"pki", 1},        {"none", 5},    {"", 2}};
  ClsCrypt c;
  for (auto& n : names) {
    c.setCryptAlgorithmByName(n.name);
    EXPECT_EQ(c.getAlgorithm(), n.id) << '"' << n.name << '"';
  }
  struct {
    const char* name;
    int32_t id;
    const char* back;
  } hashes[] = {{"SHA-256", 7, "sha256"}, {"sha 256", 1, "sha1"},   {"sha384", 2, "sha384"}, {"Sha512", 3, "sha512"},
                {"md2", 4, "md2"},       {"md4", 8, "md4"},       {"MD5", 5, "md5"},       {"ripemd160", 10, "ripemd160"},
                {"haval", 6, "haval"},   {"whirlpool", 1, "sha1"}};
  for (auto& h : hashes) {
    c.setHashAlgorithmByName(h.name);
    EXPECT_EQ(c.getHashAlgorithm(), h.id) << h.name;
    XString out;
    c.getHashAlgorithmName(out);
    EXPECT_STREQ(out.getUtf8(), h.back);
  }
  struct {
    const char* name;
    int bs;
  } blocks[] = {{"aes", 16}, {"twofish", 16}, {"blowfish", 8}, {"blowfish2", 8}, {"des", 8}, {"rc2", 8},
                {"arc4", 1}, {"pki", 0},      {"none", 0},     {"pbes1", 0},     {"pbes2", 0}};
  for (auto& b : blocks) {
    c.setCryptAlgorithmByName(b.name);
    EXPECT_EQ(c.getBlockSize(), b.bs) << b.name;
  }
  ClsCrypt fresh;
  EXPECT_STREQ(fresh.getAlgorithmName(), "rijndael");
  EXPECT_EQ(fresh.getAlgorithm(), 2);
  EXPECT_EQ(fresh.getHashAlgorithm(), 1);
}

TEST(ClsCrypt, OneShotMatchesOpenSsl) {
  std::mt19937 rng(8);
  struct Case {
    CryptSetup setup;
    const char* evpName;
    size_t ivLen;
  } cases[] = {
      {{"aes", 128, 0, 0, true}, "AES-128-CBC", 16},   {{"aes", 192, 1, 0, false}, "AES-192-ECB", 0},
      {{"rijndael", 256, 2, 0, true}, "AES-256-CBC", 16},  // mode 2 is CBC for AES
      {{"blowfish2", 128, 0, 0, true}, "BF-CBC", 8},   {{"blowfish2", 128, 2, 0, true}, "BF-CFB", 8},
      {{"blowfish2", 256, 1, 0, false}, "BF-ECB", 0},
      {{"des", 64, 0, 0, true}, "DES-CBC", 8},         {{"des", 128, 0, 0, true}, "DES-EDE-CBC", 8},
      {{"tripledes", 192, 0, 0, true}, "DES-EDE3-CBC", 8}, {{"3des", 192, 1, 0, false}, "DES-EDE3-ECB", 0},
      {{"rc2", 128, 0, 0, true}, "RC2-CBC", 8},        {{"arcfour", 128, 0, 0, false}, "RC4", 0},
      {{"arc4", 127, 0, 0, false}, "RC4", 0},
  };
  for (const Case& c : cases) {
    const Bytes key = randomBytes(rng, static_cast<size_t>(c.setup.keyBits / 8));
    // keyLength 127 keys ARC4 with 15 bytes: the oracle gets exactly those.
    const Bytes iv = randomBytes(rng, 16);
    const Bytes pt = randomBytes(rng, 77);
    const Bytes evpIv(iv.begin(), iv.begin() + static_cast<long>(c.ivLen));
    Bytes expected;
    if (std::string(c.evpName) == "BF-CFB") {
      Bytes padded = pt;
      padded.insert(padded.end(), 3, 3);
      expected = evp(c.evpName, key, evpIv, padded, true, false);
    } else {
      expected = evp(c.evpName, key, evpIv, pt, true, true);
    }
    EXPECT_EQ(oneShot(c.setup, key, iv, pt, true), expected) << c.evpName;
    EXPECT_EQ(oneShot(c.setup, key, iv, expected, false), pt) << c.evpName;
  }
}

TEST(ClsCrypt, OneShotRules) {
  const Bytes key(16, 7), iv(16, 1);
  // DES names single or triple DES in its log by the key length.
  for (int bits : {64, 65, 128}) {
    ClsCrypt d;
    d.setCryptAlgorithmByName("des");
    d.setKeyLength(bits);
    DataBuffer k, in, out;
    fill(k, Bytes(24, 1));
    d.setSecretKey(k);
    fill(in, Bytes(8, 2));
    Logger l;
    ASSERT_TRUE(d.encryptBytes(in, out, l));
    EXPECT_NE(logText(l).find(bits <= 64 ? "algorithm: des" : "algorithm: 3des"), std::string::npos) << logText(l);
    EXPECT_STREQ(d.getAlgorithmName(), "des");
  }
  // Empty input: empty result with a key, the no-key text without one.
  bool ok = false;
  EXPECT_TRUE(oneShot({"aes", 128, 0, 0, false}, key, iv, {}, true, &ok).empty());
  EXPECT_TRUE(ok);
  ClsCrypt noKey;
  DataBuffer in, out;
  fill(in, Bytes(5, 1));
  Logger log;
  EXPECT_FALSE(noKey.encryptBytes(in, out, log));
  EXPECT_NE(logText(log).find("No secret key has been set.  Need a secret key for symmetric encryption algorithms"),
            std::string::npos);
  EXPECT_NE(logText(log).find("Failed to encrypt data"), std::string::npos);
  // "none" copies both ways and needs no key.
  ClsCrypt none;
  none.setCryptAlgorithmByName("none");
  EXPECT_TRUE(none.encryptBytes(in, out, log));
  EXPECT_EQ(contents(&out), Bytes(5, 1));
  EXPECT_TRUE(none.decryptBytes(in, out, log));
  EXPECT_EQ(contents(&out), Bytes(5, 1));
  // Public-key messages need recipients.
  ClsCrypt pki;
  pki.setCryptAlgorithmByName("pki");
  Logger plog;
  EXPECT_FALSE(pki.encryptBytes(in, out, plog));
  EXPECT_NE(logText(plog).find("No encryption certificates were specified."), std::string::npos);
  // A short IV is zero-extended: the same as the 16-byte IV with zeros behind it.
  Bytes shortIv = {1, 2, 3}, longIv = {1, 2, 3};
  longIv.resize(16, 0);
  const Bytes pt(40, 0x44);
  EXPECT_EQ(oneShot({"aes", 128, 0, 0, true}, key, shortIv, pt, true), oneShot({"aes", 128, 0, 0, true}, key, longIv, pt, true));
  EXPECT_EQ(oneShot({"twofish", 128, 0, 0, true}, key, shortIv, pt, true),
            oneShot({"twofish", 128, 0, 0, true}, key, longIv, pt, true));
  // An IV of more than 16 bytes keeps its first 16.
  Bytes twenty = longIv;
  twenty.resize(20, 9);
  EXPECT_EQ(oneShot({"aes", 128, 0, 0, true}, key, twenty, pt, true), oneShot({"aes", 128, 0, 0, true}, key, longIv, pt, true));
  // An empty IV that was set replaces Twofish's built-in one by zeros.
  EXPECT_EQ(oneShot({"twofish", 128, 0, 0, true}, key, {}, pt, true),
            oneShot({"twofish", 128, 0, 0, true}, key, Bytes(16, 0), pt, true));
  EXPECT_NE(oneShot({"twofish", 128, 0, 0, true}, key, {}, pt, true), oneShot({"twofish", 128, 0, 0, false}, key, {}, pt, true));
  // Decryption of 1 to 15 bytes of AES and bad padding are failures, never empty success.
  for (size_t n : {1, 15, 17}) {
    EXPECT_TRUE(oneShot({"aes", 128, 0, 0, true}, key, iv, Bytes(n, 3), false, &ok).empty());
    EXPECT_FALSE(ok) << n;
  }
  Bytes zeroPadded = oneShot({"aes", 128, 0, 3, true}, key, iv, Bytes(16, 0x20), true);
  oneShot({"aes", 128, 0, 0, true}, key, iv, zeroPadded, false, &ok);
  EXPECT_FALSE(ok);
  // A single whole padding block decrypts to nothing, which is success.
  Bytes padOnly = evp("AES-128-CBC", key, iv, Bytes(16, 16), true, false);
  EXPECT_TRUE(oneShot({"aes", 128, 0, 0, true}, key, iv, padOnly, false, &ok).empty());
  EXPECT_TRUE(ok);
}

TEST(ClsCrypt, DecryptMethodLogsAndVerboseChunkLines) {
  const Bytes key(16, 2);
  const Bytes ct = oneShot({"aes", 128, 0, 0, false}, key, {}, Bytes(20, 'z'), true);
  ClsCrypt c;
  apply(c, {"aes", 128, 0, 0, false}, key, {});
  DataBuffer in, out;
  fill(in, ct);
  EXPECT_TRUE(c.Decrypt(in, out));
  EXPECT_EQ(contents(&out), Bytes(20, 'z'));
  std::string text = lastError(c);
  EXPECT_NE(text.find("originalDataSize"), std::string::npos);
  EXPECT_NE(text.find("decryptedDataSize"), std::string::npos);
  EXPECT_NE(text.find("DllDate"), std::string::npos);
  EXPECT_EQ(text.find("numBytes"), std::string::npos) << "per-call numbers only with verbose logging";
  c.setVerboseLogging(true);
  EXPECT_TRUE(c.Decrypt(in, out));
  text = lastError(c);
  EXPECT_NE(text.find("keyLengthInBits"), std::string::npos);
  EXPECT_NE(text.find("numBytes"), std::string::npos);
  EXPECT_NE(text.find("outputSize"), std::string::npos);
  fill(in, Bytes(7, 1));
  EXPECT_FALSE(c.Decrypt(in, out));
  EXPECT_NE(lastError(c).find("Failed to decrypt data"), std::string::npos);
}

// Streams of every block engine against the one-shot result, over split points that land
// on and off block edges, including empty calls and an aligned end.
TEST(ClsCrypt, ChunkedStreamsEqualOneShot) {
  std::mt19937 rng(99);
  const std::vector<std::vector<size_t>> splits = {
      {}, {0}, {5}, {16}, {20, 23}, {1, 2, 3, 40}, {16, 32, 48}, {47, 47, 64}, {64}, {7, 64, 64},
  };
  for (const CryptSetup& s : kStreamSetups) {
    const Bytes key = randomBytes(rng, 56);
    const Bytes iv = randomBytes(rng, 16);
    for (size_t len : {0u, 5u, 16u, 64u, 71u}) {
      const Bytes msg = randomBytes(rng, len);
      const Bytes expected = oneShot(s, key, iv, msg, true);
      for (const auto& cutsAll : splits) {
        std::vector<size_t> cuts;
        for (size_t c : cutsAll) cuts.push_back(c < len ? c : len);
        SCOPED_TRACE(std::string(s.algorithm) + " mode " + std::to_string(s.mode) + " scheme " +
                     std::to_string(s.scheme) + " len " + std::to_string(len) + " cuts " + std::to_string(cuts.size()));
        ClsCrypt enc;
        apply(enc, s, key, iv);
        LogNull log;
        bool ok = false;
        const Bytes joined = stream(enc, msg, cuts, true, log, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(joined, expected);

        // Decrypt the one-shot ciphertext in chunks cut at other places.
        std::vector<size_t> dcuts;
        for (size_t c : cutsAll) dcuts.push_back((c * 3 / 2) < expected.size() ? c * 3 / 2 : expected.size());
        ClsCrypt dec;
        apply(dec, s, key, iv);
        const Bytes back = stream(dec, expected, dcuts, false, log, &ok);
        EXPECT_TRUE(ok);
        if (s.scheme == 0) {
          EXPECT_EQ(back, msg);
        } else {
          ASSERT_GE(back.size(), msg.size());
          EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(msg.size())), msg);
        }
      }
    }
  }
}

// Call by call: the flags, the bytes given, what comes out and what is carried.
TEST(ClsCrypt, ChunkStepsCarryAndPad) {
  struct Step {
    bool first, last;
    size_t in;
    size_t out;
    uint32_t carried;
  };
  struct Case {
    const char* what;
    CryptSetup setup;
    std::vector<Step> steps;
  } cases[] = {
      {"aes 20 then empty last", {"aes", 128, 0, 0, true}, {{true, false, 20, 16, 4}, {false, true, 0, 16, 0}}},
      {"aes middle of 3 adds to the carry",
       {"aes", 128, 0, 0, true},
       {{true, false, 20, 16, 4}, {false, false, 3, 0, 7}, {false, false, 9, 16, 0}, {false, true, 0, 16, 0}}},
      {"aligned end with an empty last call pads", {"aes", 128, 0, 0, true}, {{true, false, 32, 32, 0}, {false, true, 0, 16, 0}}},
      {"zero padding adds nothing to an aligned end", {"aes", 128, 0, 3, true}, {{true, false, 32, 32, 0}, {false, true, 0, 0, 0}}},
      {"short first call waits for the rest",
       {"aes", 128, 0, 0, true},
       {{true, false, 10, 0, 10}, {false, false, 10, 16, 4}, {false, true, 4, 16, 0}}},
      {"short first call and a last call are one-shot", {"aes", 128, 0, 0, true}, {{true, false, 10, 0, 10}, {false, true, 3, 16, 0}}},
      {"older blowfish carries up to 16", {"blowfish", 128, 0, 0, false}, {{true, false, 24, 16, 8}, {false, true, 0, 16, 0}}},
      {"blowfish2 carries up to 8", {"blowfish2", 128, 0, 0, true}, {{true, false, 20, 16, 4}, {false, true, 0, 8, 0}}},
      {"a new first call drops the old carry", {"aes", 128, 0, 0, true}, {{true, false, 20, 16, 4}, {true, false, 16, 16, 0}, {false, true, 0, 16, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes key(32, 0x61), iv(16, 0x62);
    ClsCrypt enc;
    apply(enc, c.setup, key, iv);
    LogNull log;
    std::mt19937 rng(1);
    Bytes all, joined;
    size_t sinceFirst = 0;
    for (const Step& st : c.steps) {
      enc.setFirstChunk(st.first);
      enc.setLastChunk(st.last);
      Bytes chunk = randomBytes(rng, st.in);
      if (st.first) {
        // A new stream: what came before is no longer part of it.
        all.clear();
        joined.clear();
        sinceFirst = 0;
      }
      all.insert(all.end(), chunk.begin(), chunk.end());
      DataBuffer in, out;
      fill(in, chunk);
      ASSERT_TRUE(enc.encryptBytes(in, out, log));
      EXPECT_EQ(out.getSize(), st.out) << "step " << sinceFirst;
      EXPECT_EQ(enc.getCarriedSize(), st.carried) << "step " << sinceFirst;
      Bytes got = contents(&out);
      joined.insert(joined.end(), got.begin(), got.end());
      ++sinceFirst;
    }
    EXPECT_EQ(joined, oneShot(c.setup, key, iv, all, true));
  }
}

TEST(ClsCrypt, StreamStateAcrossCalls) {
  const Bytes key(16, 5), iv(16, 6);
  const CryptSetup s = {"aes", 128, 0, 0, true};
  std::mt19937 rng(4);
  const Bytes a = randomBytes(rng, 32), b = randomBytes(rng, 21);
  LogNull log;

  // A one-shot call in the middle of a stream leaves the stream as it was.
  ClsCrypt c;
  apply(c, s, key, iv);
  DataBuffer in, out, other;
  fill(in, Bytes(a.begin(), a.begin() + 20));
  c.setFirstChunk(true);
  c.setLastChunk(false);
  ASSERT_TRUE(c.encryptBytes(in, out, log));
  Bytes joined = contents(&out);
  c.setLastChunk(true);
  fill(other, b);
  ASSERT_TRUE(c.encryptBytes(other, out, log));
  EXPECT_EQ(contents(&out), oneShot(s, key, iv, b, true));
  EXPECT_EQ(c.getCarriedSize(), 4u);
  c.setFirstChunk(false);
  fill(in, Bytes(a.begin() + 20, a.end()));
  ASSERT_TRUE(c.encryptBytes(in, out, log));
  Bytes tail = contents(&out);
  joined.insert(joined.end(), tail.begin(), tail.end());
  EXPECT_EQ(joined, oneShot(s, key, iv, a, true));

  // Changing the algorithm in the middle of a stream fails instead of giving empty data.
  ClsCrypt d;
  apply(d, s, key, iv);
  d.setFirstChunk(true);
  d.setLastChunk(false);
  fill(in, a);
  ASSERT_TRUE(d.encryptBytes(in, out, log));
  d.setCryptAlgorithmByName("twofish");
  d.setFirstChunk(false);
  Logger errs;
  EXPECT_FALSE(d.encryptBytes(in, out, errs));
  EXPECT_NE(logText(errs).find("changed in the middle"), std::string::npos);

  // The one-shot-only algorithms ignore the flags.
  ClsCrypt n;
  n.setCryptAlgorithmByName("none");
  n.setFirstChunk(true);
  n.setLastChunk(false);
  fill(in, Bytes(5, 1));
  ASSERT_TRUE(n.encryptBytes(in, out, log));
  EXPECT_EQ(out.getSize(), 5u);
  EXPECT_EQ(n.getCarriedSize(), 0u);
}

TEST(ClsCrypt, PacketStreamWithoutRemovablePaddingHandsOutEveryBlock) {
  // The way a packet transport runs it: zero padding, a first packet, then middle ones.
  const Bytes key(16, 9), iv(16, 3);
  const CryptSetup s = {"aes", 128, 0, 3, true};
  std::mt19937 rng(12);
  ClsCrypt enc, dec;
  apply(enc, s, key, iv);
  apply(dec, s, key, iv);
  LogNull log;
  for (int i = 0; i < 5; ++i) {
    const Bytes packet = randomBytes(rng, 32 + 16 * static_cast<size_t>(i));
    for (ClsCrypt* c : {&enc, &dec}) {
      c->setFirstChunk(i == 0);
      c->setLastChunk(false);
    }
    DataBuffer in, ct, pt;
    fill(in, packet);
    ASSERT_TRUE(enc.encryptBytes(in, ct, log));
    ASSERT_EQ(ct.getSize(), packet.size());
    ASSERT_TRUE(dec.decryptBytes(ct, pt, log));
    EXPECT_EQ(contents(&pt), packet) << i;
  }
}

TEST(ClsCrypt, HmacBytesOverSupportedHashes) {
  ClsCrypt c;
  DataBuffer key, data, out;
  fill(key, Bytes(20, 0x0b));
  const std::string hiThere = "Hi There";
  fill(data, Bytes(hiThere.begin(), hiThere.end()));
  c.setHmacKey(key);
  c.setHashAlgorithmByName("sha256");
  ASSERT_TRUE(c.HmacBytes(data, out));
  // RFC 4231 test case 1.
  EXPECT_EQ(hex(contents(&out)), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  c.setHashAlgorithmByName("md4");
  EXPECT_FALSE(c.HmacBytes(data, out));
  EXPECT_NE(lastError(c).find("Hash algorithm not supported"), std::string::npos);
}

// One object, one-shot call after one-shot call: the AES engine (and its schedule) is
// kept between them, so every setting that changes in between must show in the next
// result, and a message without an IV still takes the zero IV.
TEST(ClsCrypt, KeptOneShotEngineFollowsEverySetting) {
  std::mt19937 rng(404);
  ClsCrypt c;
  LogNull log;
  const Bytes pt = randomBytes(rng, 100);
  struct Step {
    int bits;
    int mode;  // 0 CBC, 1 ECB
    bool newKey;
    bool withIv;
  } steps[] = {{256, 0, true, true},  {256, 0, false, true}, {256, 0, true, true},  {128, 0, false, true},
               {192, 1, false, false}, {192, 0, true, true},  {128, 1, true, false}, {256, 0, false, true}};
  Bytes key = randomBytes(rng, 32);
  for (const Step& s : steps) {
    if (s.newKey) key = randomBytes(rng, 32);
    const Bytes iv = randomBytes(rng, 16);
    // Steps without an IV of their own set the zero IV.
    apply(c, {"aes", s.bits, s.mode, 0, s.withIv}, key, iv);
    if (!s.withIv) {
      DataBuffer zero;
      fill(zero, Bytes(16, 0));
      c.setIV(zero);
    }
    const Bytes ivUsed = s.withIv ? iv : Bytes(16, 0);
    const Bytes k(key.begin(), key.begin() + s.bits / 8);
    const std::string name = "AES-" + std::to_string(s.bits) + (s.mode == 1 ? "-ECB" : "-CBC");
    SCOPED_TRACE(name);
    const Bytes want = evp(name.c_str(), k, s.mode == 1 ? Bytes() : ivUsed, pt, true, true);
    DataBuffer in, out, back;
    fill(in, pt);
    ASSERT_TRUE(c.encryptBytes(in, out, log));
    EXPECT_EQ(hex(contents(&out)), hex(want));
    ASSERT_TRUE(c.decryptBytes(out, back, log));
    EXPECT_EQ(hex(contents(&back)), hex(pt));
  }
  // A fresh object without any IV gives what the kept one gives after its IV was zeroed.
  ClsCrypt fresh;
  apply(fresh, {"aes", 128, 0, 0, false}, key, Bytes());
  apply(c, {"aes", 128, 0, 0, false}, key, Bytes());
  DataBuffer zero, in, a, b;
  fill(zero, Bytes(16, 0));
  c.setIV(zero);
  fill(in, pt);
  ASSERT_TRUE(fresh.encryptBytes(in, a, log));
  ASSERT_TRUE(c.encryptBytes(in, b, log));
  EXPECT_EQ(hex(contents(&a)), hex(contents(&b)));
  EXPECT_EQ(hex(contents(&a)), hex(evp("AES-128-CBC", Bytes(key.begin(), key.begin() + 16), Bytes(16, 0), pt, true, true)));
}
