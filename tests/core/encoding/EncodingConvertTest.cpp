// The converter's dispatch, byte-order marks and the Unicode pages, against Python's codecs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/DataBuffer.h"
#include "core/encoding/EncodingConvert.h"
#include "core/encoding/TextBytes.h"

using enctest::hex;
using enctest::python;
using enctest::str;
using enctest::u8;

namespace {

// Holds the return value of a conversion next to whatever was written, because a conversion that
// reports false can still leave output that the tests compare.
struct Result {
  bool ok;
  std::string bytes;
};

// Runs one conversion into an empty buffer. A test that needs an error action, alternate page or
// substitute configures its own converter and passes it in `with`; otherwise a new converter with
// its initial settings is used, so nothing carries over between calls.
Result conv(int from, int to, const std::string& in, EncodingConvert* with = nullptr) {
  EncodingConvert fresh;
  EncodingConvert& c = with != nullptr ? *with : fresh;
  DataBuffer out;
  const bool ok = c.convert(from, to, in.data(), static_cast<uint32_t>(in.size()), out);
  return {ok, str(out)};
}

// Python codec names of the Unicode pages.
const char* codecOf(int cp) {
  // The name goes straight into the generated Python scripts, so a page added to the list in
  // sampleForms needs its case here too.
  switch (cp) {
    case 65001: return "utf-8";
    case 1200: return "utf-16-le";
    case 1201: return "utf-16-be";
    case 65005: return "utf-32-le";
    case 65006: return "utf-32-be";
    case 65000: return "utf-7";
  }
  return "";
}

// A text that exercises every UTF-8 length, a surrogate pair and the characters UTF-7
// writes directly, in base64 and as "+-".
const char* const kSample =
    "Plain ASCII, + and - and ~\\! caf\u00e9 \u00a3 \u0394\u03b1 \u65e5\u672c\u8a9e "
    "\U0001F600 end\r\n\t\"quote\" \u20ac";

// The sample in every Unicode page: {page, bytes}.
std::vector<std::pair<int, std::string>> sampleForms() {
  static const std::vector<int> pages = {65001, 1200, 1201, 65005, 65006, 65000};
  // One Python run encodes the sample for all pages. Each form is preceded by its length as a
  // little-endian 32-bit number, because the UTF-16 and UTF-32 forms contain zero bytes and no
  // separator byte could mark where a form ends.
  std::string script = "import sys,struct\nt=sys.stdin.buffer.read().decode('utf-8')\n";
  script += "for e in (";
  for (int p : pages) script += std::string("'") + codecOf(p) + "',";
  script += "):\n  b=t.encode(e); sys.stdout.buffer.write(struct.pack('<I',len(b))+b)\n";
  const std::string out = python(script, kSample);
  std::vector<std::pair<int, std::string>> forms;
  size_t i = 0;
  for (int p : pages) {
    uint32_t n = 0;
    // Output that is too short ends the loop with fewer forms; the caller has to check the count.
    if (i + 4 > out.size()) break;
    // The offset after a form of odd length is not aligned, hence memcpy. The value is read in
    // host order, which matches Python's '<I' on a little-endian machine.
    std::memcpy(&n, out.data() + i, 4);
    forms.emplace_back(p, out.substr(i + 4, n));
    i += 4 + n;
  }
  return forms;
}

// ASCII text as UTF-16LE.
std::string wide(const std::string& ascii) {
  // Each char gets a zero high byte, so "A?" becomes 41 00 3F 00. This holds only for ASCII input.
  std::string w;
  for (char c : ascii) {
    w += c;
    w += '\0';
  }
  return w;
}

// Decoding is strict: ill-formed bytes raise an error in Python before anything is written, so
// they cannot pass as matching text.
std::string pyDecode(const std::string& bytes, const char* codec) {
  return python(std::string("import sys\nsys.stdout.buffer.write(sys.stdin.buffer.read().decode('") + codec +
                    "').encode('utf-8'))\n",
                bytes);
}

}  // namespace

// ---- pass-through ----

