#include "core/encoding/CodePageTables.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/DataBuffer.h"
#include "core/encoding/CodePageTableData.h"
#include "core/encoding/ContentCoding.h"
#include "core/encoding/EncodingConvert.h"
#include "core/encoding/HashConvert.h"
#include "core/encoding/UnicodeLookup.h"
#include "core/encoding/ZorvaneBzip2.h"
#include "platform/WinKernel.h"
#include "support/Subprocess.h"

namespace {

// The unit a byte sequence decodes to, 0 for none.
uint16_t toUnit(const HashConvert& m, const std::string& key) {
  const uint8_t* v = nullptr;
  uint32_t n = 0;
  if (!m.lookup(reinterpret_cast<const uint8_t*>(key.data()), static_cast<uint32_t>(key.size()), &v, &n) || n != 2)
    return 0;
  return static_cast<uint16_t>(v[0] | v[1] << 8);
}

// The bytes a unit encodes to, "<none>" for none.
std::string toBytes(const HashConvert& m, uint16_t u) {
  uint8_t key[2] = {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)};
  const uint8_t* v = nullptr;
  uint32_t n = 0;
  if (!m.lookup(key, 2, &v, &n)) return "<none>";
  return std::string(reinterpret_cast<const char*>(v), n);
}

std::string base64(const std::string& bytes) {
  unsigned n = 0;
  char* p = ContentCoding::encodeBase64Static(bytes.data(), static_cast<int>(bytes.size()), &n);
  std::string s(p, n);
  HeapFree(GetProcessHeap(), 0, p);
  return s;
}

