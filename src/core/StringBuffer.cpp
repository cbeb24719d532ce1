/*
 * Implements a growable, zero-terminated byte string on the process heap, with editing, splitting,
 * code-page conversion and file loading on top. The append methods funnel into appendBytes or
 * appendChar, which get room from growTo and then adapt growBy; setLength puts the terminator back
 * after an edit. When no memory can be had, the object points at the shared emptyText with
 * capacity 1, a block that must not be written or freed. A failed growth leaves the old text in
 * place and the append methods return nothing, so code that needs certainty compares the size
 * afterwards.
 */
#include "core/StringBuffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/DataBuffer.h"
#include "core/ExtPtrArray.h"
#include "core/FileFunctions.h"
#include "core/LogBase.h"
#include "core/TextFunctions.h"
#include "core/XString.h"
#include "core/encoding/EncodingConvert.h"
#include "platform/WinFile.h"
#include "platform/WinHandle.h"
#include "platform/WinKernel.h"

namespace {
constexpr uint8_t kValid = 0xAA;
constexpr int64_t kMaxCapacity = 0x7FFFFFFF;
constexpr int32_t kGrowByCap = 500000;

// Used when no block could be had; never written.
char emptyText[1] = {0};

HANDLE heap() { return GetProcessHeap(); }

char* allocBlock(int64_t bytes) {
  // Zero is refused as well as sizes above the cap, so a caller asking for 0 bytes gets null.
  if (bytes <= 0 || bytes > kMaxCapacity) return nullptr;
  return static_cast<char*>(HeapAlloc(heap(), 0, static_cast<SIZE_T>(bytes)));
}

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 0x20) : c; }
char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c; }

bool isSpaceTab(char c) { return c == ' ' || c == '\t'; }
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

// ---------------- construction and memory ----------------

void StringBuffer::initBlock(int64_t bytes) {
  // The old block is not freed here: it must have been given away already or not exist yet, as in
  // detachString and the constructors.
  text = allocBlock(bytes);
  if (text == nullptr) {
    // Capacity 1 makes the addition of even one byte go through growTo first, so nothing is
    // written to the shared array.
    text = emptyText;
    capacity = 1;
  } else {
    capacity = static_cast<int32_t>(bytes);
    text[0] = '\0';
  }
  length = 0;
}

StringBuffer::StringBuffer() : validity(kValid), encodingTag(0), text(nullptr), capacity(0), length(0), growBy(202) {
  text = allocBlock(202);
  if (text != nullptr) {
    capacity = 202;
    text[0] = '\0';
  } else {
    // A second, much smaller request is tried before settling for emptyText.
    initBlock(4);
  }
}

StringBuffer::StringBuffer(const char* s)
    : validity(kValid), encodingTag(0), text(nullptr), capacity(0), length(0), growBy(200) {
  if (s == nullptr) {
    initBlock(4);
    return;
  }
  size_t n = std::strlen(s);
  if (static_cast<uint64_t>(n) + 1 > static_cast<uint64_t>(kMaxCapacity)) {
    // allocBlock refuses size 0, so an oversized text ends up as the empty string.
    initBlock(0);
    return;
  }
  initBlock(static_cast<int64_t>(n) + 1);
  if (text == emptyText) return;
  std::memcpy(text, s, n + 1);
  length = static_cast<int32_t>(n);
}

StringBuffer::StringBuffer(const StringBuffer& other)
    : ZorvaneObject(), validity(kValid), encodingTag(other.encodingTag), text(nullptr), capacity(0), length(0),
      growBy(200) {
  other.checkValid();
  initBlock(static_cast<int64_t>(other.length) + 1);
  if (text == emptyText) return;
  // Copies by length rather than up to the first zero, so embedded zero bytes survive.
  std::memcpy(text, other.text, static_cast<size_t>(other.length) + 1);
  length = other.length;
}

StringBuffer::StringBuffer(int size)
    : validity(kValid), encodingTag(0), text(nullptr), capacity(0), length(0), growBy(size > 0 ? size : 200) {
  initBlock(growBy);
}

StringBuffer::~StringBuffer() {
  // Clearing the marker lets checkValid notice use after destruction, as long as the memory has
  // not been reused.
  validity = 0;
  if (text != emptyText && text != nullptr) HeapFree(heap(), 0, text);
  std::memset(static_cast<void*>(&text), 0xDD, sizeof text);
  capacity = length = growBy = static_cast<int32_t>(0xDDDDDDDDu);
}

void StringBuffer::checkValid() const {
  if (validity != kValid) crashOnBadObject("StringBuffer");
}

// Tells whether p points into the current block, spare room included. Callers ask before they move
// or shift the text, which would spoil such a source.
bool StringBuffer::isOwnText(const void* p) const {
  if (p == nullptr || text == emptyText) return false;
  auto a = reinterpret_cast<uintptr_t>(p);
  auto b = reinterpret_cast<uintptr_t>(text);
  return a >= b && a < b + static_cast<uintptr_t>(capacity);
}

