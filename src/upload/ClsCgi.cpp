// The receiver engine's members: the answers about what a request held, the
// request's method, the save path and the url-encoded parameters both roads use.
#include "upload/ClsCgi.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/FileFunctions.h"
#include "core/TextFunctions.h"
#include "core/encoding/ContentCoding.h"
#include "platform/PathMap.h"
#include "upload/UploadedFile.h"

namespace {

// Holds the engine's lock for one scope.
class Locked {
 public:
  explicit Locked(CRITICAL_SECTION* cs) : section(cs) { EnterCriticalSection(section); }
  ~Locked() { LeaveCriticalSection(section); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  CRITICAL_SECTION* section;
};

const uint32_t kMaxFileNameBytes = 255;

// Appends "_k" before the extension (or at the end without one).
void numberedName(const StringBuffer& name, int k, StringBuffer& out) {
  out.clear();
  const char* s = name.getString();
  const char* dot = std::strrchr(s, '.');
  if (!dot || dot == s) dot = s + name.getSize();
  out.appendN(s, static_cast<int>(dot - s));
  out.appendChar('_');
  out.appendInt(k);
  out.append(dot);
}

}  // namespace

ClsCgi::ClsCgi()
    : IdleTimeoutMs(0),
      SizeLimitKB(0),
      SaveToUploadDir(false),
      requestKind(3),
      readChunkSize(2048),
      abortRequested(false),
      params(400),
      inputStream(nullptr),
      stdinClosed(false),
      streamLf(false) {
  InitializeCriticalSection(&lock);
  paramNames.setTrim(true);
  paramValues.setCrlf(false);
}

ClsCgi::~ClsCgi() {
  EnterCriticalSection(&lock);
  files.removeAllObjects();
  LeaveCriticalSection(&lock);
  DeleteCriticalSection(&lock);
}

// ---------------- what the receiver object calls ----------------

bool ClsCgi::Consume(DataBuffer& body) {
  logMethodEntry("Consume", kComponentActiveX);
  bool ok = consumeRequest(true, body);
  logMethodExit(ok);
  return ok;
}

bool ClsCgi::ConsumeShared(const std::shared_ptr<const DataBuffer>& body) {
  logMethodEntry("Consume", kComponentActiveX);
  bool ok = false;
  if (!body) {
    m_log.logError("No request body.");
  } else {
    ok = consumeRequest(true, *body, body);
  }
  logMethodExit(ok);
  return ok;
}

bool ClsCgi::ConsumeCgi() {
  logMethodEntry("ConsumeCgi", kComponentActiveX);
  DataBuffer none;
  bool ok = consumeRequest(false, none);
  logMethodExit(ok);
  return ok;
}

void ClsCgi::reportUploadTooLarge(int32_t totalBytes) {
  logMethodEntry("Consume", kComponentActiveX);
  m_log.logError("Upload size exceeds maximum allowed by application.");
  m_log.logDataLong("SizeLimitKB", static_cast<int32_t>(SizeLimitKB));
  m_log.logDataLong("UploadSizeKB", totalBytes / 1024);
  m_log.leaveContext();
}

UploadedFile* ClsCgi::fileAt(int32_t index) const {
  return static_cast<UploadedFile*>(static_cast<ZorvaneObject*>(files.elementAt(index)));
}

int32_t ClsCgi::get_NumFilesReceived() {
  Locked guard(&lock);
  return files.getSize();
}

bool ClsCgi::GetFilename(int32_t index, XString& out) {
  out.clear();
  Locked guard(&lock);
  m_log.clearLog();
  UploadedFile* f = fileAt(index);
  if (!f) return false;
  out.setFromUtf8(f->filename.getString());
  return f->filename.getSize() != 0;
}

uint32_t ClsCgi::GetFileSize(int32_t index) {
  Locked guard(&lock);
  m_log.clearLog();
  UploadedFile* f = fileAt(index);
  if (!f) return 0;
  if (f->isSaved()) {
    bool ok = false;
    return fileSizeByName(f->savedPath.getString(), &m_log, &ok);
  }
  return f->data.getSize();
}

bool ClsCgi::GetFileData(int32_t index, DataBuffer& out) {
  Locked guard(&lock);
  m_log.clearLog();
  out.clear();
  UploadedFile* f = fileAt(index);
  if (!f) return false;
  if (f->isSaved()) return out.loadFile(f->savedPath.getString(), &m_log);
  out.appendDb(f->data);
  return true;
}

bool ClsCgi::GetFileFieldName(int32_t index, XString& out) {
  out.clear();
  Locked guard(&lock);
  UploadedFile* f = fileAt(index);
  if (!f) return false;
  out.setFromUtf8(f->name.getString());
  return true;
}

bool ClsCgi::GetFileContentType(int32_t index, XString& out) {
  out.clear();
  Locked guard(&lock);
  UploadedFile* f = fileAt(index);
  if (!f) return false;
  out.setFromUtf8(f->contentType.getString());
  return true;
}

bool ClsCgi::GetFileSavedPath(int32_t index, XString& out) {
  out.clear();
  Locked guard(&lock);
  UploadedFile* f = fileAt(index);
  if (!f || !f->isSaved()) return false;
  std::string real;
  if (zvplat::posixPathFromWindows(f->savedPath.getString(), real) != 0) return false;
  out.setFromUtf8(real.c_str());
  return true;
}

bool ClsCgi::GetParam(XString& name, XString& out) {
  Locked guard(&lock);
  m_log.clearLog();
  StringBuffer value;
  if (!params.hashGetString(name.getUtf8(), value)) return false;
  out.setFromUtf8(value.getString());
  return true;
}

int32_t ClsCgi::get_NumParams() {
  Locked guard(&lock);
  return paramNames.getCount();
}

bool ClsCgi::GetParamName(int32_t index, XString& out) {
  Locked guard(&lock);
  m_log.clearLog();
  return paramNames.getString(index, out);
}

bool ClsCgi::GetParamValue(int32_t index, XString& out) {
  Locked guard(&lock);
  m_log.clearLog();
  return paramValues.getString(index, out);
}

void ClsCgi::addParam(const StringBuffer& name, const StringBuffer& value) {
  Locked guard(&lock);
  params.hashPutString(name.getString(), value.getString());
  paramNames.appendCounted(name.getString());
  paramValues.appendCounted(value.getString());
}

void ClsCgi::addFile(UploadedFile* f) {
  Locked guard(&lock);
  if (!files.appendPtr(static_cast<ZorvaneObject*>(f))) delete f;
}

// ---------------- the request ----------------

void ClsCgi::trace(const char* format, ...) {
  if (traceFile.getSize() == 0) return;
  std::FILE* f = std::fopen(traceFile.getString(), "a");
  if (!f) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(f, format, args);
  va_end(args);
  std::fclose(f);
}

bool ClsCgi::consumeRequest(bool fromMemory, const DataBuffer& body,
                            const std::shared_ptr<const DataBuffer>& shared) {
  // Standard input is already binary here; there is no text mode to leave.
  const char* contentType = std::getenv("CONTENT_TYPE");
  const char* requestMethod = std::getenv("REQUEST_METHOD");
  trace("---- Upload Request ----\n");
  trace("content-type: [%s]\n", contentType ? contentType : "");
  trace("request method: [%s]\n", requestMethod ? requestMethod : "");
  if (!fromMemory) {
    m_log.logData("contentType", contentType ? contentType : "");
    m_log.logData("requestMethod", requestMethod ? requestMethod : "");
  }
  StringBuffer method;
  if (requestMethod && *requestMethod) {
    method.append(requestMethod);
  } else {
    method.append("POST");
    if (!fromMemory) m_log.logInfo("Assuming this is a POST...");
  }

  if (method.equals("GET")) {
    requestKind = 0;
    statusText.append("This is a GET");
    const char* query = std::getenv("QUERY_STRING");
    trace("query string: [%s]\n", query ? query : "NO QUERY STRING");
    if (!query) {
      m_log.logError("No query string found in GET request.");
      return false;
    }
    size_t n = std::strlen(query);
    if (SizeLimitKB != 0 && (n >> 10) > SizeLimitKB) {
      m_log.logError("Upload size exceeds maximum allowed");
      return false;
    }
    parseUrlEncodedParams(query, static_cast<uint32_t>(n));
    return true;
  }
  if (method.equals("HEAD")) {
    requestKind = 2;
    return true;
  }
  if (!method.equals("POST")) {
    statusText.append("Unsupported HTTP method");
    m_log.logError("Unsupported HTTP method");
    m_log.logData("method", method.getString());
    return false;
  }

  requestKind = 1;
  if (fromMemory) {
    bool ok = parseMultipartInMemory(body, shared);
    trace("Finished consuming upload.\n");
    return ok;
  }

  const char* lengthText = std::getenv("CONTENT_LENGTH");
  trace("content length: [%s]\n", lengthText ? lengthText : "NO CONTENT LENGTH");
  int64_t length = getContentLength();
  if (length <= 0) {
    statusText.append("No content length");
    if (lengthText && length < 0) {
      m_log.logError("Invalid content length.");
      m_log.logData("contentLength", lengthText);
    } else {
      m_log.logError("No content length.");
    }
    return false;
  }
  if (SizeLimitKB != 0 && (static_cast<uint64_t>(length) >> 10) > SizeLimitKB) {
    trace("content length > size limit (%u KB)\n", SizeLimitKB);
    m_log.logError("Upload size exceeds maximum allowed");
    m_log.logDataLong("SizeLimitKB", static_cast<int32_t>(SizeLimitKB));
    // The server learns at once that the body will not be read.
    if (!inputStream && !stdinClosed) {
      std::fclose(stdin);
      stdinClosed = true;
    }
    return false;
  }
  if (contentType && stristr(contentType, "multipart/form-data")) {
    bool ok = consumeMultipartStream(static_cast<uint32_t>(length));
    trace("Finished consuming upload.\n");
    return ok;
  }

  DataBuffer bytes;
  if (!bytes.ensureCapacity(static_cast<uint32_t>(length))) {
    m_log.logError("Out of memory for the request body.");
    return false;
  }
  size_t got = std::fread(bytes.getData(), 1, static_cast<size_t>(length), input());
  bytes.setSize(static_cast<uint32_t>(got));
  if (got == 0) {
    statusText.append("Failed to read post data");
    m_log.logError("Failed to read post data.");
    return false;
  }
  if (got != static_cast<size_t>(length)) {
    statusText.append("Failed to read post data");
    m_log.logError("The request body is shorter than its content length.");
    m_log.logDataInt64("contentLength", length);
    m_log.logDataInt64("received", static_cast<int64_t>(got));
    return false;
  }
  uint32_t start = postData.getSize();
  postData.appendDb(bytes);
  StringBuffer ct;
  if (getContentType(ct) && ct.contains("x-www-form-urlencoded"))
    parseUrlEncodedParams(reinterpret_cast<const char*>(postData.getData()) + start, postData.getSize() - start);
  return true;
}


// ---------------- the save path ----------------

const char* ClsCgi::unsafeFileNameReason(const StringBuffer& name) {
  const char* s = name.getString();
  const int n = name.getSize();
  if (n == 0) return "The file name is empty.";
  if (std::strlen(s) != static_cast<size_t>(n)) return "The file name holds a NUL byte.";
  if (name.equals(".") || name.equals("..")) return "The file name is a directory reference.";
  if (static_cast<uint32_t>(n) > kMaxFileNameBytes) return "The file name is longer than 255 bytes.";
  for (int i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return "The file name holds a control character (or a NUL).";
    if (c == ':') return "The file name holds a ':'.";
  }
  return nullptr;
}

bool ClsCgi::buildSavePath(const StringBuffer& filename, StringBuffer& windowsPath, StringBuffer& realPath) {
  windowsPath.clear();
  realPath.clear();
  StringBuffer leaf(filename);
  leaf.stripDirectory();
  if (const char* why = unsafeFileNameReason(leaf)) {
    m_log.logInfo("The file is kept in memory: its name is not safe to save.");
    m_log.logData("reason", why);
    return false;
  }
  StringBuffer dir(UploadDir.getUtf8());
  dir.trim2();
  if (dir.getSize() == 0) return false;
  char last = dir.lastChar();
  if (last != '/' && last != '\\') dir.appendChar('\\');

  // Two parts of one request never share a file.
  StringBuffer unique(leaf);
  int& k = nextNumber[std::string(leaf.getString())];
  if (k < 2) k = 2;
  for (;;) {
    windowsPath.setSb(dir);
    windowsPath.appendSb(unique);
    windowsPath.replaceChar('/', '\\');
    if (savedThisRequest.count(std::string(windowsPath.getString())) == 0) break;
    numberedName(leaf, k++, unique);
  }
  std::string real;
  if (zvplat::posixPathFromWindows(windowsPath.getString(), real) != 0) {
    m_log.logError("The upload directory cannot be used.");
    m_log.logData("saveToFilePath", windowsPath.getString());
    return false;
  }
  realPath.append(real.c_str());
  savedThisRequest.insert(std::string(windowsPath.getString()));
  return true;
}

bool ClsCgi::saveTargetUsable() {
  if (!SaveToUploadDir) return true;
  StringBuffer dir(UploadDir.getUtf8());
  dir.trim2();
  if (dir.getSize() != 0) return true;
  m_log.logError("SaveToUploadDir is set but UploadDir is empty: nothing is saved.");
  return false;
}

void ClsCgi::parseUrlEncodedParams(const char* text, uint32_t n) {
  if (!text) return;
  uint32_t i = 0;
  while (i <= n) {
    const char* start = text + i;
    const char* amp = static_cast<const char*>(std::memchr(start, '&', n - i));
    uint32_t len = amp ? static_cast<uint32_t>(amp - start) : n - i;
    if (len > 0) {
      const char* eq = static_cast<const char*>(std::memchr(start, '=', len));
      StringBuffer name;
      StringBuffer value;
      if (eq) {
        name.appendN(start, static_cast<int>(eq - start));
        StringBuffer encoded;
        encoded.appendN(eq + 1, static_cast<int>(start + len - (eq + 1)));
        DataBuffer decoded;
        ContentCoding::urlDecode(encoded, decoded);
        value.appendDb(decoded);
      } else {
        name.appendN(start, static_cast<int>(len));
      }
      addParam(name, value);
    }
    if (!amp) break;
    i += len + 1;
  }
}
