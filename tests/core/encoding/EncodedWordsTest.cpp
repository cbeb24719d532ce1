// RFC 2047 encoded words: built by ContentCoding and read back by Python's
// email.header, and Python's words (Header.encode) and header values read by ours.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/DataBuffer.h"
#include "core/StringBuffer.h"
#include "core/encoding/ContentCoding.h"
#include "support/Subprocess.h"

namespace {

std::string text(const StringBuffer& sb) { return std::string(sb.getString(), static_cast<size_t>(sb.getSize())); }

std::string toHex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string h;
  // As unsigned char, bytes from 0x80 up stay positive; as signed values they would index before
  // the digit table.
  for (unsigned char c : s) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

std::string fromHex(const std::string& h) {
  std::string s;
  // Takes two digits at a time and ignores an odd character at the end, so a CR that getline
  // leaves on the line does no harm.
  for (size_t i = 0; i + 1 < h.size(); i += 2) s += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return s;
}

// Runs a Python filter over hex-encoded lines: each input line gives one output line.
std::vector<std::string> pythonLines(const std::string& body, const std::vector<std::string>& inputs) {
  // body becomes the body of run(b), so its lines must come indented; run gets the bytes of one
  // input and has to return bytes.
  std::string script =
      "import sys\n"
      "from email.header import decode_header, Header, make_header\n"
      "from email.policy import default\n"
      "def run(b):\n" +
      body +
      "\n"
      "out = []\n"
      "for line in sys.stdin.read().split():\n"
      "    out.append(run(bytes.fromhex(line)).hex())\n"
      "print('\\n'.join(out))\n";
  std::string in;
  for (const std::string& s : inputs) {
    // split() in the script would drop the line of an empty input, and the later answers would
    // move up by one.
    EXPECT_FALSE(s.empty());
    in += toHex(s) + "\n";
  }
  zvtest::ProcessResult r = zvtest::runPython(script, in);
  EXPECT_EQ(r.exitCode, 0) << script;
  std::vector<std::string> lines;
  // getline keeps empty lines, so an input whose answer is empty still has its place in the
  // result.
  std::istringstream ss(r.out);
  std::string l;
  while (std::getline(ss, l)) lines.push_back(fromHex(l));
  return lines;
}

// Q and B select the encoders that cut long text into several words; Choose selects encodeWord,
// which picks the form itself.
enum class Kind { Q, B, Choose };

std::string build(Kind kind, const std::string& bytes, const char* charset, bool commas = false) {
  ContentCoding cc;
  cc.escapeCommas = commas;
  StringBuffer out;
  int n = static_cast<int>(bytes.size());
  if (kind == Kind::Q)
    cc.encodeQWords(bytes.data(), n, charset, out);
  else if (kind == Kind::B)
    cc.encodeBWords(bytes.data(), n, charset, out);
  else
    cc.encodeWord(bytes.data(), n, charset, out);
  return text(out);
}

std::string decoded(const std::string& value) {
  StringBuffer sb;
  sb.appendN(value.data(), static_cast<int>(value.size()));
  ContentCoding::decodeWords(sb);
  return text(sb);
}

// Splits at the CR LF tab between words and steps over its three characters: "A\r\n\tB" gives "A"
// and "B", a text without a break gives one word, and an empty text gives none.
std::vector<std::string> wordsOf(const std::string& s) {
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t next = s.find("\r\n\t", pos);
    words.push_back(s.substr(pos, next == std::string::npos ? std::string::npos : next - pos));
    if (next == std::string::npos) break;
    pos = next + 3;
  }
  return words;
}