TEST(EncodingConvert, TargetZeroOrSamePageCopiesBytesUnchanged) {
  // The length is given explicitly because the NUL inside would otherwise end the string early. A
  // real conversion from 65001 would remove the mark and report the bad bytes; a copy does
  // neither.
  const std::string odd("\xEF\xBB\xBF\xFF\xFE\x00\xC3", 7);  // a mark, invalid UTF-8, a NUL
  for (auto [from, to] : std::vector<std::pair<int, int>>{{65001, 0}, {65001, 65001}, {1200, 1200}, {1252, 0},
                                                          {12345, 12345}}) {
    EncodingConvert c;
    DataBuffer out;
    out.append("ab", 2);  // appended to, never cleared
    EXPECT_TRUE(c.convert(from, to, odd.data(), static_cast<uint32_t>(odd.size()), out)) << from << "->" << to;
    EXPECT_EQ(str(out), "ab" + odd);
  }
}

TEST(EncodingConvert, EmptyOrNullInputWritesNothing) {
  for (int to : {1200, 1201, 65001, 65005, 65000}) {
    EncodingConvert c;
    DataBuffer out;
    // A null pointer with a nonzero length and a valid pointer with length zero both count as
    // empty input and succeed. The two calls share one buffer, so the size check covers both.
    EXPECT_TRUE(c.convert(65001, to, nullptr, 5, out));
    EXPECT_TRUE(c.convert(65001, to, "x", 0, out));
    EXPECT_EQ(out.getSize(), 0u) << to;
  }
}

// ---- byte-order marks ----

TEST(EncodingConvert, ByteOrderMarksAreRemovedAndDecideTheOrder) {
  // In the third case the page says big-endian but the mark FF FE says little-endian, so 41 00 is
  // read as U+0041 and not as U+4100. Input that consists of a mark alone is a success with no
  // output.
  struct Case {
    int from, to;
    std::string in, want;
  } cases[] = {
      {65001, 1200, "\xEF\xBB\xBF" "A", std::string("A\0", 2)},
      {65001, 1200, "\xEF\xBB\xBF", ""},
      {1201, 1200, std::string("\xFF\xFE" "A\0", 4), std::string("A\0", 2)},  // the mark wins over the page
      {1200, 1201, std::string("\xFE\xFF\0A", 4), std::string("\0A", 2)},
      {1200, 65001, std::string("\xFE\xFF\0A\0B", 6), "AB"},
      {1201, 65001, std::string("\0A", 2), "A"},
      {1200, 65001, std::string("\xFF\xFE", 2), ""},
      {65005, 65001, std::string("\xFF\xFE\0\0A\0\0\0", 8), "\xEF\xBB\xBF" "A"},  // UTF-32 keeps its mark
  };
  for (const Case& c : cases) {
    const Result r = conv(c.from, c.to, c.in);
    EXPECT_TRUE(r.ok) << hex(c.in);
    EXPECT_EQ(hex(r.bytes), hex(c.want)) << c.from << "->" << c.to << " " << hex(c.in);
  }
}

// ---- the Unicode pages against Python ----

TEST(EncodingConvert, UnicodePagesConvertAmongEachOtherLikePython) {
  const auto forms = sampleForms();
  // Without this stop, missing forms would shrink the loops below and the test would pass with
  // little or nothing compared.
  ASSERT_EQ(forms.size(), 6u);
  for (const auto& [from, in] : forms) {
    // The pairs include each page with itself, which takes the copying path.
    for (const auto& [to, want] : forms) {
      const Result r = conv(from, to, in);
      EXPECT_TRUE(r.ok) << from << "->" << to;
      if (to == 65000) {
        // UTF-7 may choose differently what to write directly: compare the text.
        EXPECT_EQ(pyDecode(r.bytes, "utf-7"), kSample) << from << "->" << to;
      } else {
        EXPECT_EQ(hex(r.bytes), hex(want)) << from << "->" << to;
      }
    }
  }
}

