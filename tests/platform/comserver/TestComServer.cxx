// The test COM server: one control class over the ATL stand-in, with its
// type library, registry script and toolbox bitmap as module resources.
#include <array>
#include <cstring>
#include <string>

#include "platform/WinGdi.h"
#include "platform/WinResource.h"
#include "platform/atl/AtlBase.h"
#include "platform/atl/AtlConnectionPoint.h"
#include "platform/atl/AtlControl.h"
#include "platform/atl/AtlDispatch.h"
#include "platform/atl/AtlModule.h"
#include "platform/com/TypeLibTable.h"
#include "platform/comserver/TestComServer.h"

namespace {

// ---- resource 201: a 32x32 8-bit DIB of four colours in 8x8 squares ----
constexpr int kSide = 32;
constexpr int kColours = 4;
// A 40-byte header, four 4-byte palette entries and 1024 one-byte pixels make 1080 bytes.
constexpr size_t kDibSize = 40 + kColours * 4 + kSide * kSide;

// Runs at compile time, so the resource is constant data. The array starts zeroed, and header
// fields not set below stay 0, which for the compression field means plain uncompressed pixels.
constexpr std::array<unsigned char, kDibSize> makeDib() {
  std::array<unsigned char, kDibSize> d{};
  // Writes the low byte first, as the DIB format requires: 40 becomes 40, 0, 0, 0.
  auto put32 = [&d](size_t at, unsigned v) {
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put32(0, 40);
  put32(4, kSide);
  put32(8, kSide);  // bottom-up rows
  d[12] = 1;        // planes
  d[14] = 8;        // bits per pixel
  // Without this count an 8-bit DIB is taken to have 256 palette entries, and the pixels would be
  // looked for far beyond offset 56, where they start.
  put32(32, kColours);
  // Palette entries are blue, green, red, reserved: red, green, blue, yellow.
  const unsigned char palette[kColours][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {0, 255, 255}};
  for (int c = 0; c < kColours; ++c)
    for (int k = 0; k < 3; ++k) d[40 + c * 4 + k] = palette[c][k];
  // y counts from the top while the rows are stored from the bottom, so row 0 lands at 56 + 31 *
  // 32 = 1048. Rows need no padding because 32 is a multiple of 4. Pixel (8, 0) gets colour 1,
  // green, and pixel (24, 8) wraps round to colour 0, red.
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x)
      d[40 + kColours * 4 + size_t(kSide - 1 - y) * kSide + x] = static_cast<unsigned char>((x / 8 + y / 8) % 4);
  return d;
}
constexpr std::array<unsigned char, kDibSize> kToolboxDib = makeDib();

// The 201 in ToolboxBitmap32 must stay the id of the bitmap in kResources. In ATL's script
// language NoRemove keeps the shared CLSID key when the server is unregistered, and ForceRemove
// clears an old key before writing it anew.
const char kRegistryScript[] = R"(HKCR
{
  Test.Widget.1 = s 'Test Widget'
  {
    CLSID = s '{6D1F3A10-2B4C-4E8A-9F01-112233445502}'
    'Insertable'
  }
  Test.Widget = s 'Test Widget'
  {
    CLSID = s '{6D1F3A10-2B4C-4E8A-9F01-112233445502}'
    CurVer = s 'Test.Widget.1'
  }
  NoRemove CLSID
  {
    ForceRemove {6D1F3A10-2B4C-4E8A-9F01-112233445502} = s 'Test Widget'
    {
      ProgID = s 'Test.Widget.1'
      VersionIndependentProgID = s 'Test.Widget'
      ForceRemove 'Programmable'
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Apartment'
      }
      ForceRemove 'Control'
      ForceRemove 'ToolboxBitmap32' = s '%MODULE%, 201'
      'MiscStatus' = s '0'
      {
        '1' = s '132497'
      }
      'TypeLib' = s '{6D1F3A10-2B4C-4E8A-9F01-112233445501}'
      'Version' = s '1.0'
    }
  }
}
)";

