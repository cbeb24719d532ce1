/*
 * Keeps one text in up to three forms, UTF-16LE, UTF-8 and the system's ANSI page, and converts
 * between them on demand. A valid flag tells whether its buffer holds the current text. Readers
 * first build the form they need with makeUtf16, makeUtf8 or makeAnsi; an edit builds one form,
 * changes it and then marks the others stale. ansiState records how the text fits the ANSI page: 0
 * not determined, 1 exact, 2 characters were lost. The UTF-16 buffer counts its closing zero unit
 * in its size, so conversions from it pass the size less 2.
 */
#include "core/XString.h"

#include <cctype>
#include <cstring>
#include <new>

#include "core/HashTableI.h"
#include "core/encoding/Charset.h"
#include "core/encoding/EncodingConvert.h"
#include "platform/WinKernel.h"

namespace {

constexpr int kUtf16LE = 1200;
constexpr int kUtf8 = 65001;
const uint8_t kZeroUnit[2] = {0, 0};
const char16_t kEmptyWide[1] = {0};

// Asked at every conversion: the setting may change while the process runs.
int ansiPage() { return static_cast<int>(GetACP()); }

bool convertInto(int from, int to, const void* bytes, uint32_t n, DataBuffer& out) {
  EncodingConvert converter;
  return converter.convert(from, to, bytes, n, out);
}

uint32_t sizeOf(const StringBuffer& sb) { return static_cast<uint32_t>(sb.getSize()); }

// ---- lower-case pairs ----

struct CasePair {
  uint32_t upper;
  uint32_t lower;
};

const CasePair kLowerCasePairs[] = {
#include "core/LowerCasePairs.inc"
};

HashTableI* buildLowerCasePairs() {
  // Never freed: lives in static storage without a destructor, so no thread can find it
  // gone during exit.
  alignas(HashTableI) static unsigned char storage[sizeof(HashTableI)];
  HashTableI* table = new (storage) HashTableI(800);
  // The loop stops at the first pair whose upper is 0, so the included list must end with such a
  // pair.
  for (const CasePair* p = kLowerCasePairs; p->upper != 0; ++p) table->insert(p->upper, p->lower);
  return table;
}

const HashTableI& lowerCasePairs() {
  // A function-local static is built exactly once, also when two threads ask first.
  static HashTableI* const table = buildLowerCasePairs();
  return *table;
}

}  // namespace

// Maps a single UTF-16 unit: the C library handles ASCII, arithmetic the Latin-1 capitals and the
// pair table the rest. A unit without a pair comes back unchanged.
char16_t toLowerWide(char16_t unit) {
  if (unit == 0) return 0;
  if (unit < 0x80) return static_cast<char16_t>(std::tolower(unit));
  // U+00C9 becomes U+00E9. The gap at 0xD7 is the multiplication sign, which adding 0x20 would
  // turn into the division sign.
  if ((unit >= 0xC0 && unit <= 0xD6) || (unit >= 0xD8 && unit <= 0xDE)) return static_cast<char16_t>(unit + 0x20);
  bool found = false;
  const uint32_t lower = lowerCasePairs().lookup(unit, found);
  return found ? static_cast<char16_t>(lower) : unit;
}

// ---- construction and setting ----

XString::XString() : ansiState(0), utf16Valid(true), ansiValid(true), utf8Valid(true) {
  // Even the empty text needs its zero unit, because getUnicode hands out this data as a
  // terminated string.
  utf16.append(kZeroUnit, 2);
  ansi.minimizeMemory();
  utf8.minimizeMemory();
}

XString::~XString() = default;

void XString::clear() {
  utf16.clear();
  utf16.append(kZeroUnit, 2);
  ansi.clear();
  ansi.minimizeMemory();
  utf8.clear();
  utf8.minimizeMemory();
  utf16Valid = ansiValid = utf8Valid = true;
  // 0 although the ANSI form is valid: isAnsiExact settles the state when it is first asked.
  ansiState = 0;
}

void XString::setFromAnsi(const char* s) {
  if (s == nullptr || *s == '\0') {
    clear();
    return;
  }
  ansi.setString(s);
  ansi.minimizeMemory();
  utf16.clear();
  utf8.clear();
  utf8.minimizeMemory();
  ansiValid = true;
  utf16Valid = utf8Valid = false;
  // The text arrived in the ANSI page, so its ANSI form is exact by definition.
  ansiState = 1;
}

void XString::setFromUtf8(const char* s) {
  if (s == nullptr || *s == '\0') {
    clear();
    return;
  }
  setFromUtf8N(s, static_cast<uint32_t>(std::strlen(s)));
}

