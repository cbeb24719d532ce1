// The COM runtime and OLE Automation, for hosts and components alike.
//
//   OleAuto.h        BSTR (Sys*), VARIANT (Variant*, VariantChangeType), SAFEARRAY (SafeArray*)
//   Guid.h           GUID/IID/CLSID, StringFromGUID2, CLSIDFromString, IIDFromString, ZvGuidToString
//   ComBase.h        IUnknown, IClassFactory, CoTaskMemAlloc, ZV_DECLARE_IID / ZV_IID_OF / ZV_IID_PPV_ARGS
//   Dispatch.h       IDispatch, ITypeInfo, ITypeLib, IProvideClassInfo(2), ZvDispatchInvoke
//   TypeLibTable.h   type libraries written as C++ tables (ZvTypeLibDesc, ZV_BIND), ZvCreateTypeLib
//   TypeLibRegistration.h  RegisterTypeLib / UnRegisterTypeLib (HKCR\TypeLib, HKCR\Interface)
//   ComActivation.h  CoInitialize(Ex), CLSIDFromProgID, CoGetClassObject, CoCreateInstance, CoFreeUnusedLibraries
//   ConnectionPoints.h  IConnectionPointContainer, IConnectionPoint, IEnumConnections, IPropertyNotifySink
//   ComStream.h      IStream, CreateStreamOnHGlobal, GetHGlobalFromStream
//   OleControl.h     the control interfaces (IOleObject, IViewObjectEx, IPersistStreamInit, IObjectSafety ...)
//
// A host, in outline:
//
//   CoInitialize(nullptr);
//   CLSID clsid;
//   CLSIDFromProgID(u"Vendor.Thing", &clsid);      // HKCR\Vendor.Thing\CLSID (or CurVer)
//   IDispatch* d = nullptr;
//   CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, ZV_IID_PPV_ARGS(&d));
//   VARIANT arg = ..., result;
//   ZvDispatchInvoke(d, u"Member", DISPATCH_METHOD, &arg, 1, &result);  // arguments in natural order
//   VariantClear(&result);
//   d->Release();
//   CoUninitialize();
//
// Everything a library hands out (BSTRs, arrays, task-allocator blocks, GDI
// handles, streams) can be used and freed by the host: the allocators are the
// process heap and the handles are self-describing pointers.
#pragma once

#include "platform/com/ComActivation.h"
#include "platform/com/ComBase.h"
#include "platform/com/ComStream.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/com/Dispatch.h"
#include "platform/com/Guid.h"
#include "platform/com/OleAuto.h"
#include "platform/com/OleControl.h"
#include "platform/com/TypeLibRegistration.h"
#include "platform/com/TypeLibTable.h"