std::string le16(uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

const CodePageTableData::Entry* storedEntry(uint32_t page) {
  uint32_t count = 0;
  const CodePageTableData::Entry* e = CodePageTableData::entries(&count);
  for (uint32_t i = 0; i < count; ++i)
    if (e[i].codePage == page) return &e[i];
  return nullptr;
}

char storedMarker(uint32_t page) {
  const CodePageTableData::Entry* e = storedEntry(page);
  return e ? e->pieces[0][0] : 0;
}

// The decoded table of a stored page, through the same steps as the loader.
std::string storedTable(uint32_t page) {
  if (const CodePageTableData::Entry* e = storedEntry(page)) {
    std::string text;
    for (uint32_t k = 0; k < e->pieceCount; ++k) text += e->pieces[k];
    unsigned n = 0;
    bool done = false;
    unsigned char* block = ContentCoding::decodeBase64Block(text.data() + 1, static_cast<int>(text.size() - 1), &n, &done);
    DataBuffer in(block, n), out;
    if (text[0] == 'x') return std::string(reinterpret_cast<const char*>(in.getData()), in.getSize());
    ZorvaneBzip2 z;
    if (!z.decompressBlock(in, out)) return "<bad block>";
    return std::string(reinterpret_cast<const char*>(out.getData()), out.getSize());
  }
  return "<no text>";
}

TEST(CodePageTables, Latin1CarriesTheEuroAtByte0x80) {
  const UnicodeLookup* to = codePageTables::toUnicodeLookup(28591);
  const HashConvert* from = codePageTables::fromUnicodeMap(28591);
  ASSERT_NE(to, nullptr);
  ASSERT_NE(from, nullptr);
  EXPECT_EQ(to->get(0x80), 0x20AC);
  EXPECT_EQ(to->get(0x81), 0x0081);
  EXPECT_EQ(to->get(0xFF), 0x00FF);
  EXPECT_EQ(toBytes(*from, 0x20AC), "\x80");
  EXPECT_EQ(toBytes(*from, 0x00FF), "\xFF");
  EXPECT_EQ(toBytes(*from, 0x0080), "<none>");
  EXPECT_TRUE(from->getAsciiSame());
  EXPECT_EQ(toBytes(*from, 0x0041), "<none>");  // ASCII is not stored

  // Its stored table: the two flags, 128 records for 0x81-0xFF then 0x80, the end
  // of the single-byte section and an empty double-byte section.
  std::string t = storedTable(28591);
  ASSERT_EQ(t.size(), 389u);
  EXPECT_EQ(t[0], 'a');
  EXPECT_NE(t[1], 'd');
  EXPECT_EQ(t.substr(2, 3), std::string("\x81\x81\x00", 3));
  EXPECT_EQ(t.substr(2 + 127 * 3, 3), std::string("\x81") + le16(static_cast<uint16_t>(0x20AC - 0x00FF)));
  EXPECT_EQ(t.substr(386), std::string(3, '\0'));
}

TEST(CodePageTables, FlatLookupsKeepByteZeroAndAscii) {
  for (uint32_t page : {1252u, 437u, 37u, 20127u, 20106u}) {
    const UnicodeLookup* to = codePageTables::toUnicodeLookup(page);
    const HashConvert* from = codePageTables::fromUnicodeMap(page);
    ASSERT_NE(to, nullptr) << page;
    ASSERT_NE(from, nullptr) << page;
    EXPECT_EQ(to->get(0), 0) << page;
    EXPECT_EQ(codePageTables::toUnicodeMap(page), nullptr) << page;
    if (from->getAsciiSame()) {
      for (int b = 1; b < 0x80; ++b) EXPECT_EQ(to->get(static_cast<uint8_t>(b)), b) << page;
    }
  }
  EXPECT_FALSE(codePageTables::fromUnicodeMap(37)->getAsciiSame());  // EBCDIC
  EXPECT_EQ(codePageTables::toUnicodeLookup(37)->get(0xC1), u'A');
  // 20127 is the one text stored without compression: ASCII alone, two empty sections.
  EXPECT_EQ(storedMarker(20127), 'x');
  EXPECT_EQ(storedMarker(1252), 'z');
  std::string ascii = storedTable(20127);
  ASSERT_EQ(ascii.size(), 5u);
  EXPECT_EQ(ascii[0], 'a');
  EXPECT_NE(ascii[1], 'd');
  EXPECT_EQ(ascii.substr(2), std::string(3, '\0'));
  EXPECT_EQ(codePageTables::toUnicodeLookup(20127)->get(0x80), 0);
  EXPECT_EQ(toBytes(*codePageTables::fromUnicodeMap(20127), 0x00E9), "<none>");
}

TEST(CodePageTables, MultiBytePagesMapSequences) {
  const HashConvert* to = codePageTables::toUnicodeMap(932);
  const HashConvert* from = codePageTables::fromUnicodeMap(932);
  ASSERT_NE(to, nullptr);
  ASSERT_NE(from, nullptr);
  EXPECT_EQ(codePageTables::toUnicodeLookup(932), nullptr);
  EXPECT_EQ(toUnit(*to, "\x82\xA0"), 0x3042);
  EXPECT_EQ(toUnit(*to, "\xB1"), 0xFF71);
  EXPECT_EQ(toUnit(*to, "\x82"), 0);
  EXPECT_EQ(toBytes(*from, 0x3042), "\x82\xA0");
  // A unit with two byte pairs is encoded as the preferred one (the IBM extension).
  EXPECT_EQ(toUnit(*to, "\xEE\xEF"), 0x2170);
  EXPECT_EQ(toUnit(*to, "\xFA\x40"), 0x2170);
  EXPECT_EQ(toBytes(*from, 0x2170), "\xFA\x40");
  // Mac Japanese: the Shift_JIS table with its own differences, in both directions.
  const HashConvert* macTo = codePageTables::toUnicodeMap(10001);
  const HashConvert* macFrom = codePageTables::fromUnicodeMap(10001);
  ASSERT_NE(macTo, nullptr);
  ASSERT_NE(macFrom, nullptr);
  EXPECT_EQ(toUnit(*macTo, "\x5C"), 0x00A5);
  EXPECT_EQ(toUnit(*macTo, "\x80"), 0x005C);
  EXPECT_EQ(toUnit(*macTo, "\x82\xA0"), 0x3042);
  EXPECT_EQ(toBytes(*macFrom, 0x00A5), "\x5C");
  EXPECT_EQ(toBytes(*macFrom, 0x0041), "A");
  EXPECT_EQ(toBytes(*macFrom, 0x2460), "\x85\x40");  // 932 has it at 0x8740
  EXPECT_EQ(toUnit(*macTo, "\xFA\x40"), 0);  // no IBM extensions
  EXPECT_EQ(toBytes(*macFrom, 0xFFE2), "<none>");
}

TEST(CodePageTables, EucCnSharesTheTableOf936) {
  const HashConvert* a = codePageTables::toUnicodeMap(936);
  const HashConvert* b = codePageTables::toUnicodeMap(51936);
  const HashConvert* fa = codePageTables::fromUnicodeMap(936);
  const HashConvert* fb = codePageTables::fromUnicodeMap(51936);
  ASSERT_TRUE(a && b && fa && fb);
  EXPECT_EQ(b->getBucketCount(), a->getBucketCount());
  int mapped = 0;
  for (uint32_t k = 0x8000; k < 0x10000; ++k) {
    std::string key{static_cast<char>(k >> 8), static_cast<char>(k & 0xFF)};
    ASSERT_EQ(toUnit(*a, key), toUnit(*b, key)) << std::hex << k;
    mapped += toUnit(*a, key) != 0;
  }
  for (uint32_t u = 0x80; u < 0x10000; ++u) ASSERT_EQ(toBytes(*fa, static_cast<uint16_t>(u)), toBytes(*fb, static_cast<uint16_t>(u))) << u;
  EXPECT_GT(mapped, 20000);
}

TEST(CodePageTables, PagesWithoutATableLoadNothing) {
  // Outside the list of pages.
  for (uint32_t page : {0u, 1200u, 65001u, 28600u, 28601u, 52936u}) {
    EXPECT_FALSE(codePageTables::hasTable(page)) << page;
    codePageTables::loadToUnicodeMap(page);
    codePageTables::loadFromUnicodeMap(page);
    EXPECT_EQ(codePageTables::toUnicodeLookup(page), nullptr) << page;
    EXPECT_EQ(codePageTables::toUnicodeMap(page), nullptr) << page;
    EXPECT_EQ(codePageTables::fromUnicodeMap(page), nullptr) << page;
  }
  int pages = 0;
  for (uint32_t page = 1; page < 65536; ++page) pages += codePageTables::hasTable(page);
  EXPECT_EQ(pages, 103);
}

// IBM 924 (EBCDIC Latin-9) is the layout of 1047 carrying the characters of ISO 8859-15:
// the eight bytes where 1047 has an ISO 8859-1 character that ISO 8859-15 replaced hold the
// replacement, both ways, and each is also what glibc's iconv gives for 1047 -> ISO 8859-1
// -> ISO 8859-15; every other byte is as in 1047. Its names lead to it.
TEST(CodePageTables, EbcdicLatin9Is1047WithTheCharactersOfLatin9) {
  const struct {
    uint8_t byte;
    uint16_t latin1, latin9;
  } changed[] = {{0x9F, 0x00A4, 0x20AC}, {0x6A, 0x00A6, 0x0160}, {0xBB, 0x00A8, 0x0161}, {0xBE, 0x00B4, 0x017D},
                 {0x9D, 0x00B8, 0x017E}, {0xB7, 0x00BC, 0x0152}, {0xB8, 0x00BD, 0x0153}, {0xB9, 0x00BE, 0x0178}};
  ASSERT_TRUE(codePageTables::hasTable(20924));
  for (uint32_t page : {1047u, 20924u}) {
    codePageTables::loadToUnicodeMap(page);
    codePageTables::loadFromUnicodeMap(page);
  }
  const UnicodeLookup* to = codePageTables::toUnicodeLookup(20924);
  const HashConvert* from = codePageTables::fromUnicodeMap(20924);
  const UnicodeLookup* to1047 = codePageTables::toUnicodeLookup(1047);
  const HashConvert* from1047 = codePageTables::fromUnicodeMap(1047);
  ASSERT_TRUE(to && from && to1047 && from1047);
  std::vector<bool> isChanged(256, false);
  for (const auto& c : changed) {
    SCOPED_TRACE(static_cast<unsigned>(c.byte));
    isChanged[c.byte] = true;
    const std::string byte(1, static_cast<char>(c.byte));
    EXPECT_EQ(to1047->get(c.byte), c.latin1);
    EXPECT_EQ(to->get(c.byte), c.latin9);
    EXPECT_EQ(toBytes(*from, c.latin9), byte);
    EXPECT_EQ(toBytes(*from, c.latin1), "<none>");
    zvtest::ProcessResult latin1 = zvtest::runProcess({"/usr/bin/iconv", "-f", "IBM1047", "-t", "ISO-8859-1"}, byte);
    ASSERT_EQ(latin1.exitCode, 0);
    zvtest::ProcessResult unit = zvtest::runProcess({"/usr/bin/iconv", "-f", "ISO-8859-15", "-t", "UTF-16LE"}, latin1.out);
    ASSERT_EQ(unit.exitCode, 0);
    EXPECT_EQ(unit.out, le16(c.latin9));
  }
  for (uint32_t b = 1; b < 256; ++b) {
    if (isChanged[b]) continue;
    const uint16_t u = to1047->get(static_cast<uint8_t>(b));
    ASSERT_EQ(to->get(static_cast<uint8_t>(b)), u) << b;
    ASSERT_EQ(toBytes(*from, u), std::string(1, static_cast<char>(b))) << b;
  }
  for (const char* name : {"ibm00924", "cp00924", "ccsid00924", "ebcdic-latin9--euro", "IBM00924"}) {
    SCOPED_TRACE(name);
    EncodingConvert c;
    DataBuffer out;
    ASSERT_TRUE(c.convertByNames(name, "utf-8", "\x9F\xC1", 2, out));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()), "\xE2\x82\xAC" "A");
    EncodingConvert back;
    DataBuffer bytes;
    ASSERT_TRUE(back.convertByNames("utf-8", name, "\xC5\xA0", 2, bytes));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.getData()), bytes.getSize()), "\x6A");
  }
}

