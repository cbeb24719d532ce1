/*
 * Keeps each value inside a NamedObject that also holds the key, and hangs these entries on an
 * array of lists. Lookups go through findEntry and insertions through put, and both choose the
 * list with hashKeyIndex, so an entry is found again only while the hash and bucketCount stay the
 * same. Lengths travel as int, and a negative one marks a key too long to store.
 */
#include "core/HashMap.h"

#include <cstring>
#include <new>

#include "core/ExtPtrArray.h"
#include "core/Md5.h"
#include "core/NamedObject.h"
#include "core/StringBuffer.h"
#include "core/ZipCRC.h"
#include "core/ZorvaneObject.h"

namespace {

// Length of a C string, or -1 when it does not fit the 32-bit length.
int textLength(const char* s) {
  const size_t n = std::strlen(s);
  return n >= INT32_MAX ? -1 : static_cast<int>(n);
}

}  // namespace

HashMap::HashMap(uint32_t count) : bucketCount(0), buckets(nullptr) {
  if (count == 0) count = 100;
  buckets = new (std::nothrow) ZV_List[count];
  // Without a bucket array the map stays empty and refuses every put.
  if (buckets) bucketCount = count;
}

HashMap::~HashMap() {
  for (uint32_t i = 0; i < bucketCount; ++i) {
    // The entries must go before the list items, which hold the pointers to them. Deleting an
    // entry deletes its value too.
    for (ZV_ListItem* p = buckets[i].getLast(); p; p = p->getPrev()) delete static_cast<NamedObject*>(p->getData());
    buckets[i].deleteItems();
  }
  delete[] buckets;
  buckets = nullptr;
  bucketCount = 0;
}

uint32_t HashMap::hashKeyIndex(const char* key, int keyLen) const {
  // Avoids a modulo by zero when the bucket array could not be allocated.
  if (bucketCount == 0) return 0;
  uint8_t digest[16];
  Md5 md5;
  md5.digestBytes(key, keyLen > 0 ? static_cast<uint32_t>(keyLen) : 0, digest);
  // For example, a CRC of 1234 with 100 buckets gives bucket 34.
  return ZipCRC::crc32Buffer(digest, sizeof digest, nullptr) % bucketCount;
}

NamedObject* HashMap::findEntry(const char* key, int keyLen) const {
  if (!buckets || keyLen < 0) return nullptr;
  // Walks from the last item back, so the newest entries of a bucket are compared first.
  for (ZV_ListItem* p = buckets[hashKeyIndex(key, keyLen)].getLast(); p; p = p->getPrev()) {
    NamedObject* e = static_cast<NamedObject*>(p->getData());
    if (e && e->nameEquals(key, keyLen)) return e;
  }
  return nullptr;
}

ZorvaneObject* HashMap::hashGet(const char* key) const {
  if (!key) return nullptr;
  NamedObject* e = findEntry(key, textLength(key));
  return e ? e->getValue() : nullptr;
}

ZorvaneObject* HashMap::hashGetSb(const StringBuffer& key) const {
  NamedObject* e = hashFindEntry(key);
  return e ? e->getValue() : nullptr;
}

NamedObject* HashMap::hashFindEntry(const StringBuffer& key) const {
  return findEntry(key.getString(), key.getSize());
}

bool HashMap::hashGetString(const char* key, StringBuffer& out) const {
  // The cast gives null both for an absent key and for a value of another type, so either case
  // returns false.
  const StringBuffer* sb = dynamic_cast<const StringBuffer*>(hashGet(key));
  if (!sb) return false;
  out.appendSb(*sb);
  return true;
}

bool HashMap::hashContains(const char* key) const {
  if (!key) key = "";
  return findEntry(key, textLength(key)) != nullptr;
}

// Takes ownership of value on entry: each failure path deletes it, directly or through the entry,
// so callers must not touch it after a false result.
bool HashMap::put(const char* key, int keyLen, ZorvaneObject* value) {
  if (keyLen < 0 || !buckets) {
    delete value;
    return false;
  }
  // A present key keeps its entry and place in the bucket and just gets the new value, so no key
  // occurs twice.
  if (NamedObject* e = findEntry(key, keyLen)) {
    e->setValue(value);
    return true;
  }
  NamedObject* e = new (std::nothrow) NamedObject(key, keyLen, value);
  if (!e) {
    delete value;
    return false;
  }
  // An entry whose key copy is incomplete could not be found by its full key, so it is dropped
  // before it reaches a bucket.
  if (!e->hasKeyCopy(keyLen) || !buckets[hashKeyIndex(key, keyLen)].appendData(e)) {
    delete e;  // deletes the value with it
    return false;
  }
  return true;
}

bool HashMap::hashPutSb(const StringBuffer& key, ZorvaneObject* value) {
  return put(key.getString(), key.getSize(), value);
}

bool HashMap::hashPut(const char* key, ZorvaneObject* value) {
  if (!key) return false;
  return put(key, textLength(key), value);
}

bool HashMap::hashPutString(const char* key, const char* text) {
  if (!key) return false;
  StringBuffer* sb = new (std::nothrow) StringBuffer(text);
  if (!sb) return false;
  // A size that differs from the text's length means the copy failed or the text is too long for
  // an int; nothing is stored then.
  if (text && sb->getSize() != textLength(text)) {
    delete sb;
    return false;
  }
  return hashPut(key, sb);
}

bool HashMap::hashPutKey(const char* key) {
  if (!key) return false;
  ZorvaneObject* marker = new (std::nothrow) ZorvaneObject();
  if (!marker) return false;
  return hashPut(key, marker);
}

void HashMap::hashRemove(const char* key) {
  if (!key || !buckets) return;
  const int keyLen = textLength(key);
  NamedObject* e = findEntry(key, keyLen);
  if (!e) return;
  // Unlinked before the delete, so the bucket does not keep a pointer to a freed entry.
  buckets[hashKeyIndex(key, keyLen)].removeData(e);
  delete e;
}

void HashMap::hashGetAll(ExtPtrArray& keys, ExtPtrArray& values) const {
  for (uint32_t i = 0; i < bucketCount; ++i) {
    for (ZV_ListItem* p = buckets[i].getLast(); p; p = p->getPrev()) {
      NamedObject* e = static_cast<NamedObject*>(p->getData());
      if (!e) continue;
      // Keep the two arrays in step when one of them cannot grow.
      if (!keys.appendPtr(const_cast<char*>(e->getName()))) return;
      if (!values.appendPtr(e->getValue())) {
        // Takes back the key just added, so that keys and values still pair up by index.
        keys.pop();
        return;
      }
    }
  }
}
