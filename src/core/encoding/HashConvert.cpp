/*
 * Maps byte keys of 1 to 4 bytes to values of 0 to 255 bytes. Each used bucket is one process-heap
 * block of packed records (key length, key, value length, value) closed by a zero byte, which no
 * record can start with because empty keys are refused. Until init succeeds, insert and remove do
 * nothing and lookup returns false. Records are appended and searched from the front, so the
 * oldest of several equal keys is the one found.
 */
#include "core/encoding/HashConvert.h"

#include <cstring>

#include "platform/WinKernel.h"

namespace {

// Bytes of a bucket block up to and including its end byte.
uint32_t blockLength(const uint8_t* block) {
  uint32_t pos = 0;
  // Each pass skips the key, then the value. For 01 41 02 30 31 00, pos goes 0, 2, 5 and the
  // result is 6.
  while (block[pos] != 0) {
    pos += 1 + block[pos];
    pos += 1 + block[pos];
  }
  return pos + 1;
}

}  // namespace

HashConvert::HashConvert() : asciiSame(false), bucketCount(0), buckets(nullptr) {}

HashConvert::~HashConvert() { clear(); }

void HashConvert::clear() {
  HANDLE heap = GetProcessHeap();
  if (buckets != nullptr) {
    for (uint32_t i = 0; i < bucketCount; ++i) {
      if (buckets[i] != nullptr) HeapFree(heap, 0, buckets[i]);
    }
    HeapFree(heap, 0, buckets);
  }
  buckets = nullptr;
  bucketCount = 0;
}

bool HashConvert::init(uint32_t n) {
  // Earlier contents are dropped first, even when n is 0 or the allocation then fails.
  clear();
  if (n == 0) return false;
  buckets = static_cast<uint8_t**>(
      HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, static_cast<SIZE_T>(n) * sizeof(uint8_t*)));
  if (buckets == nullptr) return false;
  bucketCount = n;
  return true;
}

uint32_t HashConvert::bucketOf(const uint8_t* key, uint32_t keyLength) const {
  uint32_t k = 0;
  // The first key byte is the lowest: key 81 40 gives 0x4081, which with 256 buckets lands in
  // 0x81. Callers check bucketCount first, since the modulo needs it nonzero.
  for (uint32_t i = 0; i < keyLength && i < 4; ++i) k |= static_cast<uint32_t>(key[i]) << (8 * i);
  return k % bucketCount;
}

void HashConvert::insert(const uint8_t* key, uint32_t keyLength, const uint8_t* value, uint32_t valueLength) {
  if (bucketCount == 0 || key == nullptr || keyLength == 0 || keyLength > 4 || valueLength > 255) return;
  if (value == nullptr && valueLength > 0) return;
  uint8_t*& bucket = buckets[bucketOf(key, keyLength)];
  // An empty bucket counts as a lone end byte, so the first record starts at 0.
  uint32_t oldLength = bucket != nullptr ? blockLength(bucket) : 1;
  uint32_t record = keyLength + valueLength + 2;
  uint8_t* block = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), 0, oldLength + record));
  if (block == nullptr) return;
  uint32_t pos = oldLength - 1;
  if (bucket != nullptr) std::memcpy(block, bucket, pos);
  block[pos++] = static_cast<uint8_t>(keyLength);
  std::memcpy(block + pos, key, keyLength);
  pos += keyLength;
  block[pos++] = static_cast<uint8_t>(valueLength);
  if (valueLength > 0) std::memcpy(block + pos, value, valueLength);
  pos += valueLength;
  block[pos] = 0;
  // Freed only once the new block is complete; value pointers that lookup gave out for this bucket
  // end here.
  if (bucket != nullptr) HeapFree(GetProcessHeap(), 0, bucket);
  bucket = block;
}

void HashConvert::remove(const uint8_t* key, uint32_t keyLength) {
  if (bucketCount == 0 || key == nullptr || keyLength == 0 || keyLength > 4) return;
  uint8_t*& bucket = buckets[bucketOf(key, keyLength)];
  if (bucket == nullptr) return;
  // Compact in place: kept records move down over dropped ones.
  uint32_t from = 0;
  uint32_t to = 0;
  while (bucket[from] != 0) {
    uint32_t kl = bucket[from];
    uint32_t vl = bucket[from + 1 + kl];
    uint32_t length = kl + vl + 2;
    bool match = kl == keyLength && std::memcmp(bucket + from + 1, key, keyLength) == 0;
    if (!match) {
      // The ranges can overlap when a kept record is longer than the gap, hence memmove.
      if (to != from) std::memmove(bucket + to, bucket + from, length);
      to += length;
    }
    from += length;
  }
  if (to == 0) {
    HeapFree(GetProcessHeap(), 0, bucket);
    bucket = nullptr;
  } else {
    bucket[to] = 0;
  }
}

bool HashConvert::lookup(const uint8_t* key, uint32_t keyLength, const uint8_t** valueOut,
                         uint32_t* valueLengthOut) const {
  if (valueLengthOut != nullptr) *valueLengthOut = 0;
  if (valueOut != nullptr) *valueOut = nullptr;
  if (bucketCount == 0 || key == nullptr || keyLength == 0 || keyLength > 4) return false;
  const uint8_t* p = buckets[bucketOf(key, keyLength)];
  if (p == nullptr) return false;
  while (*p != 0) {
    uint32_t kl = *p;
    const uint8_t* v = p + 1 + kl;
    if (kl == keyLength && std::memcmp(p + 1, key, keyLength) == 0) {
      // Points into the bucket's own block, not to a copy.
      if (valueOut != nullptr) *valueOut = v + 1;
      if (valueLengthOut != nullptr) *valueLengthOut = *v;
      return true;
    }
    p = v + 1 + *v;
  }
  return false;
}

void HashConvert::invertInto(HashConvert& target) const {
  for (uint32_t i = 0; i < bucketCount; ++i) {
    const uint8_t* p = buckets[i];
    if (p == nullptr) continue;
    while (*p != 0) {
      uint32_t kl = *p;
      const uint8_t* v = p + 1 + kl;
      // Values that are empty or longer than 4 bytes cannot become keys, so insert skips them.
      target.insert(v + 1, *v, p + 1, kl);
      p = v + 1 + *v;
    }
  }
}
