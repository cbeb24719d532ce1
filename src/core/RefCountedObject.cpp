/*
 * Counts holders with interlocked operations, starting from 0, so the creator must take a
 * reference before releasing one.
 */
#include "core/RefCountedObject.h"

#include "platform/WinKernel.h"

RefCountedObject::RefCountedObject() : refCount(0) {}

RefCountedObject::~RefCountedObject() { InterlockedExchange(&refCount, 0); }

void RefCountedObject::incRefCount(int tag) {
  (void)tag;
  InterlockedIncrement(&refCount);
}

int RefCountedObject::getRefCount() const { return InterlockedCompareExchange(&refCount, 0, 0); }

int RefCountedObject::decRefCount() {
  for (;;) {
    LONG c = InterlockedCompareExchange(&refCount, 0, 0);
    if (c < 1) {
      if (InterlockedCompareExchange(&refCount, 0, c) == c) return 0;
      continue;
    }
    // A failed swap means another thread changed the count since it was read; loop and read again.
    if (InterlockedCompareExchange(&refCount, c - 1, c) != c) continue;
    // Exactly one release sees the count go from 1 to 0.
    if (c == 1) delete this;
    return c - 1;
  }
}
