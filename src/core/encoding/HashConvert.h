// Hash map from a byte sequence of 1-4 bytes to a byte sequence: the form in
// which a code-page table maps UTF-16 units to bytes, and multi-byte
// sequences to UTF-16 units.
//
// Each bucket is one heap block of records (key length, key, value length,
// value) ended by a zero key length. The bucket of a key is the little-endian
// number of its first four bytes (missing bytes 0) modulo the bucket count.
// Keys are not checked for duplicates: the first record inserted wins.
#pragma once

#include "platform/WinTypes.h"

class HashConvert {
 public:
  HashConvert();
  virtual ~HashConvert();

  HashConvert(const HashConvert&) = delete;
  HashConvert& operator=(const HashConvert&) = delete;

  // Frees every bucket, then makes n empty ones; false (no buckets) when the
  // array cannot be had.
  bool init(uint32_t n);
  // Frees every bucket and the array; bucketCount becomes 0.
  void clear();

  // Appends a record to the key's bucket. Nothing without buckets, for a key
  // of 0 or more than 4 bytes, a value longer than 255 bytes, or when memory
  // runs out.
  void insert(const uint8_t* key, uint32_t keyLength, const uint8_t* value, uint32_t valueLength);
  // Drops every record with the key; an emptied bucket is freed.
  void remove(const uint8_t* key, uint32_t keyLength);
  // The value of the first record with the key: *valueOut points into the map
  // and stays valid until the map changes. False (length 0) when absent.
  bool lookup(const uint8_t* key, uint32_t keyLength, const uint8_t** valueOut, uint32_t* valueLengthOut) const;
  // Inserts every record, key and value exchanged, into target: buckets in
  // index order, records in bucket order.
  void invertInto(HashConvert& target) const;

  // Bytes 0x01-0x7F map to themselves and are not stored.
  bool getAsciiSame() const { return asciiSame; }
  void setAsciiSame(bool same) { asciiSame = same; }

  uint32_t getBucketCount() const { return bucketCount; }

 private:
  uint32_t bucketOf(const uint8_t* key, uint32_t keyLength) const;

  bool asciiSame;
  uint32_t bucketCount;
  uint8_t** buckets;
};
