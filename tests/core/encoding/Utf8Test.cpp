#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/DataBuffer.h"
#include "core/encoding/ConvertState.h"
#include "core/encoding/EncodingUtf8.h"
#include "core/encoding/Utf16.h"
#include "core/encoding/Utf8.h"
#include "core/encoding/TextBytes.h"

using enctest::fill;
using enctest::frames;
using enctest::hex;
using enctest::python;
using enctest::str;
using enctest::u8;

namespace {

// Every scalar value U+0000-U+10FFFF (surrogates excluded) in order, in five forms.
struct AllScalars {
  std::string utf8, utf16, utf32le, utf32be;
};

const AllScalars& allScalars() {
  static const AllScalars all = [] {
    const std::string out = python(
        "import sys,struct\n"
        "t=''.join(chr(c) for c in range(0x110000) if not 0xD800<=c<=0xDFFF)\n"
        "for e in ('utf-8','utf-16-le','utf-32-le','utf-32-be'):\n"
        "  b=t.encode(e); sys.stdout.buffer.write(struct.pack('<I',len(b))+b)\n");
    std::vector<std::string> f = frames(out);
    AllScalars a;
    if (f.size() == 4) a = {f[0], f[1], f[2], f[3]};
    return a;
  }();
  return all;
}

// Length a UTF-8 lead byte would announce if it were well-formed (1 for the rest).
int announced(int lead) { return lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4; }

}  // namespace

TEST(Utf8Legality, SequencesAtTheBoundaries) {
  struct Case {
    std::string bytes;
    bool legal;
  } cases[] = {
      {"\x41", true},
      {"\xC2\x80", true},
      {"\xDF\xBF", true},
      {"\xE0\xA0\x80", true},
      {"\xED\x9F\xBF", true},          // U+D7FF, last before the surrogates
      {"\xED\xA0\x80", false},         // encoded surrogate U+D800
      {"\xED\xBF\xBF", false},         // encoded surrogate U+DFFF
      {"\xEE\x80\x80", true},          // U+E000
      {"\xF0\x90\x80\x80", true},      // U+10000
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xE0\x80\x80", false},         // overlong
      {"\xF0\x8F\xBF\xBF", false},     // overlong
      {"\xC0\x80", false},
      {"\xC1\xBF", false},
      {"\xF5\x80\x80\x80", false},
      {"\x80", false},
      {"\xC3", false},                 // lead without its trail byte
      {"\xE2\x82", false},
      {"\xE2\x82\xAC\x41", false},     // longer than the lead announces
      {"\xF8\x88\x80\x80", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isLegalUtf8(u8(c.bytes), static_cast<int>(c.bytes.size())), c.legal) << hex(c.bytes);
  }
  EXPECT_FALSE(isLegalUtf8(nullptr, 1));
  EXPECT_FALSE(isLegalUtf8(u8("A"), 0));
  EXPECT_FALSE(isLegalUtf8(u8("\xF4\x8F\xBF\xBF\x80"), 5));
}

