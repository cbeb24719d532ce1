// What the command-line hosts tell a person when COM or the registry fails: an HRESULT
// by its name with a plain sentence, and the state of the registry file, so that a
// missing, unreadable or damaged hive is not taken for a component that is not
// registered.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/WinRegistry.h"
#include "platform/WinTypes.h"

namespace hostmsg {

struct HresultName {
  uint32_t code;
  const char* name;
  const char* sentence;
};

// The failures registration and activation report, and the Win32 errors they wrap.
inline const HresultName kHresults[] = {
    {0x80004001u, "E_NOTIMPL", "not implemented"},
    {0x80004002u, "E_NOINTERFACE", "the object does not offer that interface"},
    {0x80004003u, "E_POINTER", "a null pointer was passed"},
    {0x80004004u, "E_ABORT", "the operation was aborted"},
    {0x80004005u, "E_FAIL", "unspecified failure"},
    {0x8000FFFFu, "E_UNEXPECTED", "unexpected failure"},
    {0x80070005u, "E_ACCESSDENIED", "access denied"},
    {0x80070006u, "E_HANDLE", "invalid handle"},
    {0x8007000Eu, "E_OUTOFMEMORY", "out of memory"},
    {0x80070057u, "E_INVALIDARG", "an argument is not valid"},
    {0x80070002u, "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)", "a file or registry key was not found"},
    {0x8007007Eu, "HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)", "the library could not be loaded"},
    {0x8007007Fu, "HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)", "the library lacks an entry point"},
    {0x800703F1u, "HRESULT_FROM_WIN32(ERROR_BADDB)", "the registry file is damaged"},
    {0x800703F8u, "HRESULT_FROM_WIN32(ERROR_REGISTRY_IO_FAILED)", "the registry file could not be read or written"},
    {0x8002801Cu, "TYPE_E_REGISTRYACCESS", "type library registration failed: the registry could not be written"},
    {0x8002801Du, "TYPE_E_LIBNOTREGISTERED", "the type library is not registered"},
    {0x80029C4Au, "TYPE_E_CANTLOADLIBRARY", "the type library could not be loaded"},
    {0x80040110u, "CLASS_E_NOAGGREGATION", "the class cannot be aggregated"},
    {0x80040111u, "CLASS_E_CLASSNOTAVAILABLE", "the library does not offer that class"},
    {0x80040150u, "REGDB_E_READREGDB", "the registry could not be read"},
    {0x80040151u, "REGDB_E_WRITEREGDB", "the registry could not be written"},
    {0x80040154u, "REGDB_E_CLASSNOTREG", "the class is not registered"},
    {0x800401F0u, "CO_E_NOTINITIALIZED", "COM is not initialised"},
    {0x800401F3u, "CO_E_CLASSSTRING", "no class is registered under that name"},
    {0x800401F8u, "CO_E_DLLNOTFOUND", "the registered library could not be loaded"},
    {0x800401F9u, "CO_E_ERRORINDLL", "the registered library is not a COM server"},
};

// "0x8002801C (TYPE_E_REGISTRYACCESS): type library registration failed: ..."
inline std::string describeHresult(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  for (const HresultName& h : kHresults)
    if (h.code == static_cast<uint32_t>(hr)) return std::string(code) + " (" + h.name + "): " + h.sentence;
  return std::string(code);
}

// Empty when the registry file can be used (also when it does not exist yet and
// forWriting is true); otherwise what is wrong with it, naming the file.
inline std::string registryProblem(bool forWriting) {
  const std::string path = ZvRegistryHivePath();
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(st)) {
    if (forWriting) return std::string();
    return "the registry file " + path + " does not exist (ZORVANE_REGISTRY names the file; zvregsvr creates it)";
  }
  if (std::filesystem::is_directory(st)) return "the registry file " + path + " cannot be read: it is a directory";
  if (!std::filesystem::is_regular_file(st)) return "the registry file " + path + " is not a regular file";
  HKEY key = nullptr;
  const LONG rc = RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID", 0, KEY_READ, &key);
  if (rc == ERROR_SUCCESS) RegCloseKey(key);
  if (rc == static_cast<LONG>(ERROR_BADDB)) return "the registry file " + path + " is damaged (not a registry hive)";
  if (rc == static_cast<LONG>(ERROR_REGISTRY_IO_FAILED)) return "the registry file " + path + " cannot be read";
  return std::string();
}

// Why a component cannot be created, in plain words: the registry file's own state
// first, then a class that is not registered, then the HRESULT by name.
inline std::string cannotCreate(const std::string& progId, HRESULT hr) {
  const std::string problem = registryProblem(false);
  if (!problem.empty()) return "cannot create " + progId + ": " + problem;
  if (hr == static_cast<HRESULT>(0x800401F3u) || hr == static_cast<HRESULT>(0x80040154u))  // CO_E_CLASSSTRING, REGDB_E_CLASSNOTREG
    return "cannot create " + progId + ": it is not registered in the registry file " + ZvRegistryHivePath() +
           " (register the component with zvregsvr)";
  return "cannot create " + progId + ": " + describeHresult(hr);
}

}  // namespace hostmsg
