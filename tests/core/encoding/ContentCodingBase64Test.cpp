/*
 * Checks the Base64 side of ContentCoding against fixed vectors, against Python's base64 module,
 * and with bad arguments and failing allocations. The static calls return a block from the process
 * heap and a length; encodeStatic and decodeStatic turn that pair into a std::string through
 * takeBlock, which also frees the block, and give "<null>" when there is none. randomInputs
 * supplies the same data to both comparisons with Python. Some buffers hold text beforehand, which
 * tells appending from replacing.
 */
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

// Copies the bytes by count, so zero bytes survive, and then frees the block. The block has to
// come from the process heap and must not be used afterwards.
std::string takeBlock(void* block, unsigned len) {
  std::string s(static_cast<const char*>(block), len);
  HeapFree(GetProcessHeap(), 0, block);
  return s;
}

std::string encodeStatic(const std::string& in) {
  // Starts at a value other than 0, so the zero expected with a null result must have been written
  // by the call.
  unsigned len = 12345;
  char* p = ContentCoding::encodeBase64Static(in.data(), static_cast<int>(in.size()), &len);
  if (!p) {
    EXPECT_EQ(len, 0u);
    return "<null>";
  }
  EXPECT_EQ(p[len], '\0');
  return takeBlock(p, len);
}

std::string decodeStatic(const std::string& in) {
  unsigned len = 12345;
  unsigned char* p = ContentCoding::decodeBase64Static(in.data(), static_cast<int>(in.size()), &len);
  if (!p) {
    EXPECT_EQ(len, 0u);
    return "<null>";
  }
  return takeBlock(p, len);
}

std::vector<std::string> randomInputs() {
  std::mt19937 rng(4648);
  std::vector<std::string> v;
  // Lengths 0 to 70 cover all three remainders modulo 3, hence no, one and two pad characters, and
  // cross the 54 bytes that fill one 72-character line.
  for (int n = 0; n <= 70; ++n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    v.push_back(s);
  }
  std::string big(100000, '\0');
  for (char& c : big) c = static_cast<char>(rng());
  v.push_back(big);
  return v;
}

// Python answers one line per input: b64encode, then encodebytes (76 columns,
// LF line ends) with its line ends as CR LF, both as hex.
void pythonEncodings(const std::vector<std::string>& inputs, std::vector<std::string>& plain,
                     std::vector<std::string>& lined) {
  std::string in;
  // An empty input is sent as "-", because split() in the script would drop an empty line and
  // shift the answers; strip('-') turns it back into no bytes.
  for (const auto& i : inputs) in += (i.empty() ? "-" : hextext::toHex(i)) + "\n";
  auto r = zvtest::runPython(
      "import base64,sys\n"
      "for h in sys.stdin.read().split():\n"
      "  d = bytes.fromhex(h.strip('-'))\n"
      "  print(base64.b64encode(d).hex() or '-', base64.encodebytes(d).replace(b'\\n', b'\\r\\n').hex() or '-')\n",
      in);
  // A failed ASSERT leaves only this function, so the caller wraps the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream lines(r.out);
  std::string a, b;
  while (lines >> a >> b) {
    plain.push_back(a == "-" ? "" : hextext::fromHex(a));
    lined.push_back(b == "-" ? "" : hextext::fromHex(b));
  }
  ASSERT_EQ(plain.size(), inputs.size());
}

}  // namespace

TEST(ContentCodingBase64, Rfc4648Vectors) {
  // The last two cases reach the end of the alphabet: 0xFF splits into 111111 and 110000, values
  // 63 and 48, which are '/' and 'w'.
  struct Case {
    const char* raw;
    const char* enc;
  } cases[] = {{"f", "Zg=="},     {"fo", "Zm8="},         {"foo", "Zm9v"},         {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff", "/w=="}, {"\xfb\xff\xbf", "+/+/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(encodeStatic(c.raw), c.enc) << c.raw;
    EXPECT_EQ(decodeStatic(c.enc), c.raw) << c.enc;
  }
  // The empty input gives no block at all.
  EXPECT_EQ(encodeStatic(""), "<null>");
  EXPECT_EQ(decodeStatic(""), "<null>");
}

TEST(ContentCodingBase64, AgreesWithPython) {
  std::vector<std::string> inputs = randomInputs(), plain, lined;
  ASSERT_NO_FATAL_FAILURE(pythonEncodings(inputs, plain, lined));
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Python gives an empty string here while the helpers give "<null>".
    if (inputs[i].empty()) continue;
    EXPECT_EQ(encodeStatic(inputs[i]), plain[i]) << "length " << inputs[i].size();
    EXPECT_EQ(decodeStatic(plain[i]), inputs[i]) << "length " << inputs[i].size();
    // Line breaks are skipped by the decoder.
    EXPECT_EQ(decodeStatic(lined[i]), inputs[i]) << "length " << inputs[i].size();
  }
}

