#include "core/ExtPtrArray.h"

#include <cstring>

#include "core/LogBase.h"
#include "core/StringBuffer.h"
#include "core/ZorvaneObject.h"
#include "platform/WinKernel.h"

namespace {
const int32_t kFirstSlots = 5;
const int32_t kMaxStep = 100000;
}  // namespace

ExtPtrArray::ExtPtrArray() : growBy(kFirstSlots), capacity(0), count(0), items(nullptr) {}

ExtPtrArray::~ExtPtrArray() {
  if (items) HeapFree(GetProcessHeap(), 0, items);
  items = nullptr;
  capacity = count = 0;
}

bool ExtPtrArray::ensureSlots() {
  if (items) return true;
  items = static_cast<void**>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, kFirstSlots * sizeof(void*)));
  if (!items) return false;
  capacity = kFirstSlots;
  return true;
}

bool ExtPtrArray::growByOne() {
  int64_t newCap = int64_t(capacity) + growBy;
  if (newCap < int64_t(count) + 2) newCap = int64_t(count) + 2;
  if (newCap > INT32_MAX) return false;
  void** grown =
      static_cast<void**>(HeapReAlloc(GetProcessHeap(), 0, items, static_cast<SIZE_T>(newCap) * sizeof(void*)));
  if (!grown) return false;
  // Slots beyond count stay null.
  std::memset(grown + capacity, 0, static_cast<size_t>(newCap - capacity) * sizeof(void*));
  items = grown;
  capacity = static_cast<int32_t>(newCap);
  if (growBy < kMaxStep) growBy = capacity < kMaxStep ? capacity : kMaxStep;
  return true;
}

bool ExtPtrArray::appendPtr(void* p) {
  if (!ensureSlots()) return false;
  if (int64_t(count) + 1 > capacity && !growByOne()) return false;
  items[count++] = p;
  return true;
}

void* ExtPtrArray::elementAt(int i) const {
  if (!items || i < 0 || i >= count) return nullptr;
  return items[i];
}

void* ExtPtrArray::lastElement() const { return elementAt(count - 1); }

void* ExtPtrArray::removeAt(int i) {
  if (!items || i < 0 || i >= count) return nullptr;
  void* p = items[i];
  if (i < count - 1) std::memmove(items + i, items + i + 1, static_cast<size_t>(count - 1 - i) * sizeof(void*));
  items[--count] = nullptr;
  return p;
}

void* ExtPtrArray::pop() { return count > 0 ? removeAt(count - 1) : nullptr; }

void ExtPtrArray::removeAll() {
  if (items) std::memset(items, 0, static_cast<size_t>(count) * sizeof(void*));
  count = 0;
}

void ExtPtrArray::removeAllObjects() {
  for (int32_t i = 0; i < count; ++i) {
    if (items[i]) {
      delete static_cast<ZorvaneObject*>(items[i]);
      items[i] = nullptr;
    }
  }
  count = 0;
}

void ExtPtrArray::logElements(LogBase* log, const char* tag) const {
  if (!log) return;
  for (int32_t i = 0; i < count; ++i) {
    if (!items[i]) continue;
    const StringBuffer* sb = dynamic_cast<const StringBuffer*>(static_cast<const ZorvaneObject*>(items[i]));
    if (sb) log->logData(tag, sb->getString());
  }
}