void XString::setFromUtf8N(const char* bytes, uint32_t n) {
  // A first byte of 0 counts as empty whatever n says; NULs further on are kept by appendN.
  if (bytes == nullptr || n == 0 || bytes[0] == '\0') {
    clear();
    return;
  }
  utf8.clear();
  // The cap keeps the cast positive: 0x80000000 would turn negative, and appendN ignores such
  // counts.
  utf8.appendN(bytes, static_cast<int>(n > 0x7FFFFFFEu ? 0x7FFFFFFEu : n));
  utf8.minimizeMemory();
  utf16.clear();
  ansi.clear();
  ansi.minimizeMemory();
  utf8Valid = true;
  utf16Valid = ansiValid = false;
  ansiState = 0;
}

void XString::setFromUnicode(const char16_t* s) {
  if (s == nullptr || *s == 0) {
    clear();
    return;
  }
  utf16.clear();
  utf16.appendWideStr(s);
  ansi.clear();
  ansi.minimizeMemory();
  utf8.clear();
  utf8.minimizeMemory();
  utf16Valid = true;
  ansiValid = utf8Valid = false;
  ansiState = 0;
}

void XString::copyFrom(const XString& other) {
  // Without this test the clearing below would wipe the source before it is read.
  if (&other == this) return;
  ansiState = other.ansiState;
  utf16Valid = other.utf16Valid;
  ansiValid = other.ansiValid;
  utf8Valid = other.utf8Valid;
  utf16.clear();
  utf16.appendDb(other.utf16);
  ansi.setSb(other.ansi);
  utf8.setSb(other.utf8);
}

// ---- making forms ----

void XString::makeUtf16() {
  if (utf16Valid) return;
  // UTF-8 is asked first because an ANSI form may have lost characters.
  if (utf8Valid) {
    utf16.clear();
    convertInto(kUtf8, kUtf16LE, utf8.getString(), sizeOf(utf8), utf16);
  } else if (ansiUsable()) {
    utf16.clear();
    convertInto(ansiPage(), kUtf16LE, ansi.getString(), sizeOf(ansi), utf16);
  } else {
    // With no form to convert from, the text becomes empty and clear() sets the flags.
    clear();
    return;
  }
  utf16.append(kZeroUnit, 2);
  utf16Valid = true;
}

void XString::makeUtf8() {
  if (utf8Valid) return;
  if (ansiUsable()) {
    // Pre-sized so that the block is handed over without copying.
    const uint64_t n = sizeOf(ansi);
    // Leaves one sixteenth extra for characters that grow, plus 4 bytes: 160 ANSI bytes reserve
    // 174. The sum is 64-bit so that it cannot wrap.
    const uint64_t room = n + n / 16 + 4;
    DataBuffer converted(room > 0xFFFFFFFFull ? 0u : static_cast<uint32_t>(room));
    convertInto(ansiPage(), kUtf8, ansi.getString(), sizeOf(ansi), converted);
    // takeFromDb takes over the block only if it ends in a 0 byte.
    converted.appendByte(0);
    utf8.takeFromDb(converted);
  } else if (utf16Valid) {
    DataBuffer converted;
    // More than 3 bytes means at least one unit before the zero unit. For an empty text only the 0
    // byte below is added, which leaves utf8 empty.
    if (utf16.getSize() > 3) convertInto(kUtf16LE, kUtf8, utf16.getData(), utf16.getSize() - 2, converted);
    converted.appendByte(0);
    utf8.takeFromDb(converted);
    utf8.minimizeMemory();
  } else {
    clear();
    return;
  }
  utf8Valid = true;
}

void XString::makeAnsi() {
  if (ansiValid) return;
  bool ok = true;
  DataBuffer converted;
  if (utf8Valid) {
    ok = convertInto(kUtf8, ansiPage(), utf8.getString(), sizeOf(utf8), converted);
    converted.appendByte(0);
    ansi.takeFromDb(converted);
  } else if (utf16Valid) {
    if (utf16.getSize() > 3) ok = convertInto(kUtf16LE, ansiPage(), utf16.getData(), utf16.getSize() - 2, converted);
    converted.appendByte(0);
    ansi.takeFromDb(converted);
    ansi.minimizeMemory();
  } else {
    clear();
    return;
  }
  ansiValid = true;
  // A lossy result is still kept as the valid ANSI form, so getAnsi can return it; state 2 makes
  // the appending, comparing and replacing methods work in UTF-8 instead.
  ansiState = ok ? 1 : 2;
}

