/*
 * Turns compact stored texts into code-page maps for both directions and hands out shared pointers
 * to them. A page number is looked up in a sorted page list, and its index there picks a slot that
 * has one once-flag per direction, so a build runs inside call_once and later callers read the
 * finished slot. A build takes a text through base64, an optional decompression and two flag bytes
 * to a body whose records fill a HashConvert; a single-byte page is then flattened into a
 * UnicodeLookup. Page 10001 towards UTF-16 needs its own map from UTF-16 first and gets it through
 * fromUnicodeMap.
 */
#include "core/encoding/CodePageTables.h"

#include <cstring>
#include <mutex>
#include <new>

#include "core/DataBuffer.h"
#include "core/StringBuffer.h"
#include "core/encoding/CodePageTableData.h"
#include "core/encoding/ContentCoding.h"
#include "core/encoding/HashConvert.h"
#include "core/encoding/UnicodeLookup.h"
#include "core/encoding/ZorvaneBzip2.h"

namespace {

enum class Kind : uint8_t { Single, Multi, MacJapanese };

struct PageInfo {
  uint32_t page;
  // Differs from page in one entry: 51936 fills its own slot from the text of 936.
  uint32_t textPage;  // whose stored text the page uses
  Kind kind;
  // Bucket counts handed to HashConvert::init: fromBuckets for the map keyed by unit, toBuckets
  // for the one keyed by page bytes.
  uint32_t fromBuckets;
  uint32_t toBuckets;
};

constexpr uint32_t kSingleFrom = 269;
constexpr uint32_t kSingleTo = 283;  // the temporary map before flattening

#define SB(p) {p, p, Kind::Single, kSingleFrom, kSingleTo}

// Every page that has a table, in ascending order.
constexpr PageInfo kPages[] = {
    SB(37),    SB(437),   SB(500),   SB(708),   SB(720),   SB(737),   SB(775),   SB(850),   SB(852),
    SB(855),   SB(857),   SB(858),   SB(860),   SB(861),   SB(862),   SB(863),   SB(864),   SB(865),
    SB(866),   SB(869),   SB(870),   SB(874),   SB(875),
    {932, 932, Kind::Multi, 7669, 4919},
    {936, 936, Kind::Multi, 7649, 7649},
    {949, 949, Kind::Multi, 7669, 7669},
    {950, 950, Kind::Multi, 7649, 7649},
    SB(1026),  SB(1047),  SB(1140),  SB(1141),  SB(1142),  SB(1143),  SB(1144),  SB(1145),  SB(1146),
    SB(1147),  SB(1148),  SB(1149),  SB(1250),  SB(1251),  SB(1252),  SB(1253),  SB(1254),  SB(1255),
    SB(1256),  SB(1257),  SB(1258),
    {1361, 1361, Kind::Multi, 7669, 7669},
    SB(10000),
    {10001, 10001, Kind::MacJapanese, 4919, 4919},
    SB(10004), SB(10005), SB(10006), SB(10007), SB(10010), SB(10017), SB(10021), SB(10029), SB(10079),
    SB(10081), SB(10082), SB(20105), SB(20106), SB(20107), SB(20108), SB(20127), SB(20261), SB(20269),
    SB(20273), SB(20277), SB(20278), SB(20280), SB(20284), SB(20285), SB(20290), SB(20297), SB(20420),
    SB(20423), SB(20424), SB(20838), SB(20866), SB(20871), SB(20880), SB(20905), SB(20924), SB(21025),
    SB(21866), SB(28591), SB(28592), SB(28593), SB(28594), SB(28595), SB(28596), SB(28597), SB(28598),
    SB(28599), SB(28603), SB(28605), SB(38598),
    {51932, 51932, Kind::Multi, 4919, 4919},
    {51936, 936, Kind::Multi, 7649, 7649},
    {51949, 51949, Kind::Multi, 7669, 7669},
};

#undef SB

constexpr size_t kPageCount = sizeof(kPages) / sizeof(kPages[0]);

// Slot i belongs to kPages[i]. The two flags are separate so that one direction can load without
// the other, and so that the 10001 build can run the fromOnce build while its own toOnce is still
// in progress.
struct Slot {
  std::once_flag toOnce;
  std::once_flag fromOnce;
  UnicodeLookup* lookup = nullptr;
  HashConvert* toMap = nullptr;
  HashConvert* fromMap = nullptr;
};

// Constant-initialised: nothing runs before first use, and nothing frees the maps.
Slot slots[kPageCount];

// Lower-bound search, so the entries must be in ascending codePage order. lo ends at the first
// entry not below page, which may be count, hence the range check before the entry is read.
const CodePageTableData::Entry* findText(uint32_t page) {
  uint32_t count = 0;
  const CodePageTableData::Entry* entries = CodePageTableData::entries(&count);
  uint32_t lo = 0;
  uint32_t hi = count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (entries[mid].codePage < page) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < count && entries[lo].codePage == page ? &entries[lo] : nullptr;
}

// The page's index in kPages when it has its text(s), else -1.
int pageIndex(uint32_t page) {
  size_t lo = 0;
  size_t hi = kPageCount;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (kPages[mid].page < page) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // An absent page stops at its larger neighbour: 10002 ends at the entry for 10004, the
  // comparison fails and the result is -1.
  if (lo == kPageCount || kPages[lo].page != page) return -1;
  const PageInfo& info = kPages[lo];
  if (findText(info.textPage) == nullptr) return -1;
  // The Mac Japanese text holds differences only, so without the 932 text beneath it the page
  // counts as having no table.
  if (info.kind == Kind::MacJapanese && findText(932) == nullptr) return -1;
  return static_cast<int>(lo);
}

// Loads the (joined) stored text of textPage into map.
bool loadStoredText(uint32_t textPage, HashConvert& map, bool fromUnicode) {
  const CodePageTableData::Entry* entry = findText(textPage);
  if (entry == nullptr) return false;
  // A single piece is used in place. Several pieces must be joined before decoding, because the
  // format mark is the first character of the whole text and the base64 runs on across the pieces.
  if (entry->pieceCount == 1) return codePageTables::loadTableText(entry->pieces[0], map, fromUnicode);
  StringBuffer joined;
  for (uint32_t i = 0; i < entry->pieceCount; ++i) joined.append(entry->pieces[i]);
  return codePageTables::loadTableText(joined.getString(), map, fromUnicode);
}

// Reads byte by byte, so p needs no alignment; the bodies mix one-byte and two-byte fields.
uint16_t readLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void buildFromUnicode(const PageInfo& info, Slot& slot) {
  HashConvert* map = new (std::nothrow) HashConvert();
  if (map == nullptr) return;
  if (map->init(info.fromBuckets)) {
    if (info.kind == Kind::MacJapanese) {
      // The Shift_JIS table, then the differences of Mac Japanese on top.
      loadStoredText(932, *map, true);
    }
    loadStoredText(info.textPage, *map, true);
  }
  // Stored last, once the map is filled. A map whose init or text failed is stored too, so a
  // non-null pointer does not prove that it has entries.
  slot.fromMap = map;
}

void buildToUnicode(const PageInfo& info, Slot& slot) {
  switch (info.kind) {
    case Kind::Single: {
      // Needed only until the flattening is done; the slot keeps the flat lookup and toMap stays
      // null.
      HashConvert temporary;
      UnicodeLookup* lookup = new (std::nothrow) UnicodeLookup();
      if (lookup == nullptr) return;
      if (temporary.init(info.toBuckets)) loadStoredText(info.textPage, temporary, false);
      codePageTables::flattenToLookup(temporary, *lookup);
      slot.lookup = lookup;
      return;
    }
    case Kind::Multi: {
      HashConvert* map = new (std::nothrow) HashConvert();
      if (map == nullptr) return;
      if (map->init(info.toBuckets)) loadStoredText(info.textPage, *map, false);
      slot.toMap = map;
      return;
    }
    // Calls into fromOnce while toOnce is held. That cannot deadlock as long as buildFromUnicode
    // does not ask for the other direction, so keep it that way.
    case Kind::MacJapanese: {
      // The difference text only exists from UTF-16, so this direction is that map inverted.
      const HashConvert* from = codePageTables::fromUnicodeMap(info.page);
      HashConvert* map = new (std::nothrow) HashConvert();
      if (map == nullptr) return;
      if (map->init(info.toBuckets) && from != nullptr) {
        from->invertInto(*map);
        // Copied by hand because ASCII pairs covered by the flag are not entries of the map, so
        // inverting the entries cannot carry them over.
        map->setAsciiSame(from->getAsciiSame());
      }
      slot.toMap = map;
      return;
    }
  }
}

}  // namespace

