// Global memory blocks, as CreateStreamOnHGlobal and the clipboard-style
// interfaces pass them. Every block is a handle (GMEM_FIXED too): use
// GlobalLock for its bytes. Blocks come from the process-wide C heap.
#pragma once

#include "platform/WinTypes.h"

typedef HANDLE HGLOBAL;

#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

// Null (ERROR_NOT_ENOUGH_MEMORY) when the block cannot be had; sizes beyond
// 0x7FFFFFFF bytes are refused.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
HGLOBAL GlobalReAlloc(HGLOBAL block, SIZE_T bytes, UINT flags);
LPVOID GlobalLock(HGLOBAL block);
BOOL GlobalUnlock(HGLOBAL block);  // FALSE once the block is unlocked (last error NO_ERROR)
SIZE_T GlobalSize(HGLOBAL block);
HGLOBAL GlobalFree(HGLOBAL block);  // null on success, the handle when it is not a block
