/*
 * Converts text between code pages and appends the result to a DataBuffer. The public entry points
 * lead to convertMain, which peels off the forms needing a transform before or after (ISO-2022,
 * Mac Arabic, UTF-7, UTF-32, big-endian UTF-16) and hands the rest to convertViaUnicode. That
 * function picks one direct loop, or two legs with UTF-16LE between them. The loops write through
 * OutCursor and pass unconvertible input to handlers chosen by errorAction, which read the leg
 * flags and page numbers set just before. A false result can still come with converted text in the
 * output.
 */
#include "core/encoding/EncodingConvert.h"

#include <cstring>
#include <utility>

#include "core/encoding/Charset.h"
#include "core/encoding/CodePageCache.h"
#include "core/encoding/ConvertState.h"
#include "core/encoding/EncodingUtf8.h"
#include "core/encoding/Japanese.h"
#include "core/encoding/Korean.h"
#include "core/encoding/Utf16.h"
#include "core/encoding/Utf7.h"
#include "core/encoding/Utf8.h"
#include "core/encoding/Utf8Char.h"
#include "platform/WinKernel.h"

namespace {

constexpr int kUtf16LE = 1200;
constexpr int kUtf16BE = 1201;
constexpr int kUtf7 = 65000;
constexpr int kUtf8 = 65001;
constexpr int kUtf32LE = 65005;
constexpr int kUtf32BE = 65006;
constexpr int kShiftJis = 932;
constexpr int kEucKr = 949;
constexpr int kMacArabic = 10004;
constexpr int kIso2022Kr = 50225;

// Buffer sizes are 32-bit, so sums and products are formed in 64 bits and compared with this limit
// before they are narrowed.
constexpr uint64_t kMaxBuffer = 0xFFFFFFFFull;

// The three pages are treated alike in both directions; the Japanese coder is not told which of
// them was asked for.
bool isIso2022Jp(int cp) { return cp == 50220 || cp == 50221 || cp == 50222; }

// Pages whose unmapped two-byte characters are handled as one character.
bool isDoubleBytePage(int cp) {
  // Consulted only after a lookup has failed. Mapped pairs are decoded from the table whatever the
  // page number is.
  return cp == 932 || cp == 936 || cp == 949 || cp == 950 || cp == 51932 || cp == 51936 || cp == 51949;
}

// The range tested is the capacity, not the size, because growth can move the whole block, its
// unused tail included.
bool pointsInto(const void* p, const DataBuffer& db) {
  const uint8_t* b = db.getData();
  if (b == nullptr || p == nullptr) return false;
  const uint8_t* q = static_cast<const uint8_t*>(p);
  return q >= b && q < b + db.getCapacity();
}

// A read-only view of caller bytes for the whole-buffer transforms.
void viewOf(DataBuffer& view, const uint8_t* bytes, uint32_t n) { view.borrowData(bytes, n); }

// Writes straight into a DataBuffer's block; commit() publishes the size. Between
// commit() and sync() the buffer may be appended to by other code.
class OutCursor {
 public:
  // Writing starts behind the bytes the buffer already holds, so every loop appends.
  explicit OutCursor(DataBuffer& db) : db_(db) { sync(); }
  // Early returns in the loops rely on this to publish the bytes written so far.
  ~OutCursor() { commit(); }
  OutCursor(const OutCursor&) = delete;
  OutCursor& operator=(const OutCursor&) = delete;

  // Room for n more bytes at p; false when the buffer cannot grow.
  bool reserve(uint32_t n) {
    // A null p means an empty or borrowed buffer; both must go through grow before anything is
    // written.
    if (p != nullptr && static_cast<uint32_t>(end - p) >= n) return true;
    return grow(n, true);
  }
  // The same, growing to exactly what is asked (for the first estimate of a leg).
  bool reserveExact(uint32_t n) {
    if (p != nullptr && static_cast<uint32_t>(end - p) >= n) return true;
    return grow(n, false);
  }
  void commit() {
    if (p != nullptr) db_.setSize(static_cast<uint32_t>(p - db_.getData()));
  }
  void sync() {
    // A borrowed block leaves both pointers null, which forces the next reserve to obtain an owned
    // block.
    uint8_t* d = db_.getData();
    if (d == nullptr || db_.isBorrowed()) {
      p = end = nullptr;
      return;
    }
    p = d + db_.getSize();
    end = d + db_.getCapacity();
  }
  // Stores the low 16 bits in little-endian order. Table entries can be passed with their mapped
  // flag still set, since the casts drop the higher bits.
  void put2(uint32_t unit) {
    p[0] = static_cast<uint8_t>(unit);
    p[1] = static_cast<uint8_t>(unit >> 8);
    p += 2;
  }

  uint8_t* p = nullptr;
  uint8_t* end = nullptr;

 private:
  bool grow(uint32_t n, bool geometric) {
    // The size must be published first: ensureCapacity can only preserve bytes the buffer knows
    // about, and the sum below starts from that size.
    commit();
    const uint64_t size = db_.getSize();
    const uint64_t need = size + n;
    if (need > kMaxBuffer) return false;
    // Growing by half keeps the number of reallocations low. With 1000 bytes held and 24 wanted,
    // need is 1024 and want becomes 1024 + 512 + 256 = 1792.
    uint64_t want = geometric ? need + need / 2 + 256 : need;
    if (want > kMaxBuffer) want = kMaxBuffer;
    // A borrowed block is never written: the growth moves it into an owned one.
    if (db_.isBorrowed() && want <= db_.getCapacity()) want = static_cast<uint64_t>(db_.getCapacity()) + 1;
    if (want > kMaxBuffer) return false;
    if (!db_.ensureCapacity(static_cast<uint32_t>(want))) {
      // The size was committed above, so nothing is lost, and null pointers keep the later commit
      // from computing a size out of a stale block.
      p = end = nullptr;
      return false;
    }
    sync();
    return p != nullptr && static_cast<uint32_t>(end - p) >= n;
  }

