/*
 * Supplies default behaviour for an OLE control without a window of its own, so that a derived
 * class mainly adds drawing and its class id. The extent is kept in HIMETRIC units (0.01 mm) and
 * is shared by sizing, persistence and the natural-size query. SetFixedPixelExtent locks it to one
 * size; otherwise the container may change it, which marks the control as needing a save. Draw
 * packs its arguments and hands them to OnDraw. Optional features answer with a "not supported"
 * code and cleared out parameters.
 */
#include "platform/atl/AtlControl.h"

#include <cstring>

namespace zvatl {

namespace {

const DWORD kStreamVersion = 0x0300;

// The persisted properties, in stream order.
struct PersistedProperty {
  const char* name;
  LONG SIZEL::*field;
};
const PersistedProperty kPersisted[] = {{"_cx", &SIZEL::cx}, {"_cy", &SIZEL::cy}};
// Each property takes 6 bytes, a 2-byte type tag and a 4-byte value, after the 4-byte version: 4 +
// 2 * 6 = 16. Save's buffer and GetSizeMax both use this, so a new row in kPersisted enlarges them
// together.
const ULONG kStreamBytes = 4 + sizeof(kPersisted) / sizeof(kPersisted[0]) * 6;

void screenDpi(int& x, int& y) {
  HDC screen = GetDC(nullptr);
  x = GetDeviceCaps(screen, LOGPIXELSX);
  y = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  // The fallback also protects AtlPixelToHiMetric, which divides by these values.
  if (x <= 0) x = 96;
  if (y <= 0) y = 96;
}

HRESULT readExactly(IStream* s, void* buf, ULONG n) {
  ULONG got = 0;
  HRESULT hr = s->Read(buf, n, &got);
  if (FAILED(hr)) return hr;
  // A stream may report success yet deliver fewer bytes, for instance at its end, so a short count
  // is turned into a failure here.
  return got == n ? S_OK : STG_E_READFAULT;
}

HRESULT writeExactly(IStream* s, const void* buf, ULONG n) {
  ULONG put = 0;
  HRESULT hr = s->Write(buf, n, &put);
  if (FAILED(hr)) return hr;
  return put == n ? S_OK : STG_E_WRITEFAULT;
}

}  // namespace

// An inch is 2540 HIMETRIC units. Adding half the divisor rounds to the nearest unit: 100 pixels
// at 96 dpi give (254000 + 48) / 96 = 2646. The 64-bit product keeps large sizes from overflowing
// before the division.
void AtlPixelToHiMetric(const SIZEL* pixels, SIZEL* himetric) {
  if (pixels == nullptr || himetric == nullptr) return;
  int dx, dy;
  screenDpi(dx, dy);
  himetric->cx = static_cast<LONG>((int64_t(pixels->cx) * 2540 + dx / 2) / dx);
  himetric->cy = static_cast<LONG>((int64_t(pixels->cy) * 2540 + dy / 2) / dy);
}

// The reverse conversion, with 1270 as half of 2540 for rounding: 2646 units at 96 dpi give
// (254016 + 1270) / 2540 = 100 pixels, so the example above survives the round trip.
void AtlHiMetricToPixel(const SIZEL* himetric, SIZEL* pixels) {
  if (pixels == nullptr || himetric == nullptr) return;
  int dx, dy;
  screenDpi(dx, dy);
  pixels->cx = static_cast<LONG>((int64_t(himetric->cx) * dx + 1270) / 2540);
  pixels->cy = static_cast<LONG>((int64_t(himetric->cy) * dy + 1270) / 2540);
}

CComControlBase::~CComControlBase() {
  if (m_spClientSite != nullptr) m_spClientSite->Release();
  if (m_spAdviseSink != nullptr) m_spAdviseSink->Release();
}

// The pixels are converted once, at the screen resolution of this moment. From then on SetExtent
// accepts only the resulting size and GetNaturalExtent reports it. The control isn't marked as
// changed.
void CComControlBase::SetFixedPixelExtent(LONG cxPixels, LONG cyPixels) {
  SIZEL pixels = {cxPixels, cyPixels};
  AtlPixelToHiMetric(&pixels, &m_sizeExtent);
  m_sizeNatural = m_sizeExtent;
  m_bAutoSize = true;
}

HRESULT CComControlBase::OnDraw(ATL_DRAWINFO&) { return S_OK; }

// ---- IOleControl ----
HRESULT CComControlBase::GetControlInfo(CONTROLINFO*) { return E_NOTIMPL; }
HRESULT CComControlBase::OnMnemonic(MSG*) { return E_NOTIMPL; }
HRESULT CComControlBase::OnAmbientPropertyChange(DISPID) { return S_OK; }
// Freezes nest, so each one needs its own unfreeze. An extra unfreeze is ignored and can't take
// the count below zero.
HRESULT CComControlBase::FreezeEvents(BOOL bFreeze) {
  if (bFreeze)
    ++m_nFreezeEvents;
  else if (m_nFreezeEvents > 0)
    --m_nFreezeEvents;
  return S_OK;
}

// ---- IOleObject ----
HRESULT CComControlBase::SetClientSite(IOleClientSite* site) {
  // The new site is referenced before the old one is released; setting the same site again could
  // otherwise destroy it in between. Null just drops the current site.
  if (site != nullptr) site->AddRef();
  if (m_spClientSite != nullptr) m_spClientSite->Release();
  m_spClientSite = site;
  return S_OK;
}
HRESULT CComControlBase::GetClientSite(IOleClientSite** site) {
  if (site == nullptr) return E_POINTER;
  *site = m_spClientSite;
  if (m_spClientSite != nullptr) m_spClientSite->AddRef();
  return S_OK;
}
HRESULT CComControlBase::SetHostNames(LPCOLESTR, LPCOLESTR) { return S_OK; }
HRESULT CComControlBase::Close(DWORD) { return S_OK; }
HRESULT CComControlBase::SetMoniker(DWORD, IMoniker*) { return E_NOTIMPL; }
HRESULT CComControlBase::GetMoniker(DWORD, DWORD, IMoniker** ppmk) {
  // The out pointer is cleared even though the call is refused, so a caller that ignores the
  // result doesn't use a stale pointer.
  if (ppmk != nullptr) *ppmk = nullptr;
  return E_NOTIMPL;
}
HRESULT CComControlBase::InitFromData(IDataObject*, BOOL, DWORD) { return E_NOTIMPL; }
HRESULT CComControlBase::GetClipboardData(DWORD, IDataObject** pp) {
  if (pp != nullptr) *pp = nullptr;
  return E_NOTIMPL;
}
HRESULT CComControlBase::DoVerb(LONG, LPMSG, IOleClientSite*, LONG, HWND, LPCRECT) { return E_NOTIMPL; }
HRESULT CComControlBase::EnumVerbs(IEnumOLEVERB** pp) {
  if (pp != nullptr) *pp = nullptr;
  return OLEOBJ_E_NOVERBS;
}
HRESULT CComControlBase::Update() { return S_OK; }
HRESULT CComControlBase::IsUpToDate() { return S_OK; }
HRESULT CComControlBase::GetUserClassID(CLSID* pClsid) {
  if (pClsid == nullptr) return E_POINTER;
  *pClsid = ControlClsid();
  return S_OK;
}
HRESULT CComControlBase::GetUserType(DWORD form, LPOLESTR* text) {
  return OleRegGetUserType(ControlClsid(), form, text);
}
HRESULT CComControlBase::SetExtent(DWORD aspect, SIZEL* size) {
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (size == nullptr) return E_POINTER;
  // A fixed-size control refuses any other size, compared in HIMETRIC units without tolerance, so
  // being off by one unit already fails.
  if (m_bAutoSize && (size->cx != m_sizeNatural.cx || size->cy != m_sizeNatural.cy)) return E_FAIL;
  // Only a real change marks the control for saving; a container that repeats the current size
  // doesn't make it dirty.
  if (size->cx != m_sizeExtent.cx || size->cy != m_sizeExtent.cy) {
    m_sizeExtent = *size;
    m_bRequiresSave = true;
  }
  return S_OK;
}
HRESULT CComControlBase::GetExtent(DWORD aspect, SIZEL* size) {
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (size == nullptr) return E_POINTER;
  *size = m_sizeExtent;
  return S_OK;
}
HRESULT CComControlBase::Advise(IAdviseSink*, DWORD* connection) {
  if (connection != nullptr) *connection = 0;
  return OLE_E_ADVISENOTSUPPORTED;
}
HRESULT CComControlBase::Unadvise(DWORD) { return OLE_E_ADVISENOTSUPPORTED; }
HRESULT CComControlBase::EnumAdvise(IEnumSTATDATA** pp) {
  if (pp != nullptr) *pp = nullptr;
  return OLE_E_ADVISENOTSUPPORTED;
}
HRESULT CComControlBase::GetMiscStatus(DWORD aspect, DWORD* status) {
  // The status bits come from the registration of the control's class, not from the instance.
  return OleRegGetMiscStatus(ControlClsid(), aspect, status);
}
HRESULT CComControlBase::SetColorScheme(LOGPALETTE*) { return E_NOTIMPL; }

// ---- IOleWindow, IOleInPlaceObject, IOleInPlaceObjectWindowless ----
HRESULT CComControlBase::GetWindow(HWND* window) {
  if (window == nullptr) return E_POINTER;
  *window = nullptr;
  // There is no window to report; the null handle and the failure tell the container so.
  return E_FAIL;
}
HRESULT CComControlBase::ContextSensitiveHelp(BOOL) { return E_NOTIMPL; }
HRESULT CComControlBase::InPlaceDeactivate() { return S_OK; }
HRESULT CComControlBase::UIDeactivate() { return S_OK; }
HRESULT CComControlBase::SetObjectRects(LPCRECT pos, LPCRECT) {
  if (pos == nullptr) return E_POINTER;
  // Draw falls back on this rectangle when the container passes no bounds. The clipping rectangle
  // is not kept.
  m_rcPos = *pos;
  return S_OK;
}
HRESULT CComControlBase::ReactivateAndUndo() { return E_NOTIMPL; }
HRESULT CComControlBase::OnWindowMessage(UINT, WPARAM, LPARAM, LRESULT* result) {
  if (result != nullptr) *result = 0;
  // S_FALSE means the message was not handled, which leaves the default processing to the
  // container.
  return S_FALSE;
}
HRESULT CComControlBase::GetDropTarget(IDropTarget** pp) {
  if (pp != nullptr) *pp = nullptr;
  return E_NOTIMPL;
}

// ---- IOleInPlaceActiveObject ----
HRESULT CComControlBase::TranslateAccelerator(LPMSG) { return S_FALSE; }
HRESULT CComControlBase::OnFrameWindowActivate(BOOL) { return S_OK; }
HRESULT CComControlBase::OnDocWindowActivate(BOOL) { return S_OK; }
HRESULT CComControlBase::ResizeBorder(LPCRECT, IOleInPlaceUIWindow*, BOOL) { return S_OK; }
HRESULT CComControlBase::EnableModeless(BOOL) { return S_OK; }

// ---- IViewObject, IViewObject2, IViewObjectEx ----
HRESULT CComControlBase::Draw(DWORD aspect, LONG lindex, void*, DVTARGETDEVICE* ptd, HDC hdcTargetDev, HDC hdcDraw,
                              LPCRECTL bounds, LPCRECTL wBounds, BOOL (*)(ULONG_PTR), ULONG_PTR) {
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (hdcDraw == nullptr) return E_INVALIDARG;
  RECTL pos = m_rcPos;
  // Without bounds the rectangle from SetObjectRects is used, and an empty one is refused because
  // there would be nothing to draw into.
  if (bounds == nullptr) {
    if (pos.right == pos.left || pos.bottom == pos.top) return E_INVALIDARG;
    bounds = &pos;
  }
  // The structure and the fallback rectangle live on this stack frame, so OnDraw must not keep
  // pointers to them after it returns.
  ATL_DRAWINFO di;
  std::memset(&di, 0, sizeof di);
  di.cbSize = sizeof di;
  di.dwDrawAspect = aspect;
  di.lindex = lindex;
  di.ptd = ptd;
  di.hicTargetDev = hdcTargetDev;
  di.hdcDraw = hdcDraw;
  di.prcBounds = bounds;
  di.prcWBounds = wBounds;
  // A zoom of 1/1 means no scaling; leaving the zeroes from memset would give a zero denominator.
  di.ZoomNum = {1, 1};
  di.ZoomDen = {1, 1};
  return OnDraw(di);
}
HRESULT CComControlBase::GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** colors) {
  if (colors != nullptr) *colors = nullptr;
  return S_FALSE;
}
HRESULT CComControlBase::Freeze(DWORD, LONG, void*, DWORD* cookie) {
  if (cookie != nullptr) *cookie = 0;
  return E_NOTIMPL;
}
HRESULT CComControlBase::Unfreeze(DWORD) { return E_NOTIMPL; }
// One view sink is held at a time, and a new one replaces it. As in SetClientSite, AddRef comes
// first so that passing the current sink again is harmless.
HRESULT CComControlBase::SetAdvise(DWORD aspects, DWORD advf, IAdviseSink* sink) {
  if (sink != nullptr) sink->AddRef();
  if (m_spAdviseSink != nullptr) m_spAdviseSink->Release();
  m_spAdviseSink = sink;
  m_adviseAspects = aspects;
  m_adviseFlags = advf;
  return S_OK;
}
// Each out parameter is optional. A returned sink carries a reference for the caller; with no sink
// set, the result is null and still S_OK.
HRESULT CComControlBase::GetAdvise(DWORD* aspects, DWORD* advf, IAdviseSink** sink) {
  if (aspects != nullptr) *aspects = m_adviseAspects;
  if (advf != nullptr) *advf = m_adviseFlags;
  if (sink != nullptr) {
    *sink = m_spAdviseSink;
    if (m_spAdviseSink != nullptr) m_spAdviseSink->AddRef();
  }
  return S_OK;
}
HRESULT CComControlBase::GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, LPSIZEL size) {
  return GetExtent(aspect, size);
}
HRESULT CComControlBase::GetRect(DWORD, LPRECTL) { return E_NOTIMPL; }
HRESULT CComControlBase::GetViewStatus(DWORD* status) {
  if (status == nullptr) return E_POINTER;
  *status = VIEWSTATUS_OPAQUE | VIEWSTATUS_SOLIDBKGND;
  return S_OK;
}
HRESULT CComControlBase::QueryHitPoint(DWORD aspect, LPCRECT bounds, POINT pt, LONG, DWORD* hit) {
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (bounds == nullptr || hit == nullptr) return E_POINTER;
  // The right and bottom edges lie outside, as usual for Windows rectangles: with bounds from 0 to
  // 10, x = 9 is a hit and x = 10 is not.
  bool inside = pt.x >= bounds->left && pt.x < bounds->right && pt.y >= bounds->top && pt.y < bounds->bottom;
  *hit = inside ? HITRESULT_HIT : HITRESULT_OUTSIDE;
  return S_OK;
}
HRESULT CComControlBase::QueryHitRect(DWORD aspect, LPCRECT bounds, LPCRECT loc, LONG, DWORD* hit) {
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (bounds == nullptr || loc == nullptr || hit == nullptr) return E_POINTER;
  // Rectangles that only touch don't overlap: bounds from 0 to 10 and a location from 10 to 20
  // fail the first test, 10 < 10.
  bool overlap = loc->left < bounds->right && loc->right > bounds->left && loc->top < bounds->bottom &&
                 loc->bottom > bounds->top;
  *hit = overlap ? HITRESULT_HIT : HITRESULT_OUTSIDE;
  return S_OK;
}
HRESULT CComControlBase::GetNaturalExtent(DWORD aspect, LONG, DVTARGETDEVICE*, HDC, DVEXTENTINFO*, LPSIZEL size) {
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (size == nullptr) return E_POINTER;
  // Only a control fixed by SetFixedPixelExtent has a natural size; for others the container has
  // to choose one.
  if (!m_bAutoSize) return E_NOTIMPL;
  *size = m_sizeNatural;
  return S_OK;
}

