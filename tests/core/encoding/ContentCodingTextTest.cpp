// Quoted-printable, Q and URL coding, checked against the edge cases of the
// format and against Python's quopri, email and urllib.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/DataBuffer.h"
#include "core/StringBuffer.h"
#include "core/encoding/ContentCoding.h"
#include "core/encoding/HexText.h"
#include "platform/TestSeams.h"
#include "platform/WinKernel.h"
#include "support/Subprocess.h"

namespace {

std::string takeBlock(void* block, unsigned len) {
  std::string s(static_cast<const char*>(block), len);
  HeapFree(GetProcessHeap(), 0, block);
  return s;
}

// Decodes from an exactly sized heap copy so that a read past the end shows.
std::string qpDecode(const std::string& text) {
  std::vector<char> exact(text.begin(), text.end());
  unsigned len = 777;
  unsigned char* p = ContentCoding::decodeQuotedPrintableBlock(exact.data(), static_cast<int>(exact.size()), &len);
  if (!p) return "<null>";
  return takeBlock(p, len);
}

std::string qpEncode(const std::string& raw) {
  ContentCoding cc;
  StringBuffer out;
  cc.encodeQuotedPrintable(raw.data(), static_cast<int>(raw.size()), out);
  return std::string(out.getString(), out.getSize());
}

std::string qEncode(const std::string& raw, bool commas = false) {
  unsigned len = 777;
  char* p = commas ? ContentCoding::encodeQComma(raw.data(), static_cast<int>(raw.size()), &len)
                   : ContentCoding::encodeQ(raw.data(), static_cast<int>(raw.size()), &len);
  if (!p) return "<null>";
  EXPECT_EQ(p[len], '\0');
  return takeBlock(p, len);
}

std::string qDecode(const std::string& text) {
  std::vector<char> exact(text.begin(), text.end());
  unsigned len = 777;
  char* p = ContentCoding::decodeQ(exact.data(), static_cast<int>(exact.size()), &len);
  if (!p) return "<null>";
  EXPECT_EQ(p[len], '\0');
  return takeBlock(p, len);
}

// The "[" already in the buffer shows that urlDecode appends. The text goes in as a C string, so
// test inputs must not hold a zero byte.
std::string urlDecode(const std::string& text) {
  StringBuffer in(text.c_str());
  DataBuffer out;
  out.append("[", 1);
  ContentCoding::urlDecode(in, out);
  return std::string(reinterpret_cast<const char*>(out.getData()), out.getSize());
}

// Runs the script with one hex line per input on stdin; it prints one hex
// line (or '-' for nothing) per input.
std::vector<std::string> python(const std::string& script, const std::vector<std::string>& inputs) {
  std::string in;
  for (const auto& i : inputs) in += (i.empty() ? "-" : hextext::toHex(i)) + "\n";
  // The script finds all inputs in rows; "-" stands for an empty one, which split() would
  // otherwise drop.
  auto r = zvtest::runPython("import sys\nrows = [bytes.fromhex(h.strip('-')) for h in sys.stdin.read().split()]\n" +
                                 script,
                             in);
  // ASSERT cannot be used in a function that returns a value, so callers check the size again
  // before they index the result.
  EXPECT_EQ(r.exitCode, 0) << r.out;
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  std::string h;
  while (lines >> h) out.push_back(h == "-" ? "" : hextext::fromHex(h));
  EXPECT_EQ(out.size(), inputs.size());
  return out;
}

// Picks a length from 0 to maxLen, so empty texts can occur and callers have to handle them, and
// draws each byte from the alphabet. The alphabet must not be empty, since its size is the
// divisor.
std::vector<std::string> randomTexts(unsigned seed, const std::string& alphabet, int count, int maxLen) {
  std::mt19937 rng(seed);
  std::vector<std::string> v;
  for (int k = 0; k < count; ++k) {
    std::string s(rng() % (maxLen + 1), '\0');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    v.push_back(s);
  }
  return v;
}

std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

}  // namespace

