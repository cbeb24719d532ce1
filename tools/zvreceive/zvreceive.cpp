// zvreceive: a loopback HTTP/1.1 server that hosts the upload receiver the way an ASP
// page does. For each POST it creates the receiver by ProgID through the registry,
// starts the page with a scripting context over that request, sets the receiver's
// properties from the options, calls Consume, ends the page and answers with a JSON
// manifest of what the receiver took in. Every member is reached by name through
// IDispatch, as a page script reaches it.
//
// The main thread accepts connections and reads their request headers side by side;
// a request whose header is complete goes to a worker of a bounded pool, and each
// worker initialises COM for itself and creates its own receiver, as a web server's
// request threads do. One slow or silent client therefore holds up no other.
//
// The first line on standard output is always "listening on 127.0.0.1:PORT"; then one
// manifest line per request unless --quiet.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/HostArgs.h"
#include "common/HostMessages.h"
#include "common/Manifest.h"
#include "common/ReceiverFaults.h"
#include "platform/asp/AspRequest.h"
#include "platform/asp/AspScriptingContext.h"
#include "platform/com/ComActivation.h"
#include "platform/com/Dispatch.h"
#include "platform/com/OleAuto.h"

namespace {

const char kProgIdText[] = "Zorvane.UploadRcv.1";
const char16_t kProgId[] = u"Zorvane.UploadRcv.1";
const size_t kMaxHead = 64 * 1024;
// The receiver keeps a body in one buffer whose size it reports as a LONG.
const long long kMaxBody = 0x7FFFFFFF;

struct Options {
  long port = 0;
  std::string uploadDir;
  bool save = false;
  long sizeLimitKb = 0;
  long maxRequests = 0;  // 0: no end
  bool quiet = false;
  bool verbose = false;
  long workers = 32;
  long headerTimeout = 10;  // s from the connection to the end of its header
  long idleTimeout = 30;    // s without a byte of the body
  long minRate = 1024;      // bytes/s the body must keep up over each window; 0: none
  long rateWindow = 30;     // s
  long maxWaiting = 1024;   // connections still sending their header
};

void usage(std::FILE* to) {
  std::fputs(
      "usage: zvreceive [options]\n"
      "Serves the upload receiver (Zorvane.UploadRcv.1) on 127.0.0.1: each POST with a\n"
      "multipart/form-data or application/x-www-form-urlencoded body goes to a new\n"
      "receiver, and the answer is a JSON manifest:\n"
      "  {\"ok\": ..., \"error\": ..., \"files\": [{\"field\", \"filename\", \"content_type\",\n"
      "   \"size\", \"sha256\", \"saved_path\"}], \"params\": [{\"name\", \"value\"}]}\n"
      "Status: 200 (Consume succeeded); 400 (a malformed request or body), 405 (not a\n"
      "POST), 408 (too slow), 411 (no Content-Length), 413 (too large), 415 (another\n"
      "content type); 500 (the server failed, e.g. the upload directory is unusable),\n"
      "507 (the upload directory's disk is full).\n"
      "  --port N              port to listen on (default 0: a free one)\n"
      "  --upload-dir DIR      the receiver's UploadDir (must exist and be writable)\n"
      "  --save                SaveToUploadDir: files are written under DIR\n"
      "  --size-limit-kb N     SizeLimitKB: larger bodies are refused unread (0: no limit)\n"
      "  --max-requests N      exit after N requests (default: run until stopped)\n"
      "  --workers N           requests served side by side (default 32)\n"
      "  --header-timeout S    the request header must arrive within S s (default 10)\n"
      "  --idle-timeout S      408 when no byte of the body comes for S s (default 30)\n"
      "  --min-rate N          408 when the body comes slower than N bytes/s over a\n"
      "                        window (default 1024; 0: no floor)\n"
      "  --rate-window S       the window of --min-rate in s (default 30)\n"
      "  --max-waiting N       connections still sending their header; past it the\n"
      "                        oldest is closed (default 1024)\n"
      "  --quiet               no manifest lines on standard output\n"
      "  --verbose             each request's receiver log on standard error\n"
      "  --help                this text\n"
      "The first line on standard output is \"listening on 127.0.0.1:PORT\".\n",
      to);
}

using hostargs::parseNumber;
using rcvfaults::lower;
using rcvfaults::trim;
using rcvfaults::XmlNode;
using rcvfaults::parseXml;
using rcvfaults::uploadDirProblem;
using rcvfaults::failureStatus;
using rcvfaults::reasonPhrase;

// 0 to go on, -1 to end well (--help), else the exit code.
int parseArgs(int argc, char** argv, Options& o) {
  struct Numeric {
    const char* name;
    long* value;
    long lo, hi;
  };
  const Numeric numbers[] = {
      {"--port", &o.port, 0, 65535},
      {"--size-limit-kb", &o.sizeLimitKb, 0, 0x7FFFFFFF},
      {"--max-requests", &o.maxRequests, 1, 0x7FFFFFFF},
      {"--workers", &o.workers, 1, 1024},
      {"--header-timeout", &o.headerTimeout, 1, 3600},
      {"--idle-timeout", &o.idleTimeout, 1, 3600},
      {"--min-rate", &o.minRate, 0, 0x7FFFFFFF},
      {"--rate-window", &o.rateWindow, 1, 3600},
      {"--max-waiting", &o.maxWaiting, 1, 65536},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return -1;
    }
    if (arg == "--save") {
      o.save = true;
      continue;
    }
    if (arg == "--quiet") {
      o.quiet = true;
      continue;
    }
    if (arg == "--verbose") {
      o.verbose = true;
      continue;
    }
    if (arg == "--upload-dir") {
      if (i + 1 >= argc) return std::fprintf(stderr, "zvreceive: missing value after %s\n", arg.c_str()), 2;
      o.uploadDir = argv[++i];
      continue;
    }
    const Numeric* n = nullptr;
    for (const Numeric& candidate : numbers)
      if (arg == candidate.name) n = &candidate;
    if (n == nullptr) {
      std::fprintf(stderr, "zvreceive: unknown option %s\n", arg.c_str());
      usage(stderr);
      return 2;
    }
    if (i + 1 >= argc || !parseNumber(argv[i + 1], n->lo, n->hi, *n->value)) {
      std::fprintf(stderr, "zvreceive: bad %s (a number from %ld to %ld)\n", n->name, n->lo, n->hi);
      return 2;
    }
    ++i;
  }
  if (o.save && o.uploadDir.empty()) {
    std::fprintf(stderr, "zvreceive: --save needs --upload-dir\n");
    return 2;
  }
  return 0;
}

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Whole lines only: the workers' manifests never interleave.
std::mutex g_outputLock;
void writeLine(std::FILE* to, const std::string& text) {
  std::lock_guard<std::mutex> guard(g_outputLock);
  std::fwrite(text.data(), 1, text.size(), to);
  if (text.empty() || text.back() != '\n') std::fputc('\n', to);
  std::fflush(to);
}

