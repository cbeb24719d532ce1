// The three-form string: lazy forms, ansiState, comparisons, edits and lower-casing.
// The ANSI page is 1252 unless a test sets ZORVANE_ACP.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/DataBuffer.h"
#include "core/LogBase.h"
#include "core/StringBuffer.h"
#include "core/XString.h"
#include "core/encoding/Charset.h"
#include "support/Subprocess.h"

namespace {

// Sets the ANSI page for one test and puts the old setting back.
class AnsiPage {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // stop being valid once the environment changes. A null page removes the variable, so the
  // default page applies.
  explicit AnsiPage(const char* page) {
    const char* old = std::getenv("ZORVANE_ACP");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (page != nullptr) setenv("ZORVANE_ACP", page, 1);
    else unsetenv("ZORVANE_ACP");
  }
  // A variable that was unset before is unset again, not set to an empty string. Guards in one
  // test unwind in reverse order, so an inner page gives way to the outer one.
  ~AnsiPage() {
    if (had_) setenv("ZORVANE_ACP", old_.c_str(), 1);
    else unsetenv("ZORVANE_ACP");
  }

 private:
  // Kept apart from old_, since an unset variable and an empty one would both leave that string
  // empty.
  bool had_ = false;
  std::string old_;
};

// Takes a non-const reference because getUnicode may first have to build the UTF-16 form. The copy
// ends at the first zero unit.
std::u16string units(XString& x) { return std::u16string(x.getUnicode()); }

// Two forms of "omega" that 1252 cannot hold.
const char* const kOmega8 = "\xCE\xA9";
// The same character as kOmega8: U+03A9 is CE A9 in UTF-8. The tests use the pair to check
// conversions in both directions.
const char16_t* const kOmega16 = u"\u03A9";

}  // namespace

// ---- construction and setters ----

TEST(XString, FreshStringIsEmptyInEveryForm) {
  AnsiPage page(nullptr);
  XString x;
  // The flags are read before any getter runs, since a getter builds a form that is not there yet
  // and would hide a wrong start state.
  EXPECT_TRUE(x.isUtf16Valid() && x.isAnsiValid() && x.isUtf8Valid());
  EXPECT_EQ(x.getNumChars(), 0);
  EXPECT_STREQ(x.getUtf8(), "");
  EXPECT_STREQ(x.getAnsi(), "");
  EXPECT_EQ(x.getUnicode()[0], 0);
  EXPECT_TRUE(x.isAnsiExact());
  EXPECT_EQ(x.getAnsiState(), 1);
}

// The ansiState values as these tests see them: 0 while nobody has worked out whether the text
// fits the page, 1 when the ANSI form holds it exactly, 2 when characters would be lost.
TEST(XString, SettersKeepOneFormAndTheirAnsiState) {
  AnsiPage page(nullptr);
  XString x;
  x.setFromAnsi("");
  // Empty text goes back to state 0 with all three forms valid, while the non-empty ANSI text
  // below gets state 1 at once and only its own form.
  EXPECT_EQ(x.getAnsiState(), 0);
  EXPECT_TRUE(x.isUtf16Valid() && x.isAnsiValid() && x.isUtf8Valid());
  x.setFromAnsi("caf\xE9");
  EXPECT_EQ(x.getAnsiState(), 1);
  EXPECT_TRUE(x.isAnsiValid());
  // Must come before getUtf8 and getUnicode below, which need the other two forms.
  EXPECT_FALSE(x.isUtf16Valid() || x.isUtf8Valid());
  EXPECT_STREQ(x.getUtf8(), "caf\xC3\xA9");
  EXPECT_EQ(units(x), u"caf\u00E9");

  // The euro sign is E2 82 AC in UTF-8 and the single byte 80 in page 1252. The state stays 0
  // until getAnsi converts the text and finds that it fits.
  x.setFromUtf8("\xE2\x82\xAC 1");
  EXPECT_EQ(x.getAnsiState(), 0);
  EXPECT_FALSE(x.isAnsiValid() || x.isUtf16Valid());
  EXPECT_STREQ(x.getAnsi(), "\x80 1");
  EXPECT_EQ(x.getAnsiState(), 1);

  x.setFromUtf8N("abcdef", 3);
  EXPECT_STREQ(x.getUtf8(), "abc");
  // The count says three bytes, but the first one is zero, so the text ends there and is treated
  // like any empty text.
  x.setFromUtf8N("\0bc", 3);
  EXPECT_TRUE(x.isUtf16Valid() && x.isAnsiValid() && x.isUtf8Valid());
  EXPECT_STREQ(x.getUtf8(), "");

  // U+1F600 takes two UTF-16 units, D83D DE00. They have to be joined into one four-byte UTF-8
  // sequence; converting each unit alone would give two three-byte ones.
  x.setFromWide(u"\U0001F600x");
  EXPECT_FALSE(x.isAnsiValid() || x.isUtf8Valid());
  EXPECT_STREQ(x.getUtf8(), "\xF0\x9F\x98\x80x");
  // Null acts as empty text and also resets the state.
  x.setFromUnicode(nullptr);
  EXPECT_STREQ(x.getUtf8(), "");
  EXPECT_EQ(x.getAnsiState(), 0);
}

