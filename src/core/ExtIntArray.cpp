#include "core/ExtIntArray.h"

#include "platform/WinKernel.h"

namespace {
const int32_t kFirstEntries = 80;
const int32_t kMaxStep = 500000;
}  // namespace

ExtIntArray::ExtIntArray() : growBy(200), capacity(0), count(0), items(nullptr) {
  items = static_cast<uint32_t*>(HeapAlloc(GetProcessHeap(), 0, kFirstEntries * sizeof(uint32_t)));
  if (items) capacity = kFirstEntries;
}

ExtIntArray::~ExtIntArray() {
  if (items) HeapFree(GetProcessHeap(), 0, items);
  items = nullptr;
  capacity = count = 0;
}

bool ExtIntArray::growByOne() {
  const int64_t newCap = int64_t(capacity) + growBy;
  if (newCap > INT32_MAX) return false;
  const SIZE_T bytes = static_cast<SIZE_T>(newCap) * sizeof(uint32_t);
  uint32_t* grown = static_cast<uint32_t*>(items ? HeapReAlloc(GetProcessHeap(), 0, items, bytes)
                                                 : HeapAlloc(GetProcessHeap(), 0, bytes));
  if (!grown) return false;
  items = grown;
  capacity = static_cast<int32_t>(newCap);
  if (growBy < kMaxStep) growBy = capacity < kMaxStep ? capacity : kMaxStep;
  return true;
}

bool ExtIntArray::append(uint32_t value) {
  if (int64_t(count) + 1 > capacity && !growByOne()) return false;
  items[count++] = value;
  return true;
}