  DataBuffer& db_;
};

// Room for `extra` more bytes, so that a transform that appends at most that much never
// allocates, and so never loses text to a failed allocation while it reports success.
bool roomFor(DataBuffer& db, uint64_t extra) {
  uint64_t need = static_cast<uint64_t>(db.getSize()) + extra;
  if (need > kMaxBuffer) return false;
  if (need <= db.getCapacity() && db.getData() != nullptr && !db.isBorrowed()) return true;
  // A borrowed block is copied into an owned one on the first append: do it now.
  if (db.isBorrowed() && need <= db.getCapacity()) need = static_cast<uint64_t>(db.getCapacity()) + 1;
  // A need of zero counts as success without an allocation; a need beyond the 32-bit limit fails.
  if (need > kMaxBuffer || need == 0) return need == 0;
  return db.ensureCapacity(static_cast<uint32_t>(need));
}

// Room for one UTF-16 unit per remaining input byte.
bool reserveUtf16(OutCursor& o, uint32_t bytesLeft) {
  // One unit per byte is the upper bound for the table pages, where a single byte or a pair yields
  // one unit. Five bytes left ask for 10; from 0x80000000 bytes on, the product no longer fits and
  // the call fails.
  const uint64_t room = static_cast<uint64_t>(bytesLeft) * 2;
  return room <= kMaxBuffer && o.reserveExact(static_cast<uint32_t>(room));
}

// The copy through memcpy allows any alignment, which a cast to a 64-bit pointer would not.
inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint32_t unitAt(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8); }

// Mac Arabic text keeps digits and some punctuation in visual order inside right-to-left
// runs; this turns such runs back into logical order and folds those bytes onto their
// ASCII forms before the table leg.
bool isMacArabicRunByte(uint8_t b) {
  // The gaps matter: 0xA5, 0xAC, 0xBB and 0xBF are not run bytes, so each of them ends a run.
  return b == 0x81 || b == 0x8C || b == 0x93 || b == 0x98 || b == 0x9B || (b >= 0xA0 && b <= 0xA4) ||
         (b >= 0xA6 && b <= 0xAB) || (b >= 0xAD && b <= 0xBA) || (b >= 0xBC && b <= 0xBE) || b == 0xC0 ||
         (b >= 0xDB && b <= 0xDF) || (b >= 0xFB && b <= 0xFD);
}

// The end pointer is exclusive, hence the decrement before each swap. In an odd-length range the
// middle byte is swapped with itself.
void reverseBytes(uint8_t* first, uint8_t* last) {
  while (first < last) {
    --last;
    const uint8_t t = *first;
    *first = *last;
    *last = t;
    ++first;
  }
}

// Works in place in one pass. B1 B2 B3 20 is folded byte by byte to 31 32 33, and when the space
// ends the run these three are reversed to 33 32 31. Run membership is tested on b, the value
// before folding; testing the folded byte would end each run too early.
void macArabicPrePass(uint8_t* p, uint32_t n) {
  bool inRun = false;
  uint32_t start = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    if (!inRun) {
      if (isMacArabicRunByte(b)) {
        inRun = true;
        start = i;
      }
    } else if (b < 0x20 || !isMacArabicRunByte(b)) {
      // The run covers start up to but not including i. A run of one byte needs no reversal, and
      // the byte that ended the run keeps its place.
      if (i - start > 1) reverseBytes(p + start, p + i);
      inRun = false;
    }
    if (b >= 0xB0 && b <= 0xB9) {
      // Digits: 0xB1 - 0x80 = 0x31, the ASCII '1'.
      p[i] = static_cast<uint8_t>(b - 0x80);
    } else if (b >= 0xA0 && b <= 0xAF && b != 0xA5 && b != 0xAC) {
      // Punctuation with the same offset: 0xA8 becomes 0x28, '('. The excluded 0xA5 and 0xAC stay
      // as they are for the table.
      p[i] = static_cast<uint8_t>(b - 0x80);
    } else if (b == 0xBA || b == 0xBC || b == 0xBD || b == 0xBE || (b >= 0xDB && b <= 0xDF) ||
               (b >= 0xFB && b <= 0xFD)) {
      p[i] = static_cast<uint8_t>(b - 0x80);
    } else if (b == 0x81) {
      // This byte moves to another position of the page instead of to ASCII; the table leg then
      // looks up 0xA0.
      p[i] = 0xA0;
    }
  }
  // A run that reaches the end of the text has no following byte to close it, so it is reversed
  // here.
  if (inRun && n - start > 1) reverseBytes(p + start, p + n);
}

const char kHexUpper[] = "0123456789ABCDEF";

// The page's lookup towards UTF-16 when it is a single-byte page with a table.
const ToUnicodeTable* singleByteTable(int cp) {
  // Null stands for an unknown page as well as for a multi-byte one; in both cases the caller
  // falls through to a more general route.
  const ToUnicodeTable* t = CodePageCache::toUnicode(cp);
  return t != nullptr && !t->multiByte ? t : nullptr;
}

// UTF-8 of a BMP unit that is no surrogate; returns the bytes written.
inline int putUtf8(uint32_t u, uint8_t* o) {
  if (u < 0x80) {
    o[0] = static_cast<uint8_t>(u);
    return 1;
  }
  // Two bytes: U+00E9 gives 0xC0 | 3 = C3 and 0x80 | 0x29 = A9.
  if (u < 0x800) {
    o[0] = static_cast<uint8_t>(0xC0 | u >> 6);
    o[1] = static_cast<uint8_t>(0x80 | (u & 0x3F));
    return 2;
  }
  // Three bytes: U+20AC gives E2 82 AC. Surrogates must be kept out by the caller, as they would
  // be written like other units.
  o[0] = static_cast<uint8_t>(0xE0 | u >> 12);
  o[1] = static_cast<uint8_t>(0x80 | (u >> 6 & 0x3F));
  o[2] = static_cast<uint8_t>(0x80 | (u & 0x3F));
  return 3;
}

}  // namespace

// Drop is the starting action. The temporary converters made inside the handlers depend on it:
// with Drop they call no handler themselves, so handling cannot recurse.
EncodingConvert::EncodingConvert()
    : errorAction(Drop),
      alternateCodePage(0),
      substituteLength(0),
      substituteBytes{},
      fromCodePage(0),
      toCodePage(0),
      inFirstLeg(false),
      inSecondLeg(false),
      utf16Target(false) {}

EncodingConvert::~EncodingConvert() = default;

// Null bytes mean an empty substitute and a longer one is cut to the size of the array. With an
// empty substitute, unconvertible input leaves nothing in the output but still makes the
// conversion return false.
void EncodingConvert::setSubstitute(const void* bytes, uint32_t length) {
  if (bytes == nullptr) length = 0;
  if (length > sizeof(substituteBytes)) length = sizeof(substituteBytes);
  if (length != 0) std::memcpy(substituteBytes, bytes, length);
  substituteLength = length;
}

// ---- entry points ----

