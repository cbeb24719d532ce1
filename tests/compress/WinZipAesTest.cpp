// WinZip AES entries against a Python reference (byte for byte), entries made by
// 7-Zip (decrypted here), and our entries in a minimal zip (7-Zip's test and bsdtar).
#include <gtest/gtest.h>

#include "compress/WinZipAes.h"
#include "compress/ZipCryptTestSupport.h"
#include "crypto/AesInstructions.h"
#include "core/DataBuffer.h"
#include "core/MemoryDataSource.h"
#include "core/OutputDataBuffer.h"
#include "core/StreamTestSupport.h"
#include "core/StringBuffer.h"
#include "platform/TestSeams.h"

namespace {

using namespace zvcompresstest;

StringBuffer pw(const std::string& bytes) {
  StringBuffer sb;
  sb.appendN(bytes.data(), static_cast<int>(bytes.size()));
  return sb;
}

std::string encryptMemory(const std::string& password, int strength, const std::string& plain, bool* ok = nullptr) {
  DataBuffer out;
  OutputDataBuffer output(&out);
  RecordingLog log;
  WinZipAes aes;
  StringBuffer p = pw(password);
  const bool done = aes.encryptMemory(bytes(plain), static_cast<uint32_t>(plain.size()), p, strength, output, log);
  if (ok)
    *ok = done;
  else
    EXPECT_TRUE(done) << log.all();
  return text(out);
}

struct Decrypted {
  bool ok = false;
  bool badPassword = false;
  bool authFailed = false;
  std::string plain;
  RecordingLog log;
};

Decrypted decrypt(const std::string& password, int strength, const std::string& entry) {
  Decrypted d;
  DataBuffer out;
  WinZipAes aes;
  StringBuffer p = pw(password);
  d.ok = aes.decryptEntry(entry.empty() ? nullptr : bytes(entry), static_cast<uint32_t>(entry.size()), p, strength,
                          out, d.log, &d.badPassword, &d.authFailed);
  d.plain = text(out);
  return d;
}

TEST(WinZipAes, EntriesAgreeWithTheReferenceByteForByte) {
  const size_t sizes[] = {0, 1, 15, 16, 17, 8095, 8096, 8097, 50000};
  // A NUL inside the password is part of it.
  const std::string passwords[] = {"secret", std::string("nul\0inside", 10), ""};
  int round = 0;
  for (int strength = 1; strength <= 3; ++strength) {
    for (size_t n : sizes) {
      const std::string& password = passwords[round++ % 3];
      SCOPED_TRACE(std::to_string(strength) + "/" + std::to_string(n));
      const std::string plain = sampleData(n, n % 2 == 0, static_cast<uint32_t>(n + strength));
      const std::string entry = encryptMemory(password, strength, plain);
      const uint32_t s = WinZipAes::saltLength(strength);
      ASSERT_EQ(entry.size(), plain.size() + WinZipAes::overhead(strength));
      EXPECT_EQ(WinZipAes::overhead(strength), s + 12);
      EXPECT_TRUE(entry == referenceEntry(password, entry.substr(0, s), strength, plain));
      Decrypted d = decrypt(password, strength, entry);
      ASSERT_TRUE(d.ok) << d.log.all();
      EXPECT_TRUE(d.plain == plain);
      EXPECT_TRUE(d.log.lines.empty()) << d.log.all();
    }
  }
  EXPECT_EQ(WinZipAes::overhead(0), 20u);
  EXPECT_EQ(WinZipAes::overhead(4), 20u);
  EXPECT_EQ(WinZipAes::overhead(2), 24u);
  EXPECT_EQ(WinZipAes::overhead(3), 28u);
}

TEST(WinZipAes, SaltsComeFromTheSystemSourceAndDifferEachTime) {
  const std::string a = encryptMemory("pw", 3, "same data");
  const std::string b = encryptMemory("pw", 3, "same data");
  EXPECT_NE(a.substr(0, 16), b.substr(0, 16));
  // Without random bytes there is no entry, and nothing is written.
  zvseam::failCryptGenRandom(true);
  bool ok = true;
  const std::string none = encryptMemory("pw", 1, "data", &ok);
  zvseam::failCryptGenRandom(false);
  EXPECT_FALSE(ok);
  EXPECT_EQ(none.size(), 0u);
}

TEST(WinZipAes, SourcesAndFilesEncryptLikeMemory) {
  zvtest::TempDir dir;
  const std::string plain = sampleData(30001, true, 8);
  writeFileBytes(dir.file("in.txt"), plain);
  for (int road = 0; road < 2; ++road) {
    SCOPED_TRACE(road);
    DataBuffer out;
    OutputDataBuffer output(&out);
    RecordingLog log;
    WinZipAes aes;
    StringBuffer p = pw("file pw");
    uint64_t readCount = 0;
    MemoryDataSource src;
    src.setData(plain.data(), static_cast<DWORD>(plain.size()), false);
    const bool ok = road == 0 ? aes.encryptFile(dir.file("in.txt").c_str(), p, 2, output, log, &readCount)
                              : aes.encryptSource(src, p, 2, output, log, &readCount);
    ASSERT_TRUE(ok) << log.all();
    EXPECT_EQ(readCount, plain.size());
    zvtest::ProcessResult r = referenceDecrypt("file pw", 2, text(out));
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_TRUE(r.out == plain);
  }
  // A file that is not there, and an output that refuses the data.
  WinZipAes aes;
  StringBuffer p = pw("x");
  RecordingLog log;
  DataBuffer out;
  OutputDataBuffer output(&out);
  uint64_t readCount = 7;
  EXPECT_FALSE(aes.encryptFile(dir.file("missing").c_str(), p, 1, output, log, &readCount));
  EXPECT_EQ(readCount, 0u);
  streamtest::LimitedOutput shortOut(100);
  EXPECT_FALSE(aes.encryptMemory(bytes(plain), static_cast<uint32_t>(plain.size()), p, 1, shortOut, log));
  EXPECT_TRUE(log.has("E:Failed to write WinZip AES entry data")) << log.all();
}

TEST(WinZipAes, AnEmptySourceGivesAnEmptyEntryThatOthersAccept) {
  // A memory source at its end answers false with no bytes: that ends the data.
  zvtest::TempDir dir;
  static const char kNothing[1] = {0};
  for (int strength = 1; strength <= 3; ++strength) {
    for (const char* data : {static_cast<const char*>(nullptr), kNothing}) {
      SCOPED_TRACE(std::to_string(strength) + (data ? " empty buffer" : " no buffer"));
      MemoryDataSource src;
      src.setData(data, 0, false);
      DataBuffer out;
      OutputDataBuffer output(&out);
      RecordingLog log;
      WinZipAes aes;
      StringBuffer p = pw("empty pw");
      uint64_t readCount = 9;
      ASSERT_TRUE(aes.encryptSource(src, p, strength, output, log, &readCount)) << log.all();
      EXPECT_EQ(readCount, 0u);
      const std::string entry = text(out);
      ASSERT_EQ(entry.size(), WinZipAes::overhead(strength));
      zvtest::ProcessResult ref = referenceDecrypt("empty pw", strength, entry);
      EXPECT_EQ(ref.exitCode, 0);
      EXPECT_TRUE(ref.out.empty());

      const std::string zip = dir.file("empty" + std::to_string(strength) + ".zip");
      writeAesZip(zip, "empty.txt", entry, strength, 0, 0);
      zvtest::ProcessResult t = zvtest::runProcess({kSevenZip, "t", "-pempty pw", "-bd", zip});
      EXPECT_EQ(t.exitCode, 0) << t.out;
      EXPECT_NE(t.out.find("Everything is Ok"), std::string::npos) << t.out;
      zvtest::ProcessResult py = zvtest::runProcess(
          {"/usr/bin/python3", "-c",
           "import sys, zipfile\n"
           "i, = zipfile.ZipFile(sys.argv[1]).infolist()\n"
           "print(i.filename, i.file_size, i.compress_size, i.compress_type, i.flag_bits & 1)",
           zip});
      EXPECT_EQ(py.exitCode, 0);
      EXPECT_EQ(py.out, "empty.txt 0 " + std::to_string(WinZipAes::overhead(strength)) + " 99 1\n");
    }
  }
}

TEST(WinZipAes, WrongPasswordsAndDamagedDataAreToldApart) {
  const std::string plain = sampleData(5000, true, 1);
  const std::string entry = encryptMemory("right", 1, plain);

  // Almost every wrong password fails at the verifier.
  Decrypted wrong = decrypt("wrong", 1, entry);
  EXPECT_FALSE(wrong.ok);
  EXPECT_TRUE(wrong.badPassword);
  EXPECT_FALSE(wrong.authFailed);
  EXPECT_TRUE(wrong.log.has("E:Invalid password for WinZip AES decryption")) << wrong.log.all();

  // A changed byte anywhere in the data or the code: the authentication code.
  for (size_t at : {size_t(10), size_t(2000), entry.size() - 1}) {
    std::string damaged = entry;
    damaged[at] ^= 0x40;
    Decrypted d = decrypt("right", 1, damaged);
    EXPECT_FALSE(d.ok);
    EXPECT_TRUE(d.authFailed);
    EXPECT_FALSE(d.badPassword);
    EXPECT_TRUE(d.log.has("E:WinZip AES authentication code mismatch-2")) << d.log.all();
    EXPECT_EQ(d.plain.size(), 0u);  // no unauthenticated plaintext
  }

  // Two passwords that share the verifier under this salt (Python's hashlib checks
  // the claim): the wrong one passes the verifier and fails at the code.
  const std::string salt = fromHex("0102030405060708");
  EXPECT_EQ(python("import hashlib\n"
                   "s = bytes(range(1, 9))\n"
                   "v = lambda p: hashlib.pbkdf2_hmac('sha1', p, s, 1000, 34)[32:]\n"
                   "print(v(b'correct horse') == v(b'wrong-107687'))"),
            "True");
  const std::string made = referenceEntry("correct horse", salt, 1, plain);
  Decrypted right = decrypt("correct horse", 1, made);
  EXPECT_TRUE(right.ok) << right.log.all();
  EXPECT_TRUE(right.plain == plain);
  Decrypted passes = decrypt("wrong-107687", 1, made);
  EXPECT_FALSE(passes.ok);
  EXPECT_FALSE(passes.badPassword);
  EXPECT_TRUE(passes.authFailed);
}

TEST(WinZipAes, LengthLimitsOfPasswordAndEntry) {
  const std::string p128(128, 'p'), p129(129, 'p');
  const std::string entry = encryptMemory(p128, 3, "limit");
  EXPECT_TRUE(decrypt(p128, 3, entry).ok);
  EXPECT_TRUE(referenceDecrypt(p128, 3, entry).out == "limit");

  // 129 bytes: encryption stops after the salt, decryption before anything.
  DataBuffer out;
  OutputDataBuffer output(&out);
  RecordingLog log;
  WinZipAes aes;
  StringBuffer longPw = pw(p129);
  EXPECT_FALSE(aes.encryptMemory(bytes(std::string("x")), 1, longPw, 3, output, log));
  EXPECT_TRUE(log.has("E:WinZip AES encrypt initialization failed")) << log.all();
  EXPECT_EQ(out.getSize(), 16u);
  Decrypted d = decrypt(p129, 3, entry);
  EXPECT_FALSE(d.ok);
  EXPECT_TRUE(d.log.has("E:WinZip AES decrypt initialization failed")) << d.log.all();

  WinZipAesContext ctx;
  uint8_t salt[16] = {};
  uint16_t v = 0;
  EXPECT_EQ(WinZipAes::init(1, bytes(p129), 129, salt, &v, &ctx), WinZipAes::kPasswordTooLong);
  EXPECT_EQ(WinZipAes::init(4, bytes(p128), 128, salt, &v, &ctx), WinZipAes::kBadStrength);
  EXPECT_EQ(WinZipAes::init(0, bytes(p128), 128, salt, &v, &ctx), WinZipAes::kBadStrength);
  EXPECT_EQ(WinZipAes::init(256, bytes(p128), 128, salt, &v, &ctx), WinZipAes::kInitOk);
  EXPECT_EQ(ctx.strength, 3);
  WinZipAes::wipe(&ctx);

  // An entry of exactly S + 12 bytes is the empty message; one byte less is no entry.
  for (int strength = 1; strength <= 3; ++strength) {
    const std::string empty = encryptMemory("pw", strength, "");
    ASSERT_EQ(empty.size(), WinZipAes::saltLength(strength) + 12);
    Decrypted e = decrypt("pw", strength, empty);
    EXPECT_TRUE(e.ok) << e.log.all();
    EXPECT_EQ(e.plain.size(), 0u);
    Decrypted shortEntry = decrypt("pw", strength, empty.substr(0, empty.size() - 1));
    EXPECT_FALSE(shortEntry.ok);
    EXPECT_TRUE(shortEntry.log.has("E:Not enough data for a WinZip AES entry")) << shortEntry.log.all();
  }
  EXPECT_TRUE(decrypt("pw", 1, "").log.has("E:Not enough data for a WinZip AES entry"));
}

// On both AES paths, in small slices and in slices of many blocks (the instructions take
// eight blocks at once), against the Python reference.
TEST(WinZipAes, CounterModeCarriesItsPositionAcrossCalls) {
  for (bool tables : {false, true}) {
    aesni::forceTablesForTesting(tables);
    for (size_t scale : {1, 45}) {
      SCOPED_TRACE("tables " + std::to_string(tables) + " scale " + std::to_string(scale));
      WinZipAesContext whole, slices;
      const uint8_t salt[8] = {9, 8, 7, 6, 5, 4, 3, 2};
      uint16_t v1 = 0, v2 = 0;
      ASSERT_EQ(WinZipAes::init(1, bytes(std::string("k")), 1, salt, &v1, &whole), 0);
      ASSERT_EQ(WinZipAes::init(1, bytes(std::string("k")), 1, salt, &v2, &slices), 0);
      EXPECT_EQ(v1, v2);
      const size_t n = 1000 * scale;
      std::string a = sampleData(n, false, 5), b = a;
      WinZipAes::encryptAndMac(reinterpret_cast<uint8_t*>(a.data()), static_cast<uint32_t>(n), &whole);
      for (size_t at = 0, step = 1; at < b.size(); at += step, step = (step * 3 % 37 + 1) * scale)
        WinZipAes::encryptAndMac(reinterpret_cast<uint8_t*>(b.data()) + at,
                                 static_cast<uint32_t>(std::min(step, b.size() - at)), &slices);
      EXPECT_TRUE(a == b);
      uint8_t c1[10], c2[10];
      EXPECT_EQ(WinZipAes::macFinal(c1, &whole), 10u);
      WinZipAes::macFinal(c2, &slices);
      EXPECT_EQ(bytesOf(c1, 10), bytesOf(c2, 10));
      const std::string entry = bytesOf(salt, 8) + std::string{char(v1 & 0xFF), char(v1 >> 8)} + a + bytesOf(c1, 10);
      EXPECT_TRUE(referenceDecrypt("k", 1, entry).out == sampleData(n, false, 5));
    }
  }
  aesni::forceTablesForTesting(false);
}

TEST(WinZipAes, SevenZipEntriesDecryptHere) {
  zvtest::TempDir dir;
  const std::string textData = sampleData(70000, true, 21);
  const std::string randomData = sampleData(9000, false, 22);
  writeFileBytes(dir.file("text.txt"), textData);
  writeFileBytes(dir.file("random.bin"), randomData);
  writeFileBytes(dir.file("empty.txt"), "");
  const char* kinds[] = {"AES128", "AES192", "AES256"};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(kinds[k]);
    const std::string zip = dir.file(std::string(kinds[k]) + ".zip");
    zvtest::ProcessResult made =
        zvtest::runProcess({kSevenZip, "a", "-tzip", std::string("-mem=") + kinds[k], "-pseven pw", "-bd", zip,
                            dir.file("text.txt"), dir.file("random.bin"), dir.file("empty.txt")});
    ASSERT_EQ(made.exitCode, 0) << made.out;
    std::vector<AesEntry> entries = aesEntries(zip);
    ASSERT_EQ(entries.size(), 3u);
    for (const AesEntry& e : entries) {
      SCOPED_TRACE(e.name);
      EXPECT_EQ(e.strength, k + 1);
      const std::string& expected = e.name == "text.txt" ? textData : e.name == "random.bin" ? randomData : "";
      Decrypted d = decrypt("seven pw", e.strength, e.raw);
      ASSERT_TRUE(d.ok) << d.log.all();
      std::string plain = d.plain;
      if (e.actualMethod == 8) {
        ASSERT_TRUE(zlibRawInflate(d.plain, plain));
      }
      EXPECT_TRUE(plain == expected);
      EXPECT_TRUE(decrypt("other pw", e.strength, e.raw).ok == false);
    }
  }
}

