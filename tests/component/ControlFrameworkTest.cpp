// The control as a container sees it: its interfaces, the design-time picture drawn
// into an in-memory bitmap, its fixed extent, what it persists, its safety options and
// its class information.
#include <gtest/gtest.h>

#include "component/ComponentHost.h"
#include "platform/WinGdi.h"
#include "platform/com/ComStream.h"
#include "platform/com/OleControl.h"

namespace {

class ControlFramework : public ::testing::Test {
 protected:
  void SetUp() override {
    control_ = comtest::createControl();
    ASSERT_NE(control_, nullptr);
  }
  void TearDown() override {
    if (control_ != nullptr) {
      EXPECT_EQ(control_->Release(), 0u);
    }
  }
  template <class I>
  I* query(const IID& iid) {
    I* p = nullptr;
    EXPECT_EQ(control_->QueryInterface(iid, reinterpret_cast<void**>(&p)), S_OK);
    return p;
  }
  IDispatch* control_ = nullptr;
};

const COLORREF kSilver = RGB(192, 192, 192);
const COLORREF kBlack = RGB(0, 0, 0);
const COLORREF kWhite = RGB(255, 255, 255);
const COLORREF kNavy = RGB(0, 0, 128);
const COLORREF kGreen = RGB(0, 128, 0);
const COLORREF kMagenta = RGB(255, 0, 255);

}  // namespace

TEST_F(ControlFramework, AnswersItsInterfacesWithOneIdentity) {
  const IID* iids[] = {&IID_IZorvaneUpload,        &IID_IDispatch,         &IID_IViewObjectEx,
                       &IID_IViewObject2,          &IID_IViewObject,       &IID_IOleInPlaceObjectWindowless,
                       &IID_IOleInPlaceObject,     &IID_IOleWindow,        &IID_IOleInPlaceActiveObject,
                       &IID_IOleControl,           &IID_IObjectSafety,     &IID_IOleObject,
                       &IID_IPersistStreamInit,    &IID_IPersist,          &IID_IConnectionPointContainer,
                       &IID_ISpecifyPropertyPages, &IID_IQuickActivate,    &IID_IPersistStorage,
                       &IID_IDataObject,           &IID_IProvideClassInfo, &IID_IProvideClassInfo2};
  IUnknown* identity = query<IUnknown>(IID_IUnknown);
  ASSERT_NE(identity, nullptr);
  for (const IID* iid : iids) {
    SCOPED_TRACE(ZvGuidToString(*iid));
    IUnknown* p = query<IUnknown>(*iid);
    ASSERT_NE(p, nullptr);
    IUnknown* back = nullptr;
    ASSERT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)), S_OK);
    EXPECT_EQ(back, identity);
    back->Release();
    p->Release();
  }
  identity->Release();
  IUnknown* none = nullptr;
  EXPECT_EQ(control_->QueryInterface(IID_IUploadRcv, reinterpret_cast<void**>(&none)), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
}

