// zvupload: command-line host of the upload control. It drives the control the way a
// script does: created by ProgID, every member reached by name through IDispatch, the
// events taken through the control's connection point.
//
//   zvupload [options] URL
//
// URL is http://host[:port]/path or https://host[:port]/path.
//   --param NAME=VALUE      form parameter (repeatable, sent in order)
//   --file NAME=PATH        file part (repeatable, sent in order)
//   --header 'Name: value'  extra request header (repeatable)
//   --user USER:PASS        Basic credentials for the server
//   --proxy HOST:PORT       HTTP proxy
//   --proxy-user USER:PASS  Basic credentials for the proxy
//   --timeout MS            idle timeout (IdleTimeoutMs)
//   --background            BeginUpload and polling instead of BlockingUpload
//   --dump-request FILE     write the request bytes to FILE and send nothing
//   --quiet                 no progress bar
//
// Prints ResponseStatus and then ResponseBody on standard output. On failure it prints
// LastErrorText on standard error and exits with 1; usage errors exit with 2, an upload
// stopped by Ctrl-C with 130.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/WinConsole.h"
#include "platform/WinKernel.h"
#include "platform/com/ComActivation.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/com/Dispatch.h"
#include "platform/com/OleAuto.h"

namespace {

const char* const kProgId = "Zorvane.Upload.1";

volatile std::sig_atomic_t g_interrupted = 0;

BOOL onCtrl(DWORD type) {
  if (type != CTRL_C_EVENT) return FALSE;
  if (g_interrupted) std::_Exit(130);  // a second Ctrl-C does not wait for the upload
  g_interrupted = 1;
  return TRUE;
}

struct Options {
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user, password, proxyHost, proxyUser, proxyPassword, dumpFile;
  long proxyPort = 0;
  long timeoutMs = -1;
  bool background = false;
  bool quiet = false;
  std::string host, path;
  long port = 0;
  bool ssl = false;
};

void usage() {
  std::fputs(
      "usage: zvupload [options] URL\n"
      "  URL                     http://host[:port]/path or https://host[:port]/path\n"
      "  --param NAME=VALUE      form parameter (repeatable)\n"
      "  --file NAME=PATH        file to upload (repeatable)\n"
      "  --header 'Name: value'  extra request header (repeatable)\n"
      "  --user USER:PASS        credentials for the server\n"
      "  --proxy HOST:PORT       HTTP proxy\n"
      "  --proxy-user USER:PASS  credentials for the proxy\n"
      "  --timeout MS            idle timeout in milliseconds\n"
      "  --background            upload on a background thread and poll\n"
      "  --dump-request FILE     write the request to FILE, send nothing\n"
      "  --quiet                 no progress bar\n",
      stderr);
}

bool fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "zvupload: %s%s\n", what, detail.c_str());
  return false;
}

bool splitAt(const std::string& s, char sep, std::string& a, std::string& b) {
  const size_t at = s.find(sep);
  if (at == std::string::npos || at == 0) return false;
  a = s.substr(0, at);
  b = s.substr(at + 1);
  return true;
}

bool parseNumber(const std::string& s, long lo, long hi, long& out) {
  if (s.empty() || s.size() > 10) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

bool parseUrl(const std::string& url, Options& o) {
  std::string rest;
  if (url.compare(0, 7, "http://") == 0) {
    rest = url.substr(7);
    o.ssl = false;
  } else if (url.compare(0, 8, "https://") == 0) {
    rest = url.substr(8);
    o.ssl = true;
  } else {
    return fail("the URL must begin with http:// or https://: ", url);
  }
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  o.path = slash == std::string::npos ? "/" : rest.substr(slash);
  o.port = o.ssl ? 443 : 80;
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos) {
    if (!parseNumber(authority.substr(colon + 1), 1, 65535, o.port)) return fail("bad port in URL: ", url);
    authority.resize(colon);
  }
  if (authority.empty() || authority.find('@') != std::string::npos) return fail("no host name in URL: ", url);
  o.host = authority;
  return true;
}