TEST(EncodedWords, SingleWords) {
  ContentCoding cc;
  StringBuffer out;
  cc.encodeQWord("caf\xE9", 4, "iso-8859-1", out);
  EXPECT_EQ(text(out), "=?iso-8859-1?Q?caf=E9?=");
  out.clear();
  // A null charset, like the empty one further down, is written as utf-8.
  cc.encodeQWord("a b", 3, nullptr, out);
  EXPECT_EQ(text(out), "=?utf-8?Q?a_b?=");
  out.clear();
  cc.escapeCommas = true;
  cc.encodeQWord("a,b", 3, nullptr, out);
  EXPECT_EQ(text(out), "=?utf-8?Q?a=2Cb?=");
  out.clear();
  cc.encodeBWord("abc", 3, "big5", out);
  EXPECT_EQ(text(out), "=?big5?B?YWJj?=");
  out.clear();
  cc.encodeBWord("abc", 3, "", out);
  EXPECT_EQ(text(out), "=?utf-8?B?YWJj?=");
  out.clear();
  // Null or empty input writes nothing at all, not even an empty word.
  cc.encodeBWord("abc", 0, "big5", out);
  cc.encodeQWord(nullptr, 3, "big5", out);
  cc.encodeQWords("abc", 0, "utf-8", out);
  cc.encodeWord(nullptr, 5, "utf-8", out);
  EXPECT_EQ(out.getSize(), 0);
}

TEST(EncodedWords, LongTextIsCutIntoWordsOnContinuationLines) {
  std::string letters34(34, 'a');
  EXPECT_EQ(build(Kind::Q, letters34, "utf-8"), "=?utf-8?Q?" + letters34 + "?=");
  // 34 letters still fit into one Q word, but 40 are cut into pieces of 17, 17 and 6, so a piece
  // is shorter than what an uncut text may have. Different letters make the places of the cuts
  // visible.
  std::string letters40 = std::string(17, 'a') + std::string(17, 'b') + std::string(6, 'c');
  EXPECT_EQ(build(Kind::Q, letters40, "utf-8"),
            "=?utf-8?Q?" + std::string(17, 'a') + "?=\r\n\t=?utf-8?Q?" + std::string(17, 'b') +
                "?=\r\n\t=?utf-8?Q?cccccc?=");
  // For B the full pieces are 12 bytes, which make 16 characters and need no padding.
  std::string letters30 = std::string(12, 'a') + std::string(12, 'b') + std::string(6, 'c');
  EXPECT_EQ(build(Kind::B, letters30, "us-ascii"),
            "=?us-ascii?B?YWFhYWFhYWFhYWFh?=\r\n\t=?us-ascii?B?YmJiYmJiYmJiYmJi?=\r\n\t=?us-ascii?B?Y2NjY2Nj?=");
  // 23 bytes is still one B word.
  EXPECT_EQ(wordsOf(build(Kind::B, std::string(23, 'x'), "utf-8")).size(), 1u);
}

// Characters outside the BMP are surrogate pairs in UTF-16: a cut after any number of
// units must never leave half a pair in a word.
TEST(EncodedWords, SurrogatePairsAreNeverSplit) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600
  std::vector<std::string> cases;
  // The lead of 0 to 12 letters moves the four-byte characters along, so that a cut falls at
  // different places around them.
  for (int lead = 0; lead < 13; ++lead) cases.push_back(std::string(static_cast<size_t>(lead), 'x') + emoji + emoji + emoji + "y" + emoji + std::string(20, 'z'));
  std::string all;
  for (Kind k : {Kind::Q, Kind::B}) {
    for (const std::string& c : cases) {
      std::string built = build(k, c, "utf-8");
      for (const std::string& w : wordsOf(built)) {
        ASSERT_EQ(w.rfind("=?utf-8?", 0), 0u) << built;
        // Each word on its own must be whole UTF-8: strict decoding by Python below.
        all += w + "\n";
      }
      // decodeWords drops the white space between words, so the pieces must join up to the
      // original text.
      EXPECT_EQ(decoded(built), c);
    }
  }
  std::vector<std::string> words;
  std::istringstream ss(all);
  for (std::string l; std::getline(ss, l);) words.push_back(l);
  // Strict decoding raises an error on half a character, which ends the script and shows up as a
  // bad exit code in pythonLines.
  std::vector<std::string> res = pythonLines(
      "    (data, cs), = decode_header(b.decode('ascii'))\n"
      "    data.decode(cs, 'strict')\n"
      "    return b'ok'\n",
      words);
  ASSERT_EQ(res.size(), words.size());
  for (size_t i = 0; i < res.size(); ++i) EXPECT_EQ(res[i], "ok") << words[i];
}