TEST(EncodingConvert, CharactersAboveTheBmpTravelWholeBothWays) {
  // U+1F600 less 0x10000 is 0xF600. Its upper ten bits, 0x3D, give the unit D83D and its lower
  // ten, 0x200, give DE00; with the low byte first that is 3D D8 00 DE.
  EXPECT_EQ(hex(conv(65001, 1200, "\xF0\x9F\x98\x80").bytes), "3D D8 00 DE");
  EXPECT_EQ(hex(conv(1200, 65001, std::string("\x3D\xD8\x00\xDE", 4)).bytes), "F0 9F 98 80");
  EXPECT_EQ(hex(conv(65006, 65001, std::string("\0\x01\xF6\0", 4)).bytes), "F0 9F 98 80");
  // U+10FFFF is the highest code point, so this checks the upper end of the range.
  const Result r = conv(65001, 65005, "\xF4\x8F\xBF\xBF");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(hex(r.bytes), "FF FF 10 00");
}

TEST(EncodingConvert, IllFormedUtf8IsSkippedAndReportedLikePythonIgnore) {
  // C0 80 is an overlong form of U+0000 and F4 90 80 80 lies above U+10FFFF. In F0 9F 98 E2 82 AC
  // a cut-off sequence is followed by a whole euro sign, which must survive the skipping.
  const std::string inputs[] = {
      "a\xFF" "b",           "\xC3",        "x\xE2\x82",          "\xED\xA0\x80" "z",  // encoded surrogate
      "\xC0\x80" "q",        "\xF4\x90\x80\x80", "\xF0\x9F\x98" "\xE2\x82\xAC",       "\x80\x80ok",
  };
  for (const std::string& in : inputs) {
    const std::string want16 = python(
        "import sys\nsys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8','ignore').encode('utf-16-le'))\n",
        in);
    for (int to : {1200, 65005}) {
      const Result r = conv(65001, to, in);
      EXPECT_FALSE(r.ok) << hex(in);
      // The expected bytes are UTF-16, so for UTF-32 only the false result is checked.
      if (to == 1200) {
        EXPECT_EQ(hex(r.bytes), hex(want16)) << hex(in);
      }
    }
  }
}

TEST(EncodingConvert, Utf16EdgeCases) {
  // An odd last byte is no unit: dropped and reported.
  Result r = conv(1200, 65001, std::string("A\0B", 3));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.bytes, "A");
  r = conv(1201, 1200, std::string("\0A\0", 3));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(hex(r.bytes), "41 00");
  // A single byte is less than one unit, so nothing at all is written.
  r = conv(1201, 65001, std::string("\0", 1));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.bytes, "");
  // A lone surrogate has no UTF-8 form.
  r = conv(1200, 65001, std::string("A\0\x00\xD8" "B\0", 6));
  // The unit after D800 is U+0042, no low surrogate, so only the surrogate is lost and B is still
  // converted.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.bytes, "AB");
  // U+0000 is a character like any other.
  r = conv(1200, 65001, std::string("A\0\0\0B\0", 6));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, std::string("A\0B", 3));
}

TEST(EncodingConvert, Utf32InputThatIsNoTextReportsFalse) {
  // There are two kinds of failure here. One to three bytes left at the end are dropped without a
  // trace in the output, while a complete four-byte value that is no character is written as
  // U+FFFD, EF BF BD in UTF-8. Both report false.
  struct Case {
    int from;
    std::string in;
    std::string want;
  } cases[] = {
      {65005, std::string("A\0\0", 3), ""},
      {65006, std::string("\0\0", 2), ""},
      {65005, std::string("A\0\0\0B", 5), "A"},
      {65006, std::string("\0\0\xD8\0", 4), "\xEF\xBF\xBD"},  // a surrogate value
      {65005, std::string("\0\0\x11\0", 4), "\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const Case& c : cases) {
    const Result r = conv(c.from, 65001, c.in);
    EXPECT_FALSE(r.ok) << hex(c.in);
    EXPECT_EQ(hex(r.bytes), hex(c.want)) << hex(c.in);
  }
}

TEST(EncodingConvert, Utf7FailuresReachTheCaller) {
  // The base64 letters AKM hold the 16 bits 00A3, the pound sign. The minus ends the base64 run
  // and is not text, so the digit follows directly.
  Result r = conv(65000, 65001, "+AKM-1");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.bytes, "\xC2\xA3" "1");
  r = conv(65000, 1200, "a+");
  // The plus opens a base64 run that never gets any content; the letter before it is kept.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(hex(r.bytes), "61 00");
}

// ---- ISO-2022 (their 8-bit relatives are the pages of the table legs) ----