// ---- persistence ----
HRESULT CComControlBase::GetClassID(CLSID* pClassID) {
  if (pClassID == nullptr) return E_POINTER;
  *pClassID = ControlClsid();
  return S_OK;
}
// S_OK stands for "changed" and S_FALSE for "unchanged". Both are success codes, so SUCCEEDED
// can't tell them apart.
HRESULT CComControlBase::IsDirty() { return m_bRequiresSave ? S_OK : S_FALSE; }
HRESULT CComControlBase::Load(LPSTREAM stream) {
  if (stream == nullptr) return E_POINTER;
  BYTE version[4];
  HRESULT hr = readExactly(stream, version, 4);
  if (FAILED(hr)) return hr;
  // The version is assembled byte by byte, lowest first, so the result doesn't depend on the
  // machine's byte order. Older versions are accepted and read with the same layout; newer ones
  // are refused.
  if ((DWORD(version[0]) | DWORD(version[1]) << 8 | DWORD(version[2]) << 16 | DWORD(version[3]) << 24) >
      kStreamVersion)
    return E_FAIL;
  // Values are gathered in a copy and stored only after all of them were read, so a truncated or
  // mistyped stream leaves the current extent and the dirty flag untouched.
  SIZEL loaded = m_sizeExtent;
  for (const PersistedProperty& p : kPersisted) {
    BYTE item[6];
    if (FAILED(hr = readExactly(stream, item, 6))) return hr;
    // The tag must match what Save writes; a different type would mean that the following four
    // bytes can't be taken as this value.
    if ((item[0] | item[1] << 8) != VT_UI4) return E_FAIL;
    loaded.*p.field = static_cast<LONG>(DWORD(item[2]) | DWORD(item[3]) << 8 | DWORD(item[4]) << 16 |
                                        DWORD(item[5]) << 24);
  }
  m_sizeExtent = loaded;
  m_bRequiresSave = false;
  return S_OK;
}
// Builds the whole record in memory and writes it with one call, in the layout Load expects. An
// extent of 2646 (0x0A56) becomes the two tag bytes followed by 56 0A 00 00.
HRESULT CComControlBase::Save(LPSTREAM stream, BOOL clearDirty) {
  if (stream == nullptr) return E_POINTER;
  BYTE bytes[kStreamBytes];
  size_t n = 0;
  for (int i = 0; i < 4; ++i) bytes[n++] = static_cast<BYTE>(kStreamVersion >> (8 * i));
  for (const PersistedProperty& p : kPersisted) {
    // The value is stored unsigned, but a negative one keeps its bits and comes back unchanged
    // through the cast in Load.
    DWORD v = static_cast<DWORD>(m_sizeExtent.*p.field);
    bytes[n++] = VT_UI4 & 0xFF;
    bytes[n++] = VT_UI4 >> 8;
    for (int i = 0; i < 4; ++i) bytes[n++] = static_cast<BYTE>(v >> (8 * i));
  }
  HRESULT hr = writeExactly(stream, bytes, static_cast<ULONG>(n));
  // The flag stays set after a failed write, or when the caller only wants a copy, so the change
  // isn't lost.
  if (SUCCEEDED(hr) && clearDirty) m_bRequiresSave = false;
  return hr;
}
HRESULT CComControlBase::GetSizeMax(ULARGE_INTEGER* size) {
  if (size == nullptr) return E_POINTER;
  size->QuadPart = kStreamBytes;
  return S_OK;
}
HRESULT CComControlBase::InitNew() { return S_OK; }
// Both forms of initialization share one path, although loading and saving through a storage are
// refused below.
HRESULT CComControlBase::InitNew(IStorage*) { return InitNew(); }
HRESULT CComControlBase::Load(IStorage*) { return E_NOTIMPL; }
HRESULT CComControlBase::Save(IStorage*, BOOL) { return E_NOTIMPL; }
HRESULT CComControlBase::SaveCompleted(IStorage*) { return S_OK; }
HRESULT CComControlBase::HandsOffStorage() { return S_OK; }