// A charset the tables do not know gives no character boundaries: the bytes stay
// together in one word, as they are.
TEST(EncodedWords, UnknownCharsetStaysOneWord) {
  std::string raw;
  // 60 bytes from 0xA0 to 0xC7, more than the 40 letters that are cut in Q and the 30 that are cut
  // in B when the charset is known.
  for (int i = 0; i < 60; ++i) raw += static_cast<char>(0xA0 + i % 40);
  std::string q = build(Kind::Q, raw, "x-unknown");
  std::string b = build(Kind::B, raw, "x-unknown");
  EXPECT_EQ(wordsOf(q).size(), 1u);
  EXPECT_EQ(wordsOf(b).size(), 1u);
  for (const std::string& w : {q, b}) {
    StringBuffer sb;
    sb.append(w.c_str());
    DataBuffer payload;
    // decodeWords would leave such a word as written, so the raw payload is compared instead.
    ContentCoding::decodeWordPayload(sb, payload);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload.getData()), payload.getSize()), raw);
  }
}

TEST(EncodedWords, EncodeWordChoosesBOrQ) {
  // Text that is already an encoded word passes through unchanged. Otherwise the charset decides:
  // Shift_JIS and windows-1254 give B here, windows-1252 and utf-8 give Q.
  EXPECT_EQ(build(Kind::Choose, "=?utf-8?B?YWJj?=", "utf-8"), "=?utf-8?B?YWJj?=");
  EXPECT_EQ(build(Kind::Choose, "abc", "Shift_JIS"), "=?Shift_JIS?B?YWJj?=");
  EXPECT_EQ(build(Kind::Choose, "abc", "windows-1252"), "=?windows-1252?Q?abc?=");
  EXPECT_EQ(build(Kind::Choose, "abc", "windows-1254"), "=?windows-1254?B?YWJj?=");
  // Never split, however long.
  EXPECT_EQ(wordsOf(build(Kind::Choose, std::string(80, 'q'), "utf-8")).size(), 1u);
  // A "?Q?" in the middle of ordinary text must not pass for an encoded word, so the text is
  // encoded and each '?' becomes =3F.
  std::string late = std::string(150, 'a') + "?Q?" + std::string(47, 'b');
  EXPECT_EQ(build(Kind::Choose, late, "utf-8"), "=?utf-8?Q?" + std::string(150, 'a') + "=3FQ=3F" + std::string(47, 'b') + "?=");
}

TEST(EncodedWords, DecodeWordsCases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"=?iso-8859-1?Q?caf=E9?=", "caf\xC3\xA9"},
      {"=?8bit?Q?x?=", "x"},
      {"=?UTF-8?b?YWJj?=", "abc"},
      // White space between two words is not text; between text and a word it is.
      {"a =?utf-8?B?YWJj?= =?utf-8?Q?d?=", "a abcd"},
      {"=?utf-8?Q?a?=\r\n\t=?utf-8?Q?b?=", "ab"},
      {"x =?utf-8?Q?y?= z", "x y z"},
      {"50% =? off", "50% =? off"},
      {"50% =? off =?utf-8?Q?x?=", "50% =? off x"},
      {"=?utf-8?B?" "?=", ""},
      {"=?utf-8?Q?unterminated", "=?utf-8?Q?unterminated"},
      {"=?x-unknown?Q?a=41?=", "aA"},
      // An unknown charset's 8-bit bytes cannot be read: the word stays as written.
      {"=?x-unknown?Q?caf=E9?= ok", "=?x-unknown?Q?caf=E9?= ok"},
      {"plain text", "plain text"},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded(c.in), c.out) << c.in;
}

