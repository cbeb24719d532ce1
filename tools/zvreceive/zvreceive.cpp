// zvreceive: a loopback HTTP/1.1 server that hosts the upload receiver the way an ASP
// page does. For each POST it creates the receiver by ProgID through the registry,
// starts the page with a scripting context over that request, sets the receiver's
// properties from the options, calls Consume, ends the page and answers with a JSON
// manifest of what the receiver took in. Every member is reached by name through
// IDispatch, as a page script reaches it.
//
//   zvreceive [--port N] [--upload-dir DIR] [--save] [--size-limit-kb N]
//             [--max-requests N] [--quiet]
//
// The first line on standard output is always "listening on 127.0.0.1:PORT"; then one
// manifest line per request unless --quiet. Answers: 200 when Consume succeeded, 413
// for a body over the size limit (refused unread), 400 otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/HostArgs.h"
#include "common/Manifest.h"
#include "platform/asp/AspRequest.h"
#include "platform/asp/AspScriptingContext.h"
#include "platform/com/ComActivation.h"
#include "platform/com/Dispatch.h"
#include "platform/com/OleAuto.h"

namespace {

const char16_t kProgId[] = u"Zorvane.UploadRcv.1";
const size_t kMaxHead = 64 * 1024;
const int kIoTimeoutSeconds = 30;

struct Options {
  long port = 0;
  std::string uploadDir;
  bool save = false;
  long sizeLimitKb = 0;
  long maxRequests = 0;  // 0: no end
  bool quiet = false;
};

void usage(std::FILE* to) {
  std::fputs(
      "usage: zvreceive [options]\n"
      "Serves the upload receiver (Zorvane.UploadRcv.1) on 127.0.0.1: each POST with a\n"
      "multipart/form-data body goes to a new receiver, and the answer is a JSON manifest:\n"
      "  {\"ok\": ..., \"error\": ..., \"files\": [{\"field\", \"filename\", \"content_type\",\n"
      "   \"size\", \"sha256\", \"saved_path\"}], \"params\": [{\"name\", \"value\"}]}\n"
      "with status 200 (Consume succeeded), 413 (over the size limit) or 400.\n"
      "  --port N            port to listen on (default 0: a free one)\n"
      "  --upload-dir DIR    the receiver's UploadDir\n"
      "  --save              SaveToUploadDir: files are written under DIR\n"
      "  --size-limit-kb N   SizeLimitKB: larger bodies are refused unread (0: no limit)\n"
      "  --max-requests N    exit after N requests (default: run until stopped)\n"
      "  --quiet             no manifest lines on standard output\n"
      "  --help              this text\n"
      "The first line on standard output is \"listening on 127.0.0.1:PORT\".\n",
      to);
}

using hostargs::parseNumber;

// 0 to go on, else the exit code.
int parseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "zvreceive: missing value after %s\n", arg.c_str());
        return false;
      }
      out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return -1;
    } else if (arg == "--port") {
      if (!value(v) || !parseNumber(v, 0, 65535, o.port)) return std::fprintf(stderr, "zvreceive: bad --port\n"), 2;
    } else if (arg == "--upload-dir") {
      if (!value(o.uploadDir)) return 2;
    } else if (arg == "--save") {
      o.save = true;
    } else if (arg == "--size-limit-kb") {
      if (!value(v) || !parseNumber(v, 0, 0x7FFFFFFF, o.sizeLimitKb))
        return std::fprintf(stderr, "zvreceive: bad --size-limit-kb\n"), 2;
    } else if (arg == "--max-requests") {
      if (!value(v) || !parseNumber(v, 1, 0x7FFFFFFF, o.maxRequests))
        return std::fprintf(stderr, "zvreceive: bad --max-requests\n"), 2;
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else {
      std::fprintf(stderr, "zvreceive: unknown option %s\n", arg.c_str());
      usage(stderr);
      return 2;
    }
  }
  if (o.save && o.uploadDir.empty()) {
    std::fprintf(stderr, "zvreceive: --save needs --upload-dir\n");
    return 2;
  }
  return 0;
}

