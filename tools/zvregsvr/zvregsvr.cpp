// zvregsvr: registers an in-process COM server (DllRegisterServer) or removes its
// registration (DllUnregisterServer, with -u) in the registry that ZORVANE_REGISTRY
// names.
//
//   zvregsvr [-u] LIBRARY
#include <cstdio>
#include <cstring>

#include "platform/WinKernel.h"
#include "platform/WinModule.h"
#include "platform/com/ComActivation.h"

int main(int argc, char** argv) {
  bool unregister = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-u") == 0) {
      unregister = true;
    } else if (argv[i][0] != '-' && path == nullptr) {
      path = argv[i];
    } else {
      path = nullptr;
      break;
    }
  }
  if (path == nullptr) {
    std::fputs("usage: zvregsvr [-u] LIBRARY\n", stderr);
    return 2;
  }
  HMODULE module = LoadLibraryA(path);
  if (module == nullptr) {
    std::fprintf(stderr, "zvregsvr: cannot load %s (error %u)\n", path, static_cast<unsigned>(GetLastError()));
    return 1;
  }
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto call = reinterpret_cast<LPFNREGISTERSERVER>(GetProcAddress(module, entry));
  int rc = 1;
  if (call == nullptr) {
    std::fprintf(stderr, "zvregsvr: %s has no %s\n", path, entry);
  } else {
    const HRESULT hr = call();
    if (SUCCEEDED(hr)) {
      std::printf("zvregsvr: %s of %s succeeded\n", entry, path);
      rc = 0;
    } else {
      std::fprintf(stderr, "zvregsvr: %s of %s failed with 0x%08X\n", entry, path, static_cast<unsigned>(hr));
    }
  }
  FreeLibrary(module);
  return rc;
}