TEST_F(ControlFramework, OnDrawPaintsTheFrameAndThePictureAtTheBoundsCorner) {
  HDC dc = CreateCompatibleDC(nullptr);
  ASSERT_NE(dc, nullptr);
  HBITMAP canvas = CreateCompatibleBitmap(dc, 64, 48);
  ASSERT_NE(canvas, nullptr);
  HGDIOBJ old = SelectObject(dc, canvas);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) SetPixel(dc, x, y, kMagenta);

  IViewObject* view = query<IViewObject>(IID_IViewObject);
  ASSERT_NE(view, nullptr);
  // Bounds larger than the 32 x 32 picture, so that the frame shows beside it.
  const RECTL bounds = {8, 4, 56, 44};
  ASSERT_EQ(view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0), S_OK);
  view->Release();

  struct Probe {
    int x, y;
    COLORREF want;
    const char* what;
  } probes[] = {
      // untouched outside the bounds
      {0, 0, kMagenta, "outside, top left"},
      {7, 20, kMagenta, "left of the bounds"},
      {56, 20, kMagenta, "right of the bounds"},
      {20, 44, kMagenta, "below the bounds"},
      // the frame where the picture does not cover it: black edges, white inside
      {55, 4, kBlack, "frame top right"},
      {55, 43, kBlack, "frame bottom right"},
      {8, 43, kBlack, "frame bottom left"},
      {45, 20, kWhite, "inside the frame, right of the picture"},
      {20, 40, kWhite, "inside the frame, below the picture"},
      // the picture, top row first, at the bounds' corner (8, 4)
      {8 + 0, 4 + 0, kSilver, "picture background"},
      {8 + 31, 4 + 31, kSilver, "picture background, last pixel"},
      {8 + 6, 4 + 3, kBlack, "page outline, top left"},
      {8 + 25, 4 + 28, kBlack, "page outline, bottom right"},
      {8 + 7, 4 + 4, kWhite, "page"},
      {8 + 9, 4 + 7, kNavy, "first text line"},
      {8 + 15, 4 + 8, kGreen, "arrow tip"},
      {8 + 16, 4 + 8, kGreen, "arrow tip"},
      {8 + 14, 4 + 8, kWhite, "beside the arrow tip"},
      {8 + 9, 4 + 14, kGreen, "arrow head, widest row"},
      {8 + 14, 4 + 26, kGreen, "arrow shaft, bottom"},
      {8 + 14, 4 + 27, kWhite, "below the shaft"},
  };
  for (const Probe& p : probes) EXPECT_EQ(GetPixel(dc, p.x, p.y), p.want) << p.what << " at " << p.x << "," << p.y;

  SelectObject(dc, old);
  DeleteObject(canvas);
  DeleteDC(dc);
}

TEST_F(ControlFramework, KeepsItsNaturalSizeOf32ScreenPixels) {
  IOleObject* ole = query<IOleObject>(IID_IOleObject);
  ASSERT_NE(ole, nullptr);
  SIZEL size = {0, 0};
  ASSERT_EQ(ole->GetExtent(DVASPECT_CONTENT, &size), S_OK);
  // 32 pixels at 96 dpi in HIMETRIC: (32 * 2540 + 48) / 96.
  EXPECT_EQ(size.cx, (32 * 2540 + 48) / 96);
  EXPECT_EQ(size.cy, (32 * 2540 + 48) / 96);
  SIZEL other = {5000, 5000};
  EXPECT_EQ(ole->SetExtent(DVASPECT_CONTENT, &other), E_FAIL);
  EXPECT_EQ(ole->SetExtent(DVASPECT_CONTENT, &size), S_OK);
  DWORD status = 0;
  EXPECT_EQ(ole->GetMiscStatus(DVASPECT_CONTENT, &status), S_OK);
  EXPECT_EQ(status, 132497u);
  ole->Release();

  IViewObjectEx* view = query<IViewObjectEx>(IID_IViewObjectEx);
  ASSERT_NE(view, nullptr);
  const RECT bounds = {10, 10, 42, 42};
  DWORD hit = 99;
  EXPECT_EQ(view->QueryHitPoint(DVASPECT_CONTENT, &bounds, POINT{10, 10}, 0, &hit), S_OK);
  EXPECT_EQ(hit, HITRESULT_HIT);
  EXPECT_EQ(view->QueryHitPoint(DVASPECT_CONTENT, &bounds, POINT{41, 41}, 0, &hit), S_OK);
  EXPECT_EQ(hit, HITRESULT_HIT);
  EXPECT_EQ(view->QueryHitPoint(DVASPECT_CONTENT, &bounds, POINT{42, 20}, 0, &hit), S_OK);
  EXPECT_EQ(hit, HITRESULT_OUTSIDE);
  view->Release();
}