TEST(EncodedWords, DecodeWordsCommaHoldsDecodedCommas) {
  StringBuffer v("=?utf-8?Q?Doe,_John?= <j@x>, k@y");
  bool comma = false;
  ContentCoding::decodeWordsComma(v, &comma);
  // A comma out of a word becomes "_COMMA_", so it cannot be taken for a separator in the address
  // list, while the comma between the two addresses stays. The flag tells the caller that such
  // marks are present.
  EXPECT_EQ(text(v), "Doe_COMMA_ John <j@x>, k@y");
  EXPECT_TRUE(comma);
  StringBuffer plain("a, b");
  ContentCoding::decodeWordsComma(plain, &comma);
  EXPECT_EQ(text(plain), "a, b");
  // The flag was true from the call before, so this call must have cleared it.
  EXPECT_FALSE(comma);
  StringBuffer word("=?utf-8?Q?Doe?= <j@x>");
  ContentCoding::decodeWordsComma(word, &comma);
  EXPECT_EQ(text(word), "Doe <j@x>");
  EXPECT_FALSE(comma);
}

TEST(EncodedWords, DecodeWordPayloadKeepsBytes) {
  StringBuffer v("x=?iso-8859-1?Q?=E9?=y");
  DataBuffer out;
  out.append("<", 1);
  ContentCoding::decodeWordPayload(v, out);
  // The byte E9 stays in its charset where decodeWords would give C3 A9; the text around the word
  // is copied, and the result is appended behind "<".
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()), "<x\xE9y");
}