// ---- IQuickActivate, ISpecifyPropertyPages ----
HRESULT CComControlBase::QuickActivate(QACONTAINER*, QACONTROL*) { return E_NOTIMPL; }
// Goes through SetExtent, so the fixed-size check and the dirty flag apply here as well.
HRESULT CComControlBase::SetContentExtent(LPSIZEL size) { return SetExtent(DVASPECT_CONTENT, size); }
HRESULT CComControlBase::GetContentExtent(LPSIZEL size) { return GetExtent(DVASPECT_CONTENT, size); }
HRESULT CComControlBase::GetPages(CAUUID* pages) {
  if (pages == nullptr) return E_POINTER;
  // An empty list with success means there are no property pages; the null array leaves the caller
  // nothing to free.
  pages->cElems = 0;
  pages->pElems = nullptr;
  return S_OK;
}

// ---- IDataObject ----
HRESULT CComControlBase::GetData(FORMATETC*, STGMEDIUM*) { return DV_E_FORMATETC; }
HRESULT CComControlBase::GetDataHere(FORMATETC*, STGMEDIUM*) { return DV_E_FORMATETC; }
// Gives the same answer as GetData, so a caller that asks first learns that no format is
// available.
HRESULT CComControlBase::QueryGetData(FORMATETC*) { return DV_E_FORMATETC; }
HRESULT CComControlBase::GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) { return E_NOTIMPL; }
HRESULT CComControlBase::SetData(FORMATETC*, STGMEDIUM*, BOOL) { return E_NOTIMPL; }
HRESULT CComControlBase::EnumFormatEtc(DWORD, IEnumFORMATETC** pp) {
  if (pp != nullptr) *pp = nullptr;
  return E_NOTIMPL;
}
HRESULT CComControlBase::DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD* connection) {
  // Zero tells the caller that no connection was made, matching the refusals in DUnadvise and
  // EnumDAdvise.
  if (connection != nullptr) *connection = 0;
  return OLE_E_ADVISENOTSUPPORTED;
}
HRESULT CComControlBase::DUnadvise(DWORD) { return OLE_E_ADVISENOTSUPPORTED; }
HRESULT CComControlBase::EnumDAdvise(IEnumSTATDATA** pp) {
  if (pp != nullptr) *pp = nullptr;
  return OLE_E_ADVISENOTSUPPORTED;
}

}  // namespace zvatl