// ---- the receiver's log: one "part" element per part it took in ----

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
// Sockets are non-blocking; every wait is a poll with a deadline.

// Waits up to ms for `events` on fd; false on a timeout or an error.
bool waitFor(int fd, short events, long long ms) {
  for (;;) {
    pollfd p = {fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(std::max<long long>(0, std::min<long long>(ms, 0x7FFFFFFF))));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

// Each piece of an answer must be taken within idleMs.
bool sendAll(int fd, const char* p, size_t n, long long idleMs) {
  while (n != 0) {
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k > 0) {
      p += k;
      n -= static_cast<size_t>(k);
      continue;
    }
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(fd, POLLOUT, idleMs)) continue;
    return false;
  }
  return true;
}

struct BodyDeadlines {
  long long idleMs;
  long minRate;  // bytes/s; 0: none
  long long windowMs;
};

// The request body as the Request object reads it: first what came with the header,
// then the socket, never past Content-Length. A client that asked for it is told
// "100 Continue" on the first read, so a body the receiver refuses is never asked for.
// The body fails (and stays failed: the receiver is not made to wait twice) when no
// byte comes for the idle time, or when a whole window brings less than the floor rate.
class SocketBody : public AspBodySource {
 public:
  SocketBody(int fd, std::string early, DWORD length, bool expectContinue, const BodyDeadlines& limits)
      : fd_(fd), early_(std::move(early)), left_(length), expectContinue_(expectContinue), limits_(limits) {
    if (early_.size() > left_) early_.resize(left_);
  }

