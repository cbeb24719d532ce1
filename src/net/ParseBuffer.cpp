/*
 * Holds bytes in one heap block with a NUL kept behind the last one. Appending grows the block as
 * needed, and dropping from the front moves the remaining bytes down, so the data starts at the
 * block's first byte.
 */
#include "net/ParseBuffer.h"

#include <cstring>

#include "platform/WinKernel.h"

namespace {
constexpr DWORD kInitialCapacity = 32000;
}  // namespace

ParseBuffer::ParseBuffer() {
  data = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, kInitialCapacity));
  if (data != nullptr) {
    capacity = kInitialCapacity;
    data[0] = 0;
  }
  (void)secondSize;
}

ParseBuffer::~ParseBuffer() {
  if (data != nullptr) HeapFree(GetProcessHeap(), 0, data);
  data = nullptr;
  length = capacity = 0;
}

void ParseBuffer::dropFront(DWORD n) {
  if (data == nullptr) return;
  if (n >= length) {
    data[0] = 0;
    length = 0;
    return;
  }
  // The ranges may overlap, hence memmove. With 10 bytes and n = 4, six bytes move down and the
  // NUL goes to index 6.
  std::memmove(data, data + n, length - n);
  length -= n;
  data[length] = 0;
}

void ParseBuffer::clear() {
  if (length == 0) return;
  dropFront(length);
}

bool ParseBuffer::append(const void* bytes, DWORD n) {
  if (n == 0) return true;
  if (bytes == nullptr) return false;
  // Room for the bytes and the terminating NUL, in 64 bits so the sum cannot wrap.
  const ULONGLONG needed = static_cast<ULONGLONG>(length) + n + 1;
  if (needed > 0xFFFFFFFFull) return false;
  // A source inside our own block must be found again after the block moves.
  const auto src = reinterpret_cast<uintptr_t>(bytes);
  const auto base = reinterpret_cast<uintptr_t>(data);
  const bool own = data != nullptr && src >= base && src < base + length;
  const uintptr_t ownOffset = own ? src - base : 0;
  if (needed > capacity) {
    // Doubles, or takes the exact need if that is more: 31990 bytes plus 20 need 32011, so 32000
    // grows to 64000.
    ULONGLONG grown = static_cast<ULONGLONG>(capacity) * 2;
    if (grown < needed) grown = needed;
    if (grown > 0xFFFFFFFFull) grown = 0xFFFFFFFFull;
    HANDLE heap = GetProcessHeap();
    BYTE* block = static_cast<BYTE*>(data == nullptr ? HeapAlloc(heap, 0, static_cast<SIZE_T>(grown))
                                                     : HeapReAlloc(heap, 0, data, static_cast<SIZE_T>(grown)));
    // A failed HeapReAlloc leaves the old block valid, so the buffer stays as it was.
    if (block == nullptr) return false;
    data = block;
    capacity = static_cast<DWORD>(grown);
  }
  std::memmove(data + length, own ? data + ownOffset : static_cast<const BYTE*>(bytes), n);
  length += n;
  data[length] = 0;
  return true;
}