TEST(ContentCodingBase64, DecoderSkipsNoiseAndStopsAtPadOrZero) {
  // "Y" carries six bits, too few for a byte, and "=YWJj" stops at once; both expect an empty
  // string and not "<null>", so decoding to nothing still returns a block. "YQ" carries twelve
  // bits: eight make 'a', four are dropped.
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"YW Jj\r\n", "abc"},
      {"YWJj=ZZZZ", "abc"},
      {"YQ", "a"},
      {"Y", ""},  // leftover bits of an incomplete group are dropped
      {"YW-Jj", "abc"},
      {"Y\tW\x80Jj\xff", "abc"},  // bytes above 0x7F are outside the table
      {"[YW]J{j}", "abc"},        // characters between '+' and 'z' that are not in the alphabet
      {std::string("YWJj\0YWJj", 9), "abc"},
      {"=YWJj", ""},
      {"Zm9vYg", "foob"},
      {"Zm9vYmE", "fooba"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeStatic(c.text), c.expected) << c.text;
}

TEST(ContentCodingBase64, DecodeBlockArguments) {
  unsigned len = 7;
  bool done = false;
  // Without a place for the length the call returns null and done stays false, which marks a
  // failure and not an empty input.
  EXPECT_EQ(ContentCoding::decodeBase64Block("YWJj", 4, nullptr, &done), nullptr);
  EXPECT_FALSE(done);

  // A count of zero or below, or a null text, is a finished decode of nothing: null again, but
  // with done set to true.
  EXPECT_EQ(ContentCoding::decodeBase64Block("YWJj", 0, &len, &done), nullptr);
  EXPECT_TRUE(done);
  EXPECT_EQ(len, 0u);
  done = false;
  EXPECT_EQ(ContentCoding::decodeBase64Block(nullptr, 4, &len, &done), nullptr);
  EXPECT_TRUE(done);
  done = false;
  EXPECT_EQ(ContentCoding::decodeBase64Block("YWJj", -5, &len, &done), nullptr);
  EXPECT_TRUE(done);

  // Only the first n characters are read.
  unsigned char* p = ContentCoding::decodeBase64Block("YWJjZGVm", 4, &len, &done);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(done);
  EXPECT_EQ(takeBlock(p, len), "abc");

  EXPECT_EQ(ContentCoding::decodeBase64Static("YWJj", 4, nullptr), nullptr);
}

TEST(ContentCodingBase64, AllocationFailure) {
  unsigned len = 9;
  bool done = true;
  // With 0 the very next allocation fails, and -1 switches the seam off again. The results are
  // kept in locals and checked after that, so the checks run with allocation working.
  zvseam::failAllocationsAfter(0);
  unsigned char* d = ContentCoding::decodeBase64Block("YWJj", 4, &len, &done);
  unsigned len2 = 9;
  unsigned char* s = ContentCoding::decodeBase64Static("YWJj", 4, &len2);
  unsigned len3 = 9;
  char* e = ContentCoding::encodeBase64Static("abc", 3, &len3);
  zvseam::failAllocationsAfter(-1);
  EXPECT_EQ(d, nullptr);
  // done started as true, so the call must have cleared it; the flag tells a failed allocation
  // from an empty input, since both return null.
  EXPECT_FALSE(done);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(len2, 0u);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(len3, 0u);
}