bool EncodingConvert::convert(int from, int to, const void* bytes, uint32_t length, DataBuffer& out) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  if (p != nullptr && length != 0 && pointsInto(p, out)) {
    // The output may move while it grows: convert a copy of its own bytes.
    DataBuffer copy;
    copy.append(p, length);
    // A failed append shows only in the size, so the size is compared here and after the other
    // appends that must not lose text.
    if (copy.getSize() != length) return false;
    return convertMain(from, to, copy.getData(), length, out);
  }
  return convertMain(from, to, p, length, out);
}

bool EncodingConvert::convertByNames(const char* fromName, const char* toName, const void* bytes,
                                     uint32_t length, DataBuffer& out) {
  inSecondLeg = false;
  const int from = charsetNameToCodePage(fromName);
  const int to = charsetNameToCodePage(toName);
  // Zero has to be refused here, because convertMain takes a target of 0 as a request to copy the
  // bytes unchanged and would report success for an unknown name.
  if (from == 0 || to == 0) return false;
  return convert(from, to, bytes, length, out);
}

bool EncodingConvert::convertFromName(const char* fromName, int to, const void* bytes, uint32_t length,
                                      DataBuffer& out) {
  inSecondLeg = false;
  const int from = charsetNameToCodePage(fromName);
  // Only the source is checked; a target of 0 passes through and copies the bytes as they are.
  if (from == 0) return false;
  return convert(from, to, bytes, length, out);
}

bool EncodingConvert::convertFromAnsi(int to, const void* bytes, uint32_t length, DataBuffer& out) {
  // GetACP gives the current Windows ANSI code page, so the result depends on the system settings.
  return convert(static_cast<int>(GetACP()), to, bytes, length, out);
}

bool EncodingConvert::convertToAnsi(int from, const void* bytes, uint32_t length, DataBuffer& out) {
  return convert(from, static_cast<int>(GetACP()), bytes, length, out);
}

// ---- dispatcher ----

bool EncodingConvert::convertMain(int from, int to, const uint8_t* p, uint32_t n, DataBuffer& out) {
  // Equal pages copy the bytes without checking them, byte-order mark included. This comes before
  // the ISO-2022 branch, so such text is not decoded and rebuilt when source and target are the
  // same.
  if (to == 0 || from == to) {
    if (p == nullptr || n == 0) return true;
    const uint32_t before = out.getSize();
    out.append(p, n);
    return out.getSize() == before + n;
  }

  // Stateful sources are first turned into their 8-bit page, Shift-JIS or EUC-KR, and then sent
  // through this function again. The second pass cannot enter this branch, since neither page is
  // an ISO-2022 one.
  if (isIso2022Jp(from) || from == kIso2022Kr) {
    DataBuffer eightBit;
    if (!roomFor(eightBit, n)) return false;  // the 8-bit form is never longer
    bool ok;
    int page;
    if (from == kIso2022Kr) {
      Korean kr;
      ok = kr.iso2022KrToEucKr(p, n, eightBit);
      page = kEucKr;
    } else {
      Japanese jp;
      ok = jp.iso2022JpToSjis(p, n, eightBit);
      page = kShiftJis;
    }
    // With no bytes to convert, the decoder's own verdict is the result. Otherwise both steps must
    // have succeeded, although text that survived a faulty first step is still converted.
    if (eightBit.getSize() == 0) return ok;
    const bool r = convertMain(page, to, eightBit.getData(), eightBit.getSize(), out);
    return r && ok;
  }

  DataBuffer macArabic;
  if (from == kMacArabic && p != nullptr && n != 0) {
    // The pre-pass rewrites bytes in place, so it gets a copy and the caller's text stays
    // untouched.
    macArabic.append(p, n);
    if (macArabic.getSize() != n) return false;
    macArabicPrePass(macArabic.getData(), n);
    p = macArabic.getData();
  }

  // The handlers read these fields. For ISO-2022 sources fromCodePage is by now the 8-bit page,
  // which matches the bytes the handlers are given.
  inSecondLeg = false;
  fromCodePage = from;
  toCodePage = to;

  if (to == kUtf7) {
    DataBuffer utf16;
    // A first step that lost anything stops here with nothing appended, and the UTF-32 branch does
    // the same. The UTF-16BE and ISO-2022 targets below still append what could be converted.
    if (!convertViaUnicode(from, kUtf16LE, p, n, utf16)) return false;
    // At most "+", three base64 characters and "-" for each unit, "+-" for a '+'.
    if (!roomFor(out, static_cast<uint64_t>(utf16.getSize()) * 5 / 2 + 8)) return false;
    return utf16ToUtf7(utf16, out);
  }
  if (to == kUtf32LE || to == kUtf32BE) {
    DataBuffer utf8;
    if (!convertViaUnicode(from, kUtf8, p, n, utf8)) return false;
    // One UTF-8 byte yields at most one four-byte value, which is the case for ASCII.
    if (!roomFor(out, static_cast<uint64_t>(utf8.getSize()) * 4)) return false;
    return to == kUtf32LE ? utf8ToUtf32(utf8, out) : utf8ToUtf32BE(utf8, out);
  }
  if (to == kUtf16BE) {
    // The intermediate text is little-endian, so AlternatePage must produce little-endian bytes
    // too; the swap below then turns them round with the rest.
    toCodePage = kUtf16LE;
    DataBuffer utf16;
    bool r = convertViaUnicode(from, kUtf16LE, p, n, utf16);
    const uint32_t size = utf16.getSize();
    if (size >= 2) {
      uint8_t* d = utf16.getData();
      for (uint32_t i = 0; i + 1 < size; i += 2) {
        const uint8_t t = d[i];
        d[i] = d[i + 1];
        d[i + 1] = t;
      }
      // An odd last byte is no unit: dropped, and said so.
      if (size % 2 != 0) r = false;
      const uint32_t whole = size & ~1u;
      const uint32_t before = out.getSize();
      out.append(d, whole);
      if (out.getSize() != before + whole) r = false;
    }
    return r;
  }
  if (isIso2022Jp(to) || to == kIso2022Kr) {
    const bool korean = to == kIso2022Kr;
    DataBuffer eightBit;
    const bool r = convertViaUnicode(from, korean ? kEucKr : kShiftJis, p, n, eightBit);
    // Nothing reached the 8-bit form, so the stateful encoder is not run.
    if (eightBit.getSize() == 0) return r;
    // Escapes around every change of mode: at most 4.5 bytes for each byte, plus the end.
    if (!roomFor(out, static_cast<uint64_t>(eightBit.getSize()) * 5 + 8)) return false;
    bool ok;
    if (korean) {
      Korean kr;
      ok = kr.eucKrToIso2022Kr(eightBit.getData(), eightBit.getSize(), out);
    } else {
      Japanese jp;
      ok = jp.sjisToIso2022Jp(eightBit.getData(), eightBit.getSize(), out);
    }
    return r && ok;
  }
  return convertViaUnicode(from, to, p, n, out);
}