  DWORD read(BYTE* dest, DWORD n) override {
    if (failed_) return 0;
    if (expectContinue_) {
      expectContinue_ = false;
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!sendAll(fd_, kContinue, sizeof kContinue - 1, limits_.idleMs)) return fail(false, "");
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
    if (lastByte_ == 0) lastByte_ = windowStart_ = nowMs();
    for (;;) {
      const ssize_t k = recv(fd_, dest, n, MSG_DONTWAIT);
      if (k > 0) {
        left_ -= static_cast<DWORD>(k);
        received_ += static_cast<uint64_t>(k);
        lastByte_ = nowMs();
        return static_cast<DWORD>(k);
      }
      if (k < 0 && errno == EINTR) continue;
      if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return fail(false, "");
      const long long now = nowMs();
      if (limits_.minRate != 0 && now - windowStart_ >= limits_.windowMs) {
        const uint64_t floor = static_cast<uint64_t>(limits_.minRate) * static_cast<uint64_t>(limits_.windowMs) / 1000;
        if (received_ - windowReceived_ < floor) {
          char why[160];
          std::snprintf(why, sizeof why,
                        "the request body came slower than %ld bytes/s over %lld s (%llu bytes in the last window)",
                        limits_.minRate, limits_.windowMs / 1000,
                        static_cast<unsigned long long>(received_ - windowReceived_));
          return fail(true, why);
        }
        windowStart_ = now;
        windowReceived_ = received_;
      }
      if (now - lastByte_ >= limits_.idleMs) {
        char why[120];
        std::snprintf(why, sizeof why, "no byte of the request body came for %lld s", limits_.idleMs / 1000);
        return fail(true, why);
      }
      long long wait = lastByte_ + limits_.idleMs - now;
      if (limits_.minRate != 0) wait = std::min(wait, windowStart_ + limits_.windowMs - now);
      waitFor(fd_, POLLIN, std::max<long long>(wait, 1));
    }
  }
  DWORD left() const { return left_; }
  bool timedOut() const { return timedOut_; }
  bool ended() const { return failed_ && !timedOut_; }
  const std::string& why() const { return why_; }

 private:
  DWORD fail(bool timedOut, const char* why) {
    failed_ = true;
    timedOut_ = timedOut;
    why_ = why;
    return 0;
  }