// Every lead byte with every second byte and a few tails, against Python's
// strict decoder: legality, decoding, and "incomplete" versus "invalid" for the
// same bytes cut short by one.
TEST(Utf8Legality, AllLeadAndSecondBytesAgreeWithPython) {
  const unsigned char tails[] = {0x80, 0xBF, 0x41, 0xC0};
  std::string all;
  std::vector<std::string> seqs;
  for (int lead = 0; lead < 256; ++lead) {
    for (int second = 0; second < 256; ++second) {
      for (unsigned char t : tails) {
        std::string s;
        s.push_back(static_cast<char>(lead));
        s.push_back(static_cast<char>(second));
        s.push_back(static_cast<char>(t));
        s.push_back(static_cast<char>(t));
        s.resize(static_cast<size_t>(announced(lead)));
        seqs.push_back(s);
        all += s;
      }
    }
  }
  // Per sequence: 'L' legal (then 8 hex digits of the value) or 'X'; then for the
  // sequence minus its last byte 'P' when some continuation byte completes it
  // (a valid prefix), else 'I'. (Python's incremental decoder is not used: it
  // holds back ED A0-BF to serve its surrogate handlers.)
  const std::string out = python(
      "import sys\n"
      "d=sys.stdin.buffer.read(); i=0; o=[]\n"
      "def ln(b): return 1 if b<0xC0 else 2 if b<0xE0 else 3 if b<0xF0 else 4\n"
      "while i<len(d):\n"
      "  n=ln(d[i]); s=d[i:i+n]; i+=n\n"
      "  try:\n"
      "    t=s.decode('utf-8'); o.append('L%08X'%ord(t) if len(t)==1 else 'X')\n"
      "  except UnicodeDecodeError: o.append('X')\n"
      "  p=False\n"
      "  for t in (0x80,0x90,0xA0):\n"
      "    try: p=p or len((s[:-1]+bytes([t])).decode('utf-8'))==1\n"
      "    except UnicodeDecodeError: pass\n"
      "  o.append('P' if p and len(s)>1 else 'I')\n"
      "sys.stdout.write(''.join(o))\n",
      all);
  size_t pos = 0;
  int failures = 0;
  for (const std::string& s : seqs) {
    ASSERT_LT(pos, out.size());
    const bool legal = out[pos] == 'L';
    uint32_t value = legal ? static_cast<uint32_t>(std::stoul(out.substr(pos + 1, 8), nullptr, 16)) : 0;
    pos += legal ? 9 : 1;
    const bool prefix = out[pos++] == 'P';
    const int n = static_cast<int>(s.size());

    ConvertState st;
    uint32_t ch = 0xFFFFFFFF;
    const int r = g_encodingUtf8.decode(&st, u8(s), static_cast<uint32_t>(n), &ch);
    const int cut = n > 1 ? g_encodingUtf8.decode(&st, u8(s), static_cast<uint32_t>(n - 1), &ch) : 0;
    const bool bad = isLegalUtf8(u8(s), n) != legal || (legal ? r != n : r != -1) ||
                     (legal && ch != value) || utf8SequenceLength(u8(s), n) != (legal ? n : 1) ||
                     (n > 1 && cut != (prefix ? -2 : -1));
    if (bad && ++failures <= 10) {
      ADD_FAILURE() << hex(s) << " python legal=" << legal << " prefix=" << prefix << " decode=" << r
                    << " cut=" << cut;
    }
  }
  EXPECT_EQ(pos, out.size());
  EXPECT_EQ(failures, 0);
}

TEST(Utf8Legality, SequenceLengthOfCutAndEmptyInput) {
  EXPECT_EQ(utf8SequenceLength(nullptr, 3), 0);
  EXPECT_EQ(utf8SequenceLength(u8("A"), 0), 0);
  EXPECT_EQ(utf8SequenceLength(u8("A"), -1), 0);
  EXPECT_EQ(utf8SequenceLength(u8("\xF0\x9F\x98"), 3), 3);  // cut off: what remains
  EXPECT_EQ(utf8SequenceLength(u8("\xE2\x82\xAC"), 3), 3);
  EXPECT_EQ(utf8SequenceLength(u8("\xE2\x41\xAC"), 3), 1);
  EXPECT_EQ(utf8SequenceLength(u8("\xF8\x88\x80\x80"), 4), 1);  // no such lead byte
  EXPECT_EQ(utf8SequenceLength(u8("\xBF\x80"), 2), 1);
}

