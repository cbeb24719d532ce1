/*
 * Keeps the state of an in-process COM server and does the work behind its exports: class lookup,
 * registration and the unload test. The module constructed last is the current one, and the free
 * functions reach it through an atomic pointer. Registration finds a script among the module's
 * resources, puts the module's path into it and hands it to CRegObject; the type library is
 * registered after the scripts. That library is built on first use and then shared by
 * registration, type-information lookup and the unload test.
 */
#include "platform/atl/AtlModule.h"

#include <vector>

#include "platform/WinModule.h"
#include "platform/ZvConvert.h"
#include "platform/atl/AtlRegistrar.h"
#include "platform/com/TypeLibRegistration.h"

namespace zvatl {

namespace {
std::atomic<CComModule*> g_module{nullptr};
}

CComModule* CurrentModule() { return g_module.load(); }

// Without a current module this does nothing, so objects may be counted before one exists or after
// it is gone.
void ModuleLock() {
  if (CComModule* m = CurrentModule()) m->Lock();
}

void ModuleUnlock() {
  if (CComModule* m = CurrentModule()) m->Unlock();
}

// The former current module is remembered so that the destructor can put it back. This pairing
// works when modules are destroyed in the reverse order of their construction.
CComModule::CComModule(const ObjectMapEntry* objectMap, const ZvResourceEntry* resources, UINT resourceCount)
    : objectMap_(objectMap), instance_(ZvModuleFromAddress(this)), previous_(g_module.load()) {
  if (instance_ != nullptr && resources != nullptr) ZvRegisterResources(instance_, resources, resourceCount);
  g_module.store(this);
}

// Drops the module's own reference to the type library; references handed out by GetTypeLib belong
// to their callers.
CComModule::~CComModule() {
  if (ITypeLib* lib = typeLib_.load()) lib->Release();
  if (instance_ != nullptr) ZvUnregisterResources(instance_);
  g_module.store(previous_);
}

std::string CComModule::GetModulePath() const {
  std::vector<char> buf(4096);
  DWORD n = GetModuleFileNameA(instance_, buf.data(), static_cast<DWORD>(buf.size()));
  // A result that fills the buffer may be cut short, so it counts as a failure. Callers take the
  // empty string to mean that the path is unknown.
  return n == 0 || n >= buf.size() ? std::string() : std::string(buf.data(), n);
}

void CComModule::setError(const std::string& text) {
  std::lock_guard<std::mutex> guard(errorLock_);
  lastError_ = text;
}

std::string CComModule::LastError() const {
  std::lock_guard<std::mutex> guard(errorLock_);
  return lastError_;
}

// The build runs once even with several threads calling, and its result is final: after a failure
// each later call returns the same code without trying again. On success the caller gets a
// reference of its own and must release it.
HRESULT CComModule::GetTypeLib(ITypeLib** lib) {
  if (lib == nullptr) return E_POINTER;
  *lib = nullptr;
  std::call_once(typeLibOnce_, [this] {
    HRSRC r = FindResourceA(instance_, MAKEINTRESOURCEA(1), "TYPELIB");
    // The bytes are used in place as a ZvTypeLibDesc, so a resource of another size is refused
    // before the cast.
    if (r == nullptr || SizeofResource(instance_, r) != sizeof(ZvTypeLibDesc)) {
      typeLibResult_ = TYPE_E_LIBNOTREGISTERED;
      setError("the module has no TYPELIB resource 1");
      return;
    }
    std::string problem;
    ITypeLib* built = nullptr;
    typeLibResult_ =
        ZvCreateTypeLib(static_cast<const ZvTypeLibDesc*>(LockResource(LoadResource(instance_, r))), &built, &problem);
    if (FAILED(typeLibResult_)) setError("type library: " + problem);
    typeLib_.store(built);
  });
  if (FAILED(typeLibResult_)) return typeLibResult_;
  ITypeLib* built = typeLib_.load();
  built->AddRef();
  *lib = built;
  return S_OK;
}

HRESULT CComModule::GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  ITypeLib* lib = nullptr;
  HRESULT hr = GetTypeLib(&lib);
  if (FAILED(hr)) return hr;
  hr = lib->GetTypeInfoOfGuid(guid, info);
  lib->Release();
  return hr;
}

