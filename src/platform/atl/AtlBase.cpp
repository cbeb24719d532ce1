/*
 * Answers interface requests by walking a class's interface table, and builds the class factories
 * that create such objects. A factory holds one creator function, which CreateClassFactory sets
 * before any interface pointer leaves it; CreateInstance then forwards to that function. Each
 * non-null out pointer is cleared before a later step can fail.
 */
#include "platform/atl/AtlBase.h"

namespace zvatl {

HRESULT InternalQueryInterface(void* self, const InterfaceEntry* entries, REFIID iid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  if (entries == nullptr || entries[0].cast == nullptr) return E_NOINTERFACE;
  const InterfaceEntry* hit = nullptr;
  if (IsEqualIID(iid, IID_IUnknown)) {
    hit = &entries[0];
  } else {
    for (const InterfaceEntry* e = entries; e->cast != nullptr && hit == nullptr; ++e)
      if (IsEqualIID(*e->iid, iid)) hit = e;
  }
  if (hit == nullptr) return E_NOINTERFACE;
  // Every interface starts with IUnknown's three entries at its own address.
  IUnknown* p = static_cast<IUnknown*>(hit->cast(self));
  p->AddRef();
  *ppv = p;
  return S_OK;
}

HRESULT CComClassFactory::CreateInstance(IUnknown* outer, REFIID riid, void** ppvObject) {
  if (ppvObject == nullptr) return E_POINTER;
  *ppvObject = nullptr;
  if (creator_ == nullptr) return E_UNEXPECTED;
  return creator_(outer, riid, ppvObject);
}

HRESULT CComClassFactory::LockServer(BOOL lock) {
  if (lock)
    ModuleLock();
  else
    ModuleUnlock();
  return S_OK;
}

HRESULT CreateClassFactory(CreatorFunction creator, REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  *ppv = nullptr;
  CComObject<CComClassFactory>* factory = nullptr;
  HRESULT hr = CComObject<CComClassFactory>::CreateInstance(&factory);
  if (FAILED(hr)) return hr;
  factory->SetCreator(creator);
  factory->AddRef();
  // The temporary reference keeps the factory alive across the query. If the query fails, the
  // Release below drops the last reference and deletes it.
  hr = factory->QueryInterface(riid, ppv);
  factory->Release();
  return hr;
}

}  // namespace zvatl