TEST(EncodingUtf8, EveryScalarValueEncodesAndDecodesLikePython) {
  const AllScalars& all = allScalars();
  ASSERT_FALSE(all.utf8.empty());

  ConvertState st;
  std::string ours;
  ours.reserve(all.utf8.size());
  uint8_t b[4];
  for (uint32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const int n = g_encodingUtf8.encode(&st, c, b);
    ASSERT_GT(n, 0) << std::hex << c;
    ours.append(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
  }
  EXPECT_TRUE(ours == all.utf8);

  std::string utf16;
  EXPECT_TRUE(enctest::decodeUtf8(all.utf8, utf16));
  EXPECT_TRUE(utf16 == all.utf16);  // above U+FFFF: surrogate pairs

  std::string back;
  EXPECT_TRUE(enctest::encodeUtf8(all.utf16, back));
  EXPECT_TRUE(back == all.utf8);  // pairs become one 4-byte sequence
  EXPECT_TRUE(g_encodingUtf8.decodesSequences());

  // The whole-buffer transforms give the same.
  DataBuffer in8, out16, in16, out8;
  fill(in8, all.utf8);
  EXPECT_TRUE(utf8ToUtf16(in8, out16));
  EXPECT_TRUE(str(out16) == all.utf16);
  fill(in16, all.utf16);
  EXPECT_TRUE(utf16ToUtf8(in16, out8));
  EXPECT_TRUE(str(out8) == all.utf8);
}

TEST(EncodingUtf8, RefusesSurrogatesAndValuesAboveTheRange) {
  ConvertState st;
  uint8_t b[4] = {0, 0, 0, 0};
  for (uint32_t c : {0xD800u, 0xDBFFu, 0xDC00u, 0xDFFFu, 0x110000u, 0x200000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(g_encodingUtf8.encode(&st, c, b), -1) << std::hex << c;
  }
  uint32_t ch = 0;
  EXPECT_EQ(g_encodingUtf8.decode(&st, u8("\xED\xA0\xBD"), 3, &ch), -1);  // encoded high surrogate
  EXPECT_EQ(g_encodingUtf8.decode(&st, u8("\xF0\x9F\x98\x80"), 4, &ch), 4);
  EXPECT_EQ(ch, 0x1F600u);
  EXPECT_EQ(g_encodingUtf8.decode(&st, u8("\xC3"), 1, &ch), -2);
  EXPECT_EQ(g_encodingUtf8.decode(&st, u8("A"), 0, &ch), -2);
  EXPECT_EQ(g_encodingUtf8.decode(&st, nullptr, 3, &ch), -2);
}

// Ill-formed input on both sides, against Python's "ignore" handler: the loops
// keep exactly what Python keeps, and report failure whenever Python's strict
// codec refuses.
TEST(EncodingUtf8, IllFormedInputKeepsWhatPythonKeepsAndFails) {
  std::mt19937 rng(20240611);
  const unsigned char pool[] = {0x41, 0x7F, 0x80, 0xBF, 0xC2, 0xC3, 0xDF, 0xE0, 0xE2, 0xED,
                                0xEF, 0xF0, 0xF4, 0xF5, 0x9F, 0xA0, 0x8F, 0x90, 0xFF, 0x00};
  std::vector<std::string> inputs;
  for (int k = 0; k < 400; ++k) {
    std::string s;
    const int len = 1 + static_cast<int>(rng() % 12);
    for (int j = 0; j < len; ++j) {
      // Now and then an ASCII run, long enough for the transforms' word-wide steps.
      if (k % 2 == 0 && rng() % 4 == 0) s += std::string(rng() % 19, static_cast<char>('a' + rng() % 26));
      s.push_back(static_cast<char>(pool[rng() % sizeof pool]));
    }
    inputs.push_back(s);
  }
  // UTF-16 with lone and reversed surrogates.
  const std::string units[] = {std::string("\x00\xD8", 2), std::string("\x00\xDC", 2),
                               std::string("\x3D\xD8\x00\xDE", 4), std::string("\x41\x00", 2),
                               std::string("\xE9\x00", 2)};
  std::vector<std::string> utf16In;
  for (int k = 0; k < 200; ++k) {
    std::string s;
    const int len = 1 + static_cast<int>(rng() % 6);
    for (int j = 0; j < len; ++j) {
      if (k % 2 == 0 && rng() % 3 == 0) {
        for (uint32_t r = rng() % 11; r > 0; --r) s += units[3];
      }
      s += units[rng() % 5];
    }
    utf16In.push_back(s);
  }
  std::string blob;
  for (auto* set : {&inputs, &utf16In}) {
    for (const std::string& s : *set) {
      uint32_t n = static_cast<uint32_t>(s.size());
      blob.append(reinterpret_cast<const char*>(&n), 4);
      blob += s;
    }
  }
  const std::string out = python(
      "import sys,struct\n"
      "d=sys.stdin.buffer.read(); i=0; k=0; o=b''\n"
      "while i<len(d):\n"
      "  n=struct.unpack('<I',d[i:i+4])[0]; s=d[i+4:i+4+n]; i+=4+n\n"
      "  src,dst=('utf-8','utf-16-le') if k<400 else ('utf-16-le','utf-8'); k+=1\n"
      "  try: s.decode(src); ok=b'1'\n"
      "  except UnicodeDecodeError: ok=b'0'\n"
      "  r=s.decode(src,'ignore').encode(dst)\n"
      "  o+=ok+struct.pack('<I',len(r))+r\n"
      "sys.stdout.buffer.write(o)\n",
      blob);
  size_t pos = 0;
  auto next = [&](bool& ok) {
    ok = out[pos] == '1';
    uint32_t n;
    std::memcpy(&n, out.data() + pos + 1, 4);
    std::string r = out.substr(pos + 5, n);
    pos += 5 + n;
    return r;
  };
  for (const std::string& s : inputs) {
    ASSERT_LT(pos, out.size());
    bool pyOk;
    const std::string expect = next(pyOk);
    std::string ours;
    EXPECT_EQ(enctest::decodeUtf8(s, ours), pyOk) << hex(s);
    EXPECT_EQ(hex(ours), hex(expect)) << hex(s);
    DataBuffer in, out;
    fill(in, s);
    EXPECT_EQ(utf8ToUtf16(in, out), pyOk) << hex(s);
    EXPECT_EQ(hex(str(out)), hex(expect)) << hex(s);
  }
  for (const std::string& s : utf16In) {
    ASSERT_LT(pos, out.size());
    bool pyOk;
    const std::string expect = next(pyOk);
    std::string ours;
    EXPECT_EQ(enctest::encodeUtf8(s, ours), pyOk) << hex(s);
    EXPECT_EQ(hex(ours), hex(expect)) << hex(s);
    DataBuffer in, out;
    fill(in, s);
    EXPECT_EQ(utf16ToUtf8(in, out), pyOk) << hex(s);
    EXPECT_EQ(hex(str(out)), hex(expect)) << hex(s);
  }
}

TEST(Utf8Utf16, OddLengthEmptyInputAndAppending) {
  DataBuffer in, out;
  EXPECT_TRUE(utf8ToUtf16(in, out));
  EXPECT_TRUE(utf16ToUtf8(in, out));
  EXPECT_EQ(out.getSize(), 0u);
  fill(in, std::string("\x41\x00\x00\x00\x42", 5));
  fill(out, "x");
  EXPECT_FALSE(utf16ToUtf8(in, out));  // odd last byte
  EXPECT_EQ(hex(str(out)), "78 41 00");
  fill(in, "\xEF\xBB\xBF" "A");
  out.clear();
  EXPECT_TRUE(utf8ToUtf16(in, out));  // a byte-order mark is text here
  EXPECT_EQ(hex(str(out)), "FF FE 41 00");
}

TEST(Utf16Units, PairsLoneSurrogatesAndTheLastUnit) {
  uint32_t ch = 0;
  EXPECT_EQ(utf16NextChar(u8(std::string("\x3D\xD8\x00\xDE", 4)), 2, &ch), 2);
  EXPECT_EQ(ch, 0x1F600u);
  EXPECT_EQ(utf16NextChar(u8(std::string("\x3D\xD8\x00\xDE", 4)), 1, &ch), 1);  // pair cut by the end
  EXPECT_EQ(ch, 0xD83Du);
  EXPECT_EQ(utf16NextChar(u8(std::string("\x3D\xD8\x41\x00", 4)), 2, &ch), 1);
  EXPECT_EQ(ch, 0xD83Du);
  EXPECT_EQ(utf16NextChar(u8(std::string("\x00\xDE\x3D\xD8", 4)), 2, &ch), 1);  // reversed pair
  EXPECT_EQ(ch, 0xDE00u);
  uint8_t b[4];
  EXPECT_EQ(utf16PutChar(0x10FFFF, b), 4);
  EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(b), 4)), "FF DB FF DF");
  EXPECT_EQ(utf16PutChar(0xFFFF, b), 2);
}

