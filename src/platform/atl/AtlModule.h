// The module of an in-process server: its object map, its lock count, its
// resources (registry scripts, type library, bitmaps) and the four exports.
//
//   BEGIN_OBJECT_MAP(ObjectMap)
//     OBJECT_ENTRY(CLSID_Widget, Widget, 102)   // class, REGISTRY resource id
//   END_OBJECT_MAP()
//   static const ZvResourceEntry kResources[] = {
//     {"REGISTRY", 0, 102, kWidgetRgs, sizeof kWidgetRgs - 1},
//     {"TYPELIB", 0, 1, &kTypeLib, sizeof kTypeLib},
//     {nullptr, ZV_RT_BITMAP, 201, kToolboxDib, sizeof kToolboxDib}};
//   zvatl::CComModule g_module(ObjectMap, kResources, 3);
//   ZVATL_DLL_EXPORTS(g_module)
//
// Constructing the module (when the library is loaded) takes its handle from
// its own address, registers the resources under it and makes it the module
// of this library's copy of the framework (CComObject counts on its lock,
// IDispatchImpl reads its type library). DllRegisterServer runs every
// object's script with %MODULE% = the library's full path (stopping at the
// first failure) and registers TYPELIB 1; DllUnregisterServer runs the
// scripts for removal and unregisters the library, going on past failures and
// returning the first. DllCanUnloadNow is S_OK when no object, class factory,
// LockServer lock or handed-out type information is alive.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "platform/WinResource.h"
#include "platform/atl/AtlBase.h"
#include "platform/com/TypeLibTable.h"

#define ZV_DLLEXPORT __attribute__((visibility("default")))

namespace zvatl {

struct ObjectMapEntry {
  const CLSID* clsid;  // null ends the map
  UINT registryResourceId;
  CreatorFunction createInstance;
};

#define BEGIN_OBJECT_MAP(name) static const ::zvatl::ObjectMapEntry name[] = {
#define OBJECT_ENTRY(clsid, Class, registryId) {&(clsid), (registryId), &::zvatl::CComCreator<Class>::CreateInstance},
#define END_OBJECT_MAP() {nullptr, 0, nullptr}};

class CComModule {
 public:
  CComModule(const ObjectMapEntry* objectMap, const ZvResourceEntry* resources, UINT resourceCount);
  ~CComModule();
  CComModule(const CComModule&) = delete;
  CComModule& operator=(const CComModule&) = delete;

  HINSTANCE GetModuleInstance() const { return instance_; }
  std::string GetModulePath() const;

  LONG Lock() { return ++locks_; }
  LONG Unlock() { return --locks_; }
  LONG GetLockCount() const { return locks_; }

  // TYPELIB resource 1, built once; the library stays with the module.
  HRESULT GetTypeLib(ITypeLib** lib);
  HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info);

  HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
  HRESULT UpdateRegistryFromResource(UINT resourceId, BOOL registering);
  HRESULT RegisterTypeLib();
  HRESULT UnRegisterTypeLib();
  HRESULT RegisterServer(BOOL registerTypeLib);
  HRESULT UnregisterServer(BOOL unregisterTypeLib);
  // What the last failing registration step (or type-library build) found.
  std::string LastError() const;

  HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) { return GetClassObject(clsid, riid, ppv); }
  HRESULT DllCanUnloadNow();
  HRESULT DllRegisterServer() { return RegisterServer(TRUE); }
  HRESULT DllUnregisterServer() { return UnregisterServer(TRUE); }

 private:
  void setError(const std::string& text);

  const ObjectMapEntry* objectMap_;
  HINSTANCE instance_;
  CComModule* previous_;
  std::atomic<LONG> locks_{0};
  std::once_flag typeLibOnce_;
  std::atomic<ITypeLib*> typeLib_{nullptr};
  HRESULT typeLibResult_ = E_UNEXPECTED;
  mutable std::mutex errorLock_;
  std::string lastError_;
};

// The module of this copy of the framework, or null.
CComModule* CurrentModule();

}  // namespace zvatl

#define ZVATL_DLL_EXPORTS(module)                                                                      \
  extern "C" ZV_DLLEXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {       \
    return (module).DllGetClassObject(clsid, riid, ppv);                                               \
  }                                                                                                    \
  extern "C" ZV_DLLEXPORT HRESULT DllCanUnloadNow() { return (module).DllCanUnloadNow(); }            \
  extern "C" ZV_DLLEXPORT HRESULT DllRegisterServer() { return (module).DllRegisterServer(); }        \
  extern "C" ZV_DLLEXPORT HRESULT DllUnregisterServer() { return (module).DllUnregisterServer(); }
