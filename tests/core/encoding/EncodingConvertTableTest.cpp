// The converter's table legs (single- and multi-byte pages), the special pages and the
// error actions of two-leg conversions, against Python's codecs.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/DataBuffer.h"
#include "core/encoding/EncodingConvert.h"
#include "core/encoding/TextBytes.h"
#include "platform/TestSeams.h"

using enctest::hex;
using enctest::python;
using enctest::str;

namespace {

struct Result {
  bool ok;
  std::string bytes;
};

Result conv(int from, int to, const std::string& in, uint32_t action = Drop, const std::string& sub = "",
            uint32_t alternate = 0) {
  EncodingConvert c;
  c.setErrorAction(action);
  c.setSubstitute(sub.data(), static_cast<uint32_t>(sub.size()));
  c.setAlternateCodePage(alternate);
  DataBuffer out;
  const bool ok = c.convert(from, to, in.data(), static_cast<uint32_t>(in.size()), out);
  return {ok, str(out)};
}

std::string allBytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

// Python: bytes in codec `from` decoded with errors='ignore', encoded as `to`.
std::string pyTranscode(const std::string& in, const char* from, const char* to) {
  return python(std::string("import sys\nsys.stdout.buffer.write(sys.stdin.buffer.read().decode('") + from +
                    "','ignore').encode('" + to + "'))\n",
                in);
}

std::string wide(const std::string& ascii) {
  std::string w;
  for (char c : ascii) {
    w += c;
    w += '\0';
  }
  return w;
}

}  // namespace

// ---- single-byte pages ----

TEST(EncodingConvertTables, Windows1252AllBytesBothWaysLikePython) {
  const std::string bytes = allBytes();
  const std::string want16 = pyTranscode(bytes, "cp1252", "utf-16-le");
  const std::string want8 = pyTranscode(bytes, "cp1252", "utf-8");
  // Python leaves 0x81, 0x8D, 0x8F, 0x90 and 0x9D unmapped, as the page does.
  Result r = conv(1252, 1200, bytes);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(hex(r.bytes), hex(want16));
  r = conv(1252, 65001, bytes);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(hex(r.bytes), hex(want8));
  // Back: every mapped byte returns.
  const std::string mapped = python(
      "import sys\nb=bytes(range(256)).decode('cp1252','ignore').encode('cp1252')\nsys.stdout.buffer.write(b)\n");
  r = conv(1200, 1252, want16);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(hex(r.bytes), hex(mapped));
  r = conv(65001, 1252, want8);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(hex(r.bytes), hex(mapped));
}

// Single-byte pages and UTF-8 convert in one pass; the result must be that of the two
// legs through UTF-16.
TEST(EncodingConvertTables, OnePassMatchesTwoLegsThroughUtf16) {
  const std::string bytes = allBytes();
  const std::string utf8 = std::string("A\0B \xC3\xA9\xE2\x82\xAC\xD9\xA3\xDB\xB4\xCE\xA9\xD0\x96\xE6\x97\xA5", 20) +
                           "\xF0\x9F\x98\x80\xFF\xC3\xE2\x82 abcdefgh\xED\xA0\x80~";
  for (int page : {1252, 437, 1251, 1256, 28591, 28596, 37, 10004, 20127, 874}) {
    const Result direct = conv(page, 65001, bytes);
    const Result utf16 = conv(page, 1200, bytes);
    const Result legs = conv(1200, 65001, utf16.bytes);
    EXPECT_EQ(direct.ok, utf16.ok && legs.ok) << page;
    EXPECT_EQ(hex(direct.bytes), hex(legs.bytes)) << page;

    const Result back = conv(65001, page, utf8);
    const Result in16 = conv(65001, 1200, utf8);
    const Result out = conv(1200, page, in16.bytes);
    EXPECT_EQ(back.ok, in16.ok && out.ok) << page;
    EXPECT_EQ(hex(back.bytes), hex(out.bytes)) << page;
  }
}