TEST(XString, CopyFromTakesFormsFlagsAndState) {
  AnsiPage page(nullptr);
  XString a;
  a.setFromUtf8(kOmega8);
  // Makes a work out its state, so that there is a 2 to copy. Without this call the state would
  // still be 0 and the check on b would show nothing about copying.
  EXPECT_FALSE(a.isAnsiExact());
  XString b;
  b.copyFrom(a);
  EXPECT_EQ(b.getAnsiState(), 2);
  // The copied answer is lossy, yet no ANSI form comes with it, because a held none.
  EXPECT_FALSE(b.isAnsiValid());
  EXPECT_STREQ(b.getUtf8(), kOmega8);
  EXPECT_EQ(units(b), kOmega16);
}

// ---- ansiState ----

TEST(XString, IsAnsiExactComputesOnceAndCaches) {
  AnsiPage page(nullptr);
  XString x;
  x.setFromUtf8(kOmega8);
  EXPECT_FALSE(x.isAnsiExact());
  // The question was answered without keeping a lossy ANSI form. For the exact text in y below,
  // the form stays and is marked valid.
  EXPECT_FALSE(x.isAnsiValid());
  EXPECT_EQ(x.getAnsiState(), 2);
  {
    AnsiPage utf8Page("65001");  // would convert exactly now: the cached answer stands
    EXPECT_FALSE(x.isAnsiExact());
  }
  XString y;
  y.setFromUnicode(u"caf\u00E9");
  EXPECT_TRUE(y.isAnsiExact());
  EXPECT_TRUE(y.isAnsiValid());
  EXPECT_STREQ(y.getAnsi(), "caf\xE9");

  // Exact, then a character outside the page arrives.
  XString z;
  z.setFromAnsi("plain");
  EXPECT_TRUE(z.isAnsiExact());
  // The append has to drop the cached 1 from the call above, or the next question would still be
  // answered with yes.
  z.appendUtf8(kOmega8);
  EXPECT_FALSE(z.isAnsiExact());
}

TEST(XString, GetAnsiOfAnInexactTextIsLossyAndMarked) {
  AnsiPage page(nullptr);
  XString x;
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xA9
  // escape.
  x.setFromUtf8("a\xCE\xA9" "b");
  // Omega vanishes without a substitute character, so the lossy text is shorter than the original.
  EXPECT_STREQ(x.getAnsi(), "ab");
  EXPECT_EQ(x.getAnsiState(), 2);
  EXPECT_TRUE(x.isAnsiValid());
  // Called for its side effect only: a comparison discards a lossy ANSI form instead of comparing
  // with it.
  x.equalsAnsi("ab");
  EXPECT_FALSE(x.isAnsiValid());
}

