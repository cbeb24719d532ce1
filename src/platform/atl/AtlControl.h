// The ActiveX control framework for a windowless host: CComControl<T>
// implements IOleControl, IOleObject, IOleInPlaceObjectWindowless (with
// IOleInPlaceObject and IOleWindow), IOleInPlaceActiveObject, IViewObjectEx
// (IViewObject2, IViewObject), IPersistStreamInit (IPersist),
// IPersistStorage, IQuickActivate, ISpecifyPropertyPages and IDataObject
// with these defaults:
// - no window: GetWindow E_FAIL; DoVerb E_NOTIMPL; EnumVerbs OLEOBJ_E_NOVERBS;
//   window messages are not handled (S_FALSE); activation calls succeed;
// - the extent (m_sizeExtent, HIMETRIC) is set and read through IOleObject,
//   IViewObject2 and IQuickActivate; with m_bAutoSize only the natural
//   extent (m_sizeNatural) is accepted (E_FAIL otherwise);
// - Draw calls OnDraw with the bounds (m_rcPos when none are given);
//   QueryHitPoint/QueryHitRect hit inside the bounds; the view is opaque;
// - persistence saves "_cx" and "_cy" of the extent as VT_UI4 values after a
//   version word: 4 bytes 0x0300, then per value its 2-byte type and its 4
//   bytes, little-endian (16 bytes); Load refuses a later version or another
//   type (E_FAIL) and a short stream (STG_E_READFAULT); storages are not
//   offered (IPersistStorage Load/Save E_NOTIMPL);
// - GetMiscStatus and GetUserType read the class's registry entries;
// - no property pages (an empty list), no data formats (DV_E_FORMATETC), no
//   advise holders (OLE_E_ADVISENOTSUPPORTED), no quick activation (E_NOTIMPL).
// IObjectSafetyImpl<T, options> keeps one option word for every interface.
#pragma once

#include "platform/atl/AtlBase.h"
#include "platform/com/OleControl.h"