// ---- small text helpers ----

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return s.substr(a, b - a);
}

// ---- the receiver's log, read as XML: one "part" element per part it took in ----

struct XmlNode {
  std::string tag;
  std::string text;
  std::vector<std::unique_ptr<XmlNode>> children;
  const XmlNode* child(const char* name) const {
    for (const auto& c : children)
      if (c->tag == name) return c.get();
    return nullptr;
  }
};

void appendEntity(const std::string& x, size_t& i, std::string& out) {
  const size_t semi = x.find(';', i);
  if (semi == std::string::npos || semi - i > 10) {
    out.push_back('&');
    ++i;
    return;
  }
  const std::string name = x.substr(i + 1, semi - i - 1);
  unsigned long code = 0;
  bool numeric = false;
  if (name == "amp") out.push_back('&');
  else if (name == "lt") out.push_back('<');
  else if (name == "gt") out.push_back('>');
  else if (name == "quot") out.push_back('"');
  else if (name == "apos") out.push_back('\'');
  else if (name.size() > 1 && name[0] == '#') {
    numeric = true;
    code = name[1] == 'x' ? std::strtoul(name.c_str() + 2, nullptr, 16) : std::strtoul(name.c_str() + 1, nullptr, 10);
  } else {
    out.append(x, i, semi - i + 1);
  }
  if (numeric) {  // as UTF-8
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  i = semi + 1;
}

// The log's XML has elements without attributes, text with entities and CDATA sections.
std::unique_ptr<XmlNode> parseXml(const std::string& x) {
  auto root = std::make_unique<XmlNode>();
  std::vector<XmlNode*> stack{root.get()};
  size_t i = 0;
  while (i < x.size()) {
    if (x.compare(i, 9, "<![CDATA[") == 0) {
      const size_t end = x.find("]]>", i + 9);
      const size_t stop = end == std::string::npos ? x.size() : end;
      stack.back()->text.append(x, i + 9, stop - i - 9);
      i = end == std::string::npos ? x.size() : end + 3;
    } else if (x.compare(i, 2, "<?") == 0 || x.compare(i, 2, "<!") == 0) {
      const size_t end = x.find('>', i);
      i = end == std::string::npos ? x.size() : end + 1;
    } else if (x[i] == '<') {
      const size_t end = x.find('>', i);
      if (end == std::string::npos) break;
      std::string tag = x.substr(i + 1, end - i - 1);
      i = end + 1;
      if (!tag.empty() && tag[0] == '/') {
        if (stack.size() > 1) stack.pop_back();
      } else if (!tag.empty() && tag.back() == '/') {
        tag.pop_back();
        auto n = std::make_unique<XmlNode>();
        n->tag = tag;
        stack.back()->children.push_back(std::move(n));
      } else {
        auto n = std::make_unique<XmlNode>();
        n->tag = tag;
        XmlNode* raw = n.get();
        stack.back()->children.push_back(std::move(n));
        stack.push_back(raw);
      }
    } else if (x[i] == '&') {
      appendEntity(x, i, stack.back()->text);
    } else {
      stack.back()->text.push_back(x[i]);
      ++i;
    }
  }
  return root;
}

void collectParts(const XmlNode& n, std::vector<const XmlNode*>& out) {
  for (const auto& c : n.children) {
    if (c->tag == "part" && c->child("filename") != nullptr) out.push_back(c.get());
    collectParts(*c, out);
  }
}

std::string nodeText(const XmlNode* part, const char* tag) {
  const XmlNode* n = part == nullptr ? nullptr : part->child(tag);
  return n == nullptr ? std::string() : n->text;
}

// The media type of a part's header text, lower-cased, without parameters.
std::string contentTypeOf(const std::string& head) {
  size_t pos = 0;
  while (pos < head.size()) {
    size_t eol = head.find('\n', pos);
    if (eol == std::string::npos) eol = head.size();
    const std::string line = head.substr(pos, eol - pos);
    const size_t colon = line.find(':');
    if (colon != std::string::npos && lower(trim(line.substr(0, colon))) == "content-type") {
      std::string v = line.substr(colon + 1);
      const size_t semi = v.find(';');
      if (semi != std::string::npos) v.resize(semi);
      return lower(trim(v));
    }
    pos = eol + 1;
  }
  return std::string();
}

// ---- the connection ----

bool sendAll(int fd, const char* p, size_t n) {
  while (n != 0) {
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// The request body as the Request object reads it: first what came with the header,
// then the socket, never past Content-Length. A client that asked for it is told
// "100 Continue" on the first read, so a body the receiver refuses is never asked for.
class SocketBody : public AspBodySource {
 public:
  SocketBody(int fd, std::string early, DWORD length, bool expectContinue)
      : fd_(fd), early_(std::move(early)), left_(length), expectContinue_(expectContinue) {
    if (early_.size() > left_) early_.resize(left_);
  }

  DWORD read(BYTE* dest, DWORD n) override {
    if (expectContinue_) {
      expectContinue_ = false;
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!sendAll(fd_, kContinue, sizeof kContinue - 1)) return 0;
    }
    n = std::min(n, left_);
    if (n == 0) return 0;
    if (earlyPos_ < early_.size()) {
      const DWORD k = static_cast<DWORD>(std::min<size_t>(n, early_.size() - earlyPos_));
      std::memcpy(dest, early_.data() + earlyPos_, k);
      earlyPos_ += k;
      left_ -= k;
      return k;
    }
    for (;;) {
      const ssize_t k = recv(fd_, dest, n, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return 0;
      left_ -= static_cast<DWORD>(k);
      return static_cast<DWORD>(k);
    }
  }
  DWORD left() const { return left_; }

 private:
  int fd_;
  std::string early_;
  size_t earlyPos_ = 0;
  DWORD left_;
  bool expectContinue_;
};

struct Request {
  std::string method, target, version;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string early;                           // body bytes read with the header
};

// The request in buf, whose header ends at `end` (the blank line); false with a reason
// when it is malformed.
bool parseHead(const std::string& buf, size_t end, Request& r, std::string& why) {
  r.early = buf.substr(end + 4);
  const std::string head = buf.substr(0, end);
  size_t eol = head.find("\r\n");
  const std::string line = head.substr(0, eol);
  const size_t s1 = line.find(' '), s2 = line.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) {
    why = "malformed request line";
    return false;
  }
  r.method = line.substr(0, s1);
  r.target = line.substr(s1 + 1, s2 - s1 - 1);
  r.version = line.substr(s2 + 1);
  if (r.version.compare(0, 5, "HTTP/") != 0) {
    why = "malformed request line";
    return false;
  }
  while (eol != std::string::npos) {
    const size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string h = head.substr(start, eol == std::string::npos ? std::string::npos : eol - start);
    const size_t colon = h.find(':');
    if (colon == std::string::npos || colon == 0) {
      why = "malformed header line";
      return false;
    }
    const std::string name = lower(h.substr(0, colon));
    if (r.headers.count(name) != 0 && name == "content-length") {
      why = "more than one Content-Length";
      return false;
    }
    r.headers[name] = trim(h.substr(colon + 1));
  }
  return true;
}

void answer(int fd, int status, const std::string& body) {
  const char* reason = status == 200 ? "OK" : status == 413 ? "Payload Too Large" : "Bad Request";
  char head[256];
  std::snprintf(head, sizeof head,
                "HTTP/1.1 %d %s\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: %zu\r\n"
                "Connection: close\r\n\r\n",
                status, reason, body.size());
  if (sendAll(fd, head, std::strlen(head))) sendAll(fd, body.data(), body.size());
}

// After the answer: the sending side is shut, and what the client still sends (a body
// left unread, bytes after Content-Length) is taken and dropped, bounded in time, so
// that closing does not reset the answer away before the client has read it.
void closeGently(int fd, bool bodyLeft) {
  shutdown(fd, SHUT_WR);
  char sink[65536];
  const time_t until = std::time(nullptr) + (bodyLeft ? 3 : 1);
  while (std::time(nullptr) < until) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, bodyLeft ? 500 : 200) <= 0) break;
    const ssize_t k = recv(fd, sink, sizeof sink, 0);
    if (k <= 0) break;
  }
  close(fd);
}