TEST_F(ControlFramework, PersistsOnlyItsExtent) {
  comtest::Script s(control_);
  s.put("Hostname", std::string("not.saved.example"));
  s.put("Port", 1234);
  IPersistStreamInit* persist = query<IPersistStreamInit>(IID_IPersistStreamInit);
  ASSERT_NE(persist, nullptr);
  CLSID cls = GUID_NULL;
  EXPECT_EQ(persist->GetClassID(&cls), S_OK);
  EXPECT_TRUE(IsEqualCLSID(cls, CLSID_ZorvaneUpload));
  IStream* stream = nullptr;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  ASSERT_EQ(persist->Save(stream, TRUE), S_OK);
  HGLOBAL block = nullptr;
  ASSERT_EQ(GetHGlobalFromStream(stream, &block), S_OK);
  STATSTG st = {};
  ASSERT_EQ(stream->Stat(&st, STATFLAG_NONAME), S_OK);
  const std::string saved(static_cast<const char*>(GlobalLock(block)), static_cast<size_t>(st.cbSize.QuadPart));
  GlobalUnlock(block);
  // Python reads the version word and two VT_UI4 values: the HIMETRIC extent.
  zvtest::ProcessResult r = zvtest::runPython(
      "import struct, sys\nd = sys.stdin.buffer.read()\nprint(len(d), struct.unpack('<IHIHI', d))\n", saved);
  const int him = (32 * 2540 + 48) / 96;
  EXPECT_EQ(r.out, "16 (768, 19, " + std::to_string(him) + ", 19, " + std::to_string(him) + ")\n");
  EXPECT_EQ(saved.find("not.saved"), std::string::npos);

  // Loading it into a fresh control gives the extent and nothing else.
  IDispatch* fresh = comtest::createControl();
  ASSERT_NE(fresh, nullptr);
  IPersistStreamInit* freshPersist = nullptr;
  ASSERT_EQ(fresh->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&freshPersist)), S_OK);
  LARGE_INTEGER zero = {};
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  EXPECT_EQ(freshPersist->Load(stream), S_OK);
  comtest::Script f(fresh);
  EXPECT_EQ(f.getText("Hostname"), "");
  EXPECT_EQ(f.getLong("Port"), 80);
  freshPersist->Release();
  fresh->Release();
  stream->Release();
  persist->Release();
}

TEST_F(ControlFramework, SafetyOptionsAndDefaultSourceInterface) {
  IObjectSafety* safety = query<IObjectSafety>(IID_IObjectSafety);
  ASSERT_NE(safety, nullptr);
  DWORD supported = 0, enabled = 99;
  EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
  EXPECT_EQ(supported, 3u);
  EXPECT_EQ(enabled, 0u);
  EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 4, 4), E_FAIL);
  EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IUploadRcv, 1, 1), E_NOINTERFACE);
  EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 3, 1), S_OK);
  EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
  EXPECT_EQ(enabled, 1u);
  EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 2, 2), S_OK);  // only the masked bit changes
  EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
  EXPECT_EQ(enabled, 3u);
  safety->Release();

  IProvideClassInfo2* info = query<IProvideClassInfo2>(IID_IProvideClassInfo2);
  ASSERT_NE(info, nullptr);
  GUID source = GUID_NULL;
  EXPECT_EQ(info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
  EXPECT_TRUE(IsEqualIID(source, DIID__IZorvaneUploadEvents));
  ITypeInfo* cls = nullptr;
  ASSERT_EQ(info->GetClassInfo(&cls), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(cls->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  EXPECT_TRUE(IsEqualCLSID(attr->guid, CLSID_ZorvaneUpload));
  cls->ReleaseTypeAttr(attr);
  cls->Release();
  info->Release();

  // The events and the property-change notifications are the two connection points.
  IConnectionPointContainer* cpc = query<IConnectionPointContainer>(IID_IConnectionPointContainer);
  ASSERT_NE(cpc, nullptr);
  for (const IID* iid : {&IID_IPropertyNotifySink, &DIID__IZorvaneUploadEvents}) {
    IConnectionPoint* cp = nullptr;
    EXPECT_EQ(cpc->FindConnectionPoint(*iid, &cp), S_OK);
    if (cp != nullptr) cp->Release();
  }
  IConnectionPoint* cp = nullptr;
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IDispatch, &cp), CONNECT_E_NOCONNECTION);
  cpc->Release();
}