TEST(ContentCodingQp, DecodeCases) {
  // A plain escape is '=' and two hex digits. The long form is '=', a pair FF in either case, four
  // capital F and then the digits of the byte: "=FFFFFFE9" gives E9. A single digit is the high
  // half, so "=FFFFFFE" gives E0, and with no digit the byte is 0. A bare LF comes out as CR LF,
  // and blanks before a line end are dropped.
  struct Case {
    // Literals such as "\xFF" "FFFz" are split because a \x escape would otherwise swallow the hex
    // digits that follow.
    std::string text, expected;
  } cases[] = {
      {"a=3Db", "a=b"},
      {"abc=\r\ndef", "abcdef"},
      {"abc \t\r\n", "abc\r\n"},
      {"x=4", "x=4"},
      {"=FFFFFFE9", "\xE9"},
      {"=ffFFFFe9", "\xE9"},
      {"a=\nb", "ab"},
      {"\n\n\n", "\r\n\r\n\r\n"},
      {"a=3d=3Db", "a==b"},
      {"a=zzb", "a=zzb"},
      {"a=\r\n", "a"},
      {"a \t=\r\nb", "a \tb"},  // the soft break keeps the blanks before it
      {"no line end  ", "no line end"},
      {std::string("ab\0cd", 5), "ab"},
      {"=FF", "\xFF"},
      {"=FFFFFz", "\xFF" "FFFz"},  // only three F after the pair: a plain escape
      {"=FFfFFF41", "\xFF" "fFFF41"},
      // Whole bytes are compared: 0xBD is no '=', 0xC6 no 'F', 0xA0 no blank.
      {"\xBD" "41", "\xBD" "41"},
      {"=FF\xC6\xC6\xC6\xC6" "41", "\xFF\xC6\xC6\xC6\xC6" "41"},
      {"abc\xA0\r\n", "abc\xA0\r\n"},
      {"a=4\xC1", "a=4\xC1"},
      // The long form never looks past the line's content.
      {"=FFFFFF", std::string(1, '\0')},
      {"=FFFFFFE", "\xE0"},
      {"=FFFFFF\r\nx", std::string(1, '\0') + "\r\nx"},
      {"=FFFFFFzz", std::string(1, '\0')},
      {"=FFFFFF4\nx", std::string("\x40\r\nx")},
  };
  for (const auto& c : cases) EXPECT_EQ(qpDecode(c.text), c.expected) << hextext::toHex(c.text);
}

TEST(ContentCodingQp, DecodeArgumentsAndEmptyResults) {
  unsigned len = 5;
  EXPECT_EQ(ContentCoding::decodeQuotedPrintableBlock(nullptr, 3, &len), nullptr);
  EXPECT_EQ(ContentCoding::decodeQuotedPrintableBlock("abc", 0, &len), nullptr);
  EXPECT_EQ(ContentCoding::decodeQuotedPrintableBlock("abc", 3, nullptr), nullptr);
  // A zero byte ends the text, so a leading one leaves nothing to decode and gives null, as a
  // count of 0 does.
  EXPECT_EQ(ContentCoding::decodeQuotedPrintableBlock("\0abc", 4, &len), nullptr);
  // Text that decodes to nothing gives an empty block, not null.
  EXPECT_EQ(qpDecode("=\n"), "");
  EXPECT_EQ(qpDecode(" \t "), "");

  DataBuffer out;
  out.append("keep", 4);
  // On failure the buffer keeps its content; on success the decoded text replaces "keep".
  EXPECT_FALSE(ContentCoding::decodeQuotedPrintable("", 0, out));
  EXPECT_EQ(out.getSize(), 4u);
  EXPECT_TRUE(ContentCoding::decodeQuotedPrintable("a=3Db", 5, out));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()), "a=b");
}

