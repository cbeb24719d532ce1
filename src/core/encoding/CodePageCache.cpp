/*
 * Turns the built-in code page maps into flat tables that are indexed directly by byte or UTF-16
 * unit. A table is built the first time its page and direction are asked for, by putting every
 * possible key to the map, and is then kept for the life of the process. One lock covers the slots
 * and the building. A finished table is not changed again here, so callers can read it after the
 * lock is released.
 */
#include "core/encoding/CodePageCache.h"

#include <mutex>

#include "core/encoding/CodePageTables.h"
#include "core/encoding/HashConvert.h"
#include "core/encoding/UnicodeLookup.h"
#include "platform/WinKernel.h"

namespace {

// Rows of keys nobody maps share this one.
const uint32_t kEmptyRow[256] = {};

// A null pointer means that direction has not been built yet, or that building it failed.
struct CacheSlot {
  int page;
  const ToUnicodeTable* to;
  const FromUnicodeTable* from;
};

// More than the pages with tables; only pages with a table take a slot.
constexpr int kSlots = 160;

std::mutex g_cacheLock;
CacheSlot g_slots[kSlots];
int g_slotCount = 0;

// Call with g_cacheLock held. Slots are only ever added, so a page keeps its slot; null means that
// all are taken.
CacheSlot* slotOf(int page) {
  for (int i = 0; i < g_slotCount; ++i)
    if (g_slots[i].page == page) return &g_slots[i];
  if (g_slotCount == kSlots) return nullptr;
  CacheSlot* s = &g_slots[g_slotCount++];
  *s = {page, nullptr, nullptr};
  return s;
}

// The builders count on the zero fill: entries they do not set read as unmapped, and flags as
// false.
void* zeroBlock(SIZE_T bytes) { return HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes); }

// Never freed: the lookups live as long as the maps they come from.
const uint32_t* keepRow(const uint32_t* row) {
  bool any = false;
  for (int i = 0; i < 256 && !any; ++i) any = row[i] != 0;
  // An all-zero row is answered with the shared one, which saves 1 KB for each and lets callers
  // recognise it by address. Null is left to mean out of memory.
  if (!any) return kEmptyRow;
  uint32_t* copy = static_cast<uint32_t*>(zeroBlock(256 * sizeof(uint32_t)));
  if (copy == nullptr) return nullptr;
  for (int i = 0; i < 256; ++i) copy[i] = row[i];
  return copy;
}

uint32_t unitValue(const HashConvert& map, const uint8_t* key, uint32_t keyLength) {
  const uint8_t* value = nullptr;
  uint32_t length = 0;
  if (!map.lookup(key, keyLength, &value, &length) || length != 2) return 0;
  // The value is one UTF-16 unit, low byte first: AC 20 becomes 0x20AC. The flag marks the entry
  // as mapped, and values of another length count as unmapped.
  return kCodePageMapped | static_cast<uint32_t>(value[0] | value[1] << 8);
}

bool asciiIdentity(const uint32_t* single) {
  // Starts at 1 because the builders leave the entry for byte 0 at zero.
  for (uint32_t b = 1; b < 0x80; ++b)
    if (single[b] != (kCodePageMapped | b)) return false;
  return true;
}

