// Table of live kernel handles inside the platform layer. A handle value maps
// to a shared object, so a call running on one thread keeps the object alive
// while another thread closes the handle.
#pragma once

#include <memory>

#include "platform/WinTypes.h"

namespace zvplat {

struct KernelObject {
  virtual ~KernelObject() = default;
};

// Returns a fresh handle value (never null nor INVALID_HANDLE_VALUE), or null
// when the table cannot grow.
HANDLE registerHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> lookupHandle(HANDLE handle);
// Drops the table's reference; false when the handle is not open.
bool releaseHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> lookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(lookupHandle(handle));
}

}  // namespace zvplat
