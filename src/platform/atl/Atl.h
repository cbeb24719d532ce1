// The ATL-style framework for in-process COM servers.
//
//   AtlBase.h       CComObjectRootEx<CComSingleThreadModel | CComMultiThreadModel>, BEGIN_COM_MAP,
//                   CComObject, CComCreator, CComCoClass, CComClassFactory, CComPtr, CComBSTR, CComVariant
//   AtlModule.h     CComModule (object map, lock count, resources, registration), OBJECT_ENTRY,
//                   ZVATL_DLL_EXPORTS (DllGetClassObject, DllCanUnloadNow, DllRegisterServer, DllUnregisterServer)
//   AtlRegistrar.h  CRegObject: registry scripts (ForceRemove / NoRemove / Delete, val, s d b, %MODULE%)
//   AtlDispatch.h   IDispatchImpl<I> over the module's TYPELIB 1, IProvideClassInfo2Impl<&CLSID, &DIID>
//   AtlConnectionPoint.h  IConnectionPointContainerImpl<T>, CComConnectionPoint::InvokeEach (firing events)
//   AtlControl.h    CComControl<T> (the control interfaces for a windowless host, extent, persistence,
//                   OnDraw), IObjectSafetyImpl<T, options>, AtlPixelToHiMetric
//
// A component, in outline (one source file of the library):
//
//   class ThingCtl : public zvatl::CComObjectRootEx<zvatl::CComSingleThreadModel>,
//                    public zvatl::IDispatchImpl<IThing>,
//                    public zvatl::CComControl<ThingCtl>,
//                    public zvatl::IConnectionPointContainerImpl<ThingCtl>,
//                    public zvatl::IProvideClassInfo2Impl<&CLSID_Thing, &DIID__IThingEvents>,
//                    public zvatl::IObjectSafetyImpl<ThingCtl, 3>,
//                    public zvatl::CComCoClass<ThingCtl, &CLSID_Thing> {
//    public:
//     ThingCtl() { AddConnectionPoint(IID_IPropertyNotifySink); AddConnectionPoint(DIID__IThingEvents); }
//     BEGIN_COM_MAP(ThingCtl)
//       COM_INTERFACE_ENTRY(IThing)
//       COM_INTERFACE_ENTRY(IDispatch)
//       COM_INTERFACE_ENTRY2(IOleWindow, IOleInPlaceObjectWindowless)   // reached by two bases
//       COM_INTERFACE_ENTRY2(IPersist, IPersistStreamInit)
//       ...
//     END_COM_MAP()
//     HRESULT FinalConstruct() { SetFixedPixelExtent(32, 32); return S_OK; }
//     HRESULT OnDraw(zvatl::ATL_DRAWINFO& di) override;   // di.hdcDraw, *di.prcBounds
//     ...IThing's members...
//   };
//   BEGIN_OBJECT_MAP(ObjectMap)
//     OBJECT_ENTRY(CLSID_Thing, ThingCtl, 102)
//   END_OBJECT_MAP()
//   static const ZvResourceEntry kResources[] = {
//     {"REGISTRY", 0, 102, kThingRgs, sizeof kThingRgs - 1},
//     {"TYPELIB", 0, 1, &kTypeLib, sizeof kTypeLib},          // a ZvTypeLibDesc
//     {nullptr, ZV_RT_BITMAP, 201, kBitmap, sizeof kBitmap}};  // LoadBitmapA(module, MAKEINTRESOURCEA(201))
//   zvatl::CComModule g_module(ObjectMap, kResources, 3);     // a global: its address names the library
//   ZVATL_DLL_EXPORTS(g_module)
//
// Link the library so that only the four exports leave it (hidden visibility
// and -Wl,--exclude-libs,ALL; see tests/platform/comserver/CMakeLists.txt):
// it carries its own copy of the platform layer, which must not be mixed
// with the host's copy by symbol interposition.
#pragma once

#include "platform/atl/AtlBase.h"
#include "platform/atl/AtlConnectionPoint.h"
#include "platform/atl/AtlControl.h"
#include "platform/atl/AtlDispatch.h"
#include "platform/atl/AtlModule.h"
#include "platform/atl/AtlRegistrar.h"