TEST(EncodingConvert, Iso2022PagesGoThroughShiftJisAndEucKr) {
  // ESC $ B switches to two-byte characters and ESC ( B back to ASCII. The pair 30 21 is the
  // character that Shift_JIS writes as 88 9F.
  EXPECT_EQ(hex(conv(50220, 932, "\x1B$B0!\x1B(BA").bytes), "88 9F 41");
  EXPECT_EQ(hex(conv(50222, 932, "\x1B$B0!\x1B(BA").bytes), "88 9F 41");
  EXPECT_EQ(hex(conv(932, 50221, "\x88\x9F" "A").bytes), "1B 24 42 30 21 1B 28 42 41");
  // ESC $ ) C announces the Korean set, 0E shifts into it and 0F back to ASCII. Between the shifts
  // each byte is the EUC-KR byte without its top bit: 30 21 is B0 A1.
  EXPECT_EQ(hex(conv(50225, 949, "\x1B$)C\x0E" "0!\x0F" "A").bytes), "B0 A1 41");
  EXPECT_EQ(hex(conv(949, 50225, "\xB0\xA1" "A").bytes), "1B 24 29 43 0E 30 21 0F 41");
  // An escape cut off by the end loses bytes: said so.
  const Result r = conv(50220, 932, "A\x1B$");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.bytes, "A");
}

// ---- names and the ANSI page ----

TEST(EncodingConvert, ConversionsByName) {
  EncodingConvert c;
  DataBuffer out;
  // An unusable name on either side, or a null one, fails before any output; the size check after
  // the three calls confirms it.
  EXPECT_FALSE(c.convertByNames("no-such-charset", "utf-8", "A", 1, out));
  EXPECT_FALSE(c.convertByNames("utf-8", "", "A", 1, out));
  EXPECT_FALSE(c.convertFromName(nullptr, 65001, "A", 1, out));
  EXPECT_EQ(out.getSize(), 0u);
  // Surrounding spaces, upper case and an underscore in place of the hyphen do not stop a name
  // from being found.
  EXPECT_TRUE(c.convertByNames(" UTF_8 ", "utf-16be", "\xC3\xA9", 2, out));
  EXPECT_EQ(hex(str(out)), "00 E9");
  // Conversions append, so the buffer must be emptied before its content is compared again.
  out.clear();
  EXPECT_TRUE(c.convertFromName("unicodeFFFE", 65001, "\0A", 2, out));
  EXPECT_EQ(str(out), "A");
}

TEST(EncodingConvert, AnsiPageIsAskedOnEveryCall) {
  const char* old = std::getenv("ZORVANE_ACP");
  // The value is copied because setenv may invalidate the string that getenv returned. After that,
  // `old` only tells whether the variable was set.
  const std::string saved = old != nullptr ? old : "";
  setenv("ZORVANE_ACP", "65001", 1);
  EncodingConvert c;
  DataBuffer out;
  EXPECT_TRUE(c.convertFromAnsi(1200, "\xC3\xA9", 2, out));
  EXPECT_EQ(hex(str(out)), "E9 00");
  // The same converter is kept on purpose. Had it remembered 65001, the next call would be a plain
  // copy and give C3 A9 instead of 00 E9.
  setenv("ZORVANE_ACP", "1201", 1);
  out.clear();
  EXPECT_TRUE(c.convertToAnsi(65001, "\xC3\xA9", 2, out));
  EXPECT_EQ(hex(str(out)), "00 E9");
  // The environment belongs to the whole process, so it is put back for the tests that run later.
  // The checks above are EXPECTs, which do not return early and skip this.
  if (old != nullptr) setenv("ZORVANE_ACP", saved.c_str(), 1);
  else unsetenv("ZORVANE_ACP");
}

TEST(EncodingConvert, ConvertsItsOwnOutputBuffer) {
  DataBuffer out;
  out.append("\xC3\xA9", 2);
  EncodingConvert c;
  // Input and output share storage, and appending may move that storage while the input is still
  // needed. The two source bytes must stay in front, followed by their UTF-16 form.
  EXPECT_TRUE(c.convert(65001, 1200, out.getData(), out.getSize(), out));
  EXPECT_EQ(hex(str(out)), "C3 A9 E9 00");
}