bool parseArgs(int argc, char** argv, Options& o) {
  std::string url;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return fail("missing value after ", arg);
      out = argv[++i];
      return true;
    };
    std::string v, a, b;
    if (arg == "--param" || arg == "--file") {
      if (!value(v)) return false;
      if (!splitAt(v, '=', a, b)) return fail("expected NAME=VALUE after ", arg);
      (arg == "--param" ? o.params : o.files).emplace_back(a, b);
    } else if (arg == "--header") {
      if (!value(v)) return false;
      if (!splitAt(v, ':', a, b)) return fail("expected 'Name: value' after --header, got ", v);
      const size_t start = b.find_first_not_of(" \t");
      o.headers.emplace_back(a, start == std::string::npos ? std::string() : b.substr(start));
    } else if (arg == "--user" || arg == "--proxy-user") {
      if (!value(v)) return false;
      if (!splitAt(v, ':', a, b)) return fail("expected USER:PASS after ", arg);
      (arg == "--user" ? o.user : o.proxyUser) = a;
      (arg == "--user" ? o.password : o.proxyPassword) = b;
    } else if (arg == "--proxy") {
      if (!value(v)) return false;
      if (!splitAt(v, ':', a, b) || !parseNumber(b, 1, 65535, o.proxyPort))
        return fail("expected HOST:PORT after --proxy, got ", v);
      o.proxyHost = a;
    } else if (arg == "--timeout") {
      if (!value(v)) return false;
      if (!parseNumber(v, 0, 2147483647, o.timeoutMs)) return fail("expected milliseconds after --timeout, got ", v);
    } else if (arg == "--dump-request") {
      if (!value(o.dumpFile)) return false;
      if (o.dumpFile.empty()) return fail("empty file name after ", arg);
    } else if (arg == "--background") {
      o.background = true;
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "--help" || arg == "-h") {
      usage();
      std::exit(0);
    } else if (arg.size() > 1 && arg[0] == '-') {
      return fail("unknown option ", arg);
    } else if (url.empty()) {
      url = arg;
    } else {
      return fail("more than one URL: ", arg);
    }
  }
  if (url.empty()) return fail("no URL given", "");
  return parseUrl(url, o);
}

// ---- text and values ----

// Command-line text is UTF-8; invalid UTF-8 gives a null (empty) BSTR.
BSTR newBstr(const std::string& utf8) { return ZvSysAllocStringUtf8(utf8.c_str()); }

std::string fromBstr(BSTR b) {
  std::string out;
  if (b != nullptr) ZvBstrToUtf8(b, out);
  return out;
}

// ---- the control, by name ----

class Control {
 public:
  explicit Control(IDispatch* d) : disp_(d) {}

  bool id(const char* name, DISPID& out) {
    BSTR n = newBstr(name);
    LPOLESTR names[1] = {n};
    const HRESULT hr = disp_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &out);
    SysFreeString(n);
    if (FAILED(hr)) return fail("the control does not know ", name);
    return true;
  }

  // args in the script's order; the automation convention wants them reversed.
  bool invoke(const char* name, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
    DISPID member = 0;
    if (!id(name, member)) {
      for (VARIANT& a : args) VariantClear(&a);
      return false;
    }
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID putId = DISPID_PROPERTYPUT;
    DISPPARAMS dp = {reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    if (flags == DISPATCH_PROPERTYPUT) {
      dp.rgdispidNamedArgs = &putId;
      dp.cNamedArgs = 1;
    }
    EXCEPINFO ex;
    std::memset(&ex, 0, sizeof ex);
    UINT argErr = 0;
    VARIANT ignored;
    VariantInit(&ignored);
    const HRESULT hr = disp_->Invoke(member, IID_NULL, LOCALE_USER_DEFAULT, flags, &dp,
                                     result != nullptr ? result : &ignored, &ex, &argErr);
    VariantClear(&ignored);
    for (VARIANT& a : reversed) VariantClear(&a);
    SysFreeString(ex.bstrSource);
    SysFreeString(ex.bstrDescription);
    SysFreeString(ex.bstrHelpFile);
    if (FAILED(hr)) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
      return fail((std::string("calling ") + name + " failed with ").c_str(), code);
    }
    return true;
  }

  bool put(const char* name, const std::string& text) {
    return invoke(name, DISPATCH_PROPERTYPUT, {text_(text)}, nullptr);
  }
  bool put(const char* name, long value) { return invoke(name, DISPATCH_PROPERTYPUT, {long_(value)}, nullptr); }
  bool call(const char* name, std::vector<VARIANT> args, VARIANT* result = nullptr) {
    return invoke(name, DISPATCH_METHOD, std::move(args), result);
  }
  bool getLong(const char* name, long& out) {
    VARIANT r;
    VariantInit(&r);
    if (!invoke(name, DISPATCH_PROPERTYGET, {}, &r)) return false;
    const bool ok = SUCCEEDED(VariantChangeType(&r, &r, 0, VT_I4));
    out = ok ? r.lVal : 0;
    VariantClear(&r);
    return ok || fail("not a number: ", name);
  }
  bool getText(const char* name, std::string& out) {
    VARIANT r;
    VariantInit(&r);
    if (!invoke(name, DISPATCH_PROPERTYGET, {}, &r)) return false;
    out = r.vt == VT_BSTR ? fromBstr(r.bstrVal) : std::string();
    VariantClear(&r);
    return true;
  }
  // A VT_ARRAY|VT_UI1 result of a property or a method without arguments.
  bool getBytes(const char* name, WORD flags, std::string& out) {
    VARIANT r;
    VariantInit(&r);
    if (!invoke(name, flags, {}, &r)) return false;
    out.clear();
    if (r.vt == (VT_ARRAY | VT_UI1) && r.parray != nullptr && r.parray->cDims == 1) {
      void* data = nullptr;
      if (SUCCEEDED(SafeArrayAccessData(r.parray, &data))) {
        out.assign(static_cast<const char*>(data), r.parray->rgsabound[0].cElements);
        SafeArrayUnaccessData(r.parray);
      }
    }
    VariantClear(&r);
    return true;
  }

  static VARIANT text_(const std::string& s) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = newBstr(s);
    return v;
  }
  static VARIANT long_(long value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = static_cast<LONG>(value);
    return v;
  }

 private:
  IDispatch* disp_;
};