namespace codePageTables {

bool hasTable(uint32_t codePage) { return pageIndex(codePage) >= 0; }

bool isMultiByte(uint32_t codePage) {
  int i = pageIndex(codePage);
  return i >= 0 && kPages[i].kind != Kind::Single;
}

void loadToUnicodeMap(uint32_t codePage) {
  int i = pageIndex(codePage);
  if (i < 0) return;
  // Other threads wait here until the build is done. A build that returns early on a failed
  // allocation still counts as done, so the slot stays null and is not tried again.
  std::call_once(slots[i].toOnce, [i] { buildToUnicode(kPages[i], slots[i]); });
}

void loadFromUnicodeMap(uint32_t codePage) {
  int i = pageIndex(codePage);
  if (i < 0) return;
  std::call_once(slots[i].fromOnce, [i] { buildFromUnicode(kPages[i], slots[i]); });
}

const UnicodeLookup* toUnicodeLookup(uint32_t codePage) {
  int i = pageIndex(codePage);
  if (i < 0) return nullptr;
  loadToUnicodeMap(codePage);
  return slots[i].lookup;
}

const HashConvert* toUnicodeMap(uint32_t codePage) {
  int i = pageIndex(codePage);
  if (i < 0) return nullptr;
  loadToUnicodeMap(codePage);
  return slots[i].toMap;
}

const HashConvert* fromUnicodeMap(uint32_t codePage) {
  int i = pageIndex(codePage);
  if (i < 0) return nullptr;
  loadFromUnicodeMap(codePage);
  return slots[i].fromMap;
}

// The first character is a format mark: after 'x' the base64 holds the table itself, after
// anything else it holds a compressed block. The table opens with two flag bytes, the first for
// asciiSame and the second for the body format.
bool loadTableText(const char* text, HashConvert& map, bool fromUnicode) {
  if (text == nullptr || text[0] == 0) return false;
  size_t n = std::strlen(text + 1);
  if (n > 0x7FFFFFFF) return false;
  DataBuffer decoded;
  if (!ContentCoding::decodeBase64(text + 1, static_cast<int>(n), decoded) || decoded.getSize() == 0) return false;

  DataBuffer unpacked;
  DataBuffer* table = &decoded;
  if (text[0] != 'x') {
    ZorvaneBzip2 bzip;
    if (!bzip.decompressBlock(decoded, unpacked)) return false;
    table = &unpacked;
  }
  // Both flag bytes must be there, which also keeps the getSize() - 2 below from wrapping. A table
  // of exactly two bytes has an empty body and still succeeds.
  if (table->getSize() < 2) return false;
  const uint8_t* t = table->getData();
  map.setAsciiSame(t[0] == 'a');
  if (t[1] == 'd') {
    // Towards UTF-16 a difference body is skipped, yet the flag has been set and the result is
    // true.
    if (fromUnicode) insertPairsB(t + 2, table->getSize() - 2, map);
  } else {
    insertPairsA(t + 2, table->getSize() - 2, map, fromUnicode);
  }
  return true;
}

// Keys and units are running sums that wrap, so a delta can also step down: from byte 0x41 a delta
// of 0xFF leads to 0x40. A zero key delta would repeat the key, which frees it to serve as the end
// mark.
void insertPairsA(const uint8_t* body, uint32_t length, HashConvert& map, bool fromUnicode) {
  uint32_t pos = 0;
  uint8_t b = 0;
  uint16_t c = 0;
  // Single-byte section: byte delta, 16-bit unit delta; a 0 byte ends it.
  while (pos < length && body[pos] != 0) {
    // A cut-off record ends the load; pairs inserted before it stay.
    if (length - pos < 3) return;
    b = static_cast<uint8_t>(b + body[pos]);
    c = static_cast<uint16_t>(c + readLe16(body + pos + 1));
    pos += 3;
    uint8_t unit[2] = {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)};
    if (fromUnicode) {
      map.insert(unit, 2, &b, 1);
    } else {
      map.insert(&b, 1, unit, 2);
    }
  }
  // Steps over the end mark. If the section ran to the end of the body, pos is now past length, so
  // the next loop tests pos < length before it subtracts.
  pos += 1;
  // Double-byte section: 16-bit byte-pair delta, 16-bit unit delta; a 16-bit 0 ends it.
  uint16_t a = 0;
  c = 0;
  while (pos < length && length - pos >= 2 && readLe16(body + pos) != 0) {
    if (length - pos < 4) return;
    a = static_cast<uint16_t>(a + readLe16(body + pos));
    c = static_cast<uint16_t>(c + readLe16(body + pos + 2));
    pos += 4;
    // Byte pairs are stored lead byte first but units low byte first: a = 0x8140 gives 81 40, c =
    // 0x3000 gives 00 30.
    uint8_t seq[2] = {static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a & 0xFF)};
    uint8_t unit[2] = {static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)};
    if (fromUnicode) {
      map.insert(unit, 2, seq, 2);
    } else {
      map.insert(seq, 2, unit, 2);
    }
  }
}