bool EncodingConvert::convertViaUnicode(int from, int to, const uint8_t* p, uint32_t n, DataBuffer& out) {
  if (p == nullptr || n == 0) return true;

  // Byte-order marks.
  bool bigEndian = false;
  // A UTF-8 mark is dropped here and so does not show up as a character in the output.
  if (from == kUtf8 && n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
    p += 3;
    n -= 3;
  } else if (from == kUtf16LE || from == kUtf16BE) {
    bigEndian = from == kUtf16BE;
    // The mark overrules the byte order the page number implies: text given as 1200 that starts
    // with FE FF is read as big-endian, and FF FE does the opposite for 1201.
    if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
      bigEndian = true;
      p += 2;
      n -= 2;
    } else if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
      bigEndian = false;
      p += 2;
      n -= 2;
    }
  }
  // Input that was only a byte-order mark succeeds with nothing written.
  if (n == 0) return true;

  bool ok = true;
  DataBuffer normalised;
  if (from == kUtf16LE || from == kUtf16BE) {
    if (bigEndian) {
      // Rounds down to whole units: of 5 bytes, 4 are swapped and the result becomes false. A
      // single byte leaves no unit at all and fails at once.
      const uint32_t whole = n & ~1u;
      if (whole != n) ok = false;  // a lone last byte is no unit
      if (whole == 0) return false;
      if (!normalised.ensureCapacity(whole)) return false;
      uint8_t* d = normalised.getData();
      for (uint32_t i = 0; i < whole; i += 2) {
        d[i] = p[i + 1];
        d[i + 1] = p[i];
      }
      normalised.setSize(whole);
      p = normalised.getData();
      n = whole;
    }
    // From here on both byte orders count as one page, so big-endian text with a UTF-16LE target
    // ends in the plain copy below.
    from = kUtf16LE;
  }

  if (from == to) {
    uint32_t take = n;
    // An odd last byte is half a unit; copying it would shift whatever is appended later.
    if (to == kUtf16LE && n % 2 != 0) {
      take = n - 1;
      ok = false;
    }
    const uint32_t before = out.getSize();
    out.append(p, take);
    return out.getSize() == before + take && ok;
  }

  // UTF-32 goes through UTF-8, UTF-7 through UTF-16.
  if (from == kUtf32LE || from == kUtf32BE || from == kUtf7) {
    DataBuffer source;
    if (from == kUtf32BE) {
      // The byte order is reversed in a copy. Up to three leftover bytes stay unswapped at the
      // end, for the transform to report.
      source.append(p, n);
      if (source.getSize() != n) return false;
      uint8_t* d = source.getData();
      for (uint32_t i = 0; i + 4 <= n; i += 4) {
        std::swap(d[i], d[i + 3]);
        std::swap(d[i + 1], d[i + 2]);
      }
    } else {
      viewOf(source, p, n);
    }
    DataBuffer converted;
    // This covers both transforms: UTF-7 gives at most one two-byte unit for each byte, and a
    // four-byte UTF-32 value at most four bytes of UTF-8.
    if (!roomFor(converted, static_cast<uint64_t>(n) * 2 + 4)) return false;
    if (from == kUtf7) {
      ok = utf7ToUtf16(source, converted) && ok;
      from = kUtf16LE;
    } else {
      // Leftover bytes and values that are no characters come back as false.
      ok = utf32ToUtf8(source, converted) && ok;
      from = kUtf8;
    }
    // The block must outlive this scope because p goes on pointing into it, so it is handed to the
    // outer buffer.
    normalised.moveFrom(converted);
    p = normalised.getData();
    n = normalised.getSize();
    if (n == 0) return ok;
    // UTF-7 to UTF-16LE is finished at this point. UTF-32 to UTF-8 is not cut short here and goes
    // on to the transcoding branch.
    if (from == to && from == kUtf16LE) {
      const uint32_t before = out.getSize();
      out.append(p, n);
      return out.getSize() == before + n && ok;
    }
  }

  bool r;
  if (from == kUtf16LE) {
    // The source is already Unicode, so there is a single leg and the handlers write straight to
    // the output.
    inFirstLeg = inSecondLeg = false;
    r = to == kUtf8 ? encodeLoop(g_encodingUtf8, p, n, out) : fromUnicode(to, p, n, out);
  } else if (to == kUtf16LE) {
    inFirstLeg = inSecondLeg = false;
    // Tells emitHexReference to write its ASCII text as two-byte units. It is set only around this
    // call, since other targets take single bytes.
    utf16Target = true;
    r = from == kUtf8 ? decodeLoop(g_encodingUtf8, p, n, out) : toUnicode(from, p, n, out);
    utf16Target = false;
  } else if (from == kUtf8 && to == kUtf8) {
    // Only UTF-32 sources get here, because text that was UTF-8 from the start was copied by the
    // equality test above.
    inFirstLeg = inSecondLeg = false;
    r = transcodeLoop(g_encodingUtf8, g_encodingUtf8, p, n, out);
  } else if (const ToUnicodeTable* source = errorAction == Drop && to == kUtf8 ? singleByteTable(from) : nullptr) {
    // This loop and its counterpart below skip the UTF-16 step and call no handlers, so they are
    // chosen only while errorAction is Drop.
    inFirstLeg = inSecondLeg = false;
    r = singleByteToUtf8(*source, p, n, out);
  } else if (errorAction == Drop && from == kUtf8 && singleByteTable(to) != nullptr) {
    inFirstLeg = inSecondLeg = false;
    const FromUnicodeTable* target = CodePageCache::fromUnicode(to);
    r = target != nullptr && utf8ToSingleByte(to, *target, p, n, out);
  } else {
    DataBuffer utf16;
    const uint64_t estimate = static_cast<uint64_t>(n) * 2 + 4;
    // The result can be ignored: this only saves reallocations, and the first leg reserves its own
    // room and reports failure itself.
    if (estimate <= kMaxBuffer) utf16.ensureCapacity(static_cast<uint32_t>(estimate));
    // Inserts left by an earlier call would be written into this text at offsets that mean nothing
    // here.
    firstLegInserts.clear();
    inFirstLeg = true;
    inSecondLeg = false;
    const bool r1 = from == kUtf8 ? decodeLoop(g_encodingUtf8, p, n, utf16) : toUnicode(from, p, n, utf16);
    inFirstLeg = false;
    inSecondLeg = true;
    // Runs even when the first leg reported a loss, so that everything convertible still reaches
    // the output.
    const bool r2 = secondLegWithInserts(to, utf16, out);
    inSecondLeg = false;
    firstLegInserts.clear();
    r = r1 && r2;
  }
  return r && ok;
}