// ---- progress ----

class ProgressBar {
 public:
  explicit ProgressBar(bool on) : on_(on) {}
  void percent(long p) {
    if (p < 0) p = 0;
    if (p > 100) p = 100;
    percent_ = p;
    draw();
  }
  void beat() {
    ++beats_;
    draw();
  }
  void finish() {
    if (on_ && drawn_) std::fputs("\n", stderr);
    drawn_ = false;
  }

 private:
  void draw() {
    if (!on_) return;
    static const char kSpin[] = "|/-\\";
    const int width = 40;
    const int filled = static_cast<int>(percent_ * width / 100);
    char bar[width + 1];
    for (int i = 0; i < width; ++i) bar[i] = i < filled ? '#' : '.';
    bar[width] = 0;
    std::fprintf(stderr, "\r[%s] %3ld%% %c", bar, percent_, kSpin[beats_ % 4]);
    std::fflush(stderr);
    drawn_ = true;
  }
  bool on_;
  bool drawn_ = false;
  long percent_ = 0;
  unsigned beats_ = 0;
};

// The sink of _IZorvaneUploadEvents: Heartbeat (dispid 1) and PercentDone (dispid 2),
// each answering abort once Ctrl-C was pressed.
class EventSink final : public IDispatch {
 public:
  EventSink(const IID& events, ProgressBar& bar) : events_(events), bar_(bar) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, events_)) {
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
    if (n != nullptr) *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** ti) override {
    if (ti != nullptr) *ti = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* dp, VARIANT*, EXCEPINFO*, UINT*) override {
    if (dp == nullptr) return E_INVALIDARG;
    VARIANT* abortArg = nullptr;
    if (id == 1 && dp->cArgs == 1) {
      bar_.beat();
      abortArg = &dp->rgvarg[0];
    } else if (id == 2 && dp->cArgs == 2) {
      if (dp->rgvarg[1].vt == VT_I4) bar_.percent(dp->rgvarg[1].lVal);
      abortArg = &dp->rgvarg[0];
    } else {
      return DISP_E_MEMBERNOTFOUND;
    }
    if (abortArg->vt == (VT_BYREF | VT_I4) && abortArg->plVal != nullptr) *abortArg->plVal = g_interrupted ? 1 : 0;
    return S_OK;
  }

 private:
  IID events_;
  ProgressBar& bar_;
  ULONG refs_ = 1;
};

// Connects the sink to the control's default source interface, as a script host does.
class Advise {
 public:
  Advise(IDispatch* control, ProgressBar& bar) {
    IProvideClassInfo2* info = nullptr;
    if (FAILED(control->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&info)))) return;
    IID events;
    const HRESULT hr = info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &events);
    info->Release();
    if (FAILED(hr)) return;
    IConnectionPointContainer* cpc = nullptr;
    if (FAILED(control->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)))) return;
    cpc->FindConnectionPoint(events, &point_);
    cpc->Release();
    if (point_ == nullptr) return;
    sink_ = new EventSink(events, bar);
    if (FAILED(point_->Advise(sink_, &cookie_))) cookie_ = 0;
  }
  ~Advise() {
    if (point_ != nullptr) {
      if (cookie_ != 0) point_->Unadvise(cookie_);
      point_->Release();
    }
    delete sink_;
  }
  bool ok() const { return cookie_ != 0; }

 private:
  IConnectionPoint* point_ = nullptr;
  EventSink* sink_ = nullptr;
  DWORD cookie_ = 0;
};