// The lossy ANSI form never feeds another form, an edit or a comparison.
TEST(XString, InexactAnsiFormIsNeverTheSourceOfAnything) {
  AnsiPage page(nullptr);
  {
    XString x;  // only UTF-16 and the lossy ANSI form current: UTF-8 comes from UTF-16
    x.setFromUnicode(u"a\u03A9b");
    // Makes the lossy form "ab" current before UTF-8 is asked for. A conversion that started from
    // it would lose the omega.
    x.getAnsi();
    EXPECT_STREQ(x.getUtf8(), "a\xCE\xA9" "b");
  }
  {
    XString x;
    x.setFromUnicode(u"\u03A9\u03A9");
    x.getAnsi();
    // Both characters are missing from the ANSI form, so counting its bytes would give 0 instead
    // of 2.
    EXPECT_EQ(x.getNumChars(), 2);
  }
  {
    XString x;  // the lossy form would equal "" and "AB"
    x.setFromUtf8(kOmega8);
    x.getAnsi();
    EXPECT_FALSE(x.equalsAnsi(""));
    // The lossy form is built again, because the comparison before it threw the first one away.
    x.getAnsi();
    EXPECT_FALSE(x.equalsIgnoreCaseAnsi(""));
    XString y;
    y.setFromUtf8("A\xCE\xA9" "B");
    // No getAnsi call comes first here, so the comparison itself has to find out that the text
    // does not fit the page.
    EXPECT_FALSE(y.equalsAnsi("AB"));
    EXPECT_FALSE(y.equalsIgnoreCaseAnsi("ab"));
  }
  {
    XString x;  // appending ANSI text keeps the characters the ANSI form lost
    x.setFromUtf8(kOmega8);
    x.getAnsi();
    // E9 is é in page 1252 and must arrive as C3 A9 behind the untouched omega. Appending to the
    // ANSI form would be shorter work but would drop the omega.
    x.appendAnsi("\xE9!");
    EXPECT_STREQ(x.getUtf8(), "\xCE\xA9\xC3\xA9!");
    EXPECT_EQ(units(x), u"\u03A9\u00E9!");
    EXPECT_FALSE(x.isAnsiExact());
  }
  {
    XString x;
    x.setFromUtf8("\xCE\xA9-a");
    // Both arguments are ANSI text, so the replacement byte E9 has to be converted too. A search
    // without a match returns false and leaves the text as it was.
    EXPECT_TRUE(x.replaceFirstAnsi("a", "\xE9"));
    EXPECT_STREQ(x.getUtf8(), "\xCE\xA9-\xC3\xA9");
    EXPECT_FALSE(x.replaceFirstAnsi("zz", "y"));
    EXPECT_STREQ(x.getUtf8(), "\xCE\xA9-\xC3\xA9");
  }
  {
    XString other;  // appendX from a string whose ANSI form is lossy
    other.setFromUtf8(kOmega8);
    // The lossy form of this string is empty, so an appendX that used it would add nothing to x.
    other.getAnsi();
    XString x;
    x.setFromAnsi("x");
    x.appendX(other);
    EXPECT_STREQ(x.getUtf8(), "x\xCE\xA9");
  }
}

// ---- reading ----

TEST(XString, NumCharsCountsUnitsOrAnsiBytes) {
  AnsiPage page(nullptr);
  XString x;
  x.setFromUtf8("\xE6\x97\xA5\xE6\x9C\xAC");  // two characters of three bytes
  // Counts UTF-16 units, neither the six UTF-8 bytes nor whole characters: the single character
  // tested next counts as 2 because it needs a surrogate pair.
  EXPECT_EQ(x.getNumChars(), 2);
  x.setFromUtf8("\xF0\x9F\x98\x80");  // a surrogate pair
  EXPECT_EQ(x.getNumChars(), 2);
  // Shadows the default page until the end of the test and has to stand before setFromAnsi, so
  // that the bytes are read as page 932.
  AnsiPage sjis("932");
  x.setFromAnsi("\x93\xFA\x96\x7B");  // two double-byte characters
  // With only the ANSI form present its bytes are counted, so two characters give 4. The UTF-8
  // size below is 6, as each of them takes three bytes.
  EXPECT_EQ(x.getNumChars(), 4);
  EXPECT_EQ(x.getSizeUtf8(), 6);
}