TEST(Utf32, WholeRangeBothWaysAgainstPython) {
  const AllScalars& all = allScalars();
  ASSERT_FALSE(all.utf8.empty());
  DataBuffer in, le, be, back;
  fill(in, all.utf8);
  EXPECT_TRUE(utf8ToUtf32(in, le));
  EXPECT_TRUE(utf8ToUtf32BE(in, be));
  EXPECT_TRUE(str(le) == all.utf32le);
  EXPECT_TRUE(str(be) == all.utf32be);
  EXPECT_TRUE(utf32ToUtf8(le, back));
  EXPECT_TRUE(str(back) == all.utf8);
}

TEST(Utf32, FromUtf8StopsAtTheFirstIllFormedSequence) {
  struct Case {
    std::string in;
    bool ok;
    std::string le;
  } cases[] = {
      {"", true, ""},
      {"\xE2\x82", false, ""},
      {"\x41\xE2\x82\xAC", true, std::string("\x41\x00\x00\x00\xAC\x20\x00\x00", 8)},
      {"\x41\xED\xA0\x80\x42", false, std::string("\x41\x00\x00\x00", 4)},  // encoded surrogate
      {"\x41\xF4\x90\x80\x80", false, std::string("\x41\x00\x00\x00", 4)},
      {"\x41\x80", false, std::string("\x41\x00\x00\x00", 4)},
  };
  for (const Case& c : cases) {
    DataBuffer in, out;
    fill(in, c.in);
    EXPECT_EQ(utf8ToUtf32(in, out), c.ok) << hex(c.in);
    EXPECT_EQ(hex(str(out)), hex(c.le)) << hex(c.in);
  }
  DataBuffer in, out;
  fill(in, "\xF0\x9F\x98\x80");
  EXPECT_TRUE(utf8ToUtf32BE(in, out));
  EXPECT_EQ(hex(str(out)), "00 01 F6 00");
}