// ---- type library ----
const ZvParamDesc kAddParams[] = {
    {"a", VT_I4, PARAMFLAG_FIN}, {"b", VT_I4, PARAMFLAG_FIN}, {"sum", VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
// The C++ method returns an HRESULT, so the value travels through a last out parameter. FRETVAL
// marks it as the result a script sees.
const ZvParamDesc kNameGet[] = {{"name", VT_BSTR, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
const ZvParamDesc kNamePut[] = {{"name", VT_BSTR, PARAMFLAG_FIN}};
const ZvParamDesc kDescribeParams[] = {{"value", VT_VARIANT, PARAMFLAG_FIN},
                                       {"text", VT_BSTR, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
const ZvParamDesc kRatioGet[] = {{"ratio", VT_R8, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
const ZvParamDesc kRatioPut[] = {{"ratio", VT_R8, PARAMFLAG_FIN}};
const ZvParamDesc kEnabledGet[] = {{"enabled", VT_BOOL, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
const ZvParamDesc kEnabledPut[] = {{"enabled", VT_BOOL, PARAMFLAG_FIN}};
const ZvParamDesc kFireParams[] = {{"count", VT_I4, PARAMFLAG_FIN},
                                   {"fired", VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
const ZvParamDesc kEchoParams[] = {{"value", VT_VARIANT, PARAMFLAG_FIN},
                                   {"copy", VT_VARIANT, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
const ZvParamDesc kFailParams[] = {{"code", VT_I4, PARAMFLAG_FIN}};
const ZvParamDesc kBytesGet[] = {{"bytes", VT_VARIANT, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
const ZvParamDesc kCountGet[] = {{"count", VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};

// The getter and the putter of a property share one id, and the invoke kind tells them apart: id 2
// is get_Name or put_Name. Parameter tables have to match the bound methods in order and type.
const ZvFuncDesc kWidgetFuncs[] = {
    {1, INVOKE_FUNC, "Add", "method Add", ZV_PARAMS(kAddParams), ZV_BIND(&ITestWidget::Add), 0},
    {2, INVOKE_PROPERTYGET, "Name", "property Name", ZV_PARAMS(kNameGet), ZV_BIND(&ITestWidget::get_Name), 0},
    {2, INVOKE_PROPERTYPUT, "Name", "property Name", ZV_PARAMS(kNamePut), ZV_BIND(&ITestWidget::put_Name), 0},
    {3, INVOKE_FUNC, "Describe", "method Describe", ZV_PARAMS(kDescribeParams), ZV_BIND(&ITestWidget::Describe), 0},
    {4, INVOKE_PROPERTYGET, "Ratio", "property Ratio", ZV_PARAMS(kRatioGet), ZV_BIND(&ITestWidget::get_Ratio), 0},
    {4, INVOKE_PROPERTYPUT, "Ratio", "property Ratio", ZV_PARAMS(kRatioPut), ZV_BIND(&ITestWidget::put_Ratio), 0},
    {5, INVOKE_PROPERTYGET, "Enabled", "property Enabled", ZV_PARAMS(kEnabledGet), ZV_BIND(&ITestWidget::get_Enabled),
     0},
    {5, INVOKE_PROPERTYPUT, "Enabled", "property Enabled", ZV_PARAMS(kEnabledPut), ZV_BIND(&ITestWidget::put_Enabled),
     0},
    {6, INVOKE_FUNC, "FireTicks", "method FireTicks", ZV_PARAMS(kFireParams), ZV_BIND(&ITestWidget::FireTicks), 0},
    {7, INVOKE_FUNC, "Echo", "method Echo", ZV_PARAMS(kEchoParams), ZV_BIND(&ITestWidget::Echo), 0},
    {8, INVOKE_FUNC, "Fail", "method Fail", ZV_PARAMS(kFailParams), ZV_BIND(&ITestWidget::Fail), 0},
    {9, INVOKE_PROPERTYGET, "Bytes", "property Bytes", ZV_PARAMS(kBytesGet), ZV_BIND(&ITestWidget::get_Bytes), 0},
    {10, INVOKE_PROPERTYGET, "ObjectCount", "property ObjectCount", ZV_PARAMS(kCountGet),
     ZV_BIND(&ITestWidget::get_ObjectCount), 0},
};

const ZvParamDesc kTickParams[] = {{"abort", VT_I4, PARAMFLAG_FOUT}};
const ZvParamDesc kProgressParams[] = {{"percent", VT_I4, PARAMFLAG_FIN}, {"abort", VT_I4, PARAMFLAG_FOUT}};
// Nothing is bound here because the client's sink implements these events. The ids 1 and 2 are the
// ones FireTicks passes to InvokeEach, so they must change together.
const ZvFuncDesc kEventFuncs[] = {
    {1, INVOKE_FUNC, "Tick", "method Tick", ZV_PARAMS(kTickParams), nullptr, 0},
    {2, INVOKE_FUNC, "Progress", "method Progress", ZV_PARAMS(kProgressParams), nullptr, 0},
};

// The event interface gives its function count by hand, so the 2 has to follow kEventFuncs; the
// first entry computes its own.
const ZvInterfaceDesc kInterfaces[] = {
    {&IID_ITestWidget, "ITestWidget", "ITestWidget Interface", TKIND_INTERFACE,
     TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE, kWidgetFuncs,
     static_cast<USHORT>(sizeof kWidgetFuncs / sizeof kWidgetFuncs[0])},
    {&DIID__ITestWidgetEvents, "_ITestWidgetEvents", "_ITestWidgetEvents Interface", TKIND_DISPATCH, 0, kEventFuncs,
     2},
};
// FSOURCE marks the interface the widget calls on its clients and does not implement itself. Being
// the default as well, it is the one a client connects to unless it asks for another.
const ZvImplTypeDesc kWidgetImpls[] = {{&IID_ITestWidget, IMPLTYPEFLAG_FDEFAULT},
                                       {&DIID__ITestWidgetEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};
const ZvCoclassDesc kCoclasses[] = {
    {&CLSID_TestWidget, "TestWidget", "Test Widget", TYPEFLAG_FCANCREATE | TYPEFLAG_FCONTROL, kWidgetImpls, 2}};
// The 2 and the 1 after the arrays are their lengths and must grow with them.
const ZvTypeLibDesc kTypeLib = {&LIBID_TestWidgetLib, "TESTWIDGETLib", "Test Widget 1.0 Type Library", 1, 0, 0, 0,
                                kInterfaces, 2, kCoclasses, 1};

}  // namespace

// The widget clients create through CLSID_TestWidget. Its own state is a name, a ratio and a flag,
// which the methods use without a lock; the registry script declares the class Apartment, where
// COM delivers calls on the thread that owns the object.
class TestWidgetObj : public zvatl::CComObjectRootEx<zvatl::CComMultiThreadModel>,
                      public zvatl::IDispatchImpl<ITestWidget>,
                      public zvatl::CComControl<TestWidgetObj>,
                      public zvatl::IConnectionPointContainerImpl<TestWidgetObj>,
                      public zvatl::IProvideClassInfo2Impl<&CLSID_TestWidget, &DIID__ITestWidgetEvents>,
                      public zvatl::IObjectSafetyImpl<TestWidgetObj, INTERFACESAFE_FOR_UNTRUSTED_CALLER |
                                                                         INTERFACESAFE_FOR_UNTRUSTED_DATA>,
                      public zvatl::CComCoClass<TestWidgetObj, &CLSID_TestWidget> {
 public:
  TestWidgetObj() {
    AddConnectionPoint(IID_IPropertyNotifySink);
    // FireTicks looks this point up by the same id and relies on finding it.
    AddConnectionPoint(DIID__ITestWidgetEvents);
  }
  // SysFreeString accepts null, so a widget that was never named needs no test.
  ~TestWidgetObj() { SysFreeString(name_); }

  // IOleWindow and IPersist are each a base of more than one interface here, so a direct cast
  // would be ambiguous. ENTRY2 names the branch to go through.
  BEGIN_COM_MAP(TestWidgetObj)
  COM_INTERFACE_ENTRY(ITestWidget)
  COM_INTERFACE_ENTRY(IDispatch)
  COM_INTERFACE_ENTRY(IViewObjectEx)
  COM_INTERFACE_ENTRY(IViewObject2)
  COM_INTERFACE_ENTRY(IViewObject)
  COM_INTERFACE_ENTRY(IOleInPlaceObjectWindowless)
  COM_INTERFACE_ENTRY(IOleInPlaceObject)
  COM_INTERFACE_ENTRY2(IOleWindow, IOleInPlaceObjectWindowless)
  COM_INTERFACE_ENTRY(IOleInPlaceActiveObject)
  COM_INTERFACE_ENTRY(IOleControl)
  COM_INTERFACE_ENTRY(IObjectSafety)
  COM_INTERFACE_ENTRY(IOleObject)
  COM_INTERFACE_ENTRY(IPersistStreamInit)
  COM_INTERFACE_ENTRY2(IPersist, IPersistStreamInit)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY(ISpecifyPropertyPages)
  COM_INTERFACE_ENTRY(IQuickActivate)
  COM_INTERFACE_ENTRY(IPersistStorage)
  COM_INTERFACE_ENTRY(IDataObject)
  COM_INTERFACE_ENTRY(IProvideClassInfo)
  COM_INTERFACE_ENTRY(IProvideClassInfo2)
  END_COM_MAP()

  HRESULT FinalConstruct() {
    // The same size as the bitmap, so at its natural extent OnDraw shows the whole picture
    // unscaled.
    SetFixedPixelExtent(32, 32);
    return S_OK;
  }

  // The rectangle is drawn first and stays visible as a fallback: when the bitmap cannot be
  // loaded, drawing still succeeds with the outline alone.
  HRESULT OnDraw(zvatl::ATL_DRAWINFO& di) override {
    const RECTL& rc = *di.prcBounds;
    Rectangle(di.hdcDraw, rc.left, rc.top, rc.right, rc.bottom);
    // Loaded afresh for each drawing and deleted at the end, so nothing is kept between calls.
    HBITMAP bitmap = LoadBitmapA(zvatl::CurrentModule()->GetModuleInstance(), MAKEINTRESOURCEA(201));
    if (bitmap == nullptr) return S_OK;
    HDC memory = CreateCompatibleDC(di.hdcDraw);
    HGDIOBJ old = SelectObject(memory, bitmap);
    // BitBlt copies pixel for pixel from the bitmap's top left corner and does not stretch to the
    // bounds.
    BitBlt(di.hdcDraw, rc.left, rc.top, rc.right - rc.left, rc.bottom - rc.top, memory, 0, 0, SRCCOPY);
    // GDI does not delete a bitmap that is still selected into a device context, so the old one
    // goes back first.
    SelectObject(memory, old);
    DeleteDC(memory);
    DeleteObject(bitmap);
    return S_OK;
  }

  HRESULT Add(LONG a, LONG b, LONG* sum) override {
    *sum = a + b;
    return S_OK;
  }
  // Copies by byte length and not up to a NUL, so a name with embedded NULs survives. A name never
  // set has length 0 and comes back empty. The caller owns the new string.
  HRESULT get_Name(BSTR* name) override {
    *name = SysAllocStringByteLen(reinterpret_cast<LPCSTR>(name_), SysStringByteLen(name_));
    return S_OK;
  }
  HRESULT put_Name(BSTR name) override {
    // Copies the caller's string and releases the previous name; the caller keeps its own.
    SysReAllocStringLen(&name_, name, SysStringLen(name));
    return S_OK;
  }
  HRESULT Describe(VARIANT value, BSTR* text) override {
    VARIANT s;
    VariantInit(&s);
    // ALPHABOOL turns a true VT_BOOL into the word "True" where the default would be "-1". On
    // failure the text parameter is left unwritten.
    HRESULT hr = VariantChangeType(&s, &value, VARIANT_ALPHABOOL, VT_BSTR);
    if (FAILED(hr)) return hr;
    *text = s.bstrVal;
    // The string now belongs to the caller, which is why s is not cleared here.
    return S_OK;
  }
  HRESULT get_Ratio(DOUBLE* ratio) override {
    *ratio = ratio_;
    return S_OK;
  }
  HRESULT put_Ratio(DOUBLE ratio) override {
    ratio_ = ratio;
    return S_OK;
  }
  HRESULT get_Enabled(VARIANT_BOOL* enabled) override {
    *enabled = enabled_;
    return S_OK;
  }
  HRESULT put_Enabled(VARIANT_BOOL enabled) override {
    // Reduces a nonzero value to VARIANT_TRUE, which is -1: a caller passing 1 reads back -1.
    enabled_ = enabled != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  // Sends Tick and then Progress once per round until count is reached or a sink sets abort. The
  // round that was aborted still counts: with count 5 and an abort in round 2, fired is 2. A zero
  // or negative count sends nothing and gives 0.
  HRESULT FireTicks(LONG count, LONG* fired) override {
    *fired = 0;
    zvatl::CComConnectionPoint* events = ConnectionPoint(DIID__ITestWidgetEvents);
    for (LONG i = 1; i <= count; ++i) {
      // Both events of a round point at this one variable, so an abort set in Tick does not hold
      // back Progress but can still be overwritten by it. It starts at 0 again in the next round.
      LONG abort = 0;
      VARIANT tick[1];
      VariantInit(&tick[0]);
      // The sink writes its answer straight into abort through this pointer. The variants own no
      // memory, so they need no clearing afterwards.
      tick[0].vt = VT_BYREF | VT_I4;
      tick[0].plVal = &abort;
      DISPPARAMS tickParams = {tick, nullptr, 1, 0};
      events->InvokeEach(1, &tickParams);
      VARIANT progress[2];
      VariantInit(&progress[0]);
      VariantInit(&progress[1]);
      // Progress declares percent first and abort second, so percent sits in slot 1.
      progress[0].vt = VT_BYREF | VT_I4;  // the last argument comes first
      progress[0].plVal = &abort;
      progress[1].vt = VT_I4;
      progress[1].lVal = i;
      DISPPARAMS progressParams = {progress, nullptr, 2, 0};
      events->InvokeEach(2, &progressParams);
      *fired = i;
      if (abort != 0) break;
    }
    return S_OK;
  }
  // VariantCopy clears the target before writing, so copy must already be an initialised VARIANT.
  // Strings and arrays are duplicated, and the caller frees the copy.
  HRESULT Echo(VARIANT value, VARIANT* copy) override { return VariantCopy(copy, &value); }
  // Hands the number back as the call's own status: -2147467259 arrives as E_FAIL, while zero or a
  // positive code counts as success.
  HRESULT Fail(LONG code) override { return static_cast<HRESULT>(code); }
  HRESULT get_Bytes(VARIANT* bytes) override {
    std::string utf8;
    ZvBstrToUtf8(name_, utf8);
    // Holds the name as UTF-8 bytes without a NUL, so "é" takes two elements. An empty name gives
    // an array of no elements, not an error.
    SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(utf8.size()));
    if (a == nullptr) return E_OUTOFMEMORY;
    if (!utf8.empty()) std::memcpy(a->pvData, utf8.data(), utf8.size());
    bytes->vt = VT_ARRAY | VT_UI1;
    // The array passes to the caller along with the variant and is not destroyed here.
    bytes->parray = a;
    return S_OK;
  }
  // Reports the lock count of the whole module, so whatever else holds a lock on it is included.
  HRESULT get_ObjectCount(LONG* count) override {
    *count = zvatl::CurrentModule()->GetLockCount();
    return S_OK;
  }

 private:
  // Owned by the widget; null until the first put_Name and treated as an empty string.
  BSTR name_ = nullptr;
  DOUBLE ratio_ = 0.5;
  VARIANT_BOOL enabled_ = VARIANT_FALSE;
};

// 102 is the id of the registry script in kResources; the two must change together.
BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_TestWidget, TestWidgetObj, 102)
END_OBJECT_MAP()

namespace {
// The script's size leaves out its closing NUL. The TYPELIB entry holds the descriptor itself,
// with pointers into the tables above, so its data is usable in this process alone and those
// tables must stay static.
const ZvResourceEntry kResources[] = {
    {"REGISTRY", 0, 102, kRegistryScript, sizeof kRegistryScript - 1},
    {"TYPELIB", 0, 1, &kTypeLib, sizeof kTypeLib},
    {nullptr, ZV_RT_BITMAP, 201, kToolboxDib.data(), static_cast<DWORD>(kToolboxDib.size())},
};
}  // namespace

// The 3 is the number of entries in kResources; a resource added there is not counted until this
// number is raised.
zvatl::CComModule g_module(ObjectMap, kResources, 3);

ZVATL_DLL_EXPORTS(g_module)
