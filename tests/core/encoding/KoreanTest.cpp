#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/DataBuffer.h"
#include "core/encoding/Korean.h"
#include "core/encoding/TextBytes.h"

using enctest::fill;
using enctest::hex;
using enctest::python;
using enctest::str;
using enctest::u8;

namespace {

bool toEuc(const std::string& iso, std::string& out) {
  DataBuffer o;
  Korean k;
  const bool ok = k.iso2022KrToEucKr(u8(iso), static_cast<uint32_t>(iso.size()), o);
  out = str(o);
  return ok;
}

bool toIso(const std::string& euc, std::string& out) {
  DataBuffer o;
  Korean k;
  const bool ok = k.eucKrToIso2022Kr(u8(euc), static_cast<uint32_t>(euc.size()), o);
  out = str(o);
  return ok;
}

const std::string DESIG = "\x1B$)C";

}  // namespace

// The whole KS X 1001 repertoire in lines with ASCII between, ending in Hangul,
// against Python's iso2022_kr and euc_kr codecs. Python closes the text with SI;
// the converter does not, so its ISO-2022-KR is Python's without the last byte.
TEST(Korean, FullRepertoireAgainstPython) {
  const std::string out = python(
      "import sys,struct\n"
      "cs=[]\n"
      "for r in range(0x21,0x7F):\n"
      "  for c in range(0x21,0x7F):\n"
      "    try:\n"
      "      u=bytes([r+0x80,c+0x80]).decode('euc_kr'); u.encode('iso2022_kr'); cs.append(u)\n"
      "    except UnicodeError: pass\n"
      "t='\\n'.join(''.join(cs[k:k+40])+(' ascii %d' % k if k%80==0 else '') for k in range(0,len(cs),40))+'\\uAC00'\n"
      "for e in ('iso2022_kr','euc_kr'):\n"
      "  b=t.encode(e); sys.stdout.buffer.write(struct.pack('<I',len(b))+b)\n"
      "sys.stdout.buffer.write(struct.pack('<I',len(cs)))\n");
  std::vector<std::string> f;
  size_t i = 0;
  while (i + 4 <= out.size() && f.size() < 2) {
    uint32_t n;
    std::memcpy(&n, out.data() + i, 4);
    f.push_back(out.substr(i + 4, n));
    i += 4 + n;
  }
  ASSERT_EQ(f.size(), 2u);
  ASSERT_EQ(out.size(), i + 4);
  uint32_t count;
  std::memcpy(&count, out.data() + i, 4);
  EXPECT_GT(count, 8000u);  // KS X 1001 has 8224 characters
  const std::string& iso = f[0];
  const std::string& euc = f[1];
  ASSERT_EQ(iso.substr(0, 4), DESIG);
  ASSERT_EQ(iso.back(), '\x0F');

  std::string got;
  EXPECT_TRUE(toEuc(iso, got));
  EXPECT_TRUE(got == euc) << "iso2022_kr -> euc_kr differs";
  EXPECT_TRUE(toIso(euc, got));
  EXPECT_TRUE(got == iso.substr(0, iso.size() - 1)) << "euc_kr -> iso2022_kr differs";
  // And Python reads the unterminated form back to the same text.
  const std::string head = std::to_string(got.size()) + "\n";
  EXPECT_EQ(python("import sys\n"
                   "d=sys.stdin.buffer.read(); k=d.index(b'\\n'); n=int(d[:k]); d=d[k+1:]\n"
                   "print(d[:n].decode('iso2022_kr')==d[n:].decode('euc_kr'))\n",
                   head + got + euc),
            "True\n");
}

TEST(Korean, ShiftsDesignationAndCutInput) {
  struct Case {
    std::string in;
    std::string out;
    bool ok;
    bool toEucKr;
  } cases[] = {
      {DESIG + "\x0E\x30\x21\x0F\x41", "\xB0\xA1\x41", true, true},
      {DESIG + "\x0E\x30\x21\x30", "\xB0\xA1", false, true},     // pair cut off
      {"\x0E\x30\x21" + DESIG + "\x41", "\xB0\xA1\x41", true, true},  // designation also shifts in
      {"\x1B$)\x41", "$)\x41", false, true},                     // a bare ESC is dropped alone
      {"\x41\x1B", "\x41", false, true},
      {"\x0F\x41\x0E\x0F\x42", "\x41\x42", true, true},
      {"\xB0\xA1\x41", DESIG + "\x0E\x30\x21\x0F\x41", true, false},
      {"\xB0\xA1", DESIG + "\x0E\x30\x21", true, false},         // no SI at the end
      {"\x41\xB0\xA1\xB0\xA1\n", DESIG + "\x41\x0E\x30\x21\x30\x21\x0F\n", true, false},
      {"\x41\xB0", DESIG + "\x41", false, false},                // lone lead at the end
  };
  for (const Case& c : cases) {
    std::string got;
    EXPECT_EQ(c.toEucKr ? toEuc(c.in, got) : toIso(c.in, got), c.ok) << hex(c.in);
    EXPECT_EQ(hex(got), hex(c.out)) << hex(c.in);
  }
}

TEST(Korean, EmptyInputWritesNothingAndOutputIsAppended) {
  Korean k;
  DataBuffer out;
  EXPECT_TRUE(k.eucKrToIso2022Kr(nullptr, 3, out));
  EXPECT_TRUE(k.iso2022KrToEucKr(u8("A"), 0, out));
  EXPECT_EQ(out.getSize(), 0u);
  fill(out, "xy");
  EXPECT_TRUE(k.eucKrToIso2022Kr(u8("A"), 1, out));
  EXPECT_EQ(hex(str(out)), hex("xy" + DESIG + "A"));
}
