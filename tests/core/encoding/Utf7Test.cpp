#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/DataBuffer.h"
#include "core/encoding/Utf7.h"
#include "core/encoding/TextBytes.h"

using enctest::fill;
using enctest::hex;
using enctest::python;
using enctest::str;

namespace {

// UTF-16LE bytes of a text given as UTF-8 (through Python, the oracle).
std::string utf16le(const std::string& utf8) {
  return python("import sys; sys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8').encode('utf-16-le'))",
                utf8);
}

std::string units(std::initializer_list<uint16_t> us) {
  std::string s;
  for (uint16_t u : us) {
    s.push_back(static_cast<char>(u & 0xFF));
    s.push_back(static_cast<char>(u >> 8));
  }
  return s;
}

bool toUtf7(const std::string& utf16, std::string& out) {
  DataBuffer in, o;
  fill(in, utf16);
  const bool ok = utf16ToUtf7(in, o);
  out = str(o);
  return ok;
}

bool fromUtf7(const std::string& utf7, std::string& out) {
  DataBuffer in, o;
  fill(in, utf7);
  const bool ok = utf7ToUtf16(in, o);
  out = str(o);
  EXPECT_EQ(str(in), utf7);  // the input is left as it was
  return ok;
}

}  // namespace

// The examples of RFC 2152, section "Examples".
TEST(Utf7, Rfc2152Examples) {
  struct Case {
    const char* utf7;
    const char* text;  // UTF-8
  } cases[] = {
      {"A+ImIDkQ.", "A\xE2\x89\xA2\xCE\x91."},                  // A<NOT IDENTICAL TO><ALPHA>.
      {"Hi Mom -+Jjo--!", "Hi Mom -\xE2\x98\xBA-!"},            // smiling face
      {"+ZeVnLIqe-", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"},  // nihongo
      {"Item 3 is +AKM-1.", "Item 3 is \xC2\xA3" "1."},
  };
  for (const Case& c : cases) {
    std::string got;
    EXPECT_TRUE(fromUtf7(c.utf7, got)) << c.utf7;
    EXPECT_EQ(hex(got), hex(utf16le(c.text))) << c.utf7;
  }
}

TEST(Utf7, EncodesRunsAndDirectCharacters) {
  struct Case {
    std::string utf16;
    const char* utf7;
  } cases[] = {
      {units({0x41, 0x2B, 0x42}), "A+-B"},
      {units({0xA3, 0x31}), "+AKM-1"},
      {units({0x61, 0x2E}), "a."},
      {units({0x21}), "+ACE-"},
      {units({0xFEFF, 0x41}), "A"},             // leading byte-order mark skipped
      {units({0xFEFF}), ""},
      {units({0x41, 0xFEFF}), "A+/v8-"},        // only a leading one
      {units({0x65E5, 0x672C, 0x8A9E}), "+ZeVnLIqe-"},
      {units({0xD83D, 0xDE00}), "+2D3eAA-"},    // a pair travels as its two units
      {units({0x20, 0x09, 0x0D, 0x0A}), " \t\r\n"},
      {units({0xA3, 0x2B}), "+AKMAKw-"},        // '+' inside a run is base64
      {units({0xA3, 0x2D}), "+AKM--"},          // '-' always ends a run
  };
  for (const Case& c : cases) {
    std::string got;
    EXPECT_TRUE(toUtf7(c.utf16, got)) << c.utf7;
    EXPECT_EQ(got, c.utf7);
  }
  std::string got;
  EXPECT_TRUE(toUtf7("", got));
  EXPECT_EQ(got, "");
  EXPECT_FALSE(toUtf7(std::string("\x41\x00\x42", 3), got));  // odd last byte
  EXPECT_EQ(got, "A");
}

TEST(Utf7, DecodesAndFlagsBadRuns) {
  struct Case {
    std::string utf7;
    std::string utf16;
    bool ok;
  } cases[] = {
      {"+AKM-1", units({0xA3, 0x31}), true},
      {"+-", units({0x2B}), true},
      {"+ZeVnLIqe-", units({0x65E5, 0x672C, 0x8A9E}), true},
      {"+AKM", units({0xA3}), true},              // run open at the end
      {"+AKM1", units({0xA3}), false},            // "1" is base64: 8 set pad bits
      {"+", "", false},
      {"+AK-", "", false},                        // no unit and set pad bits
      {"+ A", units({0x20, 0x41}), false},        // empty run closed by a direct character
      {"a+AKM.b", units({0x61, 0xA3, 0x2E, 0x62}), true},
      {std::string("A\x00" "B", 3), units({0x41, 0x00, 0x42}), true},  // NUL is kept
      {"A\x80", units({0x41, 0x80}), false},      // not 7-bit
      {"+AKM\xA3", units({0xA3, 0xA3}), false},   // a high byte also ends a run
      {"+2D3eAA-", units({0xD83D, 0xDE00}), true},
  };
  for (const Case& c : cases) {
    std::string got;
    EXPECT_EQ(fromUtf7(c.utf7, got), c.ok) << hex(c.utf7);
    EXPECT_EQ(hex(got), hex(c.utf16)) << hex(c.utf7);
  }
  std::string got;
  EXPECT_TRUE(fromUtf7("", got));
  EXPECT_EQ(got, "");
}

// Texts of every kind through both sides: our encoding read back by Python's
// decoder, Python's encoding read back by ours.
TEST(Utf7, RoundTripsAgainstPython) {
  std::mt19937 rng(7);
  const uint16_t pool[] = {'A', 'z', '0', '+', '-', '/', '!', '~', '\\', ' ', '\r', '\n', '.', '?',
                           0x00E9, 0x00A3, 0x20AC, 0x65E5, 0xFF71, 0x0001, 0x007F, 0xFFFD};
  std::vector<std::string> texts;  // UTF-16LE
  std::string all7bit;
  for (int c = 1; c < 0x80; ++c) all7bit += units({static_cast<uint16_t>(c)});
  texts.push_back(all7bit);
  texts.push_back(units({0xD83D, 0xDE00, '-', 0xD83D, 0xDE00, '+', 0xD800 + 0x3FF, 0xDC00 + 0x3FF}));
  for (int k = 0; k < 300; ++k) {
    std::string t;
    const int len = 1 + static_cast<int>(rng() % 20);
    for (int j = 0; j < len; ++j) {
      if (rng() % 10 == 0) t += units({0xD83D, static_cast<uint16_t>(0xDE00 + rng() % 64)});
      else t += units({pool[rng() % (sizeof pool / sizeof pool[0])]});
    }
    texts.push_back(t);
  }
  std::string blob;
  for (const std::string& t : texts) {
    std::string ours;
    ASSERT_TRUE(toUtf7(t, ours));
    for (const std::string* s : {&t, static_cast<const std::string*>(&ours)}) {
      uint32_t n = static_cast<uint32_t>(s->size());
      blob.append(reinterpret_cast<const char*>(&n), 4);
      blob += *s;
    }
  }
  // Per text: '1' when Python decodes our UTF-7 to the same text, then Python's
  // own UTF-7 of the text, framed.
  const std::string out = python(
      "import sys,struct\n"
      "d=sys.stdin.buffer.read(); i=0; o=b''\n"
      "def take():\n"
      "  global i\n"
      "  n=struct.unpack('<I',d[i:i+4])[0]; s=d[i+4:i+4+n]; i+=4+n; return s\n"
      "while i<len(d):\n"
      "  t=take().decode('utf-16-le'); ours=take()\n"
      "  same=b'1' if ours.decode('utf-7')==t else b'0'\n"
      "  e=t.encode('utf-7'); o+=same+struct.pack('<I',len(e))+e\n"
      "sys.stdout.buffer.write(o)\n",
      blob);
  size_t pos = 0;
  for (const std::string& t : texts) {
    ASSERT_LT(pos + 5, out.size() + 1);
    EXPECT_EQ(out[pos], '1') << "Python reads our UTF-7 differently for " << hex(t);
    uint32_t n;
    std::memcpy(&n, out.data() + pos + 1, 4);
    const std::string theirs = out.substr(pos + 5, n);
    pos += 5 + n;
    std::string back;
    EXPECT_TRUE(fromUtf7(theirs, back)) << theirs;
    EXPECT_EQ(hex(back), hex(t)) << theirs;
  }
  EXPECT_EQ(pos, out.size());
}

// The class tables are built on first use; threads racing to that first use
// must all see complete tables.
TEST(Utf7, ConcurrentUseGivesIdenticalResults) {
  const std::string text = units({'A', 0xA3, '+', 0x65E5, '-', ' ', 0xD83D, 0xDE00, '!'});
  std::string expected;
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string enc, dec;
      for (int k = 0; k < 200; ++k) {
        toUtf7(text, enc);
        fromUtf7(enc, dec);
      }
      results[static_cast<size_t>(t)] = enc + "|" + dec;
    });
  }
  for (std::thread& th : threads) th.join();
  toUtf7(text, expected);
  for (const std::string& r : results) EXPECT_EQ(r, expected + "|" + text);
}
