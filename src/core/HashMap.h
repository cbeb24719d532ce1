// String-keyed map over ZV_List buckets that owns its values. The bucket of a
// key is the CRC-32 of the key's MD5 digest modulo the bucket count; the table
// never grows or rehashes. Keys are compared byte for byte.
#pragma once

#include "core/ZV_List.h"
#include "platform/WinTypes.h"

class ExtPtrArray;
class NamedObject;
class StringBuffer;
class ZorvaneObject;

class HashMap {
 public:
  // 0 buckets means 100.
  explicit HashMap(uint32_t bucketCount = 100);
  // Deletes every entry with its key and value.
  virtual ~HashMap();

  HashMap(const HashMap&) = delete;
  HashMap& operator=(const HashMap&) = delete;

  // The value, or null when the key is absent or null.
  ZorvaneObject* hashGet(const char* key) const;
  ZorvaneObject* hashGetSb(const StringBuffer& key) const;
  NamedObject* hashFindEntry(const StringBuffer& key) const;
  // Appends the value's text (the value must be a StringBuffer); false, out unchanged, otherwise.
  bool hashGetString(const char* key, StringBuffer& out) const;
  // A null key is looked up as the empty key.
  bool hashContains(const char* key) const;

  // Insert or replace; the map owns value from now on (a replaced value is
  // deleted, and so is value itself when it could not be stored). False when not stored.
  bool hashPutSb(const StringBuffer& key, ZorvaneObject* value);
  // A null key stores nothing and the caller keeps the value.
  bool hashPut(const char* key, ZorvaneObject* value);
  // Stores a StringBuffer copy of text.
  bool hashPutString(const char* key, const char* text);
  // Stores a bare ZorvaneObject: the key only marks membership.
  bool hashPutKey(const char* key);
  // Deletes the entry with its key and value.
  void hashRemove(const char* key);
  // Appends each key text (owned by the map) and value (owned by the map):
  // buckets in index order, newest entry first within a bucket. Empty the
  // arrays with removeAll, never removeAllObjects.
  void hashGetAll(ExtPtrArray& keys, ExtPtrArray& values) const;

  uint32_t hashKeyIndex(const char* key, int keyLen) const;
  uint32_t getBucketCount() const { return bucketCount; }

 private:
  NamedObject* findEntry(const char* key, int keyLen) const;
  bool put(const char* key, int keyLen, ZorvaneObject* value);

  uint32_t bucketCount;
  ZV_List* buckets;
};