// Refusing a capacity not above length keeps a byte for the terminator. When HeapReAlloc fails it
// leaves the old block valid, so the object stays usable; when it succeeds the block may have
// moved, and pointers into the old text are dead.
bool StringBuffer::growTo(int64_t newCapacity) {
  if (newCapacity <= length || newCapacity > kMaxCapacity) return false;
  char* block;
  if (text == emptyText) {
    block = allocBlock(newCapacity);
    if (block != nullptr) block[0] = '\0';
  } else {
    block = static_cast<char*>(HeapReAlloc(heap(), 0, text, static_cast<SIZE_T>(newCapacity)));
  }
  if (block == nullptr) return false;
  text = block;
  capacity = static_cast<int32_t>(newCapacity);
  return true;
}

// Makes the growth step follow the size. A default buffer of 202 bytes given a 300-byte string
// grows to 300 + 202 + 1 = 503, and growBy becomes 251; from 500000 on the step stays fixed.
void StringBuffer::updateGrowBy() {
  if (growBy >= kGrowByCap) return;
  int32_t half = capacity / 2;
  growBy = half < kGrowByCap ? half : kGrowByCap;
}

void StringBuffer::setLength(int n) {
  length = n;
  // The shared empty text already holds its terminator; threads never write to it.
  if (text != emptyText) text[length] = '\0';
}

void StringBuffer::minimizeMemory() {
  checkValid();
  // Shrinks only when more than four bytes would be spare: length 10 in a block of 202 goes down
  // to 11.
  if (capacity > static_cast<int64_t>(length) + 4) growTo(static_cast<int64_t>(length) + 1);
}

bool StringBuffer::expectNumBytes(int n) {
  checkValid();
  if (n <= 0) return true;
  int64_t need = static_cast<int64_t>(length) + n;
  // Strictly less, because the terminator needs the byte at index need.
  if (need < capacity) return true;
  return growTo(need + growBy + 1);
}

// The caller receives the block itself and must free it with HeapFree on the process heap; the
// buffer starts over with a new one of growBy bytes. The result is null when the text was
// emptyText and not even one byte can be allocated.
char* StringBuffer::detachString(int* lengthOut) {
  checkValid();
  char* out;
  if (text == emptyText) {
    out = allocBlock(1);
    if (out != nullptr) out[0] = '\0';
    if (lengthOut) *lengthOut = 0;
  } else {
    out = text;
    if (lengthOut) *lengthOut = length;
  }
  initBlock(growBy);
  return out;
}

void StringBuffer::takeFromDb(DataBuffer& db) {
  checkValid();
  clear();
  uint32_t n = db.getSize();
  // replaceByConverted adds a zero, so an empty conversion arrives here with size 1 and leaves the
  // text empty.
  if (n < 2) return;
  const uint8_t* bytes = db.getData();
  bool terminated = bytes[n - 1] == 0;
  // Taking over the block needs a final zero to serve as terminator, memory that db owns, and a
  // capacity that fits the signed field. The block must also come from the process heap, since the
  // destructor frees it there.
  if (terminated && !db.isBorrowed() && db.getCapacity() <= static_cast<uint32_t>(kMaxCapacity)) {
    if (text != emptyText) HeapFree(heap(), 0, text);
    text = reinterpret_cast<char*>(db.getData());
    capacity = static_cast<int32_t>(db.getCapacity());
    length = static_cast<int32_t>(n - 1);
    growBy = 1024;
    db.releaseData();
    return;
  }
  // A borrowed or unterminated block can't become ours: copy the bytes instead.
  if (n - (terminated ? 1 : 0) > static_cast<uint32_t>(kMaxCapacity - 1)) return;
  appendN(bytes, static_cast<int>(n - (terminated ? 1 : 0)));
  DataBuffer dropped;
  dropped.moveFrom(db);
}

// ---------------- access ----------------

char StringBuffer::charAt(int i) const {
  checkValid();
  // An index outside the text gives 0, which looks the same as an embedded zero byte.
  if (i < 0 || i >= length) return 0;
  return text[i];
}

char StringBuffer::lastChar() const {
  checkValid();
  return length > 0 ? text[length - 1] : 0;
}

void StringBuffer::setEncodingTag(int tag) { encodingTag = (tag >= 0 && tag <= 2) ? static_cast<uint8_t>(tag) : 0; }

// ---------------- setting and appending ----------------

void StringBuffer::clear() {
  checkValid();
  setLength(0);
}

void StringBuffer::setString(const char* s) {
  checkValid();
  if (s == nullptr) {
    clear();
    return;
  }
  // clear() below writes a zero over text[0], so a source inside this block has to be moved before
  // the terminator changes.
  if (isOwnText(s)) {
    // A text inside our own block always fits where it is.
    size_t n = std::strlen(s);
    std::memmove(text, s, n);
    setLength(static_cast<int>(n));
    return;
  }
  clear();
  append(s);
}

