// Base of objects shared by several holders; deletes itself when the last one lets go.
#pragma once

#include "platform/WinTypes.h"

class RefCountedObject {
 public:
  RefCountedObject();

  // Releases one reference; returns the count left (0 once the object is gone).
  // A release on a count already below 1 sets it to 0 and deletes nothing.
  virtual int decRefCount();
  virtual ~RefCountedObject();

  RefCountedObject(const RefCountedObject&) = delete;
  RefCountedObject& operator=(const RefCountedObject&) = delete;

  // The tag is ignored (callers pass 1001).
  void incRefCount(int tag);
  int getRefCount() const;

 private:
  // Released by a worker thread and its waiter at once: changed with interlocked operations only.
  mutable volatile LONG refCount;
};
