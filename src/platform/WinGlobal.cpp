/*
 * Hands out heap blocks behind handles: a handle points to a small header with a magic tag, a lock
 * count, the size and a pointer to the separately allocated bytes. Because the bytes sit apart
 * from the header, a resize may move them while the handle stays the same. Each call that takes a
 * handle checks the tag first.
 */
#include "platform/WinGlobal.h"

#include <cstdlib>
#include <cstring>

#include "platform/WinKernel.h"

namespace {

const uint32_t kMagic = 0x474C4F42;  // "GLOB"
const SIZE_T kMaxBytes = 0x7FFFFFFFu;

struct Block {
  uint32_t magic;
  UINT lockCount;
  SIZE_T size;
  BYTE* data;
};

Block* blockOf(HGLOBAL h) {
  Block* b = static_cast<Block*>(h);
  if (b == nullptr || b->magic != kMagic) return nullptr;
  return b;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
  if (bytes > kMaxBytes) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  Block* b = static_cast<Block*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Block)));
  BYTE* data = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), (flags & GMEM_ZEROINIT) ? HEAP_ZERO_MEMORY : 0, bytes));
  // Either allocation may have failed. HeapFree accepts null, so both pointers can be released
  // without finding out which.
  if (b == nullptr || data == nullptr) {
    HeapFree(GetProcessHeap(), 0, b);
    HeapFree(GetProcessHeap(), 0, data);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  b->magic = kMagic;
  b->lockCount = 0;
  b->size = bytes;
  b->data = data;
  return b;
}

HGLOBAL GlobalReAlloc(HGLOBAL h, SIZE_T bytes, UINT flags) {
  Block* b = blockOf(h);
  if (b == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (bytes > kMaxBytes) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  BYTE* data = static_cast<BYTE*>(HeapReAlloc(GetProcessHeap(), 0, b->data, bytes));
  if (data == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Must run before b->size is updated, since the old size marks where the new bytes start:
  // growing from 10 to 16 clears offsets 10 to 15.
  if ((flags & GMEM_ZEROINIT) && bytes > b->size) std::memset(data + b->size, 0, bytes - b->size);
  b->data = data;
  b->size = bytes;
  return h;
}

LPVOID GlobalLock(HGLOBAL h) {
  Block* b = blockOf(h);
  if (b == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  ++b->lockCount;
  return b->data;
}

BOOL GlobalUnlock(HGLOBAL h) {
  Block* b = blockOf(h);
  if (b == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The count stops at 0, so an extra unlock cannot wrap it round.
  if (b->lockCount > 0) --b->lockCount;
  if (b->lockCount == 0) {
    SetLastError(NO_ERROR);
    return FALSE;
  }
  return TRUE;
}

SIZE_T GlobalSize(HGLOBAL h) {
  Block* b = blockOf(h);
  return b == nullptr ? 0 : b->size;
}

HGLOBAL GlobalFree(HGLOBAL h) {
  Block* b = blockOf(h);
  if (b == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return h;
  }
  b->magic = 0;
  HeapFree(GetProcessHeap(), 0, b->data);
  HeapFree(GetProcessHeap(), 0, b);
  return nullptr;
}