HRESULT CComModule::GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  for (const ObjectMapEntry* e = objectMap_; e != nullptr && e->clsid != nullptr; ++e)
    if (IsEqualCLSID(*e->clsid, clsid)) return CreateClassFactory(e->createInstance, riid, ppv);
  return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CComModule::UpdateRegistryFromResource(UINT resourceId, BOOL registering) {
  HRSRC r = FindResourceA(instance_, MAKEINTRESOURCEA(resourceId), "REGISTRY");
  if (r == nullptr) {
    setError("the module has no REGISTRY resource " + std::to_string(resourceId));
    return HRESULT_FROM_WIN32(ERROR_RESOURCE_NAME_NOT_FOUND);
  }
  std::string path = GetModulePath();
  if (path.empty()) {
    setError("the module's path is not known");
    return E_FAIL;
  }
  // The text is taken by its resource size, since nothing ends it with a null. Nulls that do trail
  // it are cut off, because the parser would read them as a word.
  const char* text = static_cast<const char*>(LockResource(LoadResource(instance_, r)));
  std::string script(text, SizeofResource(instance_, r));
  while (!script.empty() && script.back() == '\0') script.pop_back();
  CRegObject registrar;
  registrar.AddReplacement("MODULE", path);
  HRESULT hr = registering ? registrar.StringRegister(script) : registrar.StringUnregister(script);
  if (FAILED(hr)) setError("registry script " + std::to_string(resourceId) + ": " + registrar.LastError());
  return hr;
}

HRESULT CComModule::RegisterTypeLib() {
  ITypeLib* lib = nullptr;
  HRESULT hr = GetTypeLib(&lib);
  if (FAILED(hr)) return hr;
  std::u16string path;
  if (!zvplat::utf8ToUtf16(GetModulePath(), path) || path.empty()) {
    lib->Release();
    setError("the module's path is not known");
    return E_FAIL;
  }
  hr = ::RegisterTypeLib(lib, path.c_str(), nullptr);
  lib->Release();
  if (FAILED(hr)) setError("the type library could not be registered");
  return hr;
}

HRESULT CComModule::UnRegisterTypeLib() {
  ITypeLib* lib = nullptr;
  HRESULT hr = GetTypeLib(&lib);
  if (FAILED(hr)) return hr;
  // The attributes belong to the library, so they are given back before the library itself is
  // released.
  TLIBATTR* attr = nullptr;
  hr = lib->GetLibAttr(&attr);
  if (SUCCEEDED(hr)) {
    hr = ::UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
    lib->ReleaseTLibAttr(attr);
  }
  lib->Release();
  return hr;
}

// Scripts that ran before a failing one stay applied; nothing is rolled back here.
HRESULT CComModule::RegisterServer(BOOL registerTypeLib) {
  for (const ObjectMapEntry* e = objectMap_; e != nullptr && e->clsid != nullptr; ++e) {
    HRESULT hr = UpdateRegistryFromResource(e->registryResourceId, TRUE);
    if (FAILED(hr)) return hr;
  }
  return registerTypeLib ? RegisterTypeLib() : S_OK;
}

HRESULT CComModule::UnregisterServer(BOOL unregisterTypeLib) {
  HRESULT first = S_OK;
  for (const ObjectMapEntry* e = objectMap_; e != nullptr && e->clsid != nullptr; ++e) {
    HRESULT hr = UpdateRegistryFromResource(e->registryResourceId, FALSE);
    // The result is replaced only while it is still a success: S_OK, E_FAIL, S_OK gives E_FAIL.
    if (SUCCEEDED(first)) first = hr;
  }
  if (unregisterTypeLib) {
    HRESULT hr = UnRegisterTypeLib();
    if (SUCCEEDED(first)) first = hr;
  }
  return first;
}

HRESULT CComModule::DllCanUnloadNow() {
  if (locks_ != 0) return S_FALSE;
  if (ITypeLib* lib = typeLib_.load()) {  // type information a host still holds lives in this library
    lib->AddRef();
    // Release returns the count that is left. With only the module's reference it goes 1, 2, 1 and
    // unloading is allowed; a host's extra reference makes it 2, which keeps the library loaded.
    if (lib->Release() > 1) return S_FALSE;
  }
  return S_OK;
}

}  // namespace zvatl
