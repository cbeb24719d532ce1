/*
 * Couples a byte-string key with one value object and frees both. The constructors share copyKey,
 * which leaves the name null for an empty key or a failed allocation; getName and getNameLength
 * hide that null, so hasKeyCopy compares lengths to notice the failure.
 */
#include "core/NamedObject.h"

#include <cstring>

#include "core/StringBuffer.h"
#include "core/ZorvaneObject.h"
#include "platform/WinKernel.h"

NamedObject::NamedObject(const char* key, ZorvaneObject* v) : name(nullptr), value(v) {
  // A key too long for an int plus the extra byte is passed as -1, which copyKey turns into an
  // empty name.
  const size_t n = key ? std::strlen(key) : 0;
  copyKey(key, n > INT32_MAX - 1 ? -1 : static_cast<int>(n));
}

NamedObject::NamedObject(const char* key, int keyLen, ZorvaneObject* v) : name(nullptr), value(v) {
  copyKey(key, keyLen);
}

void NamedObject::copyKey(const char* key, int keyLen) {
  if (!key || keyLen <= 0 || keyLen == INT32_MAX) return;
  // A block of exactly the key's length + 1, so the name needs no shrinking.
  name = new (std::nothrow) StringBuffer(keyLen + 1);
  if (name) name->appendN(key, keyLen);
}

NamedObject::~NamedObject() {
  delete value;
  value = nullptr;
  delete name;
  name = nullptr;
}

void* NamedObject::operator new(size_t n, const std::nothrow_t&) noexcept { return HeapAlloc(GetProcessHeap(), 0, n); }

void NamedObject::operator delete(void* p) noexcept {
  if (p) HeapFree(GetProcessHeap(), 0, p);
}

void NamedObject::operator delete(void* p, const std::nothrow_t&) noexcept {
  if (p) HeapFree(GetProcessHeap(), 0, p);
}

void NamedObject::setValue(ZorvaneObject* v) {
  // Setting the current value again must not delete it, or the entry would keep a dangling
  // pointer.
  if (v == value) return;
  delete value;
  value = v;
}

const char* NamedObject::getName() const { return name ? name->getString() : ""; }

int NamedObject::getNameLength() const { return name ? name->getSize() : 0; }

bool NamedObject::nameEquals(const char* key, int keyLen) const {
  if (getNameLength() != keyLen) return false;
  // Length 0 answers first, because name may be null then.
  return keyLen == 0 || std::memcmp(name->getString(), key, static_cast<size_t>(keyLen)) == 0;
}
