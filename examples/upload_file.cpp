// Uploads a file with the upload control, created by its ProgID through the registry
// (ZORVANE_REGISTRY) as any client creates it, with a progress handler on the
// control's events, and prints the server's answer.
//
//   upload_file HOST PORT PATH FILE [NAME=VALUE ...]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "com/ZorvaneUploadLib.h"
#include "platform/com/ComActivation.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/com/OleAuto.h"

namespace {

// Takes _IZorvaneUploadEvents: PercentDone (dispid 2) prints the percent; Heartbeat
// (dispid 1) is not shown. Both let the upload go on (abort = 0).
class ProgressHandler final : public IDispatch {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
        IsEqualIID(riid, DIID__IZorvaneUploadEvents)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }  // lives on main's stack
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* dp, VARIANT*, EXCEPINFO*, UINT*) override {
    if (dp == nullptr || dp->cArgs == 0) return E_INVALIDARG;
    // Arguments come last first: PercentDone(percent, abort) arrives as {abort, percent}.
    if (id == 2 && dp->cArgs == 2 && dp->rgvarg[1].vt == VT_I4 && dp->rgvarg[1].lVal != last_) {
      last_ = dp->rgvarg[1].lVal;
      std::fprintf(stderr, "progress: %d%%\n", static_cast<int>(last_));
    }
    VARIANT& abort = dp->rgvarg[0];
    if (abort.vt == (VT_BYREF | VT_I4) && abort.plVal != nullptr) *abort.plVal = 0;
    return S_OK;
  }

 private:
  ULONG refs_ = 1;
  LONG last_ = -1;
};

std::string text(BSTR b) {
  std::string out;
  if (b != nullptr) ZvBstrToUtf8(b, out);
  SysFreeString(b);
  return out;
}

// A BSTR argument that frees itself.
struct Text {
  explicit Text(const std::string& s) : b(ZvSysAllocStringUtf8(s.c_str())) {}
  ~Text() { SysFreeString(b); }
  BSTR b;
};

int upload(IZorvaneUpload* control, int argc, char** argv) {
  control->put_Hostname(Text(argv[1]).b);
  control->put_Port(std::atol(argv[2]));
  control->put_Path(Text(argv[3]).b);
  for (int i = 5; i < argc; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (eq == nullptr) continue;
    control->AddParam(Text(std::string(argv[i], static_cast<size_t>(eq - argv[i]))).b, Text(eq + 1).b);
  }
  control->AddFileReference(Text("file").b, Text(argv[4]).b);

  // The progress handler joins the control's default source interface.
  IConnectionPointContainer* points = nullptr;
  IConnectionPoint* point = nullptr;
  ProgressHandler handler;
  DWORD cookie = 0;
  if (SUCCEEDED(control->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&points)))) {
    if (SUCCEEDED(points->FindConnectionPoint(DIID__IZorvaneUploadEvents, &point))) point->Advise(&handler, &cookie);
    points->Release();
  }

  LONG success = 0;
  const HRESULT hr = control->BlockingUpload(&success);
  if (point != nullptr) {
    if (cookie != 0) point->Unadvise(cookie);
    point->Release();
  }
  if (FAILED(hr) || !success) {
    BSTR log = nullptr;
    control->get_LastErrorText(&log);
    std::fprintf(stderr, "upload_file: the upload failed\n%s\n", text(log).c_str());
    return 1;
  }
  LONG status = 0;
  control->get_ResponseStatus(&status);
  std::printf("status %d\n", static_cast<int>(status));
  VARIANT body;
  VariantInit(&body);
  control->get_ResponseBody(&body);
  if (body.vt == (VT_ARRAY | VT_UI1) && body.parray != nullptr) {
    void* data = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(body.parray, &data))) {
      std::fwrite(data, 1, body.parray->rgsabound[0].cElements, stdout);
      SafeArrayUnaccessData(body.parray);
    }
  }
  VariantClear(&body);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: upload_file HOST PORT PATH FILE [NAME=VALUE ...]\n", stderr);
    return 2;
  }
  if (FAILED(CoInitialize(nullptr))) return 1;
  int rc = 1;
  CLSID clsid;
  IZorvaneUpload* control = nullptr;
  Text progId("Zorvane.Upload.1");
  HRESULT hr = CLSIDFromProgID(progId.b, &clsid);
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IZorvaneUpload, reinterpret_cast<void**>(&control));
  if (FAILED(hr)) {
    std::fprintf(stderr, "upload_file: cannot create Zorvane.Upload.1 (0x%08X); register it with zvregsvr\n",
                 static_cast<unsigned>(hr));
  } else {
    rc = upload(control, argc, argv);
    control->Release();
  }
  CoUninitialize();
  return rc;
}