std::string failureManifest(const std::string& error) { return manifest::failure(error); }

// ---- the receiver through IDispatch ----

class Receiver {
 public:
  explicit Receiver(IDispatch* d) : d_(d) {}

  HRESULT call(const char16_t* name, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
    VARIANT none;
    if (result == nullptr) result = &none;
    const HRESULT hr =
        ZvDispatchInvoke(d_, name, flags, args.empty() ? nullptr : args.data(), static_cast<UINT>(args.size()),
                         result, nullptr);
    for (VARIANT& a : args) VariantClear(&a);
    if (result == &none) VariantClear(&none);
    return hr;
  }
  LONG getLong(const char16_t* name, std::vector<VARIANT> args = {}, WORD flags = DISPATCH_PROPERTYGET) {
    VARIANT r;
    LONG v = 0;
    if (SUCCEEDED(call(name, flags, std::move(args), &r)) && r.vt == VT_I4) v = r.lVal;
    VariantClear(&r);
    return v;
  }
  std::string getText(const char16_t* name, std::vector<VARIANT> args = {}, WORD flags = DISPATCH_PROPERTYGET) {
    VARIANT r;
    std::string v;
    if (SUCCEEDED(call(name, flags, std::move(args), &r)) && r.vt == VT_BSTR) ZvBstrToUtf8(r.bstrVal, v);
    VariantClear(&r);
    return v;
  }
  static VARIANT number(LONG v) {
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_I4;
    a.lVal = v;
    return a;
  }
  static VARIANT text(const std::string& s) {
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_BSTR;
    a.bstrVal = ZvSysAllocStringUtf8(s.c_str());
    return a;
  }
  static VARIANT object(IUnknown* u) {
    VARIANT a;
    VariantInit(&a);
    a.vt = VT_UNKNOWN;
    a.punkVal = u;
    u->AddRef();
    return a;
  }

