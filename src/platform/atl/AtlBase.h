// ATL-style COM objects: the object root with its reference count, the COM
// map (QueryInterface from an interface table), the object wrapper that ends
// the class and counts on the module lock, class factories and small value
// holders. A class:
//
//   class Widget : public zvatl::CComObjectRootEx<zvatl::CComMultiThreadModel>,
//                  public zvatl::IDispatchImpl<IWidget>,
//                  public zvatl::CComCoClass<Widget, &CLSID_Widget> {
//    public:
//     BEGIN_COM_MAP(Widget)
//       COM_INTERFACE_ENTRY(IWidget)
//       COM_INTERFACE_ENTRY(IDispatch)
//     END_COM_MAP()
//     HRESULT FinalConstruct();  // optional, after the constructor
//     ...IWidget's members...
//   };
//
// is created as zvatl::CComObject<Widget> (through the module's object map
// and class factory, or CComCreator<Widget>::CreateInstance). The first COM
// map entry is the object's identity (IUnknown). Aggregation is not offered
// (CLASS_E_NOAGGREGATION).
#pragma once

#include <new>

#include "platform/WinKernel.h"
#include "platform/com/ComBase.h"
#include "platform/com/Dispatch.h"
#include "platform/com/OleAuto.h"

namespace zvatl {

// Reference counts: plain arithmetic for objects used on one thread, atomic
// otherwise.
struct CComSingleThreadModel {
  static ULONG Increment(LONG* p) { return static_cast<ULONG>(++*p); }
  static ULONG Decrement(LONG* p) { return static_cast<ULONG>(--*p); }
};
struct CComMultiThreadModel {
  static ULONG Increment(LONG* p) { return static_cast<ULONG>(InterlockedIncrement(p)); }
  static ULONG Decrement(LONG* p) { return static_cast<ULONG>(InterlockedDecrement(p)); }
};

struct InterfaceEntry {
  const IID* iid;
  void* (*cast)(void* self);  // the object (as its map class) to that interface
};

template <class T, class I>
void* castTo(void* self) {
  return static_cast<I*>(static_cast<T*>(self));
}
template <class T, class I, class Via>
void* castVia(void* self) {
  return static_cast<I*>(static_cast<Via*>(static_cast<T*>(self)));
}

// QueryInterface over a COM map: IID_IUnknown gives the first entry.
HRESULT InternalQueryInterface(void* self, const InterfaceEntry* entries, REFIID iid, void** ppv);

// The module lock of the library this code is linked into (AtlModule.h); no-ops without a module.
void ModuleLock();
void ModuleUnlock();

template <class ThreadModel>
class CComObjectRootEx {
 public:
  ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
  ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}

  LONG m_dwRef = 0;
};
typedef CComObjectRootEx<CComSingleThreadModel> CComObjectRoot;

#define BEGIN_COM_MAP(Class)                                                                                 \
 public:                                                                                                     \
  typedef Class ZvComMapClass;                                                                                \
  HRESULT QueryInterface(REFIID riid, void** ppvObject) override = 0;                                        \
  ULONG AddRef() override = 0;                                                                               \
  ULONG Release() override = 0;                                                                              \
  HRESULT InternalQueryInterface(REFIID iid, void** ppv) {                                                  \
    return ::zvatl::InternalQueryInterface(static_cast<void*>(this), ZvComMapEntries(), iid, ppv);              \
  }                                                                                                          \
  IUnknown* GetUnknown() { return static_cast<IUnknown*>(ZvComMapEntries()[0].cast(static_cast<void*>(this))); } \
  static const ::zvatl::InterfaceEntry* ZvComMapEntries() {                                                      \
    static const ::zvatl::InterfaceEntry entries[] = {
#define COM_INTERFACE_ENTRY(I) {&ZV_IID_OF(I), &::zvatl::castTo<ZvComMapClass, I>},
#define COM_INTERFACE_ENTRY_IID(iid, I) {&(iid), &::zvatl::castTo<ZvComMapClass, I>},
// An interface reached through one of several bases (IDispatch of a dual interface).
#define COM_INTERFACE_ENTRY2(I, Via) {&ZV_IID_OF(I), &::zvatl::castVia<ZvComMapClass, I, Via>},
#define COM_INTERFACE_ENTRY2_IID(iid, I, Via) {&(iid), &::zvatl::castVia<ZvComMapClass, I, Via>},
#define END_COM_MAP() \
  {nullptr, nullptr}  \
  }                   \
  ;                   \
  return entries;     \
  }

// The concrete object: IUnknown over the class's root and COM map; holds
// the module lock while it lives.
template <class Base>
class CComObject final : public Base {
 public:
  CComObject() { ModuleLock(); }
  ~CComObject() {
    this->m_dwRef = 1;  // a Release during FinalRelease must not delete again
    this->FinalRelease();
    ModuleUnlock();
  }
  CComObject(const CComObject&) = delete;
  CComObject& operator=(const CComObject&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppvObject) override {
    return this->InternalQueryInterface(riid, ppvObject);
  }
  ULONG AddRef() override { return this->InternalAddRef(); }
  ULONG Release() override {
    ULONG left = this->InternalRelease();
    if (left == 0) delete this;
    return left;
  }