// Our words, read by Python's decode_header: the text comes back in every charset.
TEST(EncodedWords, BuiltWordsReadByPython) {
  struct Sample {
    const char* charset;
    std::string utf8;
  };
  const std::vector<Sample> samples = {
      {"utf-8", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, und noch ein langer Satz mit \xE2\x82\xAC und \xF0\x9F\x98\x80!"},
      {"iso-8859-1", "caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e, na\xC3\xAFve fa\xC3\xA7" "ade, \xC3\xA0 la carte"},
      {"windows-1252", "\xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\x94 dash \xE2\x82\xAC 5, and more words here"},
      {"koi8-r", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80! \xD0\x94\xD0\xBB\xD0\xB8\xD0\xBD\xD0\xBD\xD1\x8B\xD0\xB9 \xD1\x82\xD0\xB5\xD0\xBA\xD1\x81\xD1\x82"},
      {"shift_jis", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82\xEF\xBD\xB1\xEF\xBD\xB2" "abc\xE6\xBC\xA2\xE5\xAD\x97\xE3\x81\x8B\xE3\x81\xAA"},
      {"iso-2022-jp", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88 mixed with ASCII \xE6\xBC\xA2\xE5\xAD\x97"},
      {"big5", "\xE4\xB8\xAD\xE6\x96\x87\xE7\xB9\x81\xE9\xAB\x94\xE5\xAD\x97\xE6\xB8\xAC\xE8\xA9\xA6\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B\xE4\xBA\x94\xE5\x85\xAD"},
      {"gb2312", "\xE4\xB8\xAD\xE6\x96\x87\xE7\xAE\x80\xE4\xBD\x93\xE5\xAD\x97\xE6\xB5\x8B\xE8\xAF\x95\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B\xE4\xBA\x94\xE5\x85\xAD"},
  };
  // Python converts each sample into its charset for us.
  std::vector<std::string> req;
  // Charset and text are joined by a LF; the script splits only at the first one.
  for (const Sample& s : samples) req.push_back(std::string(s.charset) + "\n" + s.utf8);
  std::vector<std::string> native = pythonLines(
      "    cs, t = b.split(b'\\n', 1)\n"
      "    return t.decode('utf-8').encode(cs.decode())\n",
      req);
  ASSERT_EQ(native.size(), samples.size());
  std::vector<std::string> built;
  for (size_t i = 0; i < samples.size(); ++i) {
    // Three results per sample, in a row, which the division by 3 at the end relies on: built[5]
    // belongs to sample 1.
    for (Kind k : {Kind::Q, Kind::B, Kind::Choose}) {
      std::string w = build(k, native[i], samples[i].charset);
      ASSERT_FALSE(w.empty());
      built.push_back(w);
      EXPECT_EQ(decoded(w), samples[i].utf8) << samples[i].charset;
    }
  }
  // decode_header gives no charset for a plain part, hence the fallback to ascii.
  std::vector<std::string> back = pythonLines(
      "    parts = decode_header(b.decode('ascii'))\n"
      "    return ''.join(d.decode(c or 'ascii', 'strict') for d, c in parts).encode('utf-8')\n",
      built);
  ASSERT_EQ(back.size(), built.size());
  for (size_t i = 0; i < built.size(); ++i) EXPECT_EQ(back[i], samples[i / 3].utf8) << built[i];
}

// Python's words (Header.encode, folded onto continuation lines) and header values
// read by ours, against Python's own reading of the same values.
TEST(EncodedWords, PythonWordsReadByOurs) {
  const std::vector<std::string> texts = {
      "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln mit einem recht langen Betreff, der umbrochen wird \xF0\x9F\x98\x80",
      "caf\xC3\xA9",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88\xE3\x81\xA7\xE3\x81\x99"
      "\xE3\x80\x82\xE3\x81\xA8\xE3\x81\xA6\xE3\x82\x82\xE9\x95\xB7\xE3\x81\x84\xE3\x81\xA7\xE3\x81\x99\xE3\x81\xAD",
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80!",
  };
  const char* charsets[] = {"utf-8", "iso-8859-1", "shift_jis", "koi8-r"};
  std::vector<std::string> req;
  // Texts and charsets pair up by index, so a new text needs its charset at the same place.
  for (size_t i = 0; i < texts.size(); ++i) req.push_back(std::string(charsets[i]) + "\n" + texts[i]);
  // Header.encode folds with "\n "; a header reader unfolds by removing the line break.
  std::vector<std::string> encoded = pythonLines(
      "    cs, t = b.split(b'\\n', 1)\n"
      "    h = Header(t.decode('utf-8'), cs.decode(), maxlinelen=40)\n"
      "    return h.encode(linesep='\\r\\n').replace('\\r\\n', '').encode('ascii')\n",
      req);
  ASSERT_EQ(encoded.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    // Without a word in it the value would pass through decoding unchanged and prove nothing.
    EXPECT_NE(encoded[i].find("=?"), std::string::npos);
    EXPECT_EQ(decoded(encoded[i]), texts[i]) << encoded[i];
  }

  const std::vector<std::string> values = {
      "a =?utf-8?q?b?=",
      "x =?utf-8?q?y?= z",
      "=?utf-8?q?a?= =?utf-8?q?b?=",
      "=?iso-8859-1?q?caf=E9?= and =?koi8-r?b?8NLJ18XU?=",
      "a=?utf-8?q?b?=c",
      "50% =? off =?utf-8?q?x?=",
      "=?x-unknown?q?a=41?=",
      "=?UTF-8?B?8J+YgA==?= \t =?utf-8?Q?=F0=9F=98=80?=",
      "no words at all",
  };
  // The script's decode('ascii') raises an error on other bytes, so the values have to stay ASCII.
  std::vector<std::string> expect = pythonLines("    return str(default.header_factory('Subject', b.decode('ascii'))).encode('utf-8')\n", values);
  ASSERT_EQ(expect.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(decoded(values[i]), expect[i]) << values[i];
}

}  // namespace