  int fd_;
  std::string early_;
  size_t earlyPos_ = 0;
  DWORD left_;
  bool expectContinue_;
  BodyDeadlines limits_;
  long long lastByte_ = 0;
  long long windowStart_ = 0;
  uint64_t received_ = 0;
  uint64_t windowReceived_ = 0;
  bool failed_ = false;
  bool timedOut_ = false;
  std::string why_;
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

void answer(int fd, int status, const std::string& body, long long idleMs) {
  char head[320];
  std::snprintf(head, sizeof head,
                "HTTP/1.1 %d %s\r\n%sContent-Type: application/json; charset=utf-8\r\nContent-Length: %zu\r\n"
                "Connection: close\r\n\r\n",
                status, reasonPhrase(status), status == 405 ? "Allow: POST\r\n" : "", body.size());
  if (sendAll(fd, head, std::strlen(head), idleMs)) sendAll(fd, body.data(), body.size(), idleMs);
}

// After the answer: the sending side is shut, and what the client still sends (a body
// left unread, bytes after Content-Length) is taken and dropped, bounded in time, so
// that closing does not reset the answer away before the client has read it.
void closeGently(int fd, bool bodyLeft) {
  shutdown(fd, SHUT_WR);
  char sink[65536];
  const long long until = nowMs() + (bodyLeft ? 3000 : 1000);
  for (long long now = nowMs(); now < until; now = nowMs()) {
    if (!waitFor(fd, POLLIN, std::min<long long>(until - now, bodyLeft ? 500 : 200))) break;
    const ssize_t k = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (k < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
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

// The media type of a Content-Type value, lower-cased, without parameters.
std::string mediaType(const std::string& value) {
  std::string v = value.substr(0, value.find(';'));
  return lower(trim(v));
}

Outcome serve(int fd, const Options& o, Request& req) {
  if (req.method != "POST")
    return {405, failureManifest("zvreceive takes POST requests only, not " + req.method), true};
  if (req.headers.count("transfer-encoding") != 0)
    return {411, failureManifest("chunked request bodies are not taken; send Content-Length"), true};
  const auto cl = req.headers.find("content-length");
  if (cl == req.headers.end()) return {411, failureManifest("the request has no Content-Length"), true};
  long long length = -1;
  if (!cl->second.empty() && cl->second.size() <= 12 && cl->second.find_first_not_of("0123456789") == std::string::npos)
    length = std::atoll(cl->second.c_str());
  if (length < 0) return {400, failureManifest("the request's Content-Length is not a number"), true};
  const auto ct = req.headers.find("content-type");
  const std::string type = ct == req.headers.end() ? std::string() : mediaType(ct->second);
  if (type != "multipart/form-data" && type != "application/x-www-form-urlencoded")
    return {415,
            failureManifest((type.empty() ? std::string("the request has no Content-Type")
                                          : "the content type " + type + " is not taken") +
                            "; send multipart/form-data or application/x-www-form-urlencoded"),
            length != 0};
  if (length > kMaxBody)
    return {413, failureManifest("a body of " + std::to_string(length) + " bytes is more than the receiver takes (" +
                                 std::to_string(kMaxBody) + " bytes)"),
            true};
  if (length == 0) return {400, failureManifest("the request body is empty"), false};

  CLSID clsid;
  IDispatch* d = nullptr;
  HRESULT hr = CLSIDFromProgID(kProgId, &clsid);
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&d));
  if (FAILED(hr)) {
    writeLine(stderr, "zvreceive: " + hostmsg::cannotCreate(kProgIdText, hr));
    return {500, failureManifest("the receiver could not be created"), true};
  }
  Receiver rcv(d);
  const bool expect = lower(req.headers.count("expect") ? req.headers["expect"] : "") == "100-continue";
  const BodyDeadlines limits = {o.idleTimeout * 1000LL, o.minRate, o.rateWindow * 1000LL};
  SocketBody body(fd, req.early, static_cast<DWORD>(length), expect, limits);
  IRequest* request = nullptr;
  IUnknown* context = nullptr;
  if (FAILED(AspRequest::create(static_cast<DWORD>(length), &body, AspRequestFaults(), &request, ct->second.c_str())) ||
      FAILED(AspScriptingContext::create(request, AspObject::None, &context))) {
    if (request != nullptr) request->Release();
    d->Release();
    return {500, failureManifest("the page's scripting context could not be made"), true};
  }

  rcv.call(u"OnStartPage", DISPATCH_METHOD, {Receiver::object(context)}, nullptr);
  if (!o.uploadDir.empty()) rcv.call(u"UploadDir", DISPATCH_PROPERTYPUT, {Receiver::text(o.uploadDir)}, nullptr);
  if (o.save) rcv.call(u"SaveToUploadDir", DISPATCH_PROPERTYPUT, {Receiver::number(1)}, nullptr);
  rcv.call(u"SizeLimitKB", DISPATCH_PROPERTYPUT, {Receiver::number(static_cast<LONG>(o.sizeLimitKb))}, nullptr);
  const LONG ok = rcv.getLong(u"Consume", {}, DISPATCH_METHOD);
  // The accessors clear the log: read it first.
  const std::string logText = rcv.getText(u"LastErrorText");
  const std::string logXml = rcv.getText(u"LastErrorXml");
  rcv.call(u"OnEndPage", DISPATCH_METHOD, {}, nullptr);
  if (o.verbose) writeLine(stderr, logText);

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
    std::string partType = nodeText(part, "contentType");
    if (partType.empty()) partType = contentTypeOf(nodeText(part, "PartHdr"));
    manifest::append(files, manifest::fileEntry(nodeText(part, "name"), filename, partType, size, digest, savedPath));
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

  if (ok == 1) return {200, manifest::whole(true, std::string(), files, params), body.left() != 0};
  int status = 400;
  std::string why;
  if (body.timedOut()) {
    status = 408;
    why = body.why();
  } else if (body.ended()) {
    why = "the connection ended after " + std::to_string(length - body.left()) + " of " + std::to_string(length) +
          " body bytes";
  } else if (o.sizeLimitKb != 0 && (static_cast<DWORD>(length) >> 10) > static_cast<DWORD>(o.sizeLimitKb)) {
    status = 413;
    why = "a body of " + std::to_string(length) + " bytes is over the size limit of " + std::to_string(o.sizeLimitKb) +
          " KiB";
  } else {
    status = failureStatus(*log, o.save, o.uploadDir, length, why);
  }
  if (status >= 500) writeLine(stderr, "zvreceive: " + why + (o.uploadDir.empty() ? "" : " (upload directory " + o.uploadDir + ")"));
  return {status, manifest::whole(false, why, files, params), body.left() != 0};
}

// ---- the server ----

struct Job {
  int fd;
  Request req;
  int status;  // 0: a request to serve; else the answer already decided, with `why`
  std::string why;
};

class Workers {
 public:
  Workers(const Options& o) : o_(o) {
    for (long i = 0; i < o.workers; ++i) threads_.emplace_back([this] { run(); });
  }
  void add(Job job) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }
  // Serves what is queued, then ends the threads.
  void finish() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      closing_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  void run() {
    // A web server's request thread: COM for this thread, a receiver of its own per request.
    const bool com = SUCCEEDED(CoInitialize(nullptr));
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> guard(lock_);
        ready_.wait(guard, [this] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      Outcome out;
      if (job.status != 0) out = {job.status, failureManifest(job.why), true};
      else if (!com) out = {500, failureManifest("COM could not be initialised on the worker"), true};
      else out = serve(job.fd, o_, job.req);
      answer(job.fd, out.status, out.manifest, o_.idleTimeout * 1000LL);
      if (!o_.quiet) writeLine(stdout, out.manifest);
      closeGently(job.fd, out.bodyLeft);
      if (com) CoFreeUnusedLibraries();
    }
    if (com) CoUninitialize();
  }

  const Options& o_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

// A connection still sending its request header.
struct Waiting {
  int fd;
  std::string buf;
  long long since;
};

void raiseFileLimit() {
  rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = parseArgs(argc, argv, o);
  if (parsed == -1) return 0;
  if (parsed != 0) return parsed;
  if (!o.uploadDir.empty()) {
    const std::string problem = uploadDirProblem(o.uploadDir);
    if (!problem.empty()) {
      std::fprintf(stderr, "zvreceive: the upload directory %s %s\n", o.uploadDir.c_str(), problem.c_str());
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  raiseFileLimit();

  if (FAILED(CoInitialize(nullptr))) {
    std::fprintf(stderr, "zvreceive: COM could not be initialised\n");
    return 1;
  }
  CLSID clsid;
  const HRESULT hr = CLSIDFromProgID(kProgId, &clsid);
  if (FAILED(hr)) {
    std::fprintf(stderr, "zvreceive: %s\n", hostmsg::cannotCreate(kProgIdText, hr).c_str());
    CoUninitialize();
    return 1;
  }

  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(o.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, SOMAXCONN) != 0) {
    std::fprintf(stderr, "zvreceive: cannot listen on 127.0.0.1:%ld: %s\n", o.port, std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  writeLine(stdout, "listening on 127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));

  Workers workers(o);
  // Connections wait here, oldest first, until their request header is complete.
  std::deque<Waiting> waiting;
  long handed = 0;
  const long long headerMs = o.headerTimeout * 1000LL;
  auto handOver = [&](int fd, Request req, int status, std::string why) {
    workers.add({fd, std::move(req), status, std::move(why)});
    ++handed;
  };
  auto done = [&] { return o.maxRequests != 0 && handed >= o.maxRequests; };
  while (!done()) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    long long next = nowMs() + 1000;
    for (const Waiting& w : waiting) {
      fds.push_back({w.fd, POLLIN, 0});
      next = std::min(next, w.since + headerMs);
    }
    if (poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(1, next - nowMs()))) < 0 && errno != EINTR) {
      std::fprintf(stderr, "zvreceive: poll: %s\n", std::strerror(errno));
      break;
    }
    const long long now = nowMs();
    for (size_t i = 1; i < fds.size() && !done(); ++i) {
      Waiting& w = waiting[i - 1];
      if (fds[i].revents == 0) {
        if (now - w.since >= headerMs) {
          // Silent from the start (a browser's spare connection): closed without a word.
          if (w.buf.empty()) close(w.fd);
          else handOver(w.fd, Request(), 408,
                        "the request header did not arrive within " + std::to_string(o.headerTimeout) + " s");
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
      if (end == std::string::npos || !parseHead(w.buf, end, req, why)) {
        if (why.empty()) close(w.fd);  // closed without a word: nothing to answer
        else handOver(w.fd, Request(), 400, why);
      } else {
        handOver(w.fd, std::move(req), 0, std::string());
      }
      w.fd = -1;
    }
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(), [](const Waiting& w) { return w.fd < 0; }),
                  waiting.end());
    if ((fds[0].revents & POLLIN) && !done()) {
      for (;;) {
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        if (static_cast<long>(waiting.size()) >= o.maxWaiting) {
          close(waiting.front().fd);  // the oldest makes room
          waiting.pop_front();
        }
        waiting.push_back({fd, std::string(), nowMs()});
      }
    }
  }
  for (const Waiting& w : waiting) close(w.fd);
  close(listener);
  workers.finish();
  CoUninitialize();
  return 0;
}
