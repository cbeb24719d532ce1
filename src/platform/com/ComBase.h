// COM base: IUnknown, IClassFactory, the task allocator and the interface-
// identifier trait. Interfaces are C++ abstract structs with virtual methods
// only (no virtual destructor), so a host built with our headers calls a
// component's function table directly. Each interface names its IID with
// ZV_DECLARE_IID (global namespace); ZV_IID_OF(I) and ZV_IID_PPV_ARGS(pp)
// then give it without spelling the constant.
#pragma once

#include <type_traits>

#include "platform/WinTypes.h"
#include "platform/com/Guid.h"

template <class I>
struct ZvComIid;  // no definition: an interface without ZV_DECLARE_IID does not compile

#define ZV_DECLARE_IID(Interface, iidConstant)                   \
  template <>                                                    \
  struct ZvComIid<Interface> {                                   \
    static constexpr const IID& value = iidConstant;             \
  }
#define ZV_IID_OF(Interface) (ZvComIid<Interface>::value)
#define ZV_IID_PPV_ARGS(pp) \
  ZvComIid<std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>>::value, reinterpret_cast<void**>(pp)

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : IUnknown {
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppvObject) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;
};

ZV_DECLARE_IID(IUnknown, IID_IUnknown);
ZV_DECLARE_IID(IClassFactory, IID_IClassFactory);

// The task allocator: one process-wide heap (the C heap), so blocks cross
// between a host and the libraries it loads.
LPVOID CoTaskMemAlloc(SIZE_T bytes);
LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T bytes);
void CoTaskMemFree(LPVOID block);
// A CoTaskMemAlloc copy of a NUL-terminated UTF-16 text, or null.
LPOLESTR ZvCoTaskStrDup(LPCOLESTR text);