TEST(EncodingConvert, BorrowedOutputIsNeverWritten) {
  // The block has room for the four new bytes, so writing in place would not overrun it; only the
  // final comparison would reveal it. The first two output bytes, 75 6E, are the borrowed "un".
  char block[16] = "unchanged";
  DataBuffer out;
  out.borrowData(block, 2);
  EncodingConvert c;
  EXPECT_TRUE(c.convert(65001, 1200, "AB", 2, out));
  EXPECT_EQ(hex(str(out)), "75 6E 41 00 42 00");
  EXPECT_STREQ(block, "unchanged");
}

// ---- error actions on the Unicode legs ----

TEST(EncodingConvert, ErrorActionsOnIllFormedUtf8) {
  // One ill-formed byte between two letters, converted to UTF-16 (the only leg).
  const std::string in = "A\xFF" "B";
  // CopyBytes puts the single byte FF into the output as it is, so the result has five bytes and
  // the B after it starts at an odd offset. HexReference is widened to UTF-16 instead.
  struct Case {
    uint32_t action;
    std::string want;  // UTF-16LE
  } cases[] = {
      {Drop, wide("AB")},
      {Substitute, wide("A?B")},
      {HexReference, wide("A&#xFF;B")},  // the reference is text of the UTF-16 output
      {CopyBytes, std::string("A\0\xFF" "B\0", 5)},
      {WidenByte, wide("AB")},  // a UTF-8 sequence is not widened
      {3, wide("AB")},          // an unknown action writes nothing
  };
  for (const Case& c : cases) {
    EncodingConvert conv8;
    conv8.setErrorAction(c.action);
    // The substitute is given as bytes of the output encoding, so a question mark for UTF-16LE
    // needs its zero byte.
    conv8.setSubstitute("?\0", 2);
    const Result r = conv(65001, 1200, in, &conv8);
    EXPECT_FALSE(r.ok) << c.action;
    EXPECT_EQ(hex(r.bytes), hex(c.want)) << "action " << c.action;
  }
}

TEST(EncodingConvert, ErrorActionsOnLoneSurrogatesToUtf8) {
  const std::string in("A\0\x3D\xD8" "B\0", 6);  // U+D83D alone
  // With 1201 as alternate page the lone unit D83D is written high byte first, as D8 3D, although
  // the rest of the output is UTF-8.
  struct Case {
    uint32_t action;
    uint32_t alternate;
    std::string want;
  } cases[] = {
      {Drop, 0, "AB"},
      {Substitute, 0, "A?B"},
      {HexReference, 0, "A&#x3DD8;B"},  // the unit's bytes, low byte first
      {CopyBytes, 0, "A\x3D\xD8" "B"},
      {WidenByte, 0, "AB"},
      {AlternatePage, 1201, "A\xD8\x3D" "B"},
      {AlternatePage, 0, "AB"},  // the target page itself has no form for it either
  };
  for (const Case& c : cases) {
    // A new converter for each case keeps one case's settings out of the next.
    EncodingConvert k;
    k.setErrorAction(c.action);
    k.setAlternateCodePage(c.alternate);
    k.setSubstitute("?", 1);
    const Result r = conv(1200, 65001, in, &k);
    EXPECT_FALSE(r.ok) << c.action;
    EXPECT_EQ(hex(r.bytes), hex(c.want)) << "action " << c.action;
  }
}

TEST(EncodingConvert, SubstituteIsCappedAtOneHundredBytes) {
  EncodingConvert k;
  k.setErrorAction(Substitute);
  const std::string longSub(150, '#');
  k.setSubstitute(longSub.data(), static_cast<uint32_t>(longSub.size()));
  // 00 DC is U+DC00, a lone low surrogate, so the output consists of the substitute alone: 100 of
  // the 150 bytes given.
  const Result r = conv(1200, 65001, std::string("\x00\xDC", 2), &k);
  EXPECT_EQ(r.bytes, std::string(100, '#'));
  // A null substitute replaces the earlier one with nothing, whatever length comes with it. The
  // action is still Substitute, so the surrogate now leaves no output.
  k.setSubstitute(nullptr, 5);
  EXPECT_EQ(conv(1200, 65001, std::string("\x00\xDC", 2), &k).bytes, "");
}