// Records hold plain values, not deltas, with the value ahead of its key: 5C A5 00 in the one-byte
// section gives U+00A5 the byte 5C.
void insertPairsB(const uint8_t* body, uint32_t length, HashConvert& map) {
  uint32_t pos = 0;
  // Keys to remove, ended by a 16-bit 0.
  while (pos < length && length - pos >= 2 && readLe16(body + pos) != 0) {
    map.remove(body + pos, 2);
    pos += 2;
  }
  pos += 2;
  // Keys given a one-byte value, ended by a 0 byte.
  while (pos < length && body[pos] != 0) {
    if (length - pos < 3) return;
    // Removing first makes the new value replace one loaded earlier, whatever insert does with a
    // key that is already present.
    map.remove(body + pos + 1, 2);
    map.insert(body + pos + 1, 2, body + pos, 1);
    pos += 3;
  }
  pos += 1;
  // Keys given a two-byte value, ended by a 16-bit 0 in place of the value.
  while (pos < length && length - pos >= 2 && readLe16(body + pos) != 0) {
    if (length - pos < 4) return;
    map.remove(body + pos + 2, 2);
    map.insert(body + pos + 2, 2, body + pos, 2);
    pos += 4;
  }
}

void flattenToLookup(const HashConvert& map, UnicodeLookup& lookup) {
  bool same = map.getAsciiSame();
  // Byte 0 is not stored in the maps, so its entry is left as the lookup holds it.
  for (uint32_t b = 1; b < 256; ++b) {
    uint8_t key = static_cast<uint8_t>(b);
    const uint8_t* value = nullptr;
    uint32_t valueLength = 0;
    char16_t unit = 0;
    // With the flag set these bytes have no entry in the map, so they are filled in here; a byte
    // without a mapping gets unit 0.
    if (same && b <= 0x7F) {
      unit = static_cast<char16_t>(b);
    } else if (map.lookup(&key, 1, &value, &valueLength) && valueLength == 2) {
      unit = static_cast<char16_t>(readLe16(value));
    }
    lookup.set(key, unit);
  }
}

}  // namespace codePageTables
