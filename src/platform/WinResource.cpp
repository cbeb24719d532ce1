#include "platform/WinResource.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "platform/WinKernel.h"

namespace {

struct Table {
  const ZvResourceEntry* entries;
  UINT count;
};

struct Resources {
  std::mutex lock;
  std::map<HMODULE, Table> tables;
};

Resources& resources() {
  static Resources* r = new Resources;
  return *r;
}

bool idOf(LPCSTR name, WORD& id) {
  if (name == nullptr) return false;
  if (IS_INTRESOURCE(name)) {
    id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name));
    return true;
  }
  if (name[0] != '#' || name[1] == '\0') return false;
  unsigned long v = 0;
  for (const char* p = name + 1; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned long>(*p - '0');
    if (v > 0xFFFF) return false;
  }
  id = static_cast<WORD>(v);
  return true;
}

bool sameNoCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return *a == *b;
}

bool typeMatches(const ZvResourceEntry& e, LPCSTR type) {
  if (IS_INTRESOURCE(type)) return e.typeName == nullptr && e.typeId == static_cast<WORD>(reinterpret_cast<ULONG_PTR>(type));
  if (type[0] == '#') {
    WORD id;
    return idOf(type, id) && e.typeName == nullptr && e.typeId == id;
  }
  return e.typeName != nullptr && sameNoCase(e.typeName, type);
}

}  // namespace

BOOL ZvRegisterResources(HMODULE module, const ZvResourceEntry* table, UINT count) {
  if (module == nullptr || (count != 0 && table == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Resources& r = resources();
  std::lock_guard<std::mutex> guard(r.lock);
  r.tables[module] = Table{table, count};
  return TRUE;
}

void ZvUnregisterResources(HMODULE module) {
  Resources& r = resources();
  std::lock_guard<std::mutex> guard(r.lock);
  r.tables.erase(module);
}

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
  WORD id;
  if (type == nullptr || !idOf(name, id)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  Resources& r = resources();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.tables.find(module);
  if (it == r.tables.end()) {
    SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
    return nullptr;
  }
  for (UINT i = 0; i < it->second.count; ++i) {
    const ZvResourceEntry& e = it->second.entries[i];
    if (e.id == id && typeMatches(e, type)) return const_cast<HRSRC>(&e);
  }
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

HGLOBAL LoadResource(HMODULE, HRSRC resource) {
  if (resource == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return const_cast<void*>(resource->data);
}

LPVOID LockResource(HGLOBAL loaded) { return loaded; }

DWORD SizeofResource(HMODULE, HRSRC resource) { return resource == nullptr ? 0 : resource->size; }
