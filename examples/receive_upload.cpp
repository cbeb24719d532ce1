// Reads an upload with the upload receiver, created by its ProgID through the registry
// (ZORVANE_REGISTRY), as a CGI program: the web server gives the request's
// CONTENT_LENGTH and CONTENT_TYPE in the environment and its body on standard input.
// The receiver takes the body from the Request of a page's scripting context, which
// the platform layer's ASP stand-in supplies. It answers with a plain-text list of
// what arrived.
//
// With UPLOAD_DIR set in its environment the files are saved in that folder.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "com/ZorvaneUploadLib.h"
#include "platform/asp/AspRequest.h"
#include "platform/asp/AspScriptingContext.h"
#include "platform/com/ComActivation.h"
#include "platform/com/OleAuto.h"

namespace {

class StdinBody : public AspBodySource {
 public:
  DWORD read(BYTE* dest, DWORD n) override { return static_cast<DWORD>(std::fread(dest, 1, n, stdin)); }
};

std::string text(BSTR b) {
  std::string out;
  if (b != nullptr) ZvBstrToUtf8(b, out);
  SysFreeString(b);
  return out;
}

struct Text {
  explicit Text(const std::string& s) : b(ZvSysAllocStringUtf8(s.c_str())) {}
  ~Text() { SysFreeString(b); }
  BSTR b;
};

void answer(int status, const std::string& body) {
  std::printf("Status: %d\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n%s", status, body.c_str());
}

std::string consume(IUploadRcv* rcv, IUnknown* context, const char* uploadDir, bool& ok) {
  rcv->OnStartPage(context);
  if (uploadDir != nullptr) {
    rcv->put_UploadDir(Text(uploadDir).b);
    rcv->put_SaveToUploadDir(1);
  }
  LONG success = 0;
  rcv->Consume(&success);
  ok = success == 1;
  std::string out;
  if (!ok) {
    BSTR log = nullptr;
    rcv->get_LastErrorText(&log);
    out = "the upload could not be read\n" + text(log) + "\n";
  } else {
    LONG files = 0, params = 0;
    rcv->get_NumFilesReceived(&files);
    for (LONG i = 0; i < files; ++i) {
      BSTR name = nullptr;
      LONG size = 0;
      rcv->GetFilename(i, &name);
      rcv->GetFileSize(i, &size);
      out += "file " + text(name) + " " + std::to_string(size) + " bytes\n";
    }
    rcv->get_NumParams(&params);
    for (LONG i = 0; i < params; ++i) {
      BSTR name = nullptr, value = nullptr;
      rcv->GetParamName(i, &name);
      rcv->GetParamValue(i, &value);
      const std::string n = text(name);
      out += "param " + n + " = " + text(value) + "\n";
    }
  }
  rcv->OnEndPage();
  return out;
}

}  // namespace

int main() {
  const char* lengthText = std::getenv("CONTENT_LENGTH");
  const char* type = std::getenv("CONTENT_TYPE");
  const long length = lengthText != nullptr ? std::atol(lengthText) : -1;
  if (length < 0) {
    answer(411, "no Content-Length\n");
    return 0;
  }
  if (length > 0x7FFFFFFF) {
    answer(413, "the body is larger than the receiver takes\n");
    return 0;
  }
  if (FAILED(CoInitialize(nullptr))) return 1;
  CLSID clsid;
  IUploadRcv* rcv = nullptr;
  Text progId("Zorvane.UploadRcv.1");
  HRESULT hr = CLSIDFromProgID(progId.b, &clsid);
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUploadRcv, reinterpret_cast<void**>(&rcv));
  StdinBody body;
  IRequest* request = nullptr;
  IUnknown* context = nullptr;
  if (FAILED(hr)) {
    char why[96];
    std::snprintf(why, sizeof why, "cannot create Zorvane.UploadRcv.1 (0x%08X)\n", static_cast<unsigned>(hr));
    answer(500, why);
  } else if (FAILED(AspRequest::create(static_cast<DWORD>(length), &body, AspRequestFaults(), &request, type)) ||
             FAILED(AspScriptingContext::create(request, AspObject::None, &context))) {
    answer(500, "cannot make the page's scripting context\n");
  } else {
    bool ok = false;
    const std::string out = consume(rcv, context, std::getenv("UPLOAD_DIR"), ok);
    answer(ok ? 200 : 400, out);
  }
  if (context != nullptr) context->Release();
  if (request != nullptr) request->Release();
  if (rcv != nullptr) rcv->Release();
  CoUninitialize();
  return 0;
}