bool EncodingConvert::fromUnicodeLeg(int to, const uint8_t* utf16, uint32_t n, DataBuffer& out) {
  return to == kUtf8 ? encodeLoop(g_encodingUtf8, utf16, n, out) : fromUnicode(to, utf16, n, out);
}

// Converts the UTF-16 text piece by piece and puts the recorded bytes between the pieces. With 10
// bytes of text and a one-byte insert at offset 4, bytes 0 to 3 are converted, the insert is
// appended raw, then bytes 4 to 9 are converted.
bool EncodingConvert::secondLegWithInserts(int to, const DataBuffer& utf16, DataBuffer& out) {
  const uint8_t* text = utf16.getData();
  const uint32_t size = utf16.getSize();
  if (firstLegInserts.getSize() == 0) return fromUnicodeLeg(to, text, size, out);

  // The inserts are taken out first: handlers of this leg must not see them.
  DataBuffer inserts;
  inserts.moveFrom(firstLegInserts);
  const uint8_t* rec = inserts.getData();
  const uint8_t* const recEnd = rec + inserts.getSize();
  bool r = true;
  uint32_t pos = 0;
  // Each record is a four-byte offset, a four-byte length and that many bytes, as emitRaw stores
  // them. Offsets do not decrease, because the first leg only appends.
  while (recEnd - rec >= 8) {
    uint32_t offset, len;
    std::memcpy(&offset, rec, 4);
    std::memcpy(&len, rec + 4, 4);
    rec += 8;
    // Inserts at the same offset follow each other in recorded order with no conversion between
    // them.
    if (offset > pos) {
      r = fromUnicodeLeg(to, text + pos, offset - pos, out) && r;
      pos = offset;
    }
    out.append(rec, len);
    rec += len;
  }
  if (pos < size) r = fromUnicodeLeg(to, text + pos, size - pos, out) && r;
  return r;
}

// ---- table legs ----

bool EncodingConvert::toUnicode(int codePage, const uint8_t* bytes, uint32_t n, DataBuffer& out) {
  if (bytes == nullptr || n == 0) return true;
  const ToUnicodeTable* table = CodePageCache::toUnicode(codePage);
  // A page without a table fails before anything is written.
  if (table == nullptr) return false;
  if (!table->multiByte) return singleByteToUnicode(*table, bytes, n, out);
  return multiByteToUnicode(codePage, *table, bytes, n, out);
}

bool EncodingConvert::singleByteToUnicode(const ToUnicodeTable& table, const uint8_t* bytes, uint32_t n,
                                          DataBuffer& out) {
  const uint32_t* lookup = table.single;
  const bool asciiIdentity = table.asciiIdentity;
  OutCursor o(out);
  if (!reserveUtf16(o, n)) return false;
  bool ok = true;
  uint32_t i = 0;
  while (i < n) {
    // The whole rest fits: reserved above, and again after every handler.
    if (asciiIdentity && n - i >= 8 && (load64(bytes + i) & 0x8080808080808080ull) == 0) {
      // No byte of the eight has its top bit set, so each becomes a unit with a zero high byte.
      for (int k = 0; k < 8; ++k) {
        o.p[2 * k] = bytes[i + static_cast<uint32_t>(k)];
        o.p[2 * k + 1] = 0;
      }
      o.p += 16;
      i += 8;
      continue;
    }
    const uint8_t b = bytes[i++];
    const uint32_t e = lookup[b];
    // The flag decides, not the value, so an entry that maps to U+0000 still counts as mapped.
    if (e & kCodePageMapped) {
      o.put2(e);
    } else if (b == 0) {
      o.put2(0);
    } else {
      ok = false;
      if (errorAction != Drop) {
        // The handler appends to the same buffer and may move its block. The order is therefore
        // fixed: publish the size, let it write, fetch the pointers again, then reserve anew for
        // the remaining bytes.
        o.commit();
        handleUnconvertible(b, out);
        o.sync();
        if (!reserveUtf16(o, n - i)) return false;
      }
    }
  }
  return ok;
}

bool EncodingConvert::multiByteToUnicode(int codePage, const ToUnicodeTable& table, const uint8_t* bytes,
                                         uint32_t n, DataBuffer& out) {
  OutCursor o(out);
  if (!reserveUtf16(o, n)) return false;
  const bool asciiSame = table.asciiSame;
  bool ok = true;
  uint32_t i = 0;
  while (i < n) {
    const uint8_t b = bytes[i];
    const uint32_t r = n - i;
    // Two-byte keys first; the tables hold keys of one and two bytes only.
    if (r >= 2 && table.leadHasPairs[b]) {
      const uint32_t e = table.pairs[b][bytes[i + 1]];
      if (e & kCodePageMapped) {
        o.put2(e);
        i += 2;
        continue;
      }
    }
    // A zero byte passes even when the table has no entry for it.
    if (b == 0 || (asciiSame && b < 0x80)) {
      o.put2(b);
      ++i;
      continue;
    }
    const uint32_t e = table.single[b];
    if (e & kCodePageMapped) {
      o.put2(e);
      ++i;
      continue;
    }
    ok = false;
    // Only one byte is skipped, so the second byte of an unmapped pair is looked at next as a
    // character of its own. The handlers below can take the pair as a whole.
    if (errorAction == Drop) {
      ++i;
      continue;
    }
    o.commit();
    i += handleUnconvertibleMulti(bytes + i, r, r >= 2 && table.leadHasPairs[b] && isDoubleBytePage(codePage),
                                  out);
    o.sync();
    if (!reserveUtf16(o, n - i)) return false;
  }
  return ok;
}

bool EncodingConvert::fromUnicode(int codePage, const uint8_t* utf16, uint32_t n, DataBuffer& out) {
  if (utf16 == nullptr || n == 0) return true;
  const FromUnicodeTable* table = CodePageCache::fromUnicode(codePage);
  if (table == nullptr) return false;
  return unicodeToCodePage(codePage, *table, utf16, n, out);
}