// IBM EBCDIC Thai, whose only source here is ICU: a few bytes every EBCDIC Thai table
// agrees on, each also as uconv decodes it now, and every mapped byte both ways.
TEST(CodePageTables, EbcdicThaiHasIcusMapping) {
  ASSERT_TRUE(codePageTables::hasTable(20838));
  codePageTables::loadToUnicodeMap(20838);
  codePageTables::loadFromUnicodeMap(20838);
  const UnicodeLookup* to = codePageTables::toUnicodeLookup(20838);
  const HashConvert* from = codePageTables::fromUnicodeMap(20838);
  ASSERT_TRUE(to && from);
  const struct {
    const char* byte;
    uint16_t unit;
  } known[] = {{"\x40", 0x0020}, {"\x42", 0x0E01}, {"\x43", 0x0E02}, {"\x44", 0x0E03},
               {"\x5A", 0x0021}, {"\xC1", 0x0041}, {"\xF0", 0x0030}, {"\x25", 0x000A}};
  for (const auto& k : known) {
    SCOPED_TRACE(static_cast<unsigned>(static_cast<uint8_t>(k.byte[0])));
    EXPECT_EQ(to->get(static_cast<uint8_t>(k.byte[0])), k.unit);
    EXPECT_EQ(toBytes(*from, k.unit), k.byte);
    zvtest::ProcessResult icu = zvtest::runProcess(
        {"/usr/bin/uconv", "-f", "ibm-838", "-t", "utf-16le", "--from-callback", "stop", "--no-fallback"}, k.byte);
    EXPECT_EQ(icu.exitCode, 0);
    EXPECT_EQ(icu.out, le16(k.unit));
  }
  int mapped = 0;
  for (uint32_t b = 1; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    const uint16_t u = to->get(static_cast<uint8_t>(b));
    if (u == 0) continue;
    ++mapped;
    // A few characters have two bytes; the unit encodes to the one ICU chooses, which
    // decodes to it again.
    const std::string back = toBytes(*from, u);
    ASSERT_EQ(back.size(), 1u) << b;
    EXPECT_EQ(to->get(static_cast<uint8_t>(back[0])), u) << b;
  }
  EXPECT_GT(mapped, 200);

  // The charset names of the page reach the table; Python says what the text is in UTF-8.
  const std::string thai = zvtest::runPython("import sys; sys.stdout.buffer.write('\\u0e01 A0!'.encode())").out;
  for (const char* name : {"ibm-thai", "csibmthai", " IBM_Thai "}) {
    SCOPED_TRACE(name);
    EncodingConvert conv;
    DataBuffer out;
    EXPECT_TRUE(conv.convertFromName(name, 65001, "\x42\x40\xC1\xF0\x5A", 5, out));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()), thai);
  }
}