void StringBuffer::setSb(const StringBuffer& other) {
  checkValid();
  // Without this test clear() would wipe the source before it is copied.
  if (&other == this) return;
  clear();
  appendN(other.text, other.length);
}

// Expects n above 0, as both callers ensure. The offset of a source inside this block is taken
// before growTo, which may move the block, and turned back into a pointer afterwards. If growth
// fails, the text stays unchanged.
void StringBuffer::appendBytes(const char* bytes, int n, bool cString) {
  int64_t need = static_cast<int64_t>(length) + n;
  if (need >= capacity) {
    bool own = isOwnText(bytes);
    uintptr_t offset = own ? static_cast<uintptr_t>(bytes - text) : 0;
    if (!growTo(need + growBy + (cString ? 1 : 0))) return;
    updateGrowBy();
    if (own) bytes = text + offset;
  }
  std::memmove(text + length, bytes, static_cast<size_t>(n));
  setLength(static_cast<int>(need));
}

void StringBuffer::append(const char* s) {
  checkValid();
  if (s == nullptr) return;
  size_t n = std::strlen(s);
  if (n == 0) {
    setLength(length);
    return;
  }
  if (n > static_cast<size_t>(kMaxCapacity)) return;
  appendBytes(s, static_cast<int>(n), true);
}

void StringBuffer::appendN(const void* bytes, int n) {
  checkValid();
  if (bytes == nullptr || n <= 0) return;
  appendBytes(static_cast<const char*>(bytes), n, false);
}

void StringBuffer::appendChar(char c) {
  checkValid();
  // Two bytes are needed from length on, one for c and one for the terminator.
  if (static_cast<int64_t>(length) + 1 >= capacity) {
    if (!growTo(static_cast<int64_t>(length) + growBy + 1)) return;
    updateGrowBy();
  }
  text[length] = c;
  setLength(length + 1);
}

void StringBuffer::appendCharN(char c, int n) {
  for (int i = 0; i < n; ++i) appendChar(c);
}

void StringBuffer::appendSb(const StringBuffer& other) {
  other.checkValid();
  // Appending a buffer to itself works, because appendBytes recognises a source in its own block.
  appendN(other.text, other.length);
}

void StringBuffer::appendDb(const DataBuffer& db) {
  uint32_t n = db.getSize();
  if (n == 0 || n > static_cast<uint32_t>(kMaxCapacity)) return;
  appendN(db.getData(), static_cast<int>(n));
}

void StringBuffer::appendInt(int v) {
  // The longest value, -2147483648, takes 12 bytes with its terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", v);
  append(buf);
}

void StringBuffer::prepend(const char* s) {
  checkValid();
  if (s == nullptr || *s == '\0') return;
  size_t n = std::strlen(s);
  int64_t need = static_cast<int64_t>(length) + static_cast<int64_t>(n);
  if (need > kMaxCapacity) return;
  char* copy = nullptr;
  // Shifting the text would overwrite a source inside it, and growth could free the block it lies
  // in, so such a source is copied first.
  if (isOwnText(s)) {
    copy = allocBlock(static_cast<int64_t>(n));
    if (copy == nullptr) return;
    std::memcpy(copy, s, n);
    s = copy;
  }
  if (need >= capacity && !growTo(need + growBy + 1)) {
    if (copy) HeapFree(heap(), 0, copy);
    return;
  }
  // The extra byte carries the terminator along, which is why setLength is not called.
  std::memmove(text + n, text, static_cast<size_t>(length) + 1);
  std::memcpy(text, s, n);
  length = static_cast<int32_t>(need);
  if (copy) HeapFree(heap(), 0, copy);
}

// Writes uppercase hex with a space after every second byte and a line feed after every sixteenth,
// so the bytes 01 AB FF give "01AB FF".
void StringBuffer::appendHexDump(const void* bytes, int n) {
  static const char kDigits[] = "0123456789ABCDEF";
  checkValid();
  if (bytes == nullptr || n < 1) return;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  char piece[512];
  int used = 0;
  for (int i = 0; i < n; ++i) {
    piece[used++] = kDigits[p[i] >> 4];
    piece[used++] = kDigits[p[i] & 0x0F];
    if ((i + 1) % 2 == 0) piece[used++] = ' ';
    if ((i + 1) % 16 == 0) piece[used++] = '\n';
    // One byte adds at most 4 characters, so flushing above 500 keeps used at 504 or less, inside
    // the 512.
    if (used > 500) {
      appendN(piece, used);
      used = 0;
    }
  }
  if (used > 0) appendN(piece, used);
}

void StringBuffer::appendLastError() { appendWindowsError(GetLastError()); }

void StringBuffer::appendWindowsError(DWORD code) {
  checkValid();
  char* msg = nullptr;
  // With ALLOCATE_BUFFER the system stores the address of its own block in msg, which LocalFree
  // must release. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are passed.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                           nullptr, code, 0x400, reinterpret_cast<LPSTR>(&msg), 0, nullptr);
  if (n == 0 || msg == nullptr) return;
  append(msg);
  // System messages usually end in a line break. The trim covers the whole text, so blanks at its
  // front go as well.
  trim2();
  LocalFree(msg);
}

