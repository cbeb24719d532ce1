// zvregsvr: registers an in-process COM server (DllRegisterServer) or removes its
// registration (DllUnregisterServer, with -u) in the registry that ZORVANE_REGISTRY
// names.
//
//   zvregsvr [-u] LIBRARY
#include <cstdio>
#include <cstring>
#include <string>

#include "common/HostMessages.h"
#include "platform/WinKernel.h"
#include "platform/WinModule.h"
#include "platform/com/ComActivation.h"

namespace {

const char kUsage[] =
    "usage: zvregsvr [-u] LIBRARY\n"
    "  Registers the COM library LIBRARY (a path to its .so) in the registry file that\n"
    "  ZORVANE_REGISTRY names; -u removes its registration. A name without a folder is\n"
    "  looked for in the current directory first, then on the library search path.\n"
    "exit codes: 0 done, 1 failed, 2 usage error\n";

int usageError(const char* what) {
  std::fprintf(stderr, "zvregsvr: %s\nTry 'zvregsvr --help'.\n", what);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    // The scan stops at the first help option or bad argument, so "-x --help" is a usage error
    // while "--help -x" prints the help and exits 0.
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "-u") == 0) {
      unregister = true;
    } else if (argv[i][0] == '-') {
      return usageError((std::string("unknown option ") + argv[i]).c_str());
    } else if (path == nullptr) {
      path = argv[i];
    } else {
      return usageError("more than one library given");
    }
  }
  if (path == nullptr) return usageError("no library given");

  // A registry file that cannot be used is told apart from a failing library.
  const std::string problem = hostmsg::registryProblem(true);
  if (!problem.empty()) {
    std::fprintf(stderr, "zvregsvr: %s\n", problem.c_str());
    return 1;
  }
  HMODULE module = LoadLibraryA(path);
  if (module == nullptr) {
    // The loader's text can be empty; a fixed phrase then stands in for it, so the message still
    // ends in a reason.
    const std::string why = ZvLastLoaderError();
    std::fprintf(stderr, "zvregsvr: cannot load %s: %s\n", path, why.empty() ? "not a loadable library" : why.c_str());
    return 1;
  }
  // The one name serves as the export to look up and as the operation named in the messages, so
  // the two cannot drift apart.
  const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  auto call = reinterpret_cast<LPFNREGISTERSERVER>(GetProcAddress(module, entry));
  // Starts as failure; the branch that saw a successful HRESULT is the one place that sets 0.
  int rc = 1;
  if (call == nullptr) {
    std::fprintf(stderr, "zvregsvr: %s has no %s; it is not a COM library\n", path, entry);
  } else {
    const HRESULT hr = call();
    if (SUCCEEDED(hr)) {
      std::printf("zvregsvr: %s of %s succeeded\n", entry, path);
      std::printf("zvregsvr: registry file %s\n", ZvRegistryHivePath().c_str());
      rc = 0;
    } else {
      std::fprintf(stderr, "zvregsvr: %s of %s failed with %s\n", entry, path, hostmsg::describeHresult(hr).c_str());
      // The registry file is examined again because the library's own call may have met trouble
      // that the first check could not see. The HRESULT is consulted for a write failure when this
      // second check finds nothing.
      const std::string after = hostmsg::registryProblem(true);
      if (!after.empty()) std::fprintf(stderr, "zvregsvr: %s\n", after.c_str());
      else if (HRESULT_CODE(hr) == ERROR_REGISTRY_IO_FAILED || hr == TYPE_E_REGISTRYACCESS)
        std::fprintf(stderr, "zvregsvr: the registry file %s (or its folder) cannot be written\n",
                     ZvRegistryHivePath().c_str());
    }
  }
  // Reached whether or not the entry point was found or succeeded. The call must be over by now,
  // because the function pointer dies with the module.
  FreeLibrary(module);
  return rc;
}