  // A new object with a reference count of 0 after FinalConstruct (null and
  // the failure when construction fails).
  static HRESULT CreateInstance(CComObject** pp) {
    if (pp == nullptr) return E_POINTER;
    *pp = nullptr;
    CComObject* p = new (std::nothrow) CComObject;
    if (p == nullptr) return E_OUTOFMEMORY;
    p->InternalAddRef();  // keeps it alive through FinalConstruct
    HRESULT hr = p->FinalConstruct();
    p->InternalRelease();
    if (FAILED(hr)) {
      delete p;
      return hr;
    }
    *pp = p;
    return S_OK;
  }
};

template <class T>
struct CComCreator {
  static HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) {
    if (ppv == nullptr) return E_POINTER;
    *ppv = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    CComObject<T>* p = nullptr;
    HRESULT hr = CComObject<T>::CreateInstance(&p);
    if (FAILED(hr)) return hr;
    p->AddRef();
    hr = p->QueryInterface(riid, ppv);
    p->Release();  // deletes it when the interface was not there
    return hr;
  }
};

template <class T, const CLSID* pclsid>
class CComCoClass {
 public:
  static const CLSID& GetObjectCLSID() { return *pclsid; }
};

typedef HRESULT (*CreatorFunction)(IUnknown* outer, REFIID riid, void** ppv);

class CComClassFactory : public IClassFactory, public CComObjectRootEx<CComMultiThreadModel> {
 public:
  BEGIN_COM_MAP(CComClassFactory)
  COM_INTERFACE_ENTRY(IClassFactory)
  END_COM_MAP()

  void SetCreator(CreatorFunction creator) { creator_ = creator; }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppvObject) override;
  HRESULT LockServer(BOOL lock) override;

 private:
  CreatorFunction creator_ = nullptr;
};

// A class factory object for the creator, as the interface asked for.
HRESULT CreateClassFactory(CreatorFunction creator, REFIID riid, void** ppv);

// ---- value holders ----

template <class T>
class CComPtr {
 public:
  CComPtr() = default;
  CComPtr(T* p) : p_(p) {  // NOLINT: takes a reference of its own
    if (p_ != nullptr) p_->AddRef();
  }
  CComPtr(const CComPtr& o) : CComPtr(o.p_) {}
  CComPtr(CComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ~CComPtr() { Release(); }
  CComPtr& operator=(T* p) {
    if (p != nullptr) p->AddRef();
    Release();
    p_ = p;
    return *this;
  }
  CComPtr& operator=(const CComPtr& o) { return *this = o.p_; }
  CComPtr& operator=(CComPtr&& o) noexcept {
    if (this != &o) {
      Release();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  void Release() {
    T* p = p_;
    p_ = nullptr;
    if (p != nullptr) p->Release();
  }
  T* Detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }
  void Attach(T* p) {
    Release();
    p_ = p;
  }
  T** operator&() { return &p_; }  // for out parameters: the pointer must be empty
  T* operator->() const { return p_; }
  operator T*() const { return p_; }
  T* get() const { return p_; }
  template <class Q>
  HRESULT QueryInterface(Q** out) const {
    if (p_ == nullptr) return E_POINTER;
    return p_->QueryInterface(ZV_IID_OF(Q), reinterpret_cast<void**>(out));
  }

 private:
  T* p_ = nullptr;
};

class CComBSTR {
 public:
  CComBSTR() = default;
  explicit CComBSTR(const OLECHAR* text) : s_(SysAllocString(text)) {}
  explicit CComBSTR(const char* utf8) : s_(ZvSysAllocStringUtf8(utf8)) {}
  CComBSTR(const CComBSTR& o) : s_(o.Copy()) {}
  CComBSTR& operator=(const CComBSTR& o) {
    if (this != &o) Attach(o.Copy());
    return *this;
  }
  ~CComBSTR() { SysFreeString(s_); }
  BSTR Copy() const {
    return s_ == nullptr ? nullptr : SysAllocStringByteLen(reinterpret_cast<LPCSTR>(s_), SysStringByteLen(s_));
  }
  void Attach(BSTR s) {
    SysFreeString(s_);
    s_ = s;
  }
  BSTR Detach() {
    BSTR s = s_;
    s_ = nullptr;
    return s;
  }
  BSTR* operator&() { return &s_; }  // for out parameters: the text must be empty
  operator BSTR() const { return s_; }
  UINT Length() const { return SysStringLen(s_); }

 private:
  BSTR s_ = nullptr;
};

class CComVariant : public VARIANT {
 public:
  CComVariant() { VariantInit(this); }
  CComVariant(LONG v) {  // NOLINT
    VariantInit(this);
    vt = VT_I4;
    lVal = v;
  }
  CComVariant(const char* utf8) {  // NOLINT
    VariantInit(this);
    vt = VT_BSTR;
    bstrVal = ZvSysAllocStringUtf8(utf8);
  }
  CComVariant(const CComVariant& o) {
    VariantInit(this);
    VariantCopy(this, &o);
  }
  CComVariant& operator=(const CComVariant& o) {
    VariantCopy(this, &o);
    return *this;
  }
  ~CComVariant() { VariantClear(this); }
  HRESULT Clear() { return VariantClear(this); }
  HRESULT ChangeType(VARTYPE type) { return VariantChangeType(this, this, 0, type); }
};

}  // namespace zvatl