bool EncodingConvert::unicodeToCodePage(int codePage, const FromUnicodeTable& table, const uint8_t* utf16,
                                        uint32_t n, DataBuffer& out) {
  bool ok = true;
  if (n % 2 != 0) {
    --n;
    ok = false;
  }
  // Reached when the input was a single byte, which holds no unit.
  if (n == 0) return false;
  // Arabic-Indic digits have no bytes of their own in these two pages: ASCII digits.
  const bool foldArabicDigits = codePage == 1256 || codePage == 28596;
  const bool asciiSame = table.asciiSame;
  const uint32_t units = n / 2;

  OutCursor o(out);
  if (!o.reserveExact(units / 2 + 4)) return false;
  uint32_t i = 0;
  while (i < units) {
    // Room for a block of units at the longest value each, checked once per block.
    const uint32_t blockEnd = units - i > 1024 ? i + 1024 : units;
    if (!o.reserve(3 * (blockEnd - i) + 8)) return false;
    while (i < blockEnd) {
      const uint8_t* u8 = utf16 + 2 * i;
      uint32_t u = unitAt(u8);
      if (asciiSame && u < 0x80) {
        // Runs of ASCII four units at a time.
        if (blockEnd - i >= 4 && (load64(u8) & 0xFF80FF80FF80FF80ull) == 0) {
          // All four units are below 0x80, so their low bytes are the output and the high bytes
          // are zero.
          o.p[0] = u8[0];
          o.p[1] = u8[2];
          o.p[2] = u8[4];
          o.p[3] = u8[6];
          o.p += 4;
          i += 4;
        } else {
          *o.p++ = static_cast<uint8_t>(u);
          ++i;
        }
        continue;
      }
      ++i;
      // U+0663 becomes 0x33 and U+06F5 becomes 0x35; characters between the two digit ranges keep
      // their value.
      if (foldArabicDigits && u >= 0x0660 && u <= 0x06F9) {
        if (u <= 0x0669) u = 0x30 + (u - 0x0660);
        else if (u >= 0x06F0) u = 0x30 + (u - 0x06F0);
      }
      if (asciiSame && u < 0x80) {
        *o.p++ = static_cast<uint8_t>(u);
        continue;
      }
      // An entry holds the length in its top byte and the output bytes below it, first byte
      // lowest: 0x0200A082 writes 82 A0 and advances by 2. Three bytes are stored in any case; the
      // next character overwrites the surplus, and the reserve leaves space for it.
      const uint32_t e = table.rows[u >> 8][u & 0xFF];
      if (e != 0) {
        o.p[0] = static_cast<uint8_t>(e);
        o.p[1] = static_cast<uint8_t>(e >> 8);
        o.p[2] = static_cast<uint8_t>(e >> 16);
        o.p += e >> 24;
        continue;
      }
      if (u == 0) {
        *o.p++ = 0;
        continue;
      }
      ok = false;
      if (errorAction == Drop) continue;
      o.commit();
      const uint8_t unit[2] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8)};
      if (inSecondLeg && errorAction == Substitute) {
        out.append(substituteBytes, substituteLength);
      } else if (inSecondLeg && (errorAction == CopyBytes || errorAction == HexReference)) {
        // The bytes the unit came from: converted back to the source page.
        EncodingConvert back;
        DataBuffer original;
        // Example: windows-1252 text with U+20AC and a target page that lacks it. The unit goes
        // back to the byte 0x80, so CopyBytes writes 80 and HexReference writes "&#x80;".
        back.convert(kUtf16LE, fromCodePage, unit, 2, original);
        if (errorAction == CopyBytes) out.append(original.getData(), original.getSize());
        else if (original.getSize() != 0) emitHexReference(original.getData(), original.getSize(), out);
      } else {
        handleUnconvertibleUnit(unit, out);
      }
      o.sync();
      break;  // the handler wrote: room is checked again
    }
  }
  return ok;
}

bool EncodingConvert::singleByteToUtf8(const ToUnicodeTable& table, const uint8_t* bytes, uint32_t n,
                                       DataBuffer& out) {
  const uint32_t* lookup = table.single;
  OutCursor o(out);
  if (!o.reserveExact(n + n / 8 + 16)) return false;
  bool ok = true;
  uint32_t i = 0;
  while (i < n) {
    // Enough for either step of one round, the eight-byte copy or a single character of up to
    // three bytes.
    if (!o.reserve(32)) return false;
    if (table.asciiIdentity && n - i >= 8 && (load64(bytes + i) & 0x8080808080808080ull) == 0) {
      std::memcpy(o.p, bytes + i, 8);
      o.p += 8;
      i += 8;
      continue;
    }
    const uint8_t b = bytes[i++];
    const uint32_t e = lookup[b];
    if (e & kCodePageMapped) {
      // Removes the mapped flag and leaves the UTF-16 unit.
      const uint32_t u = e & 0xFFFF;
      if (u >= 0xD800 && u <= 0xDFFF) {
        ok = false;  // no table maps a byte to a surrogate; UTF-8 would have no form for it
        continue;
      }
      o.p += putUtf8(u, o.p);
    } else if (b == 0) {
      *o.p++ = 0;
    } else {
      ok = false;
    }
  }
  return ok;
}

bool EncodingConvert::utf8ToSingleByte(int codePage, const FromUnicodeTable& table, const uint8_t* bytes,
                                       uint32_t n, DataBuffer& out) {
  const bool foldArabicDigits = codePage == 1256 || codePage == 28596;
  const bool asciiSame = table.asciiSame;
  OutCursor o(out);
  if (!o.reserveExact(n + 8)) return false;  // as a rule no more bytes than the UTF-8 had
  bool ok = true;
  uint32_t i = 0;
  while (i < n) {
    if (!o.reserve(8)) return false;
    if (asciiSame && n - i >= 8 && (load64(bytes + i) & 0x8080808080808080ull) == 0) {
      std::memcpy(o.p, bytes + i, 8);
      o.p += 8;
      i += 8;
      continue;
    }
    uint32_t ch;
    const int used = utf8DecodeChar(bytes + i, n - i, &ch);
    if (used <= 0) {  // ill-formed: skipped one byte at a time, as the decode leg does
      ok = false;
      ++i;
      continue;
    }
    i += static_cast<uint32_t>(used);
    // The check also protects the lookup below, which indexes rows by ch >> 8 and is meant for
    // 16-bit values.
    if (ch > 0xFFFF) {  // a surrogate pair: neither unit has a byte in a single-byte page
      ok = false;
      continue;
    }
    if (foldArabicDigits) {
      if (ch >= 0x0660 && ch <= 0x0669) ch = 0x30 + (ch - 0x0660);
      else if (ch >= 0x06F0 && ch <= 0x06F9) ch = 0x30 + (ch - 0x06F0);
    }
    if (asciiSame && ch < 0x80) {
      *o.p++ = static_cast<uint8_t>(ch);
      continue;
    }
    const uint32_t e = table.rows[ch >> 8][ch & 0xFF];
    if (e != 0) {
      // A single-byte page may still hold a longer value: keep what the table says.
      const uint32_t len = e >> 24;
      o.p[0] = static_cast<uint8_t>(e);
      if (len > 1) o.p[1] = static_cast<uint8_t>(e >> 8);
      if (len > 2) o.p[2] = static_cast<uint8_t>(e >> 16);
      o.p += len;
    } else if (ch == 0) {
      *o.p++ = 0;
    } else {
      ok = false;
    }
  }
  return ok;
}