TEST(CodePageTables, TableTextsInBothFormats) {
  // Pairs: 0x80 <-> U+20AC, 0x9F <-> U+0178 (a negative unit delta), then 0x8140 <-> U+3000.
  std::string pairs = std::string("ap") + "\x80" + le16(0x20AC) + "\x1F" + le16(static_cast<uint16_t>(0x0178 - 0x20AC)) +
                      std::string(1, '\0') + le16(0x8140) + le16(0x3000) + le16(0);
  HashConvert to, from;
  ASSERT_TRUE(to.init(7));
  ASSERT_TRUE(from.init(7));
  ASSERT_TRUE(codePageTables::loadTableText(("x" + base64(pairs)).c_str(), to, false));
  ASSERT_TRUE(codePageTables::loadTableText(("x" + base64(pairs)).c_str(), from, true));
  EXPECT_TRUE(to.getAsciiSame());
  EXPECT_EQ(toUnit(to, "\x80"), 0x20AC);
  EXPECT_EQ(toUnit(to, "\x9F"), 0x0178);
  EXPECT_EQ(toUnit(to, "\x81\x40"), 0x3000);
  EXPECT_EQ(toBytes(from, 0x0178), "\x9F");
  EXPECT_EQ(toBytes(from, 0x3000), "\x81\x40");

  // Differences: drop U+20AC, give U+0178 the byte 0x41 and U+3000 the pair 0x8181.
  std::string diff = std::string("nd") + le16(0x20AC) + le16(0) + "\x41" + le16(0x0178) + std::string(1, '\0') +
                     "\x81\x81" + le16(0x3000) + le16(0);
  std::string diffText = "x" + base64(diff);
  ASSERT_TRUE(codePageTables::loadTableText(diffText.c_str(), from, true));
  EXPECT_FALSE(from.getAsciiSame());
  EXPECT_EQ(toBytes(from, 0x20AC), "<none>");
  EXPECT_EQ(toBytes(from, 0x0178), "A");
  EXPECT_EQ(toBytes(from, 0x3000), "\x81\x81");
  // Towards UTF-16 a difference text changes nothing.
  ASSERT_TRUE(codePageTables::loadTableText(diffText.c_str(), to, false));
  EXPECT_EQ(toUnit(to, "\x80"), 0x20AC);
}