 private:
  IDispatch* d_;
};

std::string realPath(std::string windowsPath) {
  // The receiver logs paths in the Windows form; under this layer '\' separates too.
  if (windowsPath.find('/') == std::string::npos) std::replace(windowsPath.begin(), windowsPath.end(), '\\', '/');
  return windowsPath;
}

struct Outcome {
  int status;
  std::string manifest;
  bool bodyLeft;
};

Outcome serve(int fd, const CLSID& clsid, const Options& o, Request& req) {
  const auto cl = req.headers.find("content-length");
  if (req.headers.count("transfer-encoding") != 0)
    return {400, failureManifest("chunked request bodies are not taken; send Content-Length"), true};
  long long length = -1;
  if (cl != req.headers.end() && !cl->second.empty() && cl->second.size() <= 12 &&
      cl->second.find_first_not_of("0123456789") == std::string::npos)
    length = std::atoll(cl->second.c_str());
  if (length < 0) return {400, failureManifest("the request has no valid Content-Length"), true};
  if (length > 0x7FFFFFFF)
    return {413, failureManifest("a body of " + std::to_string(length) + " bytes is more than the receiver takes"),
            true};

  IDispatch* d = nullptr;
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&d));
  if (FAILED(hr)) {
    char code[64];
    std::snprintf(code, sizeof code, "cannot create the receiver (0x%08X)", static_cast<unsigned>(hr));
    return {400, failureManifest(code), length != 0};
  }
  Receiver rcv(d);
  const bool expect = lower(req.headers.count("expect") ? req.headers["expect"] : "") == "100-continue";
  SocketBody body(fd, req.early, static_cast<DWORD>(length), expect);
  IRequest* request = nullptr;
  IUnknown* context = nullptr;
  // The receiver reads the Content-Type as the Request's CONTENT_TYPE.
  const std::string contentType = req.headers.count("content-type") ? req.headers["content-type"] : std::string();
  if (FAILED(AspRequest::create(static_cast<DWORD>(length), &body, AspRequestFaults(), &request, contentType.c_str())) ||
      FAILED(AspScriptingContext::create(request, AspObject::None, &context))) {
    if (request != nullptr) request->Release();
    d->Release();
    return {400, failureManifest("cannot make the page's scripting context"), length != 0};
  }

  rcv.call(u"OnStartPage", DISPATCH_METHOD, {Receiver::object(context)}, nullptr);
  if (!o.uploadDir.empty()) rcv.call(u"UploadDir", DISPATCH_PROPERTYPUT, {Receiver::text(o.uploadDir)}, nullptr);
  if (o.save) rcv.call(u"SaveToUploadDir", DISPATCH_PROPERTYPUT, {Receiver::number(1)}, nullptr);
  rcv.call(u"SizeLimitKB", DISPATCH_PROPERTYPUT, {Receiver::number(static_cast<LONG>(o.sizeLimitKb))}, nullptr);
  const LONG ok = rcv.getLong(u"Consume", {}, DISPATCH_METHOD);
  // The accessors clear the log: read it first.
  const std::string errorText = rcv.getText(u"LastErrorText");
  const std::string logXml = rcv.getText(u"LastErrorXml");
  rcv.call(u"OnEndPage", DISPATCH_METHOD, {}, nullptr);

  std::unique_ptr<XmlNode> log = parseXml(logXml);
  std::vector<const XmlNode*> parts;
  collectParts(*log, parts);

  std::string files;
  const LONG nFiles = rcv.getLong(u"NumFilesReceived");
  for (LONG i = 0; i < nFiles; ++i) {
    const std::string filename = rcv.getText(u"GetFilename", {Receiver::number(i)}, DISPATCH_METHOD);
    // The log has a part for each file record, in the same order (a part whose save
    // failed ends the request, so it is the last).
    const XmlNode* part = static_cast<size_t>(i) < parts.size() ? parts[static_cast<size_t>(i)] : nullptr;
    std::string savedPath = nodeText(part, "saveToFilePath");
    if (!savedPath.empty()) savedPath = realPath(savedPath);
    // The receiver took the digest where it holds the bytes: no copy of them here.
    const std::string digest = nodeText(part, "sha256");
    // The manifest gives the size the component reports, as zvcgi does.
    const uint64_t size = static_cast<DWORD>(rcv.getLong(u"GetFileSize", {Receiver::number(i)}, DISPATCH_METHOD));
    std::string ct = nodeText(part, "contentType");
    if (ct.empty()) ct = contentTypeOf(nodeText(part, "PartHdr"));
    manifest::append(files, manifest::fileEntry(nodeText(part, "name"), filename, ct, size, digest, savedPath));
  }
  std::string params;
  const LONG nParams = rcv.getLong(u"NumParams");
  for (LONG i = 0; i < nParams; ++i) {
    manifest::append(params,
                     manifest::paramEntry(rcv.getText(u"GetParamName", {Receiver::number(i)}, DISPATCH_METHOD),
                                          rcv.getText(u"GetParamValue", {Receiver::number(i)}, DISPATCH_METHOD)));
  }
  d->Release();
  if (context != nullptr) context->Release();
  if (request != nullptr) request->Release();

  const bool overLimit = o.sizeLimitKb != 0 && (static_cast<DWORD>(length) >> 10) > static_cast<DWORD>(o.sizeLimitKb);
  const int status = ok == 1 ? 200 : overLimit ? 413 : 400;
  return {status, manifest::whole(ok == 1, ok == 1 ? std::string() : errorText, files, params), body.left() != 0};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = parseArgs(argc, argv, o);
  if (parsed == -1) return 0;
  if (parsed != 0) return parsed;
  std::signal(SIGPIPE, SIG_IGN);

  if (FAILED(CoInitialize(nullptr))) {
    std::fprintf(stderr, "zvreceive: COM start-up failed\n");
    return 1;
  }
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(kProgId, &clsid);
  if (FAILED(hr)) {
    std::fprintf(stderr,
                 "zvreceive: Zorvane.UploadRcv.1 is not registered (0x%08X); register the component first "
                 "(zvregsvr) with the same ZORVANE_REGISTRY\n",
                 static_cast<unsigned>(hr));
    CoUninitialize();
    return 1;
  }

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 16) != 0) {
    std::fprintf(stderr, "zvreceive: cannot listen on 127.0.0.1:%ld: %s\n", o.port, std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("listening on 127.0.0.1:%u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
  std::fflush(stdout);

  // Connections wait here until their request header is complete, so that one that
  // sends nothing (a browser's spare connection) holds up no other; requests are then
  // served one at a time, as a page's are.
  struct Waiting {
    int fd;
    std::string buf;
    time_t since;
  };
  std::vector<Waiting> waiting;
  long handled = 0;
  while (o.maxRequests == 0 || handled < o.maxRequests) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (const Waiting& w : waiting) fds.push_back({w.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) {
      std::fprintf(stderr, "zvreceive: poll: %s\n", std::strerror(errno));
      break;
    }
    if (fds[0].revents & POLLIN) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        timeval tv = {kIoTimeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        waiting.push_back({fd, std::string(), std::time(nullptr)});
      }
    }
    const time_t now = std::time(nullptr);
    for (size_t i = 1; i < fds.size() && (o.maxRequests == 0 || handled < o.maxRequests); ++i) {
      Waiting& w = waiting[i - 1];
      if (fds[i].revents == 0) {
        if (now - w.since > kIoTimeoutSeconds) {  // silent too long
          close(w.fd);
          w.fd = -1;
        }
        continue;
      }
      char chunk[8192];
      const ssize_t k = recv(w.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      std::string why;
      size_t end = std::string::npos;
      if (k <= 0) {
        why = w.buf.empty() ? "" : "the connection ended inside the request header";
      } else {
        w.buf.append(chunk, static_cast<size_t>(k));
        end = w.buf.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (w.buf.size() <= kMaxHead) continue;
          why = "the request header is larger than 64 KiB";
        }
      }
      Request req;
      Outcome out;
      if (end == std::string::npos || !parseHead(w.buf, end, req, why)) {
        if (why.empty()) {  // closed without a word: nothing to answer
          close(w.fd);
          w.fd = -1;
          continue;
        }
        out = {400, failureManifest(why), true};
      } else if (req.method != "POST") {
        out = {400, failureManifest("zvreceive takes POST requests with a multipart/form-data body"), false};
      } else {
        out = serve(w.fd, clsid, o, req);
      }
      answer(w.fd, out.status, out.manifest);
      if (!o.quiet) {
        std::printf("%s\n", out.manifest.c_str());
        std::fflush(stdout);
      }
      closeGently(w.fd, out.bodyLeft);
      w.fd = -1;
      ++handled;
      CoFreeUnusedLibraries();
    }
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(), [](const Waiting& w) { return w.fd < 0; }),
                  waiting.end());
  }
  for (const Waiting& w : waiting) close(w.fd);
  close(listener);
  CoUninitialize();
  return 0;
}