TEST(EncodingConvertTables, UnmappedCharactersAreDroppedAndReported) {
  // A byte without a mapping in its page: the rest is converted.
  Result r = conv(1252, 1200, "a\x81" "b");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.bytes, wide("ab"));
  r = conv(1252, 65001, "a\x81" "b\xE9");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.bytes, "ab\xC3\xA9");
  // A character the target page lacks.
  r = conv(65001, 1252, "x\xE6\x97\xA5y");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.bytes, "xy");
  // Pages without tables.
  for (int page : {28600, 28601, 52936, 4242}) {
    r = conv(page, 65001, "abc");
    EXPECT_FALSE(r.ok) << page;
    EXPECT_EQ(r.bytes, "") << page;
    r = conv(65001, page, "abc");
    EXPECT_FALSE(r.ok) << page;
    EXPECT_EQ(r.bytes, "") << page;
  }
  // 1252 to 1201: the UTF-16 form with its pairs swapped; an unknown source gives nothing.
  r = conv(1252, 1201, "A\xE9");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(hex(r.bytes), "00 41 00 E9");
  r = conv(4242, 1201, "A");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.bytes, "");
}

TEST(EncodingConvertTables, Utf16SpecialUnitsToATablePage) {
  Result r = conv(1200, 1252, std::string("A\0B", 3));  // odd length
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.bytes, "A");
  r = conv(1200, 1252, std::string("A\0\0\0B\0", 6));  // U+0000 is byte 0
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, std::string("A\0B", 3));
  r = conv(65001, 1252, "\xF0\x9F\x98\x80" "A");  // above the BMP: no byte for either unit
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.bytes, "A");
}

TEST(EncodingConvertTables, EbcdicPageLikePython) {
  const std::string text = "Hello, World 0123 \xC3\xA4\xC3\xB6";
  const std::string ebcdic = python("import sys\nsys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8').encode('cp037'))\n", text);
  Result r = conv(65001, 37, text);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(hex(r.bytes), hex(ebcdic));
  r = conv(37, 65001, ebcdic);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, text);
}

TEST(EncodingConvertTables, MacArabicRunsAreReorderedBeforeTheTable) {
  // A0 B1 B2 becomes the reversed run 32 31 20; a lone 0x81 becomes 0xA0.
  Result r = conv(10004, 1200, "\xA0\xB1\xB2");
  EXPECT_EQ(hex(r.bytes), hex(wide("21 ")));
  const std::string a0 = pyTranscode("\xA0", "mac_arabic", "utf-16-le");
  r = conv(10004, 1200, "\x81");
  EXPECT_EQ(hex(r.bytes), hex(a0));
  // A run ended by a byte outside the set, and a run of one byte, are not reversed.
  r = conv(10004, 1200, "\xB1\xB2" "A\xB3");
  EXPECT_EQ(hex(r.bytes), hex(wide("21A3")));
}

TEST(EncodingConvertTables, ArabicIndicDigitsBecomeAsciiDigitsIn1256And28596) {
  for (int page : {1256, 28596}) {
    const Result r = conv(65001, page, "\xD9\xA1\xDB\xB5");  // U+0661 U+06F5
    EXPECT_TRUE(r.ok) << page;
    EXPECT_EQ(r.bytes, "15") << page;
  }
}

// ---- multi-byte pages ----

TEST(EncodingConvertTables, ShiftJisBothWaysLikePython) {
  const std::string text =
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0 ASCII 123 "
      "\xEF\xBD\xB6\xEF\xBE\x80\xEF\xBD\xB6\xEF\xBE\x85 \xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A"
      "\xE2\x91\xA0\xE3\x80\x81";  // kanji, kana, half-width katakana, a circled digit
  const std::string sjis = python(
      "import sys\nsys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8').encode('cp932'))\n", text);
  const std::string utf16 = python(
      "import sys\nsys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8').encode('utf-16-le'))\n", text);
  Result r = conv(932, 1200, sjis);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(hex(r.bytes), hex(utf16));
  r = conv(1200, 932, utf16);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(hex(r.bytes), hex(sjis));
  r = conv(932, 65001, sjis);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, text);
  // Through ISO-2022-JP (JIS X 0208 only) and back.
  const std::string jis = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\r\nASCII \xE3\x82\xAB\xE3\x82\xBF\xE3\x80\x81";
  r = conv(65001, 50220, jis);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(python("import sys\nsys.stdout.buffer.write(sys.stdin.buffer.read().decode('iso2022_jp').encode('utf-8'))\n",
                   r.bytes),
            jis);
  const Result back = conv(50220, 65001, r.bytes);
  EXPECT_TRUE(back.ok);
  EXPECT_EQ(back.bytes, jis);
}

TEST(EncodingConvertTables, ShiftJisLeadByteAtTheEndIsDropped) {
  const Result r = conv(932, 1200, "A\x88");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.bytes, wide("A"));
}