TEST(CodePageTables, BadTextsLoadNothing) {
  HashConvert m;
  ASSERT_TRUE(m.init(7));
  EXPECT_FALSE(codePageTables::loadTableText(nullptr, m, false));
  EXPECT_FALSE(codePageTables::loadTableText("", m, false));
  EXPECT_FALSE(codePageTables::loadTableText("x", m, false));
  EXPECT_FALSE(codePageTables::loadTableText("z!!!!", m, false));
  EXPECT_FALSE(codePageTables::loadTableText(("z" + base64("not a block at all")).c_str(), m, false));
  // A right magic with a broken stream.
  EXPECT_FALSE(codePageTables::loadTableText(
      ("z" + base64(std::string("\xE1\xA7\x94\xB3\x10\x00\x00\x00BZh1garbage", 19))).c_str(), m, false));
  for (uint32_t b = 1; b < 256; ++b) EXPECT_EQ(toUnit(m, std::string(1, static_cast<char>(b))), 0);
  // Bodies cut short anywhere stop at their end.
  std::string pairs = std::string("ap") + "\x80" + le16(0x20AC) + std::string(1, '\0') + le16(0x8140) + le16(0x3000) + le16(0);
  for (size_t cut = 2; cut < pairs.size(); ++cut) {
    HashConvert part;
    ASSERT_TRUE(part.init(7));
    codePageTables::loadTableText(("x" + base64(pairs.substr(0, cut))).c_str(), part, cut % 2 == 0);
  }
  std::string diff = std::string("nd") + le16(0x20AC) + le16(0) + "\x41" + le16(0x0178) + std::string(1, '\0') +
                     "\x81\x81" + le16(0x3000) + le16(0);
  for (size_t cut = 2; cut < diff.size(); ++cut) {
    HashConvert part;
    ASSERT_TRUE(part.init(7));
    codePageTables::loadTableText(("x" + base64(diff.substr(0, cut))).c_str(), part, true);
  }
}

// Many threads ask for every map at once, in a fresh process where no map is
// built yet: each map is built once and every thread gets the same one.
TEST(CodePageTablesDeathTest, FirstUseFromManyThreadsBuildsEachMapOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<uint32_t> pages;
        for (uint32_t p = 1; p < 65536; ++p)
          if (codePageTables::hasTable(p)) pages.push_back(p);
        constexpr int kThreads = 6;
        std::vector<std::vector<const void*>> seen(kThreads);
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (uint32_t p : pages) {
              seen[t].push_back(codePageTables::fromUnicodeMap(p));
              seen[t].push_back(codePageTables::toUnicodeMap(p));
              seen[t].push_back(codePageTables::toUnicodeLookup(p));
            }
          });
        }
        for (auto& th : threads) th.join();
        bool same = true;
        for (int t = 1; t < kThreads; ++t) same = same && seen[t] == seen[0];
        bool filled = true;
        for (size_t i = 0; i < pages.size(); ++i)
          filled = filled && seen[0][3 * i] != nullptr && (seen[0][3 * i + 1] != nullptr) != (seen[0][3 * i + 2] != nullptr);
        bool right = codePageTables::toUnicodeLookup(28591)->get(0x80) == 0x20AC &&
                     toBytes(*codePageTables::fromUnicodeMap(10001), 0x00A5) == "\x5C";
        std::exit(same && filled && right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The committed table texts are what the generator makes of this machine's sources.
TEST(CodePageTables, GeneratedTextsAreUpToDate) {
  zvtest::ProcessResult r = zvtest::runProcess(
      {"/usr/bin/python3", std::string(ZV_SOURCE_DIR) + "/tools/codepages/gen_codepages.py", "--check"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

}  // namespace
