#include "platform/WinModule.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/WinKernel.h"

namespace {

struct Loaded {
  void* handle = nullptr;  // one dlopen reference per LoadLibraryA
  int count = 0;
};

struct Modules {
  std::mutex lock;
  std::map<HMODULE, Loaded> loaded;
};

// The dynamic loader's own words for this thread's last failed LoadLibraryA.
thread_local std::string t_loaderError;

Modules& modules() {
  static Modules* m = new Modules;
  return *m;
}

HMODULE baseOf(const void* address) {
  Dl_info info;
  if (address == nullptr || dladdr(address, &info) == 0) return nullptr;
  return static_cast<HMODULE>(info.dli_fbase);
}

HMODULE baseOfHandle(void* handle) {
  struct link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return nullptr;
  return baseOf(map->l_ld);
}

}  // namespace

HMODULE LoadLibraryA(LPCSTR path) {
  if (path == nullptr || path[0] == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A bare name is looked for in the current directory first, as LoadLibrary does;
  // dlopen alone would only search the library path.
  std::string file = path;
  if (file.find('/') == std::string::npos && access(file.c_str(), F_OK) == 0) file = "./" + file;
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* why = dlerror();
    t_loaderError = why != nullptr ? why : "";
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  HMODULE module = baseOfHandle(handle);
  if (module == nullptr) {
    dlclose(handle);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  Modules& m = modules();
  std::lock_guard<std::mutex> guard(m.lock);
  Loaded& entry = m.loaded[module];
  entry.handle = handle;  // dlopen gives the same handle for the same object
  ++entry.count;
  return module;
}

std::string ZvLastLoaderError() { return t_loaderError; }

BOOL FreeLibrary(HMODULE module) {
  void* handle = nullptr;
  {
    Modules& m = modules();
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.loaded.find(module);
    if (it == m.loaded.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    handle = it->second.handle;
    if (--it->second.count == 0) m.loaded.erase(it);
  }
  dlclose(handle);  // outside the lock: the module's destructors may call back
  return TRUE;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  if (module == nullptr || name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  void* handle = nullptr;
  {
    Modules& m = modules();
    std::lock_guard<std::mutex> guard(m.lock);
    auto it = m.loaded.find(module);
    if (it != m.loaded.end()) handle = it->second.handle;
  }
  if (handle != nullptr) {
    void* symbol = dlsym(handle, name);
    if (symbol == nullptr || baseOf(symbol) != module) {
      SetLastError(ERROR_PROC_NOT_FOUND);
      return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
  }
  Dl_info info;
  if (dladdr(module, &info) == 0 || info.dli_fname == nullptr || info.dli_fbase != module) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  bool mainProgram = module == GetModuleHandleA(nullptr);
  handle = dlopen(mainProgram ? nullptr : info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* symbol = dlsym(handle, name);
  dlclose(handle);
  if (symbol == nullptr || baseOf(symbol) != module) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

HMODULE GetModuleHandleA(LPCSTR name) {
  if (name != nullptr) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* self = dlopen(nullptr, RTLD_NOW);
  HMODULE module = self != nullptr ? baseOfHandle(self) : nullptr;
  if (self != nullptr) dlclose(self);
  return module;
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  std::string path;
  if (module == nullptr || module == GetModuleHandleA(nullptr)) {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    path.assign(exe, static_cast<size_t>(n));
  } else {
    Dl_info info;
    if (dladdr(module, &info) == 0 || info.dli_fname == nullptr || info.dli_fbase != module) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
    char* full = realpath(info.dli_fname, nullptr);
    path = full != nullptr ? full : info.dli_fname;
    std::free(full);
  }
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (path.size() + 1 > size) {
    std::memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return static_cast<DWORD>(path.size());
}

HMODULE ZvModuleFromAddress(const void* address) { return baseOf(address); }