TEST(EncodingConvertTables, EucCnIsGb2312) {
  const std::string text = "\xE4\xB8\xAD\xE6\x96\x87 abc \xE2\x82\xAC";
  const Result a = conv(65001, 936, text);
  const Result b = conv(65001, 51936, text);
  EXPECT_EQ(a.ok, b.ok);
  EXPECT_EQ(hex(a.bytes), hex(b.bytes));
  EXPECT_EQ(conv(936, 65001, a.bytes).bytes, conv(51936, 65001, a.bytes).bytes);
}

TEST(EncodingConvertTables, KoreanPagesLikePython) {
  const std::string text = "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 Korean";
  const std::string euc = python(
      "import sys\nsys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8').encode('cp949'))\n", text);
  EXPECT_EQ(hex(conv(65001, 949, text).bytes), hex(euc));
  const Result r = conv(65001, 50225, text);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(conv(50225, 65001, r.bytes).bytes, text);
  EXPECT_EQ(python("import sys\nsys.stdout.buffer.write(sys.stdin.buffer.read().decode('iso2022_kr').encode('utf-8'))\n",
                   r.bytes),
            text);
}

// ---- error actions through two legs ----

TEST(EncodingConvertTables, ErrorActionsOfTheFirstLegReachTheOutputInPlace) {
  // 0x81 has no mapping in 1252; the output page is UTF-8 or Shift_JIS.
  struct Case {
    uint32_t action;
    int to;
    std::string want;
  } cases[] = {
      {Drop, 65001, "ab\xC3\xA9"},
      {Substitute, 65001, "a<?>b\xC3\xA9"},
      {HexReference, 65001, "a&#x81;b\xC3\xA9"},
      {CopyBytes, 65001, "a\x81" "b\xC3\xA9"},
      {WidenByte, 65001, "a\xC2\x81" "b\xC3\xA9"},  // the byte read as Latin-1
      {AlternatePage, 65001, "ab\xC3\xA9"},          // the source page cannot map it either
      {Substitute, 932, "a<?>b<?>"},          // Shift_JIS has no e-acute either
      {CopyBytes, 932, "a\x81" "b\xE9"},    // ... whose source byte is copied
  };
  for (const Case& c : cases) {
    const Result r = conv(1252, c.to, "a\x81" "b\xE9", c.action, "<?>");
    EXPECT_FALSE(r.ok) << c.action;
    EXPECT_EQ(hex(r.bytes), hex(c.want)) << "action " << c.action << " to " << c.to;
  }
}

TEST(EncodingConvertTables, LongHexReferenceOfTheFirstLegIsCarriedWhole) {
  // 0x81 0xAD is no Shift_JIS character: the reference holds both bytes.
  const Result r = conv(932, 65001, "A\x81\xAD" "B", HexReference);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.bytes, "A&#x81AD;B");
  EXPECT_EQ(conv(932, 65001, "A\x81\xAD" "B", Substitute, "?").bytes, "A?B");
  // Without an action one byte is skipped and the trail byte read on its own (a
  // half-width katakana here).
  EXPECT_EQ(conv(932, 65001, "A\x81\xAD" "B").bytes, "A\xEF\xBD\xAD" "B");
}

TEST(EncodingConvertTables, RealTextIsNeverTakenForAMarker) {
  // U+EFFD followed by small units: in-band markers would have swallowed them.
  const std::string text = "\xEE\xBF\xBD\x03" "ABC\xEE\xBF\xBD\x01" "Z";
  Result r = conv(65001, 1252, text);
  EXPECT_FALSE(r.ok);  // U+EFFD has no byte in 1252
  EXPECT_EQ(hex(r.bytes), hex("\x03" "ABC\x01" "Z"));
  r = conv(65001, 1252, text, Substitute, "?");
  EXPECT_EQ(hex(r.bytes), hex("?\x03" "ABC?\x01" "Z"));
  r = conv(65001, 932, text, Substitute, "?");
  EXPECT_EQ(hex(r.bytes), hex("?\x03" "ABC?\x01" "Z"));
  // And the bytes FD EF in a page's text are two characters like any other.
  r = conv(1252, 65001, "\xFD\xEF\x02" "AB", Substitute, "?");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, "\xC3\xBD\xC3\xAF\x02" "AB");
}