namespace zvatl {

struct ATL_DRAWINFO {
  UINT cbSize;
  DWORD dwDrawAspect;
  LONG lindex;
  DVTARGETDEVICE* ptd;
  HDC hicTargetDev;
  HDC hdcDraw;
  LPCRECTL prcBounds;
  LPCRECTL prcWBounds;
  BOOL bOptimize;
  BOOL bZoomed;
  BOOL bRectInHimetric;
  SIZEL ZoomNum;
  SIZEL ZoomDen;
};

// HIMETRIC = (pixels * 2540 + dpi / 2) / dpi with the screen's LOGPIXELSX
// for cx and LOGPIXELSY for cy (GetDC, GetDeviceCaps, ReleaseDC); the
// reverse rounds the same way.
void AtlPixelToHiMetric(const SIZEL* pixels, SIZEL* himetric);
void AtlHiMetricToPixel(const SIZEL* himetric, SIZEL* pixels);

class CComControlBase : public IOleControl,
                        public IOleObject,
                        public IOleInPlaceObjectWindowless,
                        public IOleInPlaceActiveObject,
                        public IViewObjectEx,
                        public IPersistStreamInit,
                        public IPersistStorage,
                        public IQuickActivate,
                        public ISpecifyPropertyPages,
                        public IDataObject {
 public:
  // Extent and natural extent = the pixel size on the screen, in HIMETRIC;
  // the size is fixed from then on (m_bAutoSize).
  void SetFixedPixelExtent(LONG cxPixels, LONG cyPixels);
  // The design-time picture; the default draws nothing.
  virtual HRESULT OnDraw(ATL_DRAWINFO& di);
  virtual const CLSID& ControlClsid() const = 0;

  // IOleControl
  HRESULT GetControlInfo(CONTROLINFO* pCI) override;
  HRESULT OnMnemonic(MSG* pMsg) override;
  HRESULT OnAmbientPropertyChange(DISPID dispID) override;
  HRESULT FreezeEvents(BOOL bFreeze) override;
  // IOleObject
  HRESULT SetClientSite(IOleClientSite* pClientSite) override;
  HRESULT GetClientSite(IOleClientSite** ppClientSite) override;
  HRESULT SetHostNames(LPCOLESTR szContainerApp, LPCOLESTR szContainerObj) override;
  HRESULT Close(DWORD dwSaveOption) override;
  HRESULT SetMoniker(DWORD dwWhichMoniker, IMoniker* pmk) override;
  HRESULT GetMoniker(DWORD dwAssign, DWORD dwWhichMoniker, IMoniker** ppmk) override;
  HRESULT InitFromData(IDataObject* pDataObject, BOOL fCreation, DWORD dwReserved) override;
  HRESULT GetClipboardData(DWORD dwReserved, IDataObject** ppDataObject) override;
  HRESULT DoVerb(LONG iVerb, LPMSG lpmsg, IOleClientSite* pActiveSite, LONG lindex, HWND hwndParent,
                 LPCRECT lprcPosRect) override;
  HRESULT EnumVerbs(IEnumOLEVERB** ppEnumOleVerb) override;
  HRESULT Update() override;
  HRESULT IsUpToDate() override;
  HRESULT GetUserClassID(CLSID* pClsid) override;
  HRESULT GetUserType(DWORD dwFormOfType, LPOLESTR* pszUserType) override;
  HRESULT SetExtent(DWORD dwDrawAspect, SIZEL* psizel) override;
  HRESULT GetExtent(DWORD dwDrawAspect, SIZEL* psizel) override;
  HRESULT Advise(IAdviseSink* pAdvSink, DWORD* pdwConnection) override;
  HRESULT Unadvise(DWORD dwConnection) override;
  HRESULT EnumAdvise(IEnumSTATDATA** ppenumAdvise) override;
  HRESULT GetMiscStatus(DWORD dwAspect, DWORD* pdwStatus) override;
  HRESULT SetColorScheme(LOGPALETTE* pLogpal) override;
  // IOleWindow, IOleInPlaceObject, IOleInPlaceObjectWindowless
  HRESULT GetWindow(HWND* phwnd) override;
  HRESULT ContextSensitiveHelp(BOOL fEnterMode) override;
  HRESULT InPlaceDeactivate() override;
  HRESULT UIDeactivate() override;
  HRESULT SetObjectRects(LPCRECT lprcPosRect, LPCRECT lprcClipRect) override;
  HRESULT ReactivateAndUndo() override;
  HRESULT OnWindowMessage(UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* plResult) override;
  HRESULT GetDropTarget(IDropTarget** ppDropTarget) override;
  // IOleInPlaceActiveObject
  HRESULT TranslateAccelerator(LPMSG lpmsg) override;
  HRESULT OnFrameWindowActivate(BOOL fActivate) override;
  HRESULT OnDocWindowActivate(BOOL fActivate) override;
  HRESULT ResizeBorder(LPCRECT prcBorder, IOleInPlaceUIWindow* pUIWindow, BOOL fFrameWindow) override;
  HRESULT EnableModeless(BOOL fEnable) override;
  // IViewObject, IViewObject2, IViewObjectEx
  HRESULT Draw(DWORD dwDrawAspect, LONG lindex, void* pvAspect, DVTARGETDEVICE* ptd, HDC hdcTargetDev, HDC hdcDraw,
               LPCRECTL lprcBounds, LPCRECTL lprcWBounds, BOOL (*pfnContinue)(ULONG_PTR),
               ULONG_PTR dwContinue) override;
  HRESULT GetColorSet(DWORD dwDrawAspect, LONG lindex, void* pvAspect, DVTARGETDEVICE* ptd, HDC hicTargetDev,
                      LOGPALETTE** ppColorSet) override;
  HRESULT Freeze(DWORD dwDrawAspect, LONG lindex, void* pvAspect, DWORD* pdwFreeze) override;
  HRESULT Unfreeze(DWORD dwFreeze) override;
  HRESULT SetAdvise(DWORD aspects, DWORD advf, IAdviseSink* pAdvSink) override;
  HRESULT GetAdvise(DWORD* pAspects, DWORD* pAdvf, IAdviseSink** ppAdvSink) override;
  HRESULT GetExtent(DWORD dwDrawAspect, LONG lindex, DVTARGETDEVICE* ptd, LPSIZEL lpsizel) override;
  HRESULT GetRect(DWORD dwAspect, LPRECTL pRect) override;
  HRESULT GetViewStatus(DWORD* pdwStatus) override;
  HRESULT QueryHitPoint(DWORD dwAspect, LPCRECT pRectBounds, POINT ptlLoc, LONG lCloseHint,
                        DWORD* pHitResult) override;
  HRESULT QueryHitRect(DWORD dwAspect, LPCRECT pRectBounds, LPCRECT pRectLoc, LONG lCloseHint,
                       DWORD* pHitResult) override;
  HRESULT GetNaturalExtent(DWORD dwAspect, LONG lindex, DVTARGETDEVICE* ptd, HDC hicTargetDev,
                           DVEXTENTINFO* pExtentInfo, LPSIZEL pSizel) override;
  // IPersist, IPersistStreamInit, IPersistStorage
  HRESULT GetClassID(CLSID* pClassID) override;
  HRESULT IsDirty() override;
  HRESULT Load(LPSTREAM pStm) override;
  HRESULT Save(LPSTREAM pStm, BOOL fClearDirty) override;
  HRESULT GetSizeMax(ULARGE_INTEGER* pCbSize) override;
  HRESULT InitNew() override;
  HRESULT InitNew(IStorage* pStg) override;
  HRESULT Load(IStorage* pStg) override;
  HRESULT Save(IStorage* pStgSave, BOOL fSameAsLoad) override;
  HRESULT SaveCompleted(IStorage* pStgNew) override;
  HRESULT HandsOffStorage() override;
  // IQuickActivate
  HRESULT QuickActivate(QACONTAINER* pQaContainer, QACONTROL* pQaControl) override;
  HRESULT SetContentExtent(LPSIZEL pSizel) override;
  HRESULT GetContentExtent(LPSIZEL pSizel) override;
  // ISpecifyPropertyPages
  HRESULT GetPages(CAUUID* pPages) override;
  // IDataObject
  HRESULT GetData(FORMATETC* pformatetcIn, STGMEDIUM* pmedium) override;
  HRESULT GetDataHere(FORMATETC* pformatetc, STGMEDIUM* pmedium) override;
  HRESULT QueryGetData(FORMATETC* pformatetc) override;
  HRESULT GetCanonicalFormatEtc(FORMATETC* pformatectIn, FORMATETC* pformatetcOut) override;
  HRESULT SetData(FORMATETC* pformatetc, STGMEDIUM* pmedium, BOOL fRelease) override;
  HRESULT EnumFormatEtc(DWORD dwDirection, IEnumFORMATETC** ppenumFormatEtc) override;
  HRESULT DAdvise(FORMATETC* pformatetc, DWORD advf, IAdviseSink* pAdvSink, DWORD* pdwConnection) override;
  HRESULT DUnadvise(DWORD dwConnection) override;
  HRESULT EnumDAdvise(IEnumSTATDATA** ppenumAdvise) override;

  SIZEL m_sizeExtent = {0, 0};
  SIZEL m_sizeNatural = {0, 0};
  bool m_bAutoSize = false;
  bool m_bRequiresSave = false;
  RECT m_rcPos = {0, 0, 0, 0};
  LONG m_nFreezeEvents = 0;
  IOleClientSite* m_spClientSite = nullptr;  // one reference held
  IAdviseSink* m_spAdviseSink = nullptr;     // one reference held
  DWORD m_adviseAspects = 0;
  DWORD m_adviseFlags = 0;

 protected:
  CComControlBase() = default;
  ~CComControlBase();
  CComControlBase(const CComControlBase&) = delete;
  CComControlBase& operator=(const CComControlBase&) = delete;
};

template <class T>
class CComControl : public CComControlBase {
 public:
  const CLSID& ControlClsid() const override { return T::GetObjectCLSID(); }
};

// Safety options: GetInterfaceSafetyOptions answers `supported` and the
// current word for any interface the object has; SetInterfaceSafetyOptions
// refuses bits beyond `supported` (E_FAIL), then an interface the object
// lacks (E_NOINTERFACE), else replaces the masked bits.
template <class T, DWORD supported>
class IObjectSafetyImpl : public IObjectSafety {
 public:
  HRESULT GetInterfaceSafetyOptions(REFIID riid, DWORD* pdwSupportedOptions, DWORD* pdwEnabledOptions) override {
    if (pdwSupportedOptions == nullptr || pdwEnabledOptions == nullptr) return E_POINTER;
    *pdwSupportedOptions = 0;
    *pdwEnabledOptions = 0;
    if (!objectHas(riid)) return E_NOINTERFACE;
    *pdwSupportedOptions = supported;
    *pdwEnabledOptions = m_dwCurrentSafety;
    return S_OK;
  }
  HRESULT SetInterfaceSafetyOptions(REFIID riid, DWORD dwOptionSetMask, DWORD dwEnabledOptions) override {
    if ((dwOptionSetMask & ~supported) != 0) return E_FAIL;
    if (!objectHas(riid)) return E_NOINTERFACE;
    m_dwCurrentSafety = (m_dwCurrentSafety & ~dwOptionSetMask) | (dwEnabledOptions & dwOptionSetMask);
    return S_OK;
  }

  DWORD m_dwCurrentSafety = 0;

 private:
  bool objectHas(REFIID riid) {
    void* p = nullptr;
    if (FAILED(static_cast<T*>(this)->InternalQueryInterface(riid, &p)) || p == nullptr) return false;
    static_cast<IUnknown*>(p)->Release();
    return true;
  }
};

}  // namespace zvatl
