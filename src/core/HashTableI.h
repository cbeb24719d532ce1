// Integer-to-integer hash table over ZV_List buckets; never grows or rehashes.
#pragma once

#include "core/ZV_List.h"
#include "platform/WinTypes.h"

class HashTableI {
 public:
  struct Record {
    uint32_t key;
    uint32_t value;
  };

  // A bucket count of 0 gives a table that stores nothing.
  explicit HashTableI(uint32_t bucketCount);
  virtual ~HashTableI();

  HashTableI(const HashTableI&) = delete;
  HashTableI& operator=(const HashTableI&) = delete;

  // The value of key; 0 and found false when absent.
  uint32_t lookup(uint32_t key, bool& found) const;
  // Replaces the value of a present key or adds a record; false when nothing could be stored.
  bool insert(uint32_t key, uint32_t value);
  Record* findEntry(uint32_t key) const;

  uint32_t getBucketCount() const { return bucketCount; }

 private:
  uint32_t bucketIndex(uint32_t key) const { return key % bucketCount; }

  uint32_t bucketCount;
  ZV_List* buckets;
};
