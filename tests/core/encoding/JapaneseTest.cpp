/*
 * Tests the conversion between ISO-2022-JP, which switches modes with escape sequences, and
 * Shift_JIS, which does not. The helpers use a new converter and buffer per call and hand back
 * both the success flag and the bytes, so partial output of a failed conversion can be compared as
 * well. Python's codecs supply the expected text for the full character set and for half-width
 * katakana, and tables of short byte strings cover mode changes, unknown escapes and cut-off
 * input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/DataBuffer.h"
#include "core/encoding/Japanese.h"
#include "core/encoding/TextBytes.h"

using enctest::fill;
using enctest::frames;
using enctest::hex;
using enctest::python;
using enctest::str;
using enctest::u8;

namespace {

bool toSjis(const std::string& iso, std::string& out) {
  DataBuffer o;
  Japanese j;
  const bool ok = j.iso2022JpToSjis(u8(iso), static_cast<uint32_t>(iso.size()), o);
  // The output is copied whether or not the conversion succeeded; the tables below check what was
  // written before and after a fault.
  out = str(o);
  return ok;
}

bool toIso(const std::string& sjis, std::string& out) {
  DataBuffer o;
  Japanese j;
  const bool ok = j.sjisToIso2022Jp(u8(sjis), static_cast<uint32_t>(sjis.size()), o);
  out = str(o);
  return ok;
}

// Shift_JIS text with every half-width katakana byte replaced by its widening.
std::string widen(const std::string& sjis) {
  Japanese j;
  std::string out;
  const uint32_t n = static_cast<uint32_t>(sjis.size());
  for (uint32_t i = 0; i < n;) {
    const uint8_t c = u8(sjis)[i++];
    // Works byte by byte, so the text must not hold two-byte characters: their trail bytes can
    // also lie between A1 and DF and would be widened.
    if (c < 0xA1 || c > 0xDF) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    uint8_t f = 0, s = 0;
    // The call returns how many following bytes it used up, on top of c, which i has already
    // passed. For B6 DE it takes the sound mark too, so i goes from 1 to 2 and the pair becomes
    // the single character 83 4B.
    i += static_cast<uint32_t>(j.halfToFullKatakana(u8(sjis) + i, n - i, c, &f, &s));
    out.push_back(static_cast<char>(f));
    out.push_back(static_cast<char>(s));
  }
  return out;
}

const std::string ESC = "\x1B";

}  // namespace

// The whole JIS X 0208 repertoire in lines, with ASCII between, against
// Python's iso2022_jp and shift_jis codecs.
TEST(Japanese, FullRepertoireAgainstPython) {
  // Characters that either codec rejects are skipped, so both encodings of the text exist. Lines
  // hold up to 40 characters, every second one ends in ASCII, and the first twenty are joined with
  // CR LF and the rest with LF, which covers leaving two-byte mode by escape before text and
  // before both kinds of line end. Three frames come back: the ISO-2022-JP text, the Shift_JIS
  // text and the character count.
  const std::vector<std::string> f = frames(python(
      "import sys,struct\n"
      "cs=[]\n"
      "for r in range(0x21,0x7F):\n"
      "  for c in range(0x21,0x7F):\n"
      "    try:\n"
      "      u=bytes([0x1B,0x24,0x42,r,c]).decode('iso2022_jp'); u.encode('shift_jis'); cs.append(u)\n"
      "    except UnicodeError: pass\n"
      "lines=[]\n"
      "for k in range(0,len(cs),40):\n"
      "  lines.append(''.join(cs[k:k+40])+(' ascii %d \\\\~' % k if k%80==0 else ''))\n"
      "t='\\r\\n'.join(lines[:20])+'\\n'+'\\n'.join(lines[20:])\n"
      "for e in ('iso2022_jp','shift_jis'):\n"
      "  b=t.encode(e); sys.stdout.buffer.write(struct.pack('<I',len(b))+b)\n"
      "sys.stdout.buffer.write(struct.pack('<I',4)+struct.pack('<I',len(cs)))\n"));
  ASSERT_EQ(f.size(), 3u);
  uint32_t count;
  // The count arrives as four little-endian bytes and is read in host order; memcpy avoids an
  // unaligned read.
  std::memcpy(&count, f[2].data(), 4);
  EXPECT_GT(count, 6800u);  // JIS X 0208 has 6879 characters
  const std::string& iso = f[0];
  const std::string& sjis = f[1];

  std::string got;
  EXPECT_TRUE(toSjis(iso, got));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing the whole binary text.
  EXPECT_TRUE(got == sjis) << "iso2022_jp -> shift_jis differs";
  EXPECT_TRUE(toIso(sjis, got));
  EXPECT_TRUE(got == iso) << "shift_jis -> iso2022_jp differs";
}

// ESC ( I text from Python's iso2022_jp_ext: the katakana mode.
TEST(Japanese, KatakanaModeAgainstPython) {
  const std::vector<std::string> f = frames(python(
      "import sys,struct\n"
      "t=''.join(chr(c) for c in range(0xFF61,0xFFA0))+'\\rA\\n'+'\\uFF76\\uFF9E'\n"
      "for e in ('iso2022_jp_ext','shift_jis'):\n"
      "  b=t.encode(e); sys.stdout.buffer.write(struct.pack('<I',len(b))+b)\n"));
  ASSERT_EQ(f.size(), 2u);
  // Makes sure that Python really chose the katakana escape; otherwise the comparison below would
  // pass without touching that mode.
  ASSERT_NE(f[0].find(ESC + "(I"), std::string::npos);
  std::string got;
  EXPECT_TRUE(toSjis(f[0], got));
  EXPECT_EQ(hex(got), hex(f[1]));
}

// Each half-width katakana byte alone and before each sound mark, against
// Python's NFKC normalisation. Shift_JIS has only the spacing marks, so NFKC's
// combining marks are compared as those; NFKC also composes WA and WO with the
// voiced mark, which Shift_JIS cannot hold: those two stay decomposed.
TEST(Japanese, HalfWidthKatakanaWidensLikeNfkc) {
  std::vector<std::string> cases;
  for (int c = 0xA1; c <= 0xDF; ++c) {
    // 63 bytes with four endings make 252 cases. The "A" ending shows that an ordinary following
    // character is not consumed.
    for (const char* follow : {"", "\xDE", "\xDF", "A"}) cases.push_back(std::string(1, static_cast<char>(c)) + follow);
  }
  std::string blob;
  for (const std::string& s : cases) blob += s + "\n";
  const std::string out = python(
      "import sys,unicodedata,struct\n"
      "o=b''\n"
      "for s in sys.stdin.buffer.read().split(b'\\n')[:-1]:\n"
      "  u=unicodedata.normalize('NFKC',s.decode('shift_jis'))\n"
      "  m=lambda x: x.replace('\\u3099','\\u309b').replace('\\u309a','\\u309c')\n"
      "  try: e=m(u).encode('shift_jis'); flag=b'N'\n"
      "  except UnicodeEncodeError: e=m(unicodedata.normalize('NFD',u)).encode('shift_jis'); flag=b'D'\n"
      "  o+=flag+struct.pack('<I',len(e))+e\n"
      "sys.stdout.buffer.write(o)\n",
      blob);
  size_t pos = 0;
  std::vector<std::string> decomposed;
  for (const std::string& s : cases) {
    ASSERT_LT(pos, out.size());
    // A record is one flag byte, a four-byte length and the text, hence the step of 5 + n. Flag D
    // marks text whose composed form Shift_JIS could not hold.
    const char flag = out[pos];
    uint32_t n;
    std::memcpy(&n, out.data() + pos + 1, 4);
    const std::string expect = out.substr(pos + 5, n);
    pos += 5 + n;
    if (flag == 'D') decomposed.push_back(hex(s));
    EXPECT_EQ(hex(widen(s)), hex(expect)) << "half-width " << hex(s);
  }
  // Pinning the list keeps the fallback in the script from hiding a further character that fails
  // to compose.
  EXPECT_EQ(decomposed, (std::vector<std::string>{"A6 DE", "DC DE"}));

  // The same text through the ISO-2022-JP side, read back by Python.
  const std::string half = "\xB6\xDE\xB7\xDE\xCA\xDF\xB3\xDE\xB1\xDE\xDF\xA1";
  std::string iso;
  EXPECT_TRUE(toIso(half, iso));
  // The separator works because 0x7C occurs neither in the katakana bytes nor in the codes they
  // convert to.
  const std::string r = python(
      "import sys,unicodedata\n"
      "iso,half=sys.stdin.buffer.read().split(b'|')\n"
      "u=unicodedata.normalize('NFKC',half.decode('shift_jis')).replace('\\u3099','\\u309b').replace('\\u309a','\\u309c')\n"
      "print(iso.decode('iso2022_jp')==u)\n",
      iso + "|" + half);
  EXPECT_EQ(r, "True\n");
}

// Worked pair: 30 21 lies 15 rows after 21, and two rows share a lead byte, so the lead is 81 + 7
// = 88. As the second row of its pair it adds 7E to the column, giving 9F. In 21 60 the column sum
// would be 7F, which Shift_JIS skips, so the trail byte is 80.
TEST(Japanese, Iso2022JpToSjisModesAndBadEscapes) {
  struct Case {
    std::string iso;
    std::string sjis;
    bool ok;
  } cases[] = {
      {ESC + "$B\x30\x21" + ESC + "(B\x41", "\x88\x9F\x41", true},
      {ESC + "$@\x30\x21" + ESC + "(J\x41", "\x88\x9F\x41", true},
      {ESC + "(I\x31", "\xB1", true},
      {ESC + "(I\x31\r\x31" + ESC + "(B\x31", "\xB1\r\xB1\x31", true},  // CR keeps katakana mode
      {ESC + "$B\x30\x21\n\x30\x21", "\x88\x9F\n\x30\x21", true},       // LF ends two-byte mode
      {ESC + "$B\x7E\x7E", "\xEF\xFC", true},
      {ESC + "$B\x21\x21\x21\x60", "\x81\x40\x81\x80", true},
      {ESC + "$(D\x41", "DA", false},                                    // unknown escape dropped
      {ESC + "x\x41", "\x41", false},
      {"\x41" + ESC + "$", "\x41", false},                               // escape cut off
      {"\x41" + ESC, "\x41", false},
      {ESC + "$B\x30\x21\x30", "\x88\x9F", false},                       // pair cut off
  };
  for (const Case& c : cases) {
    std::string got;
    EXPECT_EQ(toSjis(c.iso, got), c.ok) << hex(c.iso);
    EXPECT_EQ(hex(got), hex(c.sjis)) << hex(c.iso);
  }
}

// Two-byte mode is closed with ESC ( B before ASCII, before a line end and at the end of the text.
// A pair with a bad trail byte is copied without a mode change and still counts as success; only
// the cut-off lead byte reports failure.
TEST(Japanese, SjisToIso2022JpModesAndOddBytes) {
  struct Case {
    std::string sjis;
    std::string iso;
    bool ok;
  } cases[] = {
      {"\x88\x9F\x41", ESC + "$B\x30\x21" + ESC + "(B\x41", true},
      {"\xB6\xDE", ESC + "$B\x25\x2C" + ESC + "(B", true},
      {"\xB6", ESC + "$B\x25\x2B" + ESC + "(B", true},
      {"\xB3\xDE", ESC + "$B\x25\x74" + ESC + "(B", true},
      {"\x88\x9F\r\n\x88\x9F", ESC + "$B\x30\x21" + ESC + "(B\r\n" + ESC + "$B\x30\x21" + ESC + "(B", true},
      {"\x88\x20", "\x88\x20", true},                                   // bad trail: both bytes as they are
      {"\x88\x9F\x88\x20\x88\x9F", ESC + "$B\x30\x21\x88\x20\x30\x21" + ESC + "(B", true},
      {"\x41\x88", "\x41", false},                                     // lone lead at the end
  };
  for (const Case& c : cases) {
    std::string got;
    EXPECT_EQ(toIso(c.sjis, got), c.ok) << hex(c.sjis);
    EXPECT_EQ(hex(got), hex(c.iso)) << hex(c.sjis);
  }
}

TEST(Japanese, EmptyInputAndAppending) {
  Japanese j;
  DataBuffer out;
  // A null pointer counts as empty input even with a length of 5, and empty input is a success
  // that writes no escape.
  EXPECT_TRUE(j.iso2022JpToSjis(nullptr, 5, out));
  EXPECT_TRUE(j.sjisToIso2022Jp(u8("A"), 0, out));
  EXPECT_EQ(out.getSize(), 0u);
  fill(out, "xy");
  EXPECT_TRUE(j.sjisToIso2022Jp(u8("\x88\x9F"), 2, out));
  // The earlier "xy" stays in front, so callers that want only the new text must clear the buffer
  // first.
  EXPECT_EQ(hex(str(out)), hex("xy" + ESC + "$B\x30\x21" + ESC + "(B"));
}