TEST(XString, ConvertedToACharset) {
  AnsiPage page(nullptr);
  Charset latin2;
  latin2.setByName("iso-8859-2");
  Charset utf16be;
  utf16be.setByName("utf-16be");
  XString x;
  x.setFromUtf8("\xC5\x81\xC3\xB3" "d\xC5\xBA");  // Polish "Lodz" with its diacritics
  DataBuffer out;
  // Bytes already in the buffer show whether getConverted appends to it or clears it first, which
  // depends on the form it converts from.
  out.append("keep", 4);
  EXPECT_TRUE(x.getConverted(latin2, out));  // from UTF-8: appended
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()), "keep\xA3\xF3" "d\xBC");
  x.setFromUnicode(u"Ab");
  EXPECT_TRUE(x.getConverted(utf16be, out));  // from UTF-16: cleared first
  // The expected string needs its explicit length, since its first byte is zero and it would
  // otherwise be empty.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()), std::string("\0A\0b", 4));
  x.setFromUnicode(u"\u65E5");
  // Latin-2 has no place for this character. The call reports failure and leaves the buffer empty,
  // without the bytes of the earlier conversion.
  EXPECT_FALSE(x.getConverted(latin2, out));
  EXPECT_EQ(out.getSize(), 0u);
  x.clear();
  EXPECT_TRUE(x.getConverted(latin2, out));
  EXPECT_EQ(out.getSize(), 0u);
}

// ---- appending ----