TEST(EncodingConvertTables, ErrorActionsOfTheSecondLeg) {
  // The euro sign has no byte in ISO 8859-2; the CJK character none in either page.
  const std::string text = "a\xE2\x82\xAC" "b\xE6\x97\xA5" "c\xC3\xA9";
  struct Case {
    uint32_t action;
    uint32_t alternate;
    std::string want;
  } cases[] = {
      {Drop, 0, "abc\xE9"},
      {Substitute, 0, "a?b?c\xE9"},
      {CopyBytes, 0, "a\xE2\x82\xAC" "b\xE6\x97\xA5" "c\xE9"},  // the source bytes themselves
      {HexReference, 0, "a&#xE282AC;b&#xE697A5;c\xE9"},
      {AlternatePage, 1252, "a\x80" "bc\xE9"},  // the euro from 1252; nothing has the CJK character
      {WidenByte, 0, "abc\xE9"},
  };
  for (const Case& c : cases) {
    const Result r = conv(65001, 28592, text, c.action, "?", c.alternate);
    EXPECT_FALSE(r.ok) << c.action;
    EXPECT_EQ(hex(r.bytes), hex(c.want)) << "action " << c.action;
  }
  // The UTF-16 leg alone: a unit's bytes show low byte first.
  const Result r = conv(1200, 28592, std::string("\xAC\x20", 2), HexReference);
  EXPECT_EQ(r.bytes, "&#xAC20;");
}

TEST(EncodingConvertTables, ErrorActionsOnASingleLegToUtf16) {
  struct Case {
    uint32_t action;
    std::string want;
  } cases[] = {
      {Substitute, std::string("a\0?\0", 4)},
      {HexReference, wide("a&#x81;")},
      {CopyBytes, std::string("a\0\x81", 3)},
      {WidenByte, std::string("a\0\x81\0", 4)},
  };
  for (const Case& c : cases) {
    const Result r = conv(1252, 1200, "a\x81", c.action, std::string("?\0", 2));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(hex(r.bytes), hex(c.want)) << "action " << c.action;
  }
}

// ---- shared tables ----

TEST(EncodingConvertTables, TwoThreadsFirstUsingAPageGetTheSameResult) {
  const std::string text = "\xE4\xB8\xAD\xE6\x96\x87 \xC3\xA9 ";
  std::string results[4];
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { results[i] = conv(65001, 950, text).bytes + "|" + conv(950, 65001, "\xA4\xA4").bytes; });
  for (auto& t : threads) t.join();
  const std::string big5 = python(
      "import sys\nsys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8').encode('cp950','ignore'))\n", text);
  for (const std::string& r : results) EXPECT_EQ(hex(r), hex(big5 + "|\xE4\xB8\xAD"));
}

TEST(EncodingConvertTables, AllocationFailureGivesFalseNeverWrongText) {
  const std::string western = "caf\xE9 " + std::string(3000, 'x') + " \x80";
  const std::string want8 = pyTranscode(western, "cp1252", "utf-8");
  const std::string sjis = "\x93\xFA\x96\x7B" + std::string(500, 'A');
  const std::string want16 = pyTranscode(sjis, "cp932", "utf-16-le");
  for (long long ok = 0; ok < 60; ++ok) {
    zvseam::failAllocationsAfter(ok);
    const Result a = conv(1252, 65001, western);
    const Result b = conv(932, 1200, sjis);
    const Result c = conv(1252, 932, western, Substitute, "?");
    zvseam::failAllocationsAfter(-1);
    if (a.ok) {
      EXPECT_EQ(a.bytes, want8) << ok;
    }
    if (b.ok) {
      EXPECT_EQ(hex(b.bytes), hex(want16)) << ok;
    }
    EXPECT_FALSE(c.ok);  // e-acute and the euro have no Shift_JIS bytes
  }
}

// ---- buffers ----

TEST(EncodingConvertTables, HasUtf8PairsWhenUtf8BytesDoNotFitTheLabel) {
  struct Case {
    std::string bytes;
    int page;
    bool want;
  } cases[] = {
      {"\xC3\x81", 1252, true},    // UTF-8 A-acute: 0x81 has no mapping in 1252
      {"\xC3\xA9", 1252, false},   // converts cleanly: could be 1252 text
      {"caf\xC3\x81!", 28591, false},  // ISO 8859-1 maps every byte
      {"\xC3", 1252, false},       // too short
      {"\x81\xC3", 1252, false},   // no pair
      {"\xC2\x41\x81", 1252, false},
  };
  for (const Case& c : cases) {
    DataBuffer db;
    db.append(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    EXPECT_EQ(db.hasUtf8Pairs(c.page), c.want) << hex(c.bytes) << " " << c.page;
  }
}