// Leaves ansiState alone: a state of 2 must outlive the buffer, so that later ANSI calls still
// choose the UTF-8 path.
void XString::dropAnsiForm() {
  ansi.clear();
  ansi.minimizeMemory();
  ansiValid = false;
}

// Clears out before reading s, so s must not point into out. A null or empty s leaves out empty.
void XString::ansiToUtf8(const char* s, StringBuffer& out) {
  out.clear();
  if (s == nullptr || *s == '\0') return;
  DataBuffer converted;
  convertInto(ansiPage(), kUtf8, s, static_cast<uint32_t>(std::strlen(s)), converted);
  out.appendN(converted.getData(), static_cast<int>(converted.getSize()));
}

// ---- reading ----

const char16_t* XString::getUnicode() {
  makeUtf16();
  // Covers a buffer too short to hold even the zero unit; callers still get a terminated string.
  if (utf16.getSize() < 2) return kEmptyWide;
  return reinterpret_cast<const char16_t*>(utf16.getData());
}

// The pointer leads into this object's own buffer, so it must not be used after a call that
// changes, rebuilds or drops the ANSI form.
const char* XString::getAnsi() {
  makeAnsi();
  return ansi.getString();
}

const char* XString::getUtf8() {
  makeUtf8();
  return utf8.getString();
}

int XString::getSizeAnsi() {
  makeAnsi();
  return ansi.getSize();
}

int XString::getSizeUtf8() {
  makeUtf8();
  return utf8.getSize();
}

// Counts ANSI bytes or UTF-16 units, not characters as seen: one beyond U+FFFF counts as two
// units. A UTF-16 size of 8 gives 3, the zero unit left out.
int XString::getNumChars() {
  if (ansiUsable()) return ansi.getSize();
  makeUtf16();
  const uint32_t size = utf16.getSize();
  return size < 2 ? 0 : static_cast<int>((size - 2) / 2);
}

bool XString::getConverted(const Charset& charset, DataBuffer& out) {
  const int page = charset.getCodePage();
  if (utf16Valid) {
    out.clear();
    // Only the zero unit is there: an empty result counts as success.
    if (utf16.getSize() <= 2) return true;
    return convertInto(kUtf16LE, page, utf16.getData(), utf16.getSize() - 2, out);
  }
  makeUtf8();
  return convertInto(kUtf8, page, utf8.getString(), sizeOf(utf8), out);
}

bool XString::isAnsiExact() {
  if (ansiState == 1) return true;
  if (ansiState == 2) return false;
  if (!utf16Valid && !utf8Valid) return true;  // only the ANSI form: nothing was lost
  DataBuffer converted;
  bool ok;
  if (utf16Valid) {
    ok = utf16.getSize() <= 3 ||
         convertInto(kUtf16LE, ansiPage(), utf16.getData(), utf16.getSize() - 2, converted);
  } else {
    ok = convertInto(kUtf8, ansiPage(), utf8.getString(), sizeOf(utf8), converted);
  }
  // An exact conversion is kept as the ANSI form, saving a later makeAnsi. A lossy one is thrown
  // away and only its state remembered.
  if (ok) {
    converted.appendByte(0);
    ansi.takeFromDb(converted);
    ansi.minimizeMemory();
    ansiValid = true;
    ansiState = 1;
  } else {
    dropAnsiForm();
    ansiState = 2;
  }
  return ansiState == 1;
}

// ---- appending ----

void XString::appendAnsi(const char* s) {
  // makeAnsi can itself set the state to 2, hence the second test right after it.
  if (ansiState != 2) makeAnsi();
  if (ansiState == 2) {
    // The ANSI form lost characters: the text grows in UTF-8 instead.
    StringBuffer converted;
    ansiToUtf8(s, converted);
    makeUtf8();
    utf8.appendSb(converted);
    utf8Valid = true;
    utf16Valid = false;
    dropAnsiForm();
    return;
  }
  if (s != nullptr) ansi.append(s);
  ansiValid = true;
  // ansiState may still be 0 here, for example after clear(); isAnsiExact then answers from the
  // flags, as only the ANSI form is valid.
  utf16Valid = utf8Valid = false;
}

void XString::appendUtf8(const char* s) {
  makeUtf8();
  if (s != nullptr) utf8.append(s);
  utf8Valid = true;
  utf16Valid = ansiValid = false;
  // The added text may hold characters the ANSI page lacks, so exactness is open again.
  ansiState = 0;
}

void XString::appendUnicode(const char16_t* s) {
  makeUtf16();
  // The old zero unit has to go first; left in place, it would end the string before the appended
  // part.
  if (utf16.getSize() > 1) utf16.shorten(2);
  utf16.appendWideStr(s);
  utf16Valid = true;
  ansiValid = utf8Valid = false;
  ansiState = 0;
}