TEST(Utf32, ToUtf8ReplacesIllegalValuesAndReportsThem) {
  struct Case {
    std::string in;
    bool ok;
    std::string utf8;
  } cases[] = {
      {"", true, ""},
      {std::string("\x00\xF6\x01\x00", 4), true, "\xF0\x9F\x98\x80"},
      {std::string("\x00\x00\x20\x00", 4), false, "\xEF\xBF\xBD"},          // 0x200000
      {std::string("\x00\x00\x11\x00", 4), false, "\xEF\xBF\xBD"},          // 0x110000
      {std::string("\x00\xD8\x00\x00\x41\x00\x00\x00", 8), false, "\xEF\xBF\xBD\x41"},  // surrogate
      {std::string("\x41\x00\x00", 3), false, ""},                          // shorter than one value
      {std::string("\x41\x00\x00\x00\x42", 5), false, "\x41"},              // trailing byte
  };
  for (const Case& c : cases) {
    DataBuffer in, out;
    fill(in, c.in);
    EXPECT_EQ(utf32ToUtf8(in, out), c.ok) << hex(c.in);
    EXPECT_EQ(hex(str(out)), hex(c.utf8)) << hex(c.in);
  }
}

TEST(Utf32, TransformsAppendToTheOutput) {
  DataBuffer in, out;
  fill(out, "xy");
  fill(in, "A");
  EXPECT_TRUE(utf8ToUtf32(in, out));
  EXPECT_EQ(hex(str(out)), "78 79 41 00 00 00");
}