bool writeFile(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return fail("cannot create ", path);
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return (std::fclose(f) == 0 && ok) || fail("cannot write ", path);
}

int printFailure(Control& c) {
  std::string log;
  c.getText("LastErrorText", log);
  std::fputs(log.c_str(), stderr);
  if (!log.empty() && log.back() != '\n') std::fputs("\n", stderr);
  return g_interrupted ? 130 : 1;
}

bool applySettings(Control& c, const Options& o) {
  if (!c.put("Hostname", o.host) || !c.put("Port", o.port) || !c.put("Path", o.path) || !c.put("Ssl", o.ssl ? 1L : 0L))
    return false;
  if (!o.user.empty() && (!c.put("Login", o.user) || !c.put("Password", o.password))) return false;
  if (!o.proxyHost.empty() && (!c.put("ProxyDomain", o.proxyHost) || !c.put("ProxyPort", o.proxyPort))) return false;
  if (!o.proxyUser.empty() && (!c.put("ProxyLogin", o.proxyUser) || !c.put("ProxyPassword", o.proxyPassword)))
    return false;
  if (o.timeoutMs >= 0 && !c.put("IdleTimeoutMs", o.timeoutMs)) return false;
  for (const auto& p : o.params)
    if (!c.call("AddParam", {Control::text_(p.first), Control::text_(p.second)})) return false;
  for (const auto& f : o.files)
    if (!c.call("AddFileReference", {Control::text_(f.first), Control::text_(f.second)})) return false;
  for (const auto& h : o.headers)
    if (!c.call("AddCustomHeader", {Control::text_(h.first), Control::text_(h.second)})) return false;
  return true;
}

int run(Control& c, IDispatch* control, const Options& o) {
  if (!applySettings(c, o)) return 2;

  if (!o.dumpFile.empty()) {
    std::string request;
    if (!c.getBytes("UploadToMemory", DISPATCH_METHOD, request)) return 1;
    // A request that could not be built comes back empty; the reason is in the log.
    if (request.empty()) return printFailure(c);
    return writeFile(o.dumpFile, request) ? 0 : 1;
  }

  DWORD mode = 0;
  ProgressBar bar(!o.quiet && GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode));
  long ok = 0;
  if (o.background) {
    if (!c.call("BeginUpload", {})) return 1;
    bool abortSent = false;
    for (;;) {
      long running = 0, percent = 0;
      if (!c.getLong("UploadInProgress", running)) return 1;
      if (c.getLong("PercentUploaded", percent)) bar.percent(percent);
      if (!running) break;
      if (g_interrupted && !abortSent) {
        c.call("AbortUpload", {});
        abortSent = true;
      }
      bar.beat();
      Sleep(100);
    }
    bar.finish();
    if (!c.getLong("UploadSuccess", ok)) return 1;
  } else {
    Advise events(control, bar);
    if (!events.ok()) std::fputs("zvupload: the control offers no events; no progress shown\n", stderr);
    VARIANT r;
    VariantInit(&r);
    const bool called = c.call("BlockingUpload", {}, &r);
    bar.finish();
    if (!called) return 1;
    if (SUCCEEDED(VariantChangeType(&r, &r, 0, VT_I4))) ok = r.lVal;
    VariantClear(&r);
  }
  if (!ok) return printFailure(c);

  long status = 0;
  std::string body;
  if (!c.getLong("ResponseStatus", status) || !c.getBytes("ResponseBody", DISPATCH_PROPERTYGET, body)) return 1;
  std::printf("%ld\n", status);
  std::fwrite(body.data(), 1, body.size(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parseArgs(argc, argv, o)) {
    usage();
    return 2;
  }
  SetConsoleCtrlHandler(onCtrl, TRUE);

  if (FAILED(CoInitialize(nullptr))) {
    std::fputs("zvupload: COM could not be initialised\n", stderr);
    return 1;
  }
  int rc = 1;
  CLSID clsid;
  BSTR progId = newBstr(kProgId);
  HRESULT hr = CLSIDFromProgID(progId, &clsid);
  SysFreeString(progId);
  IDispatch* control = nullptr;
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&control));
  if (FAILED(hr) || control == nullptr) {
    std::fprintf(stderr,
                 "zvupload: cannot create %s (0x%08X); is the component registered in the registry that "
                 "ZORVANE_REGISTRY names?\n",
                 kProgId, static_cast<unsigned>(hr));
  } else {
    Control c(control);
    rc = run(c, control, o);
    control->Release();
  }
  CoUninitialize();
  return rc;
}