// ---- UTF-8 loops ----

bool EncodingConvert::decodeLoop(EncodingBase& decoder, const uint8_t* bytes, uint32_t n, DataBuffer& out) {
  if (bytes == nullptr || n == 0) return true;
  // With nothing to hand to a handler, the whole buffer goes through utf8ToUtf16. The room is
  // reserved first, as a failed append inside it would not be reported.
  if (errorAction == Drop && &decoder == &g_encodingUtf8) {
    // Two bytes of UTF-16 at most for every byte of UTF-8.
    if (!roomFor(out, static_cast<uint64_t>(n) * 2)) return false;
    DataBuffer in;
    viewOf(in, bytes, n);
    return utf8ToUtf16(in, out);
  }
  ConvertState state;
  OutCursor o(out);
  bool ok = true;
  uint32_t i = 0;
  while (i < n) {
    // Four bytes hold a surrogate pair, the longest form of one character.
    if (!o.reserve(4)) return false;
    uint32_t ch;
    const int r = decoder.decode(&state, bytes + i, n - i, &ch);
    if (r > 0) {
      o.p += utf16PutChar(ch, o.p);
      i += static_cast<uint32_t>(r);
      continue;
    }
    if (r < -2) {  // bytes used without a character
      // The count is encoded below -2: a result of -5 means 3 bytes used. It is capped at what is
      // left so that i cannot run past n.
      const uint32_t used = static_cast<uint32_t>(-2 - r);
      i += used < n - i ? used : n - i;
      continue;
    }
    // Invalid or cut off: never passed over in silence.
    ok = false;
    if (errorAction == Drop) {
      ++i;
      continue;
    }
    // In the first leg emitRaw takes the buffer's size as the place of the insert, so uncommitted
    // text would put the insert too early.
    o.commit();
    i += handleUndecodable(decoder, bytes + i, n - i, out);
    o.sync();
  }
  return ok;
}

// Bytes the decoder cannot read go to the error action, a whole sequence at a time
// where the decoder knows sequences; returns the bytes used.
uint32_t EncodingConvert::handleUndecodable(EncodingBase& decoder, const uint8_t* bytes, uint32_t left,
                                            DataBuffer& out) {
  if (decoder.decodesSequences()) return handleUnconvertibleSequence(bytes, left, out);
  handleUnconvertible(bytes[0], out);
  return 1;
}

bool EncodingConvert::transcodeLoop(EncodingBase& decoder, EncodingBase& encoder, const uint8_t* bytes,
                                    uint32_t n, DataBuffer& out) {
  if (bytes == nullptr || n == 0) return true;
  ConvertState state;
  OutCursor o(out);
  if (!o.reserveExact(n + 4)) return false;
  bool ok = true;
  uint32_t i = 0;
  while (i < n) {
    // The encoder may write up to 4 bytes directly at the cursor.
    if (!o.reserve(8)) return false;
    uint32_t ch;
    const int r = decoder.decode(&state, bytes + i, n - i, &ch);
    if (r > 0) {
      i += static_cast<uint32_t>(r);
      const int w = encoder.encode(&state, ch, o.p);
      if (w > 0) {
        o.p += w;
        continue;
      }
      ok = false;
      if (errorAction == Drop) continue;
      // The handlers work on UTF-16 units, so a character above U+FFFF is reported as two units,
      // one call for each.
      uint8_t units[4];
      const int len = utf16PutChar(ch, units);
      o.commit();
      for (int k = 0; k < len; k += 2) handleUnconvertibleUnit(units + k, out);
      o.sync();
      continue;
    }
    if (r < -2) {
      const uint32_t used = static_cast<uint32_t>(-2 - r);
      i += used < n - i ? used : n - i;
      continue;
    }
    ok = false;
    if (errorAction == Drop) {
      ++i;
      continue;
    }
    o.commit();
    i += handleUndecodable(decoder, bytes + i, n - i, out);
    o.sync();
  }
  return ok;
}

bool EncodingConvert::encodeLoop(EncodingBase& encoder, const uint8_t* utf16, uint32_t n, DataBuffer& out) {
  if (utf16 == nullptr || n == 0) return true;
  bool ok = true;
  if (n % 2 != 0) {
    --n;
    ok = false;
  }
  if (n == 0) return false;
  if (errorAction == Drop && &encoder == &g_encodingUtf8) {
    if (!roomFor(out, n / 2 + 4)) return false;
    // In slices with room for three bytes a unit, so that no append inside can fail;
    // a slice never ends between the two units of a pair.
    constexpr uint32_t kSliceUnits = 16384;
    bool r = ok;
    uint32_t done = 0;
    while (done < n) {
      uint32_t take = n - done > 2 * kSliceUnits ? 2 * kSliceUnits : n - done;
      if (done + take < n) {
        // A slice that would end in a high surrogate gives that unit to the next slice. Full
        // slices are 32768 bytes, so a shortened one still moves forward.
        const uint32_t last = unitAt(utf16 + done + take - 2);
        if (last >= 0xD800 && last <= 0xDBFF) take -= 2;
      }
      // Three bytes a unit is enough for every character: a surrogate pair needs four bytes for
      // its two units.
      const uint64_t room = static_cast<uint64_t>(take) / 2 * 3;
      if (out.getCapacity() - out.getSize() < room) {
        // roomFor grows to exactly what is asked, so half the capacity is requested when that is
        // more; otherwise long text would reallocate for almost every slice.
        const uint64_t grown = static_cast<uint64_t>(out.getCapacity()) / 2;
        if (!roomFor(out, room > grown ? room : grown)) return false;
      }
      DataBuffer in;
      viewOf(in, utf16 + done, take);
      // The call stands before the && so that later slices are still converted after one has
      // failed.
      r = utf16ToUtf8(in, out) && r;
      done += take;
    }
    return r;
  }
  ConvertState state;
  OutCursor o(out);
  const uint32_t units = n / 2;
  uint32_t i = 0;
  while (i < units) {
    if (!o.reserve(8)) return false;
    uint32_t ch;
    const uint32_t used = static_cast<uint32_t>(utf16NextChar(utf16 + 2 * i, units - i, &ch));
    const int w = encoder.encode(&state, ch, o.p);
    if (w > 0) {
      o.p += w;
      i += used;
      continue;
    }
    ok = false;
    if (errorAction != Drop) {
      o.commit();
      // Both halves of a pair are reported one after the other, and i then moves past the whole
      // character.
      for (uint32_t k = 0; k < used; ++k) handleUnconvertibleUnit(utf16 + 2 * (i + k), out);
      o.sync();
    }
    i += used;
  }
  return ok;
}

