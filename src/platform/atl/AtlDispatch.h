// IDispatch over the module's type library, and IProvideClassInfo2.
//
//   class Widget : ..., public zvatl::IDispatchImpl<IWidget>, ...
//
// answers GetIDsOfNames and Invoke from the type information of IWidget's IID
// in the module's TYPELIB 1 (see TypeLibTable.h for the rules); Invoke calls
// IWidget's members through the function table. riid other than IID_NULL is
// DISP_E_UNKNOWNINTERFACE; type-information index other than 0 is
// DISP_E_BADINDEX.
#pragma once

#include "platform/atl/AtlModule.h"
#include "platform/com/Dispatch.h"

namespace zvatl {

HRESULT ModuleTypeInfo(REFGUID guid, ITypeInfo** info);

template <class I>
class IDispatchImpl : public I {
 public:
  HRESULT GetTypeInfoCount(UINT* pctinfo) override {
    if (pctinfo == nullptr) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT iTInfo, LCID, ITypeInfo** ppTInfo) override {
    if (ppTInfo == nullptr) return E_POINTER;
    *ppTInfo = nullptr;
    if (iTInfo != 0) return DISP_E_BADINDEX;
    return ModuleTypeInfo(ZV_IID_OF(I), ppTInfo);
  }
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* info = nullptr;
    HRESULT hr = ModuleTypeInfo(ZV_IID_OF(I), &info);
    if (FAILED(hr)) return hr;
    hr = info->GetIDsOfNames(names, count, ids);
    info->Release();
    return hr;
  }
  HRESULT Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* ex,
                 UINT* argErr) override {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* info = nullptr;
    HRESULT hr = ModuleTypeInfo(ZV_IID_OF(I), &info);
    if (FAILED(hr)) return hr;
    hr = info->Invoke(static_cast<I*>(this), id, flags, params, result, ex, argErr);
    info->Release();
    return hr;
  }
};

// GetClassInfo: the coclass's type information; GetGUID with
// GUIDKIND_DEFAULT_SOURCE_DISP_IID: the source interface (E_INVALIDARG for
// other kinds, E_FAIL when the class has none).
template <const CLSID* pclsid, const IID* psource>
class IProvideClassInfo2Impl : public IProvideClassInfo2 {
 public:
  HRESULT GetClassInfo(ITypeInfo** ppTI) override {
    if (ppTI == nullptr) return E_POINTER;
    return ModuleTypeInfo(*pclsid, ppTI);
  }
  HRESULT GetGUID(DWORD kind, GUID* pGUID) override {
    if (pGUID == nullptr) return E_POINTER;
    *pGUID = GUID_NULL;
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
    if (psource == nullptr) return E_FAIL;
    *pGUID = *psource;
    return S_OK;
  }
};

}  // namespace zvatl