TEST(ContentCodingBase64, EncodeStaticArguments) {
  unsigned len = 3;
  EXPECT_EQ(ContentCoding::encodeBase64Static(nullptr, 3, &len), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(ContentCoding::encodeBase64Static("abc", 3, nullptr), nullptr);
  EXPECT_EQ(ContentCoding::encodeBase64Static("abc", -1, &len), nullptr);
}

TEST(ContentCodingBase64, ConstructionDefaults) {
  ContentCoding cc;
  EXPECT_EQ(cc.lineLength, 72);
  EXPECT_FALSE(cc.escapeCommas);
}

namespace {

std::string encodeLines(const std::string& in, bool lines) {
  ContentCoding cc;
  StringBuffer out("<");
  if (lines)
    cc.encodeBase64(in.data(), static_cast<int>(in.size()), out);
  else
    cc.encodeBase64NoCrlf(in.data(), static_cast<int>(in.size()), out);
  return std::string(out.getString(), out.getSize());
}

}  // namespace

TEST(ContentCodingBase64, LineBrokenEncoder) {
  EXPECT_EQ(encodeLines("abc", true), "<YWJj\r\n");
  EXPECT_EQ(encodeLines("", true), "<");
  // One byte more than a line holds: 54 bytes fill 72 characters, and the last 'x', 0x78, becomes
  // "eA==" on a line of its own.
  std::string b55(55, 'x');
  std::string line = encodeStatic(b55.substr(0, 54));
  ASSERT_EQ(line.size(), 72u);
  EXPECT_EQ(encodeLines(b55, true), "<" + line + "\r\neA==\r\n");
  // A last line filled exactly is not followed by an empty one.
  EXPECT_EQ(encodeLines(b55.substr(0, 54), true), "<" + line + "\r\n");
  EXPECT_EQ(encodeLines(b55, false), "<" + encodeStatic(b55));
  ContentCoding cc;
  StringBuffer out;
  cc.encodeBase64(nullptr, 4, out);
  cc.encodeBase64NoCrlf("abc", 0, out);
  EXPECT_EQ(out.getSize(), 0);
}

// Python's b64encode cut into 72-character lines, each ended by CR LF.
TEST(ContentCodingBase64, LineBrokenEncoderAgreesWithPython) {
  std::vector<std::string> inputs = randomInputs();
  std::string in;
  for (const auto& i : inputs) in += (i.empty() ? "-" : hextext::toHex(i)) + "\n";
  auto r = zvtest::runPython(
      "import base64,sys\n"
      "for h in sys.stdin.read().split():\n"
      "  e = base64.b64encode(bytes.fromhex(h.strip('-')))\n"
      "  print(b''.join(e[i:i+72] + b'\\r\\n' for i in range(0, len(e), 72)).hex() or '-')\n",
      in);
  ASSERT_EQ(r.exitCode, 0);
  std::istringstream lines(r.out);
  ContentCoding cc;
  for (const auto& i : inputs) {
    std::string h;
    ASSERT_TRUE(lines >> h);
    std::string got = encodeLines(i, true).substr(1);
    EXPECT_EQ(got, h == "-" ? "" : hextext::fromHex(h)) << "length " << i.size();
    // The estimate has to be an upper bound that includes the CR LF pairs.
    EXPECT_LE(got.size(), static_cast<size_t>(cc.base64EncodedSize(static_cast<int>(i.size()))));
  }
}

TEST(ContentCodingBase64, EncodedSizeEstimate) {
  ContentCoding cc;
  // Both small results equal k + 2k / 72 + 3: 3 + 0 + 3 = 6 and 170 + 4 + 3 = 177. For 100 bytes
  // the encoder writes 136 characters and two line ends, 140 in all.
  EXPECT_EQ(cc.base64EncodedSize(0), 6);     // k = 3
  EXPECT_EQ(cc.base64EncodedSize(100), 177);  // k = 170, 340 / 72 = 4
  EXPECT_EQ(cc.base64EncodedSize(0x7FFFFFFF), 0x7FFFFFFF);  // clamped, not wrapped
}

TEST(ContentCodingBase64, DecodeIntoDataBuffer) {
  DataBuffer out;
  out.append("old", 3);
  // A successful decode replaces the old content, even when the input is empty; a failed one
  // leaves it as it was.
  EXPECT_TRUE(ContentCoding::decodeBase64("Zm9v\r\nYmFy", 10, out));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()), "foobar");
  EXPECT_TRUE(ContentCoding::decodeBase64("", 0, out));
  EXPECT_EQ(out.getSize(), 0u);

  out.append("old", 3);
  zvseam::failAllocationsAfter(0);
  bool ok = ContentCoding::decodeBase64("Zm9v", 4, out);
  zvseam::failAllocationsAfter(-1);
  EXPECT_FALSE(ok);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()), "old");
}