// ---- error actions ----

bool EncodingConvert::writesUtf16Output() const { return utf16Target && !inFirstLeg; }

void EncodingConvert::emitRaw(const uint8_t* bytes, uint32_t n, DataBuffer& out) {
  if (bytes == nullptr || n == 0) return;
  // Outside the first leg the output is already in its final form and takes the bytes directly.
  if (!inFirstLeg) {
    out.append(bytes, n);
    return;
  }
  // Out of band: written by the second leg when it reaches this place of the text.
  const uint32_t offset = out.getSize();
  // Record for secondLegWithInserts: offset in the UTF-16 text, length, bytes. Put into the text
  // itself, these bytes would be read as UTF-16 and converted again.
  firstLegInserts.append(&offset, 4);
  firstLegInserts.append(&n, 4);
  firstLegInserts.append(bytes, n);
}

// Builds "&#x", two uppercase digits for each byte, and ";". The byte 0xE9 gives "&#xE9;", 6
// bytes, or 12 when the output is UTF-16.
void EncodingConvert::emitHexReference(const uint8_t* bytes, uint32_t n, DataBuffer& out) {
  DataBuffer ref;
  const bool wide = writesUtf16Output();
  auto put = [&](char c) {
    ref.appendByte(static_cast<uint8_t>(c));
    if (wide) ref.appendByte(0);
  };
  put('&');
  put('#');
  put('x');
  for (uint32_t i = 0; i < n; ++i) {
    put(kHexUpper[bytes[i] >> 4]);
    put(kHexUpper[bytes[i] & 0x0F]);
  }
  put(';');
  emitRaw(ref.getData(), ref.getSize(), out);
}

void EncodingConvert::emitAlternate(int fromPage, const uint8_t* bytes, uint32_t n, DataBuffer& out) {
  // An alternate page of 0 means the target of the running conversion.
  const int alternate = alternateCodePage != 0 ? static_cast<int>(alternateCodePage) : toCodePage;
  // A fresh converter runs with Drop and leaves this one's state alone.
  EncodingConvert again;
  DataBuffer converted;
  // The result is not checked: whatever this attempt cannot convert either is simply missing from
  // the output.
  again.convert(fromPage, alternate, bytes, n, converted);
  emitRaw(converted.getData(), converted.getSize(), out);
}

void EncodingConvert::handleUnconvertible(uint8_t b, DataBuffer& out) {
  switch (errorAction) {
    case CopyBytes:
      emitRaw(&b, 1, out);
      break;
    case WidenByte: {
      // Part of the UTF-16 text itself: the byte read as Latin-1.
      const uint8_t unit[2] = {b, 0};
      // Appended directly and not through emitRaw, because the second leg has to convert this unit
      // like the text around it. The byte 0xE9 becomes E9 00, U+00E9.
      out.append(unit, 2);
      break;
    }
    case Substitute:
      emitRaw(substituteBytes, substituteLength, out);
      break;
    case HexReference:
      emitHexReference(&b, 1, out);
      break;
    case AlternatePage:
      if (!inSecondLeg) emitAlternate(fromCodePage, &b, 1, out);
      break;
    default:
      break;
  }
}

void EncodingConvert::handleUnconvertibleUnit(const uint8_t* unit, DataBuffer& out) {
  switch (errorAction) {
    case CopyBytes:
      emitRaw(unit, 2, out);
      break;
    case Substitute:
      emitRaw(substituteBytes, substituteLength, out);
      break;
    case HexReference:
      emitHexReference(unit, 2, out);
      break;
    case AlternatePage:
      emitAlternate(kUtf16LE, unit, 2, out);
      break;
    // WidenByte has no case here, so a unit that cannot be encoded leaves nothing behind under
    // that action.
    default:
      break;
  }
}

uint32_t EncodingConvert::handleUnconvertibleSequence(const uint8_t* bytes, uint32_t remaining, DataBuffer& out) {
  if (remaining == 0) return 0;
  const int len = utf8SequenceLength(bytes, remaining > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(remaining));
  // At least one byte is consumed, since the calling loops advance by the returned count and would
  // otherwise stay in place. The cap below keeps a cut-off sequence within the input.
  uint32_t n = len < 1 ? 1 : static_cast<uint32_t>(len);
  if (n > remaining) n = remaining;
  switch (errorAction) {
    case CopyBytes:
      emitRaw(bytes, n, out);
      break;
    case Substitute:
      emitRaw(substituteBytes, substituteLength, out);
      break;
    case HexReference:
      emitHexReference(bytes, n, out);
      break;
    case AlternatePage:
      if (!inSecondLeg) emitAlternate(kUtf8, bytes, n, out);
      break;
    default:
      break;
  }
  // The count is the same whether or not the action wrote anything.
  return n;
}

uint32_t EncodingConvert::handleUnconvertibleMulti(const uint8_t* bytes, uint32_t remaining, bool twoByte,
                                                   DataBuffer& out) {
  // A single byte, or a lead byte at the very end of the input, is handled like a byte of a
  // single-byte page.
  if (!twoByte || remaining < 2) {
    handleUnconvertible(bytes[0], out);
    return 1;
  }
  switch (errorAction) {
    case CopyBytes:
      emitRaw(bytes, 2, out);
      break;
    case Substitute:
      emitRaw(substituteBytes, substituteLength, out);
      break;
    case HexReference:
      emitHexReference(bytes, 2, out);
      break;
    case AlternatePage:
      if (!inSecondLeg) emitAlternate(fromCodePage, bytes, 2, out);
      break;
    default:
      break;
  }
  // Both bytes are used up, so the second one is not decoded again as a separate character.
  return 2;
}