// Appends in a form that other already has, UTF-8 before the rest, to avoid converting it. This
// object is brought to that form first, and other's text stays the same.
void XString::appendX(XString& other) {
  if (&other == this) {
    // Works from a copy, since the append would otherwise change the forms it is reading.
    XString copy;
    copy.copyFrom(*this);
    appendX(copy);
    return;
  }
  // If other has no form to read, makeUtf8 turns it into a valid empty text, and the UTF-8 branch
  // below runs.
  if (!other.utf8Valid && !other.utf16Valid && !other.ansiUsable()) other.makeUtf8();
  if (other.utf8Valid) {
    makeUtf8();
    utf8.appendSb(other.utf8);
    utf8Valid = true;
    utf16Valid = ansiValid = false;
    ansiState = 0;
  } else if (!other.utf16Valid) {
    appendAnsi(other.ansi.getString());
  } else {
    appendUnicode(other.getUnicode());
  }
}

// ---- comparing and searching ----

// Compares with an ANSI text; once the ANSI form is inexact the comparison runs on UTF-8.
bool XString::compareAnsi(const char* s, bool ignoreCase) {
  if (ansiState != 2) makeAnsi();
  if (ansiState != 2) return ignoreCase ? ansi.equalsIgnoreCase(s) : ansi.equals(s);
  StringBuffer converted;
  ansiToUtf8(s, converted);
  makeUtf8();
  const bool equal = ignoreCase ? utf8.equalsIgnoreCase(converted.getString()) : utf8.equals(converted.getString());
  // UTF-8 now carries the text, so the inexact ANSI copy is released.
  if (ansiValid && (utf16Valid || utf8Valid)) dropAnsiForm();
  return equal;
}

bool XString::equalsAnsi(const char* s) { return compareAnsi(s, false); }

bool XString::equalsIgnoreCaseAnsi(const char* s) { return compareAnsi(s, true); }

// s must be UTF-8 too, since it is matched against the stored bytes without conversion.
bool XString::beginsWithUtf8(const char* s) {
  makeUtf8();
  return utf8.beginsWith(s);
}

bool XString::containsUtf8(const char* s) {
  makeUtf8();
  return utf8.contains(s);
}

// ---- editing ----

void XString::trim() {
  makeUtf8();
  utf8.trim2();
  utf8Valid = true;
  utf16Valid = ansiValid = false;
}

bool XString::replaceFirstAnsi(const char* find, const char* repl) {
  if (ansiState != 2) makeAnsi();
  if (ansiState == 2) {
    // Both arguments are brought to UTF-8, the form being edited; ANSI bytes above 0x7F would not
    // match there.
    StringBuffer find8, repl8;
    ansiToUtf8(find, find8);
    ansiToUtf8(repl, repl8);
    makeUtf8();
    if (!utf8.replaceFirst(find8.getString(), repl8.getString())) return false;
    utf8Valid = true;
    utf16Valid = false;
    dropAnsiForm();
    return true;
  }
  // Without a match nothing has changed, so the flags stay and the other forms remain usable.
  if (!ansi.replaceFirst(find, repl)) return false;
  ansiValid = true;
  utf16Valid = utf8Valid = false;
  return true;
}

void XString::toLowerCase() {
  makeUtf16();
  utf16.toLowerWide();
  utf16Valid = true;
  ansiValid = utf8Valid = false;
}

void XString::replaceCharAnsi(char a, char b) {
  // Sends both bytes through the ANSI page as one short text to learn their UTF-16 units. With
  // page 1252, byte 0x80 becomes U+20AC.
  XString pair;
  const char text[3] = {a, b, 0};
  pair.setFromAnsi(text);
  const char16_t* units = pair.getUnicode();
  const char16_t from = units[0];
  // When a is 0 the pair is the empty text, which holds just one unit, so units[1] must not be
  // read.
  const char16_t to = from != 0 ? units[1] : 0;
  makeUtf16();
  utf16.replaceWideChar(from, to);
  utf16Valid = true;
  ansiValid = utf8Valid = false;
}

void XString::truncateAtCharAnsi(char c) {
  XString one;
  const char text[2] = {c, 0};
  one.setFromAnsi(text);
  // Read while one still exists, as the pointer leads into its buffer; for c = 0 the unit is 0.
  const char16_t unit = one.getUnicode()[0];
  makeUtf16();
  utf16.truncateAtWideChar(unit);
  utf16Valid = true;
  ansiValid = utf8Valid = false;
}
