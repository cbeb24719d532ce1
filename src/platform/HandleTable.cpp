#include "platform/HandleTable.h"

#include <mutex>
#include <new>
#include <unordered_map>

#include "platform/WinHandle.h"
#include "platform/WinKernel.h"

namespace zvplat {

namespace {
struct Table {
  std::mutex lock;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
  uintptr_t next = 0x100;
};

Table& table() {
  static Table* t = new Table;  // never destroyed: threads may close handles during exit
  return *t;
}
}  // namespace

HANDLE registerHandle(std::shared_ptr<KernelObject> object) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  try {
    uintptr_t value = t.next;
    t.next += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::shared_ptr<KernelObject> lookupHandle(HANDLE handle) {
  Table& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end()) return nullptr;
  return it->second;
}

bool releaseHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> doomed;
  Table& t = table();
  {
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.objects.end()) return false;
    doomed = std::move(it->second);
    t.objects.erase(it);
  }
  return true;  // the object goes with `doomed`, outside the table lock
}

}  // namespace zvplat

BOOL CloseHandle(HANDLE handle) {
  if (!zvplat::releaseHandle(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
