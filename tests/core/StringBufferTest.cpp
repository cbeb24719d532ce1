/*
 * Exercises StringBuffer from construction and growth through editing, searching and conversion to
 * the handover of its memory block. Where an independent answer exists, it comes from printf,
 * sscanf or a Python run: pythonMap() sends all inputs as hex lines to one process and returns the
 * results in the same order. The allocation tests switch a process-wide failure seam on and must
 * switch it off again before later code allocates. Exact capacities are asserted too, so a change
 * to the growth arithmetic shows up here even if the text stays right.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/DataBuffer.h"
#include "core/StringBuffer.h"
#include "platform/TestSeams.h"
#include "platform/WinKernel.h"
#include "support/Subprocess.h"

namespace {

// Uses the stored size, not the terminator, so bytes after an embedded NUL take part in
// comparisons.
std::string str(const StringBuffer& s) { return std::string(s.getString(), static_cast<size_t>(s.getSize())); }

std::string toHexStr(const std::string& s) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  // Unsigned bytes keep both table indexes within 0 to 15; E9 gives 14 and 9, hence "e9". A
  // negative char would index before the table.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

std::string fromHexStr(const std::string& h) {
  std::string out;
  // Reads digit pairs and ignores an odd digit at the end; std::stoi throws if a pair does not
  // start with a hex digit.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// Runs each input (a line of hex) through a Python expression of `s` (a latin-1 str)
// and returns the results in order.
std::vector<std::string> pythonMap(const std::string& expr, const std::vector<std::string>& inputs) {
  // The expression is pasted in unquoted and must yield a str of characters below 256, or the
  // latin-1 encoding raises. Hex in both directions keeps CR, LF and NUL in the data from being
  // taken for line ends.
  std::string script =
      "import sys, re\n"
      "for line in sys.stdin:\n"
      "    s = bytes.fromhex(line.strip()).decode('latin-1')\n"
      "    r = " + expr + "\n"
      "    sys.stdout.write(r.encode('latin-1').hex() + '\\n')\n";
  std::string in;
  for (const std::string& s : inputs) in += toHexStr(s) + "\n";
  zvtest::ProcessResult r = zvtest::runPython(script, in);
  // A fatal ASSERT cannot be used in a function that returns a value, so callers check the number
  // of results before indexing them.
  EXPECT_EQ(r.exitCode, 0);
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  // An empty result arrives as an empty line and still counts, which keeps outputs aligned with
  // inputs.
  for (std::string line; std::getline(lines, line);) out.push_back(fromHexStr(line));
  return out;
}

// Random texts over a small alphabet so that the interesting characters are frequent.
std::vector<std::string> randomTexts(const std::string& alphabet, int count, unsigned seed) {
  // The fixed seed gives the same texts on each run. Four fixed texts come first, so count + 4 are
  // returned; the random ones have 0 to 39 characters.
  std::mt19937 rng(seed);
  std::vector<std::string> v{"", " ", "\t", "\r\n"};
  for (int i = 0; i < count; ++i) {
    std::string s(rng() % 40, ' ');
    for (char& c : s) c = alphabet[rng() % alphabet.size()];
    v.push_back(s);
  }
  return v;
}

class StringBufferSeam : public ::testing::Test {
 protected:
  // Lifts the allocation limit even when a failed ASSERT leaves the test early; otherwise later
  // tests would run out of memory.
  void TearDown() override { zvseam::failAllocationsAfter(-1); }
};

}  // namespace

TEST(StringBuffer, ConstructionCapacities) {
  StringBuffer d;
  EXPECT_EQ(d.getCapacity(), 202);
  EXPECT_EQ(d.getSize(), 0);
  EXPECT_STREQ(d.getString(), "");

  StringBuffer c("hello");
  // Five characters plus the terminator.
  EXPECT_EQ(c.getCapacity(), 6);
  EXPECT_STREQ(c.getString(), "hello");
  StringBuffer n(static_cast<const char*>(nullptr));
  EXPECT_EQ(n.getCapacity(), 4);
  EXPECT_STREQ(n.getString(), "");

  c.setEncodingTag(2);
  StringBuffer copy(c);
  EXPECT_EQ(copy.getCapacity(), 6);
  EXPECT_EQ(copy.getEncodingTag(), 2);
  EXPECT_STREQ(copy.getString(), "hello");
  // Tag 3 is not kept: it replaces the copied 2 with 0.
  copy.setEncodingTag(3);
  EXPECT_EQ(copy.getEncodingTag(), 0);

  StringBuffer sized(50);
  EXPECT_EQ(sized.getCapacity(), 50);
  StringBuffer zero(0);
  EXPECT_EQ(zero.getCapacity(), 200);
}

TEST(StringBuffer, GrowthSteps) {
  StringBuffer s;
  std::string t300(300, 'x');
  s.append(t300.c_str());
  EXPECT_EQ(s.getCapacity(), 503);
  EXPECT_EQ(s.getSize(), 300);

  // appendN grows to length + n + step, appendChar to length + step + 1.
  StringBuffer a(10);
  // Ten characters and a terminator need 11 bytes, so a block of 10 grows to 0 + 10 + 10 = 20. The
  // second call needs 21 and grows to 10 + 10 + 10 = 30.
  a.appendN("0123456789", 10);
  EXPECT_EQ(a.getCapacity(), 20);
  a.appendN("0123456789", 10);
  EXPECT_EQ(a.getCapacity(), 30);  // step became 10
  StringBuffer ch(2);
  ch.appendChar('a');
  // 'a' and its terminator filled the 2 bytes, so this call grows the block to 1 + 2 + 1 = 4.
  ch.appendChar('b');
  EXPECT_EQ(ch.getCapacity(), 4);
  EXPECT_STREQ(ch.getString(), "ab");

  // The step doubles up to 500,000 and then stays.
  StringBuffer big;
  std::string piece(100000, 'q');
  for (int i = 0; i < 40; ++i) big.append(piece.c_str());
  EXPECT_EQ(big.getSize(), 4000000);
  int before = big.getCapacity();
  // As many characters as the block has bytes left, so that only the terminator fails to fit and
  // forces one more growth.
  std::string rest(static_cast<size_t>(before - big.getSize()), 'r');
  big.append(rest.c_str());  // exactly full: grows by n + 500,000 + 1
  EXPECT_EQ(big.getCapacity(), big.getSize() + 500001);

  StringBuffer e;
  EXPECT_TRUE(e.expectNumBytes(1000));
  EXPECT_EQ(e.getCapacity(), 1203);
  StringBuffer p("abc");
  p.prepend("xy");
  EXPECT_EQ(p.getCapacity(), 206);
  EXPECT_STREQ(p.getString(), "xyabc");
  // Cuts the block down to the text and its terminator, 5 + 1 bytes.
  p.minimizeMemory();
  EXPECT_EQ(p.getCapacity(), 6);
  EXPECT_STREQ(p.getString(), "xyabc");
}

TEST(StringBuffer, AppendsAndEmbeddedNul) {
  StringBuffer s;
  // Null, empty, zero-length and negative-length sources all leave the text alone.
  s.append(nullptr);
  s.append("");
  s.appendN(nullptr, 4);
  s.appendN("abc", 0);
  s.appendN("abc", -1);
  s.appendCharN('z', -2);
  EXPECT_EQ(s.getSize(), 0);

  s.appendN("ab\0cd", 5);
  EXPECT_EQ(s.getSize(), 5);
  // equals() compares as a C string and stops at the NUL, while countChar(), charAt() and
  // lastChar() below work on the full length of 5.
  EXPECT_TRUE(s.equals("ab"));
  EXPECT_FALSE(s.equals("abcd"));
  EXPECT_EQ(s.countChar('\0'), 1);
  EXPECT_EQ(s.charAt(3), 'c');
  // Index 5 is the terminator's place and -1 lies before the text; both read as 0.
  EXPECT_EQ(s.charAt(5), 0);
  EXPECT_EQ(s.charAt(-1), 0);
  EXPECT_EQ(s.lastChar(), 'd');

  StringBuffer t("x");
  t.appendCharN('-', 3);
  t.appendChar('y');
  StringBuffer other("[o]");
  t.appendSb(other);
  DataBuffer db;
  db.append("DB", 2);
  t.appendDb(db);
  EXPECT_STREQ(t.getString(), "x---y[o]DB");
  EXPECT_EQ(*t.pointerAt(4), 'y');

  t.setSb(other);
  EXPECT_STREQ(t.getString(), "[o]");
  t.setString("new");
  EXPECT_STREQ(t.getString(), "new");
  t.setString(nullptr);
  EXPECT_EQ(t.getSize(), 0);
  StringBuffer empty;
  EXPECT_EQ(empty.lastChar(), 0);
}

TEST(StringBuffer, OwnTextAsSourceActsAsCopy) {
  StringBuffer s("abc");  // full block: every append below must grow
  s.appendSb(s);
  EXPECT_STREQ(s.getString(), "abcabc");
  // Removes the spare room again, so the next append has to move the text while its source points
  // into the old block.
  s.minimizeMemory();
  s.append(s.getString());
  EXPECT_STREQ(s.getString(), "abcabcabcabc");
  s.minimizeMemory();
  // Offset 9 of the 12 characters is the last "abc".
  s.appendN(s.getString() + 9, 3);
  EXPECT_STREQ(s.getString(), "abcabcabcabcabc");
  s.setSb(s);
  EXPECT_STREQ(s.getString(), "abcabcabcabcabc");
  // Source and target overlap: the last three of 15 characters move to the front of the same text.
  s.setString(s.getString() + 12);
  EXPECT_STREQ(s.getString(), "abc");
  s.minimizeMemory();
  s.prepend(s.getString() + 1);
  EXPECT_STREQ(s.getString(), "bcabc");
  // Both arguments point into the text being rewritten. "bc" + "a" + "bc" becomes "bcabc" + "a" +
  // "bcabc".
  s.replaceAll(s.getString() + 3, s.getString());  // "bc" by "bcabc"
  EXPECT_STREQ(s.getString(), "bcabcabcabc");
  // The search text is the whole 11-character string and the replacement its last two characters.
  EXPECT_TRUE(s.replaceFirst(s.getString(), s.getString() + 9));
  EXPECT_STREQ(s.getString(), "bc");
}

TEST(StringBuffer, AppendIntAndFormatMatchPrintf) {
  // The lowest int is written as a difference because the literal 2147483648 does not fit an int.
  const int values[] = {0, 1, -1, 42, -2147483647 - 1, 2147483647, 1000000, -999};
  for (int v : values) {
    char expected[32];
    std::snprintf(expected, sizeof expected, "%d", v);
    StringBuffer s("n=");
    s.appendInt(v);
    EXPECT_EQ(str(s), std::string("n=") + expected);
    EXPECT_STREQ(StringBuffer::formatIntStatic(v), expected);
  }
}

TEST(StringBuffer, IntValueMatchesSscanf) {
  const char* texts[] = {"", "12", "-7", "  +35x", "abc", "0x10", "2147483647", "-2147483648", "\t9 9", "-"};
  for (const char* t : texts) {
    int expected = 0;
    // sscanf returns 0 or EOF when it finds no number, and intValue() gives 0 for such texts.
    if (std::sscanf(t, "%d", &expected) != 1) expected = 0;
    EXPECT_EQ(StringBuffer(t).intValue(), expected) << t;
  }
  // Kept out of the table because sscanf has no defined result for a number that does not fit;
  // intValue() stops at the limits.
  EXPECT_EQ(StringBuffer("99999999999").intValue(), INT_MAX);
  EXPECT_EQ(StringBuffer("-99999999999").intValue(), INT_MIN);
}

TEST(StringBuffer, FormatIntStaticIsPerThread) {
  // This pointer is held while other threads format numbers; with one buffer for all threads its
  // "1" would be overwritten.
  const char* mine = StringBuffer::formatIntStatic(1);
  std::vector<std::thread> ts;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t, &bad] {
      for (int i = 0; i < 5000; ++i) {
        // Steps of 100000 give each thread its own range of values, so text from another thread
        // cannot pass for the right one.
        int v = t * 100000 + i;
        const char* s = StringBuffer::formatIntStatic(v);
        if (std::atoi(s) != v) bad.fetch_add(1);
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_STREQ(mine, "1");
}

TEST(StringBuffer, ComparisonsAndSearch) {
  StringBuffer s("Content-Type");
  EXPECT_TRUE(s.equals("Content-Type"));
  // For equality null counts as the empty text, but for beginsWith(), endsWith() and contains() it
  // matches nothing, unlike "".
  EXPECT_FALSE(s.equals(nullptr));
  EXPECT_TRUE(StringBuffer().equals(nullptr));
  EXPECT_TRUE(s.equalsIgnoreCase("content-TYPE"));
  EXPECT_FALSE(s.equalsIgnoreCase("content-typ"));
  EXPECT_TRUE(StringBuffer().equalsIgnoreCase(nullptr));
  EXPECT_EQ(s.compare("Content-Type"), 0);
  // The result is exactly -1, 0 or 1, not a byte difference.
  EXPECT_EQ(s.compare("Content-Typf"), -1);
  EXPECT_EQ(s.compare("Content"), 1);
  EXPECT_EQ(StringBuffer("\xE9").compare("a"), 1);  // unsigned byte order
  EXPECT_TRUE(s.beginsWith("Cont"));
  EXPECT_TRUE(s.beginsWith(""));
  EXPECT_FALSE(s.beginsWith(nullptr));
  EXPECT_FALSE(s.beginsWith("cont"));
  EXPECT_TRUE(s.endsWith("Type"));
  EXPECT_TRUE(s.endsWith(""));
  EXPECT_FALSE(s.endsWith(nullptr));
  EXPECT_FALSE(s.endsWith("XContent-Type"));
  EXPECT_TRUE(s.contains("nt-T"));
  EXPECT_FALSE(s.contains(nullptr));
  EXPECT_FALSE(s.contains("type"));
  EXPECT_TRUE(s.containsChar('-'));
  // Searching for NUL succeeds although the text has none inside.
  EXPECT_TRUE(s.containsChar('\0'));
  EXPECT_FALSE(s.containsChar('x'));
  EXPECT_EQ(s.countChar('t'), 2);

  EXPECT_TRUE(StringBuffer().is7bit(0));
  StringBuffer h("ab\xC3\xA9");
  // The argument is the number of leading bytes to look at: 2 stops before C3 and 3 includes it. 0
  // means the whole text, and 99 is cut to the length.
  EXPECT_TRUE(h.is7bit(2));
  EXPECT_FALSE(h.is7bit(3));
  EXPECT_FALSE(h.is7bit(0));
  EXPECT_FALSE(h.is7bit(99));
}

TEST(StringBuffer, TrimCollapseAndLineEndsAgainstPython) {
  std::vector<std::string> in = randomTexts(" \t\r\nab", 300, 1);
  in.push_back(" \t\r\n \t");
  // collapseWhitespace() turns CR, LF and tab into blanks before merging runs, so "a\r\n b"
  // becomes "a b", and it does not trim the ends. toCRLF() drops each CR first, so existing pairs
  // are not doubled and a lone CR disappears, whereas toLF() changes only CRLF pairs and keeps a
  // lone CR.
  struct Op {
    const char* py;
    void (*run)(StringBuffer&);
  } ops[] = {
      {"s.strip(' \\t\\r\\n')", [](StringBuffer& s) { s.trim2(); }},
      {"s.strip(' \\t')", [](StringBuffer& s) { s.trimSpaceTab(); }},
      {"re.sub(' +', ' ', re.sub('[\\r\\n\\t]', ' ', s))", [](StringBuffer& s) { s.collapseWhitespace(); }},
      {"s.replace('\\r', '').replace('\\n', '\\r\\n')", [](StringBuffer& s) { s.toCRLF(); }},
      {"s.replace('\\r\\n', '\\n')", [](StringBuffer& s) { s.toLF(); }},
  };
  for (const Op& op : ops) {
    std::vector<std::string> expected = pythonMap(op.py, in);
    // Stops here if Python failed, because the loop below indexes expected by input number.
    ASSERT_EQ(expected.size(), in.size()) << op.py;
    for (size_t i = 0; i < in.size(); ++i) {
      StringBuffer s;
      s.appendN(in[i].data(), static_cast<int>(in[i].size()));
      op.run(s);
      EXPECT_EQ(str(s), expected[i]) << op.py << " on " << toHexStr(in[i]);
      // Edits that change the length must also move the terminator.
      EXPECT_EQ(s.getString()[s.getSize()], '\0');
    }
  }
  StringBuffer tab("\t");
  tab.trimSpaceTab();
  EXPECT_EQ(tab.getSize(), 0);
  StringBuffer cr("a\rb\n");
  cr.toCRLF();
  EXPECT_STREQ(cr.getString(), "ab\r\n");
}

TEST(StringBuffer, CaseMappingAgainstPythonLatin1) {
  std::string all;
  // Starts at 1 because the buffers are built from a C string, which a NUL would end.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  // A byte maps when Python's Latin-1 mapping gives one Latin-1 character.
  const char* lower = "''.join(c.lower() if len(c.lower()) == 1 and ord(c.lower()) < 256 else c for c in s)";
  // The length and range conditions leave DF alone, whose upper case is "SS", and FF, whose upper
  // case lies above 255.
  const char* upper = "''.join(c.upper() if len(c.upper()) == 1 and ord(c.upper()) < 256 else c for c in s)";
  std::vector<std::string> lo = pythonMap(lower, {all});
  std::vector<std::string> up = pythonMap(upper, {all});
  ASSERT_EQ(lo.size(), 1u);
  ASSERT_EQ(up.size(), 1u);
  StringBuffer l(all.c_str()), u(all.c_str());
  l.toLowerCase();
  u.toUpperCase();
  EXPECT_EQ(toHexStr(str(l)), toHexStr(lo[0]));
  EXPECT_EQ(toHexStr(str(u)), toHexStr(up[0]));

  // D7 and F7 are the multiplication and division signs; they sit among the letters but have no
  // case.
  StringBuffer s("\xC9\xD7\xDF");
  s.toLowerCase();
  EXPECT_STREQ(s.getString(), "\xE9\xD7\xDF");
  StringBuffer t("\xF7\xFF\xE9");
  t.toUpperCase();
  EXPECT_STREQ(t.getString(), "\xF7\xFF\xC9");
  // C-string operations stop at an embedded NUL.
  StringBuffer n;
  n.appendN("A\0B", 3);
  n.toLowerCase();
  EXPECT_EQ(std::string(n.getString(), 3), std::string("a\0B", 3));
}

TEST(StringBuffer, ReplaceAllAgainstPython) {
  std::vector<std::string> in = randomTexts("ab&<>\"'x", 200, 2);
  in.push_back("aaa");
  const struct {
    const char* find;
    const char* repl;
  } pairs[] = {{"a", "aa"}, {"ab", ""}, {"&", "&amp;"}, {"aa", "b"}, {"x", "<x>"}};
  for (const auto& p : pairs) {
    // Joins the new text and the match count with '|', so one result line checks both. The pair is
    // pasted between single quotes and must contain neither a quote nor a backslash.
    std::string expr = std::string("s.replace('") + p.find + "', '" + p.repl + "') + '|' + str(s.count('" + p.find + "'))";
    std::vector<std::string> expected = pythonMap(expr, in);
    ASSERT_EQ(expected.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      StringBuffer s(in[i].c_str());
      int count = s.replaceAll(p.find, p.repl);
      EXPECT_EQ(str(s) + "|" + std::to_string(count), expected[i]) << p.find << " in " << in[i];
    }
  }
  StringBuffer s("aaa");
  // The search goes on behind the inserted text; rescanning it would find new matches without end.
  EXPECT_EQ(s.replaceAll("a", "aa"), 3);
  EXPECT_STREQ(s.getString(), "aaaaaa");
  EXPECT_EQ(s.replaceAll("", "x"), 0);
  EXPECT_EQ(s.replaceAll(nullptr, "x"), 0);
  EXPECT_EQ(s.replaceAll("q", "x"), 0);
  // A null replacement deletes: the six characters hold two separate matches of "aaa".
  EXPECT_EQ(s.replaceAll("aaa", nullptr), 2);
  EXPECT_EQ(s.getSize(), 0);
}

TEST(StringBuffer, ReplaceFirst) {
  StringBuffer s("one two one");
  EXPECT_TRUE(s.replaceFirst("one", "three"));
  EXPECT_STREQ(s.getString(), "three two one");
  EXPECT_TRUE(s.replaceFirst("two ", ""));
  EXPECT_STREQ(s.getString(), "three one");
  EXPECT_FALSE(s.replaceFirst("zzz", "a"));
  EXPECT_FALSE(s.replaceFirst("", "a"));
  EXPECT_FALSE(s.replaceFirst(nullptr, "a"));
  std::string longer(500, 'L');
  // The replacement is far longer than the block, so the text before the match has to survive a
  // growth.
  EXPECT_TRUE(s.replaceFirst("one", longer.c_str()));
  EXPECT_EQ(str(s), "three " + longer);
}

TEST(StringBuffer, XmlEntitiesAgainstPython) {
  std::vector<std::string> in = randomTexts("a<>&\"' ", 200, 3);
  in.push_back("a<b&c");
  // escape() handles &, < and > by itself and the map adds the double quote. The apostrophe is in
  // the alphabet to show that it stays as it is.
  std::vector<std::string> expected =
      pythonMap("__import__('xml.sax.saxutils').sax.saxutils.escape(s, {'\"': '&quot;'})", in);
  ASSERT_EQ(expected.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    StringBuffer s(in[i].c_str());
    s.encodeXmlEntities();
    EXPECT_EQ(str(s), expected[i]);
  }
  StringBuffer x("a<b&c");
  x.encodeXmlEntities();
  EXPECT_STREQ(x.getString(), "a&lt;b&amp;c");
}

TEST(StringBuffer, CharacterEdits) {
  StringBuffer s("a,b,c,d");
  // Index 3 is the second comma, so only the comma at index 1 survives.
  s.removeCharFrom(',', 3);
  EXPECT_STREQ(s.getString(), "a,bcd");
  // A start at the length or below zero removes nothing.
  s.removeCharFrom(',', 5);
  s.removeCharFrom(',', -1);
  EXPECT_STREQ(s.getString(), "a,bcd");
  s.removeChar(',');
  EXPECT_STREQ(s.getString(), "abcd");
  s.replaceChar('b', 'B');
  EXPECT_STREQ(s.getString(), "aBcd");
  s.truncateAtChar('c');
  EXPECT_STREQ(s.getString(), "aB");
  s.truncateAtChar('z');
  EXPECT_STREQ(s.getString(), "aB");
  s.shorten(1);
  EXPECT_STREQ(s.getString(), "a");
  // Asking for more than the length empties the text.
  s.shorten(5);
  EXPECT_EQ(s.getSize(), 0);

  StringBuffer f("a/b\\c:d*e?f");
  f.replaceAnyOf5("/\\:*?", '_');
  EXPECT_STREQ(f.getString(), "a_b_c_d_e_f");
}

TEST(StringBuffer, StripDirectory) {
  // The last slash of either kind decides, so "x/y\\z" gives "z", and a text that ends in a slash
  // becomes empty.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"c:/x/y.txt", "y.txt"}, {"name.txt", "name.txt"}, {"a\\b\\c", "c"}, {"dir/", ""},
               {"/", ""},               {"", ""},                 {"x/y\\z", "z"}};
  for (const Case& c : cases) {
    StringBuffer s(c.in);
    s.stripDirectory();
    EXPECT_STREQ(s.getString(), c.out) << c.in;
  }
  std::string longPath = std::string(3000, 'd') + "/file.bin";
  StringBuffer l(longPath.c_str());
  l.stripDirectory();
  EXPECT_STREQ(l.getString(), "file.bin");
}

TEST(StringBuffer, HexDumpLayoutAgainstPython) {
  std::vector<std::string> in;
  std::mt19937 rng(5);
  // The sizes lie around the pair and line boundaries. Three bytes print as "ABCD EF" with no
  // blank after the odd byte, while a line of 16 ends in a blank and a newline.
  for (int n : {1, 2, 3, 15, 16, 17, 18, 31, 32, 33, 300}) {
    std::string s(static_cast<size_t>(n), '\0');
    for (char& c : s) c = static_cast<char>(rng());
    in.push_back(s);
  }
  // Lines of 16 bytes, in pairs separated by blanks; a pair is followed by a blank.
  std::vector<std::string> expected = pythonMap(
      "''.join(l.hex(' ', -2).upper() + (' ' if len(l) % 2 == 0 else '') + ('\\n' if len(l) == 16 else '') "
      "for l in (s.encode('latin-1')[i:i + 16] for i in range(0, len(s), 16)))",
      in);
  ASSERT_EQ(expected.size(), in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    StringBuffer s;
    s.appendHexDump(in[i].data(), static_cast<int>(in[i].size()));
    EXPECT_EQ(str(s), expected[i]) << in[i].size();
  }
  StringBuffer none;
  none.appendHexDump(nullptr, 3);
  none.appendHexDump("x", 0);
  EXPECT_EQ(none.getSize(), 0);
}

TEST(StringBuffer, WindowsErrorText) {
  // The leading blanks vanish because a successful call trims the whole text, not just the part it
  // added.
  StringBuffer s("  ");
  s.appendWindowsError(5);
  EXPECT_STREQ(s.getString(), "Access is denied.");
  StringBuffer u("keep ");
  u.appendWindowsError(0xDEADBEEFu);  // no system text: nothing appended or trimmed
  EXPECT_STREQ(u.getString(), "keep ");
  SetLastError(2);
  StringBuffer l;
  l.appendLastError();
  EXPECT_STREQ(l.getString(), "The system cannot find the file specified.");
}

TEST(StringBuffer, DetachAndTakeFromDb) {
  StringBuffer s("abc");
  int len = -1;
  // Ownership of the block passes to the caller, who returns it to the process heap. The buffer
  // goes on with a new block and stays usable.
  char* block = s.detachString(&len);
  EXPECT_EQ(len, 3);
  EXPECT_STREQ(block, "abc");
  HeapFree(GetProcessHeap(), 0, block);
  EXPECT_EQ(s.getSize(), 0);
  EXPECT_EQ(s.getCapacity(), 200);
  s.append("more");
  EXPECT_STREQ(s.getString(), "more");

  DataBuffer db;
  db.append("text\0", 5);
  const uint8_t* dbBlock = db.getData();
  s.takeFromDb(db);
  // The equal address proves that the block was adopted, not copied. The fifth byte is the
  // terminator, hence the size of 4, and the source lets go of the block so that it has one owner.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(s.getString()), dbBlock);
  EXPECT_STREQ(s.getString(), "text");
  EXPECT_EQ(s.getSize(), 4);
  EXPECT_EQ(s.getCapacity(), 20000);
  EXPECT_EQ(db.getData(), nullptr);
  s.append("!");
  EXPECT_STREQ(s.getString(), "text!");

  DataBuffer tiny;
  tiny.append("x", 1);
  // A one-byte buffer is not taken: the target is emptied and the source keeps its byte.
  s.takeFromDb(tiny);
  EXPECT_EQ(s.getSize(), 0);
  EXPECT_EQ(tiny.getSize(), 1u);

  // Borrowed or unterminated blocks are copied, never adopted.
  char caller[] = "borrowed";
  DataBuffer b;
  // sizeof includes the terminator, so this block is refused for being borrowed, not for being
  // unterminated.
  b.borrowData(caller, sizeof caller);
  s.takeFromDb(b);
  EXPECT_STREQ(s.getString(), "borrowed");
  EXPECT_NE(s.getString(), caller);
  // The source is emptied even when its bytes were copied.
  EXPECT_EQ(b.getData(), nullptr);
  DataBuffer raw;
  raw.append("xyz", 3);
  s.takeFromDb(raw);
  EXPECT_STREQ(s.getString(), "xyz");
  EXPECT_EQ(s.getSize(), 3);
}

TEST_F(StringBufferSeam, FailedGrowthKeepsTheText) {
  StringBuffer s("abc");
  StringBuffer t("a.b.c");
  t.minimizeMemory();
  std::string big(500, 'x');
  // From here each allocation fails. Both texts fill their blocks exactly, so anything that needs
  // more room must leave them unchanged.
  zvseam::failAllocationsAfter(0);
  s.append(big.c_str());
  s.appendN(big.data(), 500);
  s.appendChar('!');
  s.prepend(big.c_str());
  EXPECT_FALSE(s.expectNumBytes(10));
  EXPECT_FALSE(s.replaceFirst("b", big.c_str()));
  EXPECT_EQ(t.replaceAll(".", "-"), 0);  // no fresh block
  // Line feeds give toCRLF() something to expand by two bytes; the dots are put back afterwards
  // for the comparison.
  t.replaceChar('.', '\n');
  t.toCRLF();  // no room for the CRs: unchanged
  t.replaceChar('\n', '.');
  EXPECT_STREQ(s.getString(), "abc");
  EXPECT_EQ(s.getCapacity(), 4);
  EXPECT_STREQ(t.getString(), "a.b.c");

  // Construction falls back to the shared empty text, which is never null.
  StringBuffer e;
  StringBuffer f("text");
  StringBuffer g(f);
  for (StringBuffer* p : {&e, &f, &g}) {
    ASSERT_NE(p->getString(), nullptr);
    EXPECT_STREQ(p->getString(), "");
    EXPECT_EQ(p->getCapacity(), 1);
    // clear() and an empty append must work on the shared text without changing it for the other
    // buffers.
    p->clear();
    p->append("");
  }
  EXPECT_EQ(e.getString(), f.getString());
  // The shared text belongs to no buffer, so there is no block to hand over.
  EXPECT_EQ(e.detachString(), nullptr);

  zvseam::failAllocationsAfter(-1);
  // The first real append moves e to a block of its own; f still reads as empty, so the shared
  // text was not written to.
  e.append("later");
  EXPECT_STREQ(e.getString(), "later");
  EXPECT_STREQ(f.getString(), "");
}

TEST(StringBuffer, SizesBeyond32BitsAreRefused) {
  StringBuffer s("abc");
  // Never read: the length check refuses the growth first.
  static const char dummy[1] = {0};
  // 3 + 0x7FFFFFF0 alone still fits an int; the growth step that appendN adds takes it past
  // 0x7FFFFFFF.
  s.appendN(dummy, 0x7FFFFFF0);
  EXPECT_STREQ(s.getString(), "abc");
  EXPECT_EQ(s.getCapacity(), 4);
  EXPECT_FALSE(s.expectNumBytes(0x7FFFFFF0));
}

TEST(StringBufferDeathTest, WrongValidityMarkerStopsTheProcess) {
  // This style runs the test binary anew for the child instead of going on from a fork, which
  // matters in a process that also starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The object is built in raw bytes so that its marker can be overwritten from outside. The
  // search skips a pointer and a 32-bit field, then takes the first AA byte. All of this happens
  // in the child process, and the append must end it.
  EXPECT_DEATH(
      {
        alignas(StringBuffer) unsigned char raw[sizeof(StringBuffer)];
        StringBuffer* s = new (raw) StringBuffer;
        unsigned char* p = raw + sizeof(void*) + sizeof(uint32_t);
        while (*p != 0xAA) ++p;
        *p = 0x00;
        s->append("x");
      },
      "bad validity marker");
}
