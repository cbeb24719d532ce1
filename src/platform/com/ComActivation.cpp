/*
 * Turns a ProgID or CLSID into a live object by following registry entries to a library path,
 * loading that library and calling its exported entry point. Initialisation is counted per thread,
 * and activation is refused on a thread whose count is zero. Loaded libraries sit in one
 * process-wide table behind a mutex, so later activations by any thread reuse them until
 * CoFreeUnusedLibraries drops the entry. Creating an instance is a class-object request followed
 * by one call on the returned factory.
 */
#include "platform/com/ComActivation.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/WinModule.h"
#include "platform/com/RegistryTools.h"
#include "platform/ZvConvert.h"

namespace {

struct ThreadState {
  ULONG initCount = 0;
  DWORD model = 0;
};
thread_local ThreadState t_com;

struct Library {
  HMODULE module = nullptr;
  LPFNGETCLASSOBJECT getClassObject = nullptr;
  LPFNCANUNLOADNOW canUnloadNow = nullptr;
};

struct Libraries {
  std::mutex lock;
  std::map<std::string, Library> byPath;
};

// Allocated once and never destroyed, so the table stays usable while other static objects are
// torn down at process exit.
Libraries& libraries() {
  static Libraries* l = new Libraries;
  return *l;
}

bool readDefault(HKEY root, const std::string& path, std::string& value) {
  return zvcomreg::readString(root, path, nullptr, value);
}

bool progIdText(LPCOLESTR progId, std::string& name) {
  if (progId == nullptr || progId[0] == 0) return false;
  if (!zvplat::utf16ToUtf8(progId, name)) return false;
  for (char c : name)
    if (c == '\\') return false;  // a ProgID is one key name
  return true;
}

// The key is the path text exactly as registered, so two spellings of one file get two entries.
// Failures are not stored: the next request tries the load again.
HRESULT loadLibrary(const std::string& path, Library& out) {
  Libraries& libs = libraries();
  std::lock_guard<std::mutex> guard(libs.lock);
  auto it = libs.byPath.find(path);
  if (it != libs.byPath.end()) {
    out = it->second;
    return S_OK;
  }
  Library lib;
  lib.module = LoadLibraryA(path.c_str());
  if (lib.module == nullptr) return CO_E_DLLNOTFOUND;
  lib.getClassObject = reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(lib.module, "DllGetClassObject"));
  lib.canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(lib.module, "DllCanUnloadNow"));
  if (lib.getClassObject == nullptr) {
    FreeLibrary(lib.module);
    return CO_E_ERRORINDLL;
  }
  libs.byPath[path] = lib;
  out = lib;
  return S_OK;
}

}  // namespace

HRESULT CoInitializeEx(LPVOID, DWORD coInit) {
  // Only the apartment bit counts towards the model: 0x2 followed by 0x6 on one thread is a nested
  // call with S_FALSE, while 0x2 followed by 0x0 is refused and leaves the count alone.
  DWORD model = coInit & COINIT_APARTMENTTHREADED;
  if (t_com.initCount != 0) {
    if (t_com.model != model) return RPC_E_CHANGED_MODE;
    ++t_com.initCount;
    return S_FALSE;
  }
  t_com.initCount = 1;
  t_com.model = model;
  return S_OK;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  if (t_com.initCount != 0) --t_com.initCount;
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid) {
  if (clsid == nullptr) return E_INVALIDARG;
  *clsid = CLSID_NULL;
  std::string name;
  if (!progIdText(progId, name)) return CO_E_CLASSSTRING;
  // At most eight names are tried, which ends a CurVer cycle such as A to B to A. A CLSID value
  // that is present but malformed fails at once, without looking at CurVer.
  for (int hop = 0; hop < 8; ++hop) {
    std::string text;
    if (readDefault(HKEY_CLASSES_ROOT, name + "\\CLSID", text)) return ZvGuidFromString(text.c_str(), clsid) ? S_OK : CO_E_CLASSSTRING;
    std::string next;
    if (!readDefault(HKEY_CLASSES_ROOT, name + "\\CurVer", next) || next.empty() || next == name) break;
    name = next;
  }
  return CO_E_CLASSSTRING;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) {
  if (progId == nullptr) return E_INVALIDARG;
  *progId = nullptr;
  std::string text;
  if (!readDefault(HKEY_CLASSES_ROOT, "CLSID\\" + ZvGuidToString(clsid) + "\\ProgID", text) || text.empty())
    return REGDB_E_CLASSNOTREG;
  std::u16string wide;
  if (!zvplat::utf8ToUtf16(text, wide)) return REGDB_E_CLASSNOTREG;
  *progId = ZvCoTaskStrDup(wide.c_str());
  return *progId == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, LPVOID, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_INVALIDARG;
  *ppv = nullptr;
  if (t_com.initCount == 0) return CO_E_NOTINITIALIZED;
  if (!(clsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  std::string path;
  if (!readDefault(HKEY_CLASSES_ROOT, "CLSID\\" + ZvGuidToString(clsid) + "\\InprocServer32", path) || path.empty())
    return REGDB_E_CLASSNOTREG;
  Library lib;
  HRESULT hr = loadLibrary(path, lib);
  if (FAILED(hr)) return hr;
  // The table lock is already released here, so a library may activate another class from inside
  // this call without deadlocking.
  return lib.getClassObject(clsid, riid, ppv);
}

HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid, LPVOID* ppv) {
  if (ppv == nullptr) return E_INVALIDARG;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, clsContext, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, riid, ppv);
  // The factory was needed for this one call; its reference is dropped whether or not creation
  // succeeded.
  factory->Release();
  return hr;
}

void CoFreeUnusedLibraries() {
  // Entries are erased under the lock but freed after it, so code that runs during an unload does
  // not hold the mutex. A library without DllCanUnloadNow stays loaded.
  std::vector<HMODULE> unload;
  {
    Libraries& libs = libraries();
    std::lock_guard<std::mutex> guard(libs.lock);
    for (auto it = libs.byPath.begin(); it != libs.byPath.end();) {
      if (it->second.canUnloadNow != nullptr && it->second.canUnloadNow() == S_OK) {
        unload.push_back(it->second.module);
        it = libs.byPath.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (HMODULE m : unload) FreeLibrary(m);
}