// ---------------- queries ----------------

bool StringBuffer::equals(const char* s) const {
  checkValid();
  // Null matches the empty string here and in equalsIgnoreCase, while beginsWith, endsWith and
  // contains answer false to it.
  if (s == nullptr) return text[0] == '\0';
  return std::strcmp(text, s) == 0;
}

bool StringBuffer::equalsIgnoreCase(const char* s) const {
  checkValid();
  if (s == nullptr) return text[0] == '\0';
  const char* a = text;
  for (;; ++a, ++s) {
    // Only A to Z are folded; accented letters must match byte for byte.
    char x = asciiLower(*a), y = asciiLower(*s);
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

int StringBuffer::compare(const char* s) const {
  checkValid();
  int r = std::strcmp(text, s ? s : "");
  // strcmp promises just the sign of its result, so it is brought to -1, 0 or 1.
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool StringBuffer::beginsWith(const char* s) const {
  checkValid();
  if (s == nullptr) return false;
  return std::strncmp(text, s, std::strlen(s)) == 0;
}

bool StringBuffer::endsWith(const char* s) const {
  checkValid();
  if (s == nullptr) return false;
  size_t n = std::strlen(s);
  if (n > static_cast<size_t>(length)) return false;
  return std::memcmp(text + length - n, s, n) == 0;
}

bool StringBuffer::contains(const char* s) const {
  checkValid();
  if (s == nullptr) return false;
  return std::strstr(text, s) != nullptr;
}

bool StringBuffer::containsNoCase(const char* s) const {
  checkValid();
  if (s == nullptr || length == 0) return false;
  return stristr(text, s) != nullptr;
}

bool StringBuffer::containsChar(char c) const {
  checkValid();
  // strchr also finds the terminator, so asking for a zero byte gives true.
  return std::strchr(text, c) != nullptr;
}

int StringBuffer::countChar(char c) const {
  checkValid();
  int count = 0;
  for (int i = 0; i < length; ++i)
    if (text[i] == c) ++count;
  return count;
}

bool StringBuffer::is7bit(int n) const {
  checkValid();
  // An n of 0 or less, or beyond the text, checks the whole text; convertEncoding passes 0 for
  // that.
  int end = (n <= 0 || n > length) ? length : n;
  for (int i = 0; i < end; ++i)
    if (static_cast<uint8_t>(text[i]) >= 0x80) return false;
  return true;
}

int StringBuffer::intValue() const {
  checkValid();
  // "%d" semantics, with out-of-range values clamped instead of undefined.
  char* end = nullptr;
  // strtoll skips leading blanks, stops at the first character that is no digit and saturates on
  // overflow: "12ab" gives 12, and "-3000000000" is clamped below to the lowest int.
  long long v = std::strtoll(text, &end, 10);
  if (end == text) return 0;
  if (v > 0x7FFFFFFFLL) return 0x7FFFFFFF;
  if (v < -0x80000000LL) return static_cast<int>(-0x7FFFFFFFLL - 1);
  return static_cast<int>(v);
}

// The result lasts until the next call on the same thread; copy it when two numbers are needed at
// once.
const char* StringBuffer::formatIntStatic(int v) {
  // Per thread, so that the upload worker and the host's thread never share it.
  thread_local char buf[16];
  std::snprintf(buf, sizeof buf, "%d", v);
  return buf;
}

// ---------------- editing in place ----------------

void StringBuffer::trimSpaceTab() {
  checkValid();
  int b = 0, e = length;
  while (b < e && isSpaceTab(text[b])) ++b;
  while (e > b && isSpaceTab(text[e - 1])) --e;
  // For an all-blank text b equals e, so nothing is moved and the length becomes 0.
  if (b > 0) std::memmove(text, text + b, static_cast<size_t>(e - b));
  setLength(e - b);
}

void StringBuffer::trim2() {
  checkValid();
  int b = 0, e = length;
  while (b < e && isBlank(text[b])) ++b;
  while (e > b && isBlank(text[e - 1])) --e;
  if (b > 0) std::memmove(text, text + b, static_cast<size_t>(e - b));
  setLength(e - b);
}

void StringBuffer::collapseWhitespace() {
  checkValid();
  int w = 0;
  for (int r = 0; r < length; ++r) {
    char c = text[r];
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    // Comparing with the last byte written shrinks a mixed run to one space: "a \r\n\tb" becomes
    // "a b". A run at the front keeps one space too.
    if (c == ' ' && w > 0 && text[w - 1] == ' ') continue;
    text[w++] = c;
  }
  setLength(w);
}

void StringBuffer::removeChar(char c) { removeCharFrom(c, 0); }

void StringBuffer::removeCharFrom(char c, int pos) {
  checkValid();
  if (pos < 0 || pos >= length) return;
  // w trails r, so kept bytes slide left in one pass without a second buffer, and those before pos
  // are untouched.
  int w = pos;
  for (int r = pos; r < length; ++r)
    if (text[r] != c) text[w++] = text[r];
  setLength(w);
}

void StringBuffer::truncateAtChar(char c) {
  checkValid();
  // Unlike strchr, memchr over length looks past embedded zeros and does not match the terminator.
  const void* p = std::memchr(text, c, static_cast<size_t>(length));
  if (p != nullptr) setLength(static_cast<int>(static_cast<const char*>(p) - text));
}

void StringBuffer::replaceChar(char a, char b) {
  checkValid();
  for (int i = 0; i < length; ++i)
    if (text[i] == a) text[i] = b;
}

void StringBuffer::replaceAnyOf5(const char* set, char c) {
  checkValid();
  // set must have five readable bytes. A four-character literal qualifies through its terminator,
  // which then makes zero bytes in the text match as well.
  if (set == nullptr) return;
  for (int i = 0; i < length; ++i)
    if (std::memchr(set, text[i], 5) != nullptr) text[i] = c;
}

void StringBuffer::shorten(int n) {
  checkValid();
  if (n <= 0) return;
  setLength(n >= length ? 0 : length - n);
}

// Folds ASCII and the Latin-1 capitals, which lie 0x20 below their small letters, so 0xC4 becomes
// 0xE4; 0xD7, the multiplication sign, is left out. The text must be in a single-byte code page of
// that layout: in UTF-8 the lead byte 0xC3 would turn into 0xE3.
void StringBuffer::toLowerCase() {
  checkValid();
  for (char* p = text; *p != '\0'; ++p) {
    uint8_t b = static_cast<uint8_t>(*p);
    if (b < 0x80)
      *p = asciiLower(*p);
    else if ((b >= 0xC0 && b <= 0xD6) || (b >= 0xD8 && b <= 0xDE))
      *p = static_cast<char>(b + 0x20);
  }
}

// Reverses the mapping of toLowerCase. 0xF7, the division sign, is left out, and 0xDF and 0xFF
// stay as they are, having no capital in Latin-1.
void StringBuffer::toUpperCase() {
  checkValid();
  for (char* p = text; *p != '\0'; ++p) {
    uint8_t b = static_cast<uint8_t>(*p);
    if (b < 0x80)
      *p = asciiUpper(*p);
    else if ((b >= 0xE0 && b <= 0xF6) || (b >= 0xF8 && b <= 0xFE))
      *p = static_cast<char>(b - 0x20);
  }
}

bool StringBuffer::replaceFirst(const char* find, const char* repl) {
  checkValid();
  if (find == nullptr || *find == '\0') return false;
  const char* hit = std::strstr(text, find);
  if (hit == nullptr) return false;
  if (repl == nullptr) repl = "";
  int64_t pos = hit - text;
  int64_t findLen = static_cast<int64_t>(std::strlen(find));
  int64_t replLen = static_cast<int64_t>(std::strlen(repl));
  int64_t tailLen = length - pos - findLen;
  // Replacing "-" by "+++" in "a-b-c" has pos 1 and tailLen 3, so newLen is 1 + 3 + 3 = 7.
  int64_t newLen = pos + replLen + tailLen;
  if (newLen >= kMaxCapacity) return false;
  // Replacement and tail go through a temporary block: either may lie in our own text.
  char* tmp = allocBlock(replLen + tailLen + 1);
  // The spare byte in the size keeps the request above 0 when replacement and tail are both empty,
  // which allocBlock would refuse.
  if (tmp == nullptr) return false;
  std::memcpy(tmp, repl, static_cast<size_t>(replLen));
  std::memcpy(tmp + replLen, hit + findLen, static_cast<size_t>(tailLen));
  // growTo may move the block and leave hit dangling, so from here on only pos and tmp are used.
  if (newLen >= capacity) {
    if (!growTo(newLen + growBy + 1)) {
      HeapFree(heap(), 0, tmp);
      return false;
    }
    updateGrowBy();
  }
  std::memcpy(text + pos, tmp, static_cast<size_t>(replLen + tailLen));
  setLength(static_cast<int>(newLen));
  HeapFree(heap(), 0, tmp);
  return true;
}

// Builds the result in a second buffer and takes over its block at the end, so find and repl may
// point into this text, and inserted text is not searched again. Returns the number of
// replacements, or 0 with the text unchanged when memory ran out.
int StringBuffer::replaceAll(const char* find, const char* repl) {
  checkValid();
  if (find == nullptr || *find == '\0') return 0;
  if (std::strstr(text, find) == nullptr) return 0;
  if (repl == nullptr) repl = "";
  size_t findLen = std::strlen(find);
  int replLen = static_cast<int>(std::strlen(repl));
  StringBuffer out(growBy);
  if (out.text == emptyText) return 0;
  int count = 0;
  // appendN reports no failure, so the length the result should reach is added up alongside.
  int64_t expected = 0;
  const char* p = text;
  for (const char* hit; (hit = std::strstr(p, find)) != nullptr; p = hit + findLen) {
    int piece = static_cast<int>(hit - p);
    out.appendN(p, piece);
    out.appendN(repl, replLen);
    expected += piece + replLen;
    ++count;
  }
  // Measured from length, so bytes behind an embedded zero, where strstr stops, are carried over
  // too.
  int rest = static_cast<int>(text + length - p);
  out.appendN(p, rest);
  expected += rest;
  // Any failed growth left the result short: keep the old text.
  if (out.length != expected) return 0;
  if (text != emptyText) HeapFree(heap(), 0, text);
  text = out.text;
  capacity = out.capacity;
  length = out.length;
  growBy = out.growBy;
  // out must not free the block just taken over, and emptyText is what its destructor leaves
  // alone.
  out.text = emptyText;
  out.capacity = 1;
  out.length = 0;
  return count;
}

void StringBuffer::encodeXmlEntities() {
  // The ampersand must go first; later it would hit the ones just written and turn "&lt;" into
  // "&amp;lt;".
  replaceAll("&", "&amp;");
  replaceAll("<", "&lt;");
  replaceAll(">", "&gt;");
  replaceAll("\"", "&quot;");
}

void StringBuffer::toCRLF() {
  checkValid();
  int crs = countChar('\r');
  int lfs = countChar('\n');
  // Make room first so that a failed growth leaves the text as it was.
  if (lfs > crs && !expectNumBytes(lfs - crs)) return;
  // Dropping the CRs first keeps an existing CRLF from getting a second CR; a lone CR disappears.
  removeChar('\r');
  // Filled from the back so that no unread byte is overwritten. "a\nb\r\n" is 4 bytes once its CR
  // is gone; its 2 line feeds make newLen 6, and the result is "a\r\nb\r\n".
  int newLen = length + lfs;
  int w = newLen;
  for (int r = length - 1; r >= 0; --r) {
    char c = text[r];
    text[--w] = c;
    if (c == '\n') text[--w] = '\r';
  }
  setLength(newLen);
}

void StringBuffer::toLF() {
  checkValid();
  int w = 0;
  for (int r = 0; r < length; ++r) {
    // A CR without a following LF stays: "a\rb\r\n" becomes "a\rb\n".
    if (text[r] == '\r' && r + 1 < length && text[r + 1] == '\n') continue;
    text[w++] = text[r];
  }
  setLength(w);
}

void StringBuffer::stripDirectory() {
  checkValid();
  int last = -1;
  for (int i = 0; i < length; ++i)
    if (text[i] == '/' || text[i] == '\\') last = i;
  // Without a separator the text is already a bare name; one that ends in a separator becomes
  // empty.
  if (last < 0) return;
  int n = length - last - 1;
  std::memmove(text, text + last + 1, static_cast<size_t>(n));
  setLength(n);
}

// ---------------- splitting ----------------

namespace {
// A new part holding n bytes of text; null when it could not be made whole.
StringBuffer* makePart(const char* bytes, size_t n) {
  // The limit keeps n + 1 within an int.
  if (n > static_cast<size_t>(kMaxCapacity - 1)) return nullptr;
  auto* part = new (std::nothrow) StringBuffer(static_cast<int>(n) + 1);
  if (part == nullptr) return nullptr;
  part->appendN(bytes, static_cast<int>(n));
  // A short size is the only sign that appendN ran out of memory.
  if (static_cast<size_t>(part->getSize()) != n) {
    delete part;
    return nullptr;
  }
  part->minimizeMemory();
  return part;
}

// Appends a part to out; false (nothing kept) when either allocation fails.
bool addPart(ExtPtrArray& out, const char* bytes, size_t n) {
  StringBuffer* part = makePart(bytes, n);
  if (part == nullptr) return false;
  if (!out.appendPtr(static_cast<ZorvaneObject*>(part))) {
    // The array did not take the part, so it is still ours to free.
    delete part;
    return false;
  }
  return true;
}
}  // namespace

// Adds to out without clearing it. Empty parts count: "a,,b" gives three and "a," two, while an
// empty text gives none. With quotes on, a,"b,c",d gives three parts, and the middle one keeps its
// quotes. When a part cannot be stored, splitting ends and the earlier parts remain.
void StringBuffer::split(ExtPtrArray& out, char delimiter, bool quotes, bool escapes) const {
  checkValid();
  const size_t n = std::strlen(text);
  if (n == 0) return;
  // Every byte but a splitting delimiter stays in its part, so a part is always
  // one contiguous run of the text.
  size_t start = 0;
  bool escaped = false, inQuotes = false;
  for (size_t i = 0; i < n; ++i) {
    const char c = text[i];
    // An escaped byte is passed over before the quote and delimiter tests, so it neither toggles
    // quoting nor splits; its backslash stays in the part.
    if (escapes && escaped) {
      escaped = false;
    } else if (escapes && c == '\\') {
      escaped = true;
    } else if (quotes && c == '"') {
      inQuotes = !inQuotes;
    } else if (!inQuotes && c == delimiter) {
      if (!addPart(out, text + start, i - start)) return;
      start = i + 1;
    }
  }
  addPart(out, text + start, n - start);
}

// Unlike split, this makes no empty parts: ",,a,,b" cut at "," gives a and b. A maxParts of 0
// means no limit; otherwise the text behind the last allowed part is dropped.
void StringBuffer::splitAtString(const StringBuffer& separator, ExtPtrArray& out, int maxParts) const {
  checkValid();
  separator.checkValid();
  const char* p = text;
  const char* sep = separator.getString();
  const size_t sepLen = std::strlen(sep);
  // An empty separator would match in the loop below without moving p, which would then not end.
  if (sepLen == 0) {
    if (*p != '\0') addPart(out, p, std::strlen(p));
    return;
  }
  int made = 0;
  while (*p != '\0') {
    if (std::strncmp(p, sep, sepLen) == 0) {
      p += sepLen;
      continue;
    }
    const char* next = std::strstr(p, sep);
    const size_t len = next != nullptr ? static_cast<size_t>(next - p) : std::strlen(p);
    if (!addPart(out, p, len)) return;
    ++made;
    if (maxParts != 0 && made >= maxParts) return;
    p += len;
    if (next != nullptr) p += sepLen;
  }
}

void StringBuffer::splitNameValue(StringBuffer& name, StringBuffer& value) const {
  checkValid();
  // The outputs may be this buffer itself: work on a copy.
  StringBuffer copy(*this);
  name.clear();
  value.clear();
  const char* p = copy.getString();
  if (*p == '\0') return;

  while (isBlank(*p)) ++p;
  // The first = decides, so a=b=c gives the name a and the value b=c. Without one the whole text
  // is the name and value stays empty.
  const char* eq = std::strchr(p, '=');
  if (eq == nullptr) {
    name.append(p);
    name.trim2();
    return;
  }
  name.appendN(p, static_cast<int>(eq - p));
  name.trim2();

  p = eq + 1;
  while (isBlank(*p)) ++p;
  // If "a b" in quotes follows the =, the opening quote is skipped here, trim2 removes blanks
  // behind the closing one, and shorten drops that, leaving a b.
  if (*p == '"') ++p;
  value.append(p);
  value.trim2();
  if (value.lastChar() == '"') value.shorten(1);
}

// ---------------- code-page conversion ----------------

void StringBuffer::replaceByConverted(DataBuffer& converted) {
  // The terminator lets the block become ours without a copy.
  converted.appendByte(0);
  // takeFromDb clears the old text, which is why the converters read from it into a separate
  // DataBuffer first.
  takeFromDb(converted);
}

void StringBuffer::utf8ToAnsi() {
  checkValid();
  EncodingConvert conv;
  DataBuffer out;
  // 65001 is the Windows code page number of UTF-8.
  conv.convertToAnsi(65001, text, static_cast<uint32_t>(length), out);
  replaceByConverted(out);
}

void StringBuffer::ansiToCodePage(int codePage) {
  checkValid();
  EncodingConvert conv;
  DataBuffer out;
  conv.convertFromAnsi(codePage, text, static_cast<uint32_t>(length), out);
  replaceByConverted(out);
}

void StringBuffer::convertEncoding(int fromCodePage, int toCodePage) {
  checkValid();
  if (length == 0 || fromCodePage == 0 || toCodePage == 0) return;
  // ASCII bytes mean the same in these code pages, so pure 7-bit text needs no conversion.
  if (fromCodePage == 437 && (toCodePage == 65001 || toCodePage == 1252 || toCodePage == 28591) && is7bit(0))
    return;
  EncodingConvert conv;
  DataBuffer out;
  conv.convert(fromCodePage, toCodePage, text, static_cast<uint32_t>(length), out);
  replaceByConverted(out);
}

// ---- whole-file loading ----

namespace {
// The text, its terminator and the reading slack must fit the 32-bit signed length.
constexpr uint64_t kMaxTextFile = 0x7FFFFFFFull - 200;
}  // namespace

// Returns a new object that the caller must delete, or null on failure; log may be null.
StringBuffer* StringBuffer::loadFile(XString& path, LogBase* log) {
  // The whole path is kept: cutting a long one would name another file.
  StringBuffer working(path.getUtf8());
  // "file:///C|/dir/x" names C:/dir/x; an absolute path keeps its root slash.
  if (working.getSize() >= 8 && stristr(working.getString(), "file:///") == working.getString()) {
    // Skipping 7 characters keeps the third slash. The rest of the first example is "/C|/dir/x",
    // where a letter followed by : or | marks a drive and the slash goes; "/tmp/x" keeps it.
    // setString accepts this pointer into its own text.
    const char* rest = working.getString() + 7;
    const bool drive = ((rest[1] >= 'A' && rest[1] <= 'Z') || (rest[1] >= 'a' && rest[1] <= 'z')) &&
                       (rest[2] == ':' || rest[2] == '|');
    working.setString(drive ? rest + 1 : rest);
  }
  working.replaceChar('|', ':');

  bool ok = false;
  const int64_t size = fileSize64ByName(working.getString(), log, &ok);
  if (ok && static_cast<uint64_t>(size) > kMaxTextFile) {
    if (log) log->logError("File too large to hold in memory");
    return nullptr;
  }
  if (!ok) return nullptr;

  // The 200 spare bytes cover the n + 4 that loadFromFile asks for, so an unchanged file is read
  // without another allocation.
  StringBuffer* sb = new (std::nothrow) StringBuffer(static_cast<int>(size + 200));
  if (sb == nullptr) {
    if (log) log->logError("File too large to hold in memory.");
    return nullptr;
  }
  XString workingPath;
  workingPath.setFromUtf8(working.getString());
  if (!sb->loadFromFile(workingPath, log)) {
    delete sb;
    return nullptr;
  }
  return sb;
}

// Adds the file's bytes behind the text already held. The failure returns leave length as it was,
// so the earlier text stays usable.
bool StringBuffer::loadFromFile(XString& path, LogBase* log) {
  checkValid();
  HANDLE h = openFileForRead(path, nullptr, log);
  if (h == INVALID_HANDLE_VALUE) return false;

  DWORD high = 0;
  // A low half of 0xFFFFFFFF can also be part of a real size, so the error code has to tell the
  // two apart. It is cleared first because a successful call need not reset it.
  SetLastError(0);
  const DWORD low = GetFileSize(h, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != 0) {
    if (log) {
      StringBuffer text;
      // Taken before CloseHandle, which may set the error code itself.
      text.appendLastError();
      log->logError(text.getString());
      log->logData("filename", path.getAnsi());
      log->logError("Failed to get file size when loading string from file");
    }
    CloseHandle(h);
    return false;
  }
  const uint64_t size = (static_cast<uint64_t>(high) << 32) | low;
  // An empty file counts as success and leaves the text as it was.
  if (size == 0) {
    CloseHandle(h);
    return true;
  }
  // Both halves are read, so a file of 4 GiB or more is refused, never cut.
  if (size > kMaxTextFile || static_cast<uint64_t>(length) + size > kMaxTextFile) {
    if (log) {
      log->logError("File too large to hold in memory");
      log->logData("filename", path.getAnsi());
    }
    CloseHandle(h);
    return false;
  }
  const int n = static_cast<int>(size);
  // Success also means that text is a real block: emptyText, with capacity 1, cannot meet this
  // request without growing.
  if (!expectNumBytes(n + 4)) {
    if (log) {
      log->logError("Out of memory reading file into string buffer");
      log->logDataLong("fileSize", n);
    }
    CloseHandle(h);
    return false;
  }
  DWORD got = 0;
  if (!ReadFile(h, text + length, static_cast<DWORD>(n), &got, nullptr)) {
    // ReadFile may have written over the terminator; putting it back at the old length restores
    // the earlier text.
    text[length] = '\0';
    if (log) {
      StringBuffer err;
      err.appendLastError();
      log->logError(err.getString());
      log->logData("filename", path.getAnsi());
      log->logError("Failed to read data from file");
    }
    CloseHandle(h);
    return false;
  }
  if (got < static_cast<DWORD>(n)) {
    text[length] = '\0';
    if (log) {
      StringBuffer number;
      number.appendInt(n);
      log->logData("filesize", number.getString());
      number.clear();
      number.appendInt(static_cast<int>(got));
      log->logData("bytes_received", number.getString());
      log->logData("filename", path.getAnsi());
      log->logError("Failed to read the entire file");
    }
    CloseHandle(h);
    return false;
  }
  setLength(length + n);

  const uint8_t* t = reinterpret_cast<const uint8_t*>(text);
  if (length >= 2 && ((t[0] == 0xFF && t[1] == 0xFE) || (t[0] == 0xFE && t[1] == 0xFF))) {
    // FF FE marks little-endian UTF-16, code page 1200, and FE FF big-endian, 1201; either way the
    // buffer ends up holding UTF-8.
    const int from = t[0] == 0xFF ? 1200 : 1201;
    DataBuffer utf8;
    EncodingConvert conv;
    conv.convert(from, 65001, text, static_cast<uint32_t>(length), utf8);
    clear();
    appendDb(utf8);
  } else if (length > 3 && t[0] == 0xEF && t[1] == 0xBB && t[2] == 0xBF) {
    // Cuts the three-byte UTF-8 mark so that it does not count as text.
    std::memmove(text, text + 3, static_cast<size_t>(length - 3));
    setLength(length - 3);
  }
  CloseHandle(h);
  return true;
}
