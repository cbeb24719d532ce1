/*
 * Pins down case folding limited to ASCII, for single characters in toUpperAscii and for substring
 * search in stristr. Fixed cases cover null, empty and overlong arguments as well as bytes above
 * 0x7F. Random byte strings then go through both stristr and a Python search, and the match
 * offsets must agree.
 */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/TextFunctions.h"
#include "core/encoding/HexText.h"
#include "support/Subprocess.h"

TEST(TextFunctions, ToUpperAscii) {
  EXPECT_EQ(toUpperAscii('a'), 'A');
  EXPECT_EQ(toUpperAscii('z'), 'Z');
  EXPECT_EQ(toUpperAscii('A'), 'A');
  // '{' and '`' are the direct neighbours of 'z' and 'a'.
  EXPECT_EQ(toUpperAscii('{'), '{');
  EXPECT_EQ(toUpperAscii('`'), '`');
  EXPECT_EQ(toUpperAscii('\xE9'), '\xE9');
  EXPECT_EQ(toUpperAscii('\0'), '\0');
}

TEST(TextFunctions, StristrCases) {
  const char* hay = "Content-Type";
  EXPECT_EQ(stristr(hay, "TYPE"), hay + 8);
  EXPECT_EQ(stristr(hay, "content-type"), hay);
  EXPECT_EQ(stristr(hay, "e"), hay + 4);
  EXPECT_EQ(stristr(hay, ""), nullptr);
  EXPECT_EQ(stristr("", "a"), nullptr);
  EXPECT_EQ(stristr(nullptr, "a"), nullptr);
  EXPECT_EQ(stristr(hay, nullptr), nullptr);
  EXPECT_EQ(stristr(hay, "Content-Types"), nullptr);
  const char* rep = "aaab";
  // The attempt at offset 0 fails only on its third character, so the search must restart at
  // offset 1.
  EXPECT_EQ(stristr(rep, "AAB"), rep + 1);
  // Bytes above 0x7F only match themselves.
  const char* latin = "\xC9t\xE9";
  EXPECT_EQ(stristr(latin, "\xE9"), latin + 2);
  EXPECT_EQ(stristr(latin, "\xC9T"), latin);
}

// Python's bytes.upper() maps ASCII letters only, like toUpperAscii.
TEST(TextFunctions, StristrAgreesWithPython) {
  std::mt19937 rng(151);
  const std::string alphabet = "aAbB\xE1\xC1-";
  std::vector<std::pair<std::string, std::string>> cases;
  std::string in;
  for (int k = 0; k < 400; ++k) {
    // Neither string may be empty: stristr gives null for an empty needle where find() gives 0,
    // and split() would lose the empty word.
    std::string h(1 + rng() % 12, 'x'), n(1 + rng() % 3, 'x');
    for (char& c : h) c = alphabet[rng() % alphabet.size()];
    for (char& c : n) c = alphabet[rng() % alphabet.size()];
    cases.emplace_back(h, n);
    in += hextext::toHex(h) + " " + hextext::toHex(n) + "\n";
  }
  auto r = zvtest::runPython(
      "import sys\n"
      "for line in sys.stdin:\n"
      "  h, n = (bytes.fromhex(x) for x in line.split())\n"
      "  print(h.upper().find(n.upper()))\n",
      in);
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream answers(r.out);
  for (const auto& [h, n] : cases) {
    // -2 is an answer neither side can give.
    long expected = -2;
    ASSERT_TRUE(answers >> expected);
    const char* p = stristr(h.c_str(), n.c_str());
    EXPECT_EQ(p ? p - h.c_str() : -1, expected) << hextext::toHex(h) << " " << hextext::toHex(n);
  }
}