TEST(WinZipAes, OurEntriesOpenInSevenZipAndBsdtar) {
  zvtest::TempDir dir;
  const std::string plain = sampleData(40000, true, 33);
  const std::string deflated = zlibRawDeflate(plain);
  for (int strength = 1; strength <= 3; ++strength) {
    for (int method : {0, 8}) {
      SCOPED_TRACE(std::to_string(strength) + "/" + std::to_string(method));
      const std::string entry = encryptMemory("our pw", strength, method == 8 ? deflated : plain);
      const std::string zip = dir.file("ours" + std::to_string(strength) + std::to_string(method) + ".zip");
      writeAesZip(zip, "entry.txt", entry, strength, method, plain.size());
      zvtest::ProcessResult t = zvtest::runProcess({kSevenZip, "t", "-pour pw", "-bd", zip});
      EXPECT_EQ(t.exitCode, 0) << t.out;
      EXPECT_NE(t.out.find("Everything is Ok"), std::string::npos) << t.out;
      zvtest::ProcessResult x = zvtest::runProcess({"/usr/bin/bsdtar", "-x", "-O", "--passphrase", "our pw", "-f", zip});
      EXPECT_EQ(x.exitCode, 0);
      EXPECT_TRUE(x.out == plain);
      // And the wrong password is refused there too.
      EXPECT_NE(zvtest::runProcess({kSevenZip, "t", "-pnot ours", "-bd", "-bse1", zip}).exitCode, 0);
    }
  }
}

}  // namespace