TEST(ContentCodingQp, EncodeCases) {
  // At a line start '.' and the F of "From " are escaped, the latter only with the blank behind
  // it. Blanks and tabs are escaped before CR LF and at the end of the text, and a CR or LF
  // outside a pair is data. A soft break follows once a line has reached 72 characters: 71 'x' and
  // "=FF" make 74, and the '=' brings the line to 75, within the format's limit of 76. Before a
  // hard line end no soft break is added.
  struct Case {
    std::string raw, expected;
  } cases[] = {
      {".x", "=2Ex"},
      {"x.", "x."},
      {"From me", "=46rom me"},
      {"From", "From"},
      {"a\r\nFrom ", "a\r\n=46rom=20"},
      {"a b", "a b"},
      {"a ", "a=20"},
      {"a\t", "a=09"},
      {"a \r\nb", "a=20\r\nb"},
      {"=", "=3D"},
      {"a\nb\rc", "a=0Ab=0Dc"},
      {"\xE9\x7F", "=E9=7F"},
      {std::string(100, 'x'), std::string(72, 'x') + "=\r\n" + std::string(28, 'x')},
      {std::string(72, 'x'), std::string(72, 'x') + "=\r\n"},
      {std::string(72, 'x') + "\r\ny", std::string(72, 'x') + "\r\ny"},
      {std::string(71, 'x') + "\xFF", std::string(71, 'x') + "=FF=\r\n"},
      // "=FF" followed by four literal F would read back as the long form.
      {"\xFF" "FFFF12", "=FF=46FFF12"},
      {"\xFF" "FFF", "=FFFFF"},
      {"\xFF\xFF" "FFFF", "=FF=FF=46FFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(qpEncode(c.raw), c.expected) << hextext::toHex(c.raw);
  EXPECT_EQ(qpEncode(""), "");
  ContentCoding cc;
  StringBuffer out;
  cc.encodeQuotedPrintable(nullptr, 5, out);
  EXPECT_EQ(out.getSize(), 0);
}

TEST(ContentCodingQp, OwnRoundTrip) {
  // The alphabet is rich in bytes with a special meaning, and the count of 15 keeps the zero byte
  // inside the literal.
  std::vector<std::string> texts = randomTexts(2045, std::string("F \t\r\n=.xyz\xFF\0abc", 15), 300, 200);
  texts.push_back(allBytes());
  texts.push_back("\xFF" "FFFF12 \xFF" "FFFFFFFF");
  // An empty text encodes to nothing, which the decoder answers with null.
  for (const auto& t : texts) EXPECT_EQ(qpDecode(qpEncode(t)), t.empty() ? "<null>" : t) << hextext::toHex(t);
}

TEST(ContentCodingQp, PythonDecodesOurEncoding) {
  // With "rom" added, random lines can begin with "From ", a case the encoder escapes.
  std::vector<std::string> texts = randomTexts(1521, std::string("F \t\r\n=.xyz\xFF\x80", 12) + "rom", 200, 300);
  texts.push_back(allBytes());
  texts.push_back(std::string(5000, 'q'));
  std::vector<std::string> encoded;
  for (const auto& t : texts) encoded.push_back(qpEncode(t));
  // The assert in the script enforces the 76-character line limit; when it fails, Python exits
  // with an error and the exit code check in python() reports it.
  auto decoded = python(
      "import quopri\n"
      "for r in rows:\n"
      "  assert all(len(l) <= 76 for l in r.split(b'\\r\\n')), r\n"
      "  print(quopri.decodestring(r).hex() or '-')\n",
      encoded);
  ASSERT_EQ(decoded.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(decoded[i], texts[i]) << hextext::toHex(encoded[i]);
}

TEST(ContentCodingQp, WeDecodePythonEncoding) {
  // Python writes LF line ends, which the decoder turns into CR LF. No 'F':
  // Python writes 0xFF before "FFFF" as "=FFFFFF", which reads as the long form.
  std::vector<std::string> texts = randomTexts(822, std::string("f \t\n=.xyz\xFF\x80\x01\0", 13), 200, 400);
  texts.push_back(std::string(9000, 'k') + "\n" + std::string(3000, '='));
  auto encoded = python(
      "import quopri\n"
      "for r in rows:\n"
      "  print(quopri.encodestring(r).hex() or '-')\n",
      texts);
  ASSERT_EQ(encoded.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string expected;
    for (char c : texts[i]) expected += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // An empty text gives empty output, for which qpDecode would return "<null>".
    if (encoded[i].empty()) continue;
    EXPECT_EQ(qpDecode(encoded[i]), expected) << hextext::toHex(encoded[i]);
  }
}

TEST(ContentCodingQp, AllocationFailureIsNotSuccess) {
  // Long enough that the work string has to grow, so the second allocation is reached. A decode
  // cut short there must return null and not the part decoded so far.
  std::string text(10000, 'a');
  unsigned len = 3;
  zvseam::failAllocationsAfter(1);  // the work string gets its block, growing fails
  unsigned char* p = ContentCoding::decodeQuotedPrintableBlock(text.data(), static_cast<int>(text.size()), &len);
  zvseam::failAllocationsAfter(-1);
  EXPECT_EQ(p, nullptr);
  if (p) HeapFree(GetProcessHeap(), 0, p);
}

TEST(ContentCodingQ, EncodeCases) {
  // A blank becomes '_', so a real '_' must be escaped as =5F to stay distinct, and '?' is escaped
  // because it separates the parts of an encoded word.
  EXPECT_EQ(qEncode("a b_c?"), "a_b=5Fc=3F");
  EXPECT_EQ(qEncode("x,y"), "x,y");
  EXPECT_EQ(qEncode("x,y", true), "x=2Cy");
  EXPECT_EQ(qEncode("=\t\x7F\x80\xFF~!"), "=3D=09=7F=80=FF~!");
  EXPECT_EQ(qEncode(""), "<null>");
  unsigned len;
  EXPECT_EQ(ContentCoding::encodeQ(nullptr, 3, &len), nullptr);
  EXPECT_EQ(ContentCoding::encodeQ("abc", 3, nullptr), nullptr);
}

TEST(ContentCodingQ, DecodeCases) {
  // '_' reads back as a blank, and a raw '?' is dropped, as are raw control bytes, 0x7F, 0x80 and
  // 0x9F. Only raw bytes are filtered: the escape =00 still gives a zero byte. An escape without
  // two hex digits stays as text, so in "=4g=41" just the second one is decoded.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"a_b=3f", "a b?"},
      {"a?b", "ab"},
      {"=4", "=4"},
      {"=", "="},
      {"=4g=41", "=4gA"},
      {"a b", "a b"},
      {"\x01\x1F\x7F\x80\x9F", ""},
      {"\xA0\xE9\xFF", "\xA0\xE9\xFF"},
      {"=00x", std::string("\0x", 2)},
  };
  for (const auto& c : cases) EXPECT_EQ(qDecode(c.text), c.expected) << hextext::toHex(c.text);
  // n below 1 takes the C-string length; outLen is optional.
  char* p = ContentCoding::decodeQ("a_b", 0, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "a b");
  HeapFree(GetProcessHeap(), 0, p);
  unsigned len;
  EXPECT_EQ(ContentCoding::decodeQ(nullptr, 3, &len), nullptr);
  EXPECT_EQ(ContentCoding::decodeQ("", 0, &len), nullptr);
}

TEST(ContentCodingQ, AgreesWithPythonEmail) {
  std::vector<std::string> texts = randomTexts(2047, allBytes(), 100, 80);
  texts.push_back(allBytes());
  // Our words decode to the original bytes in Python...
  std::vector<std::string> words;
  // qEncode would give "<null>" for an empty text, so an empty row is sent instead and the script
  // answers it with '-'.
  for (const auto& t : texts) words.push_back(t.empty() ? "" : qEncode(t, true));
  auto decoded = python(
      "import email.header\n"
      "for r in rows:\n"
      "  if not r:\n"
      "    print('-'); continue\n"
      "  (b, cs), = email.header.decode_header('=?iso-8859-1?q?' + r.decode('ascii') + '?=')\n"
      "  print(b.hex() or '-')\n",
      words);
  ASSERT_EQ(decoded.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(decoded[i], texts[i]) << words[i];
    if (!texts[i].empty()) {
      EXPECT_EQ(qDecode(words[i]), texts[i]) << words[i];
    }
  }
  // ...and Python's words decode to the original bytes here.
  auto pyWords = python(
      "import email.quoprimime\n"
      "for r in rows:\n"
      "  w = email.quoprimime.header_encode(r, 'iso-8859-1')\n"
      "  print(w[len('=?iso-8859-1?q?'):-2].encode().hex() if r else '-')\n",
      texts);
  // The script cuts off the prefix and the closing "?=", because decodeQ takes only the text
  // inside a word.
  ASSERT_EQ(pyWords.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    if (!texts[i].empty()) {
      EXPECT_EQ(qDecode(pyWords[i]), texts[i]) << pyWords[i];
    }
  }
}

TEST(ContentCodingUrl, DecodeCases) {
  // A '%' without two hex digits behind it stays as it is and scanning goes on with the next
  // character, so "%%41" keeps the first '%' and turns "%41" into 'A'.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"a+b%20c%2", "a b c%2"},
      {"%4a%4A", "JJ"},
      {"%", "%"},
      {"%zz", "%zz"},
      {"%4z", "%4z"},
      {"100%", "100%"},
      {"%%41", "%A"},
      {"%e9+", "\xE9 "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(urlDecode(c.text), "[" + c.expected) << c.text;

  StringBuffer sb("x%3Dy+z%");
  ContentCoding::urlDecodeSb(sb);
  EXPECT_STREQ(sb.getString(), "x=y z%");
}

TEST(ContentCodingUrl, AgreesWithPython) {
  std::vector<std::string> texts = randomTexts(3986, "%+04aAfFgz\xC3\xA9", 300, 40);
  // 4999 of the signs are followed by another '%' and stay; the last one pairs with "41" and gives
  // 'A'.
  texts.push_back(std::string(5000, '%') + "41");
  // unquote_to_bytes leaves '+' alone, so the script turns it into a blank first; done afterwards,
  // this would also change a plus that came from an escape.
  auto expected = python(
      "import urllib.parse\n"
      "for r in rows:\n"
      "  print(urllib.parse.unquote_to_bytes(r.replace(b'+', b' ')).hex() or '-')\n",
      texts);
  ASSERT_EQ(expected.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(urlDecode(texts[i]), "[" + expected[i]) << texts[i];
}
