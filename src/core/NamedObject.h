// Entry of a HashMap: a copy of the key and the value object it owns.
#pragma once

#include <cstddef>
#include <new>

#include "platform/WinTypes.h"

class StringBuffer;
class ZorvaneObject;

class NamedObject {
 public:
  // Copies the key (null gives an empty name) and takes the value.
  NamedObject(const char* key, ZorvaneObject* value);
  // The same for a key of keyLen bytes, which may hold NUL bytes.
  NamedObject(const char* key, int keyLen, ZorvaneObject* value);
  // Deletes the value, then the name.
  virtual ~NamedObject();

  NamedObject(const NamedObject&) = delete;
  NamedObject& operator=(const NamedObject&) = delete;

  // Entries come from the process heap, so that a failed allocation yields null.
  static void* operator new(size_t n, const std::nothrow_t&) noexcept;
  static void operator delete(void* p) noexcept;
  static void operator delete(void* p, const std::nothrow_t&) noexcept;

  // Deletes the current value unless it is v itself, then keeps v.
  void setValue(ZorvaneObject* v);
  ZorvaneObject* getValue() const { return value; }
  // The key text; empty when there is no name.
  const char* getName() const;
  int getNameLength() const;
  // Byte-for-byte comparison with a key.
  bool nameEquals(const char* key, int keyLen) const;
  // False when the copy of a non-empty key could not be allocated.
  bool hasKeyCopy(int keyLen) const { return getNameLength() == keyLen; }

 private:
  void copyKey(const char* key, int keyLen);

  StringBuffer* name;
  ZorvaneObject* value;
};