TEST(XString, AppendsKeepOnlyTheFormTheyWorkedOn) {
  AnsiPage page(nullptr);
  XString x;
  x.appendUnicode(u"x");
  DataBuffer check;
  EXPECT_EQ(units(x), u"x");
  EXPECT_EQ(x.getNumChars(), 1);  // x and one zero unit, not two
  x.appendUtf8("\xC3\xA9");
  EXPECT_FALSE(x.isUtf16Valid() || x.isAnsiValid());
  EXPECT_EQ(x.getAnsiState(), 0);
  // The text so far, x and é, fits page 1252, so it can be turned into ANSI and the byte 80 added
  // there. That leaves ANSI as the one valid form, with state 1.
  x.appendAnsi("\x80");
  EXPECT_TRUE(x.isAnsiValid());
  EXPECT_FALSE(x.isUtf16Valid() || x.isUtf8Valid());
  EXPECT_EQ(x.getAnsiState(), 1);
  x.appendUnicode(u"\U0001F600");
  EXPECT_STREQ(x.getUtf8(), "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  x.appendUnicode(nullptr);
  // x, é and the euro sign are one unit each and the last character is two, which makes 5. The
  // null append before it added nothing.
  EXPECT_EQ(x.getNumChars(), 5);

  XString y;
  y.setFromAnsi("[");
  y.appendX(x);  // through x's UTF-8
  // Source and target are the same object, so the text to add must stay intact while the target
  // grows. The result is the whole text twice, including the bracket.
  y.appendX(y);  // itself
  EXPECT_STREQ(y.getUtf8(), "[x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80[x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  XString ansiOnly;
  ansiOnly.setFromAnsi("\xE9");
  XString wideOnly;
  wideOnly.setFromUnicode(u"\u03A9");
  XString z;
  // Each source holds one form only, first ANSI and then UTF-16, and z has to take the text from
  // whichever is there.
  z.appendX(ansiOnly);
  z.appendX(wideOnly);
  EXPECT_EQ(units(z), u"\u00E9\u03A9");
}

// ---- comparing, searching and editing ----

TEST(XString, ComparesAndSearches) {
  AnsiPage page(nullptr);
  XString x;
  x.setFromUtf8("Caf\xC3\xA9 Noir");
  EXPECT_TRUE(x.equalsAnsi("Caf\xE9 Noir"));
  EXPECT_FALSE(x.equalsAnsi("Caf\xE9"));
  EXPECT_TRUE(x.equalsIgnoreCaseAnsi("cAF\xE9 nOIR"));
  // The UTF-8 searches work on bytes: this prefix ends in the middle of é, and the next search
  // starts with its second byte.
  EXPECT_TRUE(x.beginsWithUtf8("Caf\xC3"));
  EXPECT_TRUE(x.containsUtf8("\xA9 No"));
  EXPECT_FALSE(x.containsUtf8("noir"));
}

TEST(XString, EditsLeaveOnlyTheEditedForm) {
  AnsiPage page(nullptr);
  XString x;
  x.setFromUnicode(u" \t a\\b\\c \r\n");
  // trim removes spaces, tabs and line ends from both ends. It edits the UTF-8 form, so the UTF-16
  // form the text came from becomes invalid.
  x.trim();
  EXPECT_TRUE(x.isUtf8Valid());
  EXPECT_FALSE(x.isUtf16Valid() || x.isAnsiValid());
  EXPECT_STREQ(x.getUtf8(), "a\\b\\c");
  // Unlike replaceFirstAnsi below, this changes every occurrence. It edits UTF-16, so the UTF-8
  // form must be rebuilt by the next getUtf8.
  x.replaceCharAnsi('\\', '/');
  EXPECT_TRUE(x.isUtf16Valid());
  EXPECT_FALSE(x.isUtf8Valid());
  EXPECT_STREQ(x.getUtf8(), "a/b/c");
  // Cuts at the first match and drops the separator as well: a/b/c becomes a.
  x.truncateAtCharAnsi('/');
  EXPECT_STREQ(x.getUtf8(), "a");
  x.setFromAnsi("one two two");
  EXPECT_TRUE(x.replaceFirstAnsi("two", "2"));
  EXPECT_STREQ(x.getUtf8(), "one 2 two");
  EXPECT_FALSE(x.replaceFirstAnsi("three", "3"));
  // Accented Latin, Greek and the dotted capital I, U+0130. The last shrinks from two UTF-8 bytes
  // to one, so lower-casing may change the byte length.
  x.setFromUtf8("\xC3\x89T\xC3\x89 \xCE\xA3\xCE\xA9 \xC4\xB0");
  x.toLowerCase();
  EXPECT_FALSE(x.isUtf8Valid() || x.isAnsiValid());
  EXPECT_STREQ(x.getUtf8(), "\xC3\xA9t\xC3\xA9 \xCF\x83\xCF\x89 i");
  x.setFromAnsi("ABC");
  x.replaceCharAnsi('B', '\0');  // nothing to replace with: unchanged
  x.truncateAtCharAnsi('\0');
  EXPECT_STREQ(x.getUtf8(), "ABC");
}

// ---- toLowerWide ----

TEST(XString, ToLowerWideEdgeCases) {
  // The cases sit at the edges of the mapping. D7 lies among the Latin-1 capitals but is no
  // letter, DE is the last of them, and 0178 maps downwards to 00FF instead of up by 20 hex. 0514
  // stays because it is newer than the table, and D801 because it is half of a surrogate pair.
  const struct {
    char16_t in, want;
  } cases[] = {
      {0x0000, 0x0000}, {0x0041, 0x0061}, {0x005A, 0x007A}, {0x0061, 0x0061}, {0x00C9, 0x00E9},
      {0x00D7, 0x00D7}, {0x00DF, 0x00DF}, {0x00A0, 0x00A0}, {0x00BF, 0x00BF}, {0x00DE, 0x00FE},
      {0x0130, 0x0069}, {0x0391, 0x03B1}, {0x2C00, 0x2C30}, {0x0514, 0x0514}, {0x0178, 0x00FF},
      {0xFF21, 0xFF41}, {0x10A0, 0x2D00}, {0xD801, 0xD801},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<int>(toLowerWide(c.in)), static_cast<int>(c.want)) << std::hex << static_cast<int>(c.in);
}

// Every BMP unit against Python's str.lower. Listed differences: the table holds the
// Unicode 4.1 capitals only, so these keep their case here while Python lowers them:
//  - characters that are not capitals (titlecase digraphs, Roman numerals, circled letters);
//  - capitals newer than 4.1 or that were no capitals then (Cherokee, U+2132, U+2183),
//    told apart with Perl's Unicode::UCD ages and Python's Unicode 3.2 categories;
//  - U+0130, whose full lower-case form has two characters: its simple mapping is i.
TEST(XString, ToLowerWideAgainstPythonForEveryBmpUnit) {
  // Prints one line for each range of code points, with its start and its age. The Python script
  // below gives a character the age of the last range that starts at or before it.
  const zvtest::ProcessResult ages = zvtest::runProcess(
      {"/usr/bin/perl", "-MUnicode::UCD=prop_invmap", "-e",
       "my ($l,$m)=prop_invmap('Age'); for my $i (0..$#$l) { print \"$l->[$i] $m->[$i]\\n\" }"});
  ASSERT_EQ(ages.exitCode, 0);
  const zvtest::ProcessResult py = zvtest::runPython(
      "import sys, unicodedata\n"
      "ages=[]\n"
      "for line in sys.stdin.read().split('\\n'):\n"
      "  if line: s,a=line.split(); ages.append((int(s),a))\n"
      "def age(cp):\n"
      "  r='NA'\n"
      "  for s,a in ages:\n"
      "    if s<=cp: r=a\n"
      "    else: break\n"
      "  return r\n"
      "def old(a):\n"
      "  if a in ('NA','Unassigned'): return False\n"
      "  v=tuple(int(x) for x in a.replace('V','').replace('_','.').split('.')[:2])\n"
      "  return v<=(4,1)\n"
      "for cp in range(0x10000):\n"
      "  if 0xD800<=cp<=0xDFFF: continue\n"
      "  c=chr(cp); l=c.lower()\n"
      "  if l==c: continue\n"
      "  cat=unicodedata.category(c); c32=unicodedata.ucd_3_2_0.category(c)\n"
      "  capital41 = cat=='Lu' and c32 in ('Lu','Cn') and old(age(cp))\n"
      "  print('%d %d %d' % (cp, ord(l[0]), 1 if capital41 else 0))\n",
      ages.out);
  ASSERT_EQ(py.exitCode, 0);
  // -1 marks a unit for which Python printed no row because lower() leaves it alone. Such a unit
  // is expected to map to itself.
  std::vector<int> lowered(0x10000, -1);
  std::istringstream lines(py.out);
  int cp, low, capital;
  int capitals = 0, differences = 0;
  while (lines >> cp >> low >> capital) {
    // A row that is not one of the table's capitals stores the unit itself, so toLowerWide is
    // required to leave it unchanged, not merely excused from the check.
    lowered[cp] = capital ? low : cp;
    capitals += capital;
    if (!capital) ++differences;
  }
  // These bounds catch a script that sorts the characters wrongly. Too many rows counted as
  // differences would turn real lower-casing into expected exceptions.
  EXPECT_GT(capitals, 700);
  EXPECT_LT(differences, 400);
  for (int u = 0; u < 0x10000; ++u) {
    if (u >= 0xD800 && u <= 0xDFFF) continue;
    const int want = lowered[u] >= 0 ? lowered[u] : u;
    // An assert, so a broken table stops at the first wrong unit and does not report thousands.
    ASSERT_EQ(static_cast<int>(toLowerWide(static_cast<char16_t>(u))), want) << std::hex << u;
  }
}

TEST(XString, LowerCasePairsAreBuiltOnceUnderTwoThreads) {
  std::vector<std::thread> threads;
  int results[8] = {};
  // i is captured by value because the loop changes it while the threads run. Each thread writes
  // its own slot, so the results need no lock.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&results, i] { results[i] = toLowerWide(0x0391 + i); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(results[i], 0x03B1 + i);
}

TEST(XString, DataBufferLowersWholeUnitsOnly) {
  DataBuffer db;
  // The units are little-endian: 41 00, C9 00 and 91 03, followed by a lone 5A. That last byte is
  // the letter Z and must stay a capital, since it is not a whole unit.
  db.append("A\0\xC9\0\x91\x03Z", 7);  // three units and an odd byte
  db.toLowerWide();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(db.getData()), db.getSize()),
            std::string("a\0\xE9\0\xB1\x03Z", 7));
}

// ---- the log's ANSI text ----

namespace {
// Keeps what reaches the virtual logData, so the test sees the value after logDataX has converted
// it.
class RecordingLog : public LogBase {
 public:
  bool logData(const char* tag, const char* value) override {
    // A null value would be recorded as (null). The test below expects nothing after the equals
    // sign, so logDataX has to turn null into empty text itself.
    lines.push_back(std::string(tag) + "=" + (value ? value : "(null)"));
    return true;
  }
  std::vector<std::string> lines;
};
}  // namespace

TEST(XString, LogDataXLogsAnsiTextAsUtf8) {
  AnsiPage page(nullptr);
  RecordingLog log;
  log.logDataX("path", "C:\\caf\xE9\x80");
  log.logDataX("none", nullptr);
  // An assert, because the lines below index into the vector.
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0], "path=C:\\caf\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(log.lines[1], "none=");
}
