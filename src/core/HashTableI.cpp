/*
 * Stores key and value pairs as small heap records in lists picked by key modulo bucketCount. With
 * 10 buckets, keys 13 and 23 share bucket 3 and are told apart by the key in the record.
 */
#include "core/HashTableI.h"

#include <new>

#include "platform/WinKernel.h"

HashTableI::HashTableI(uint32_t count) : bucketCount(0), buckets(nullptr) {
  if (count == 0) return;
  buckets = new (std::nothrow) ZV_List[count];
  if (buckets) bucketCount = count;
}

HashTableI::~HashTableI() {
  for (uint32_t i = 0; i < bucketCount; ++i) buckets[i].deleteItemsAndData();
  delete[] buckets;
  buckets = nullptr;
  bucketCount = 0;
}

HashTableI::Record* HashTableI::findEntry(uint32_t key) const {
  // Also guards the modulo in bucketIndex, since bucketCount is nonzero whenever buckets is set.
  if (!buckets) return nullptr;
  for (ZV_ListItem* p = buckets[bucketIndex(key)].getLast(); p; p = p->getPrev()) {
    Record* r = static_cast<Record*>(p->getData());
    if (r && r->key == key) return r;
  }
  return nullptr;
}

uint32_t HashTableI::lookup(uint32_t key, bool& found) const {
  const Record* r = findEntry(key);
  found = r != nullptr;
  return r ? r->value : 0;
}

bool HashTableI::insert(uint32_t key, uint32_t value) {
  if (!buckets) return false;
  if (Record* r = findEntry(key)) {
    r->value = value;
    return true;
  }
  Record* r = static_cast<Record*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Record)));
  if (!r) return false;
  r->key = key;
  r->value = value;
  if (!buckets[bucketIndex(key)].appendData(r)) {
    // The list did not take the record, so it goes back to the heap it came from.
    HeapFree(GetProcessHeap(), 0, r);
    return false;
  }
  return true;
}