// The lookups read the maps through their own lookup, key by key, so they answer exactly
// what the maps answer (the first record of a key wins). The built-in tables hold keys of
// one and two bytes only.
ToUnicodeTable* buildToUnicode(int page) {
  const uint32_t cp = static_cast<uint32_t>(page);
  if (!codePageTables::hasTable(cp)) return nullptr;
  ToUnicodeTable* t = static_cast<ToUnicodeTable*>(zeroBlock(sizeof(ToUnicodeTable)));
  if (t == nullptr) return nullptr;
  // Gives each lead byte a readable row, so a reader can index pairs without a null test.
  for (int i = 0; i < 256; ++i) t->pairs[i] = kEmptyRow;
  if (!codePageTables::isMultiByte(cp)) {
    const UnicodeLookup* lookup = codePageTables::toUnicodeLookup(cp);
    if (lookup != nullptr) {
      for (uint32_t b = 1; b < 256; ++b) {
        const char16_t u = lookup->get(static_cast<uint8_t>(b));
        t->single[b] = u != 0 ? (kCodePageMapped | u) : 0;
      }
    }
    t->asciiIdentity = asciiIdentity(t->single);
    // A single-byte page earns this flag from its entries, while a multi-byte page below takes it
    // from its map.
    t->asciiSame = t->asciiIdentity;
    return t;
  }
  const HashConvert* map = codePageTables::toUnicodeMap(cp);
  t->multiByte = true;
  // The table without mappings is still returned and cached, so the page is not built again.
  if (map == nullptr) return t;
  t->asciiSame = map->getAsciiSame();
  for (uint32_t b = 1; b < 256; ++b) {
    const uint8_t key = static_cast<uint8_t>(b);
    // When the map declares ASCII unchanged, these entries are filled in without asking it.
    t->single[b] = t->asciiSame && b < 0x80 ? (kCodePageMapped | b) : unitValue(*map, &key, 1);
  }
  t->asciiIdentity = asciiIdentity(t->single);
  uint32_t row[256];
  for (uint32_t lead = 0; lead < 256; ++lead) {
    for (uint32_t trail = 0; trail < 256; ++trail) {
      const uint8_t key[2] = {static_cast<uint8_t>(lead), static_cast<uint8_t>(trail)};
      row[trail] = unitValue(*map, key, 2);
    }
    const uint32_t* kept = keepRow(row);
    if (kept == nullptr) return nullptr;  // out of memory: try again next time (a little is lost)
    t->pairs[lead] = kept;
    // The address comparison works because keepRow returns kEmptyRow itself for a row with no
    // mapping.
    t->leadHasPairs[lead] = kept != kEmptyRow;
  }
  return t;
}

FromUnicodeTable* buildFromUnicode(int page) {
  const uint32_t cp = static_cast<uint32_t>(page);
  if (!codePageTables::hasTable(cp)) return nullptr;
  FromUnicodeTable* t = static_cast<FromUnicodeTable*>(zeroBlock(sizeof(FromUnicodeTable)));
  if (t == nullptr) return nullptr;
  for (int i = 0; i < 256; ++i) t->rows[i] = kEmptyRow;
  const HashConvert* map = codePageTables::fromUnicodeMap(cp);
  if (map == nullptr) return t;
  t->asciiSame = map->getAsciiSame();
  uint32_t row[256];
  for (uint32_t high = 0; high < 256; ++high) {
    for (uint32_t low = 0; low < 256; ++low) {
      // The key is the UTF-16 unit with its low byte first, so U+3042 is looked up as 42 30 and
      // lands in rows[0x30][0x42].
      const uint8_t key[2] = {static_cast<uint8_t>(low), static_cast<uint8_t>(high)};
      const uint8_t* value = nullptr;
      uint32_t length = 0;
      uint32_t e = 0;
      if (map->lookup(key, 2, &value, &length) && length >= 1 && length <= 3) {
        // The length sits above up to three value bytes, first byte lowest: 81 40 packs to
        // 0x02004081. A mapped entry is therefore never 0, even when its bytes are, and a fourth
        // byte would run into the length.
        e = length << 24;
        for (uint32_t k = 0; k < length; ++k) e |= static_cast<uint32_t>(value[k]) << (8 * k);
      }
      row[low] = e;
    }
    const uint32_t* kept = keepRow(row);
    if (kept == nullptr) return nullptr;
    t->rows[high] = kept;
  }
  return t;
}

}  // namespace

const ToUnicodeTable* CodePageCache::toUnicode(int codePage) {
  // Tested before the lock, so pages without a table neither wait nor use up a slot.
  if (!codePageTables::hasTable(static_cast<uint32_t>(codePage))) return nullptr;
  std::lock_guard<std::mutex> hold(g_cacheLock);
  CacheSlot* s = slotOf(codePage);
  if (s == nullptr) return nullptr;
  // Built under the lock, so threads asking together get one table. A failed build leaves null
  // here and the next call tries again.
  if (s->to == nullptr) s->to = buildToUnicode(codePage);
  return s->to;
}

const FromUnicodeTable* CodePageCache::fromUnicode(int codePage) {
  if (!codePageTables::hasTable(static_cast<uint32_t>(codePage))) return nullptr;
  std::lock_guard<std::mutex> hold(g_cacheLock);
  // Both directions of a page share this slot, but each is built only when it is asked for.
  CacheSlot* s = slotOf(codePage);
  if (s == nullptr) return nullptr;
  if (s->from == nullptr) s->from = buildFromUnicode(codePage);
  return s->from;
}
