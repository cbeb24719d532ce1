// The receiver engine's members: the answers about what a request held, the
// request's method, the save path and the url-encoded parameters both roads use.
#include "upload/ClsCgi.h"

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "core/FileFunctions.h"
#include "core/TextFunctions.h"
#include "core/encoding/ContentCoding.h"
#include "crypto/Sha2.h"
#include "platform/PathMap.h"
#include "upload/ReplacingFile.h"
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

// Where the extension of a name begins (its last '.', not a leading one), or its end.
size_t extensionAt(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name.size() : dot;
}

// The first `limit` bytes of s or fewer, never ending inside a UTF-8 character.
size_t utf8Cut(const std::string& s, size_t limit) {
  if (s.size() <= limit) return s.size();
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return cut;
}

// stem + suffix + extension within kMaxFileNameBytes: the stem is what gives way, and
// an extension too long to keep beside a stem is cut with it.
std::string fitName(const std::string& name, const std::string& suffix) {
  const size_t at = extensionAt(name);
  std::string stem = name.substr(0, at);
  std::string ext = name.substr(at);
  if (ext.size() > kMaxFileNameBytes / 2) {
    stem = name;
    ext.clear();
  }
  const size_t room = kMaxFileNameBytes - suffix.size() - ext.size();
  stem.resize(utf8Cut(stem, room));
  return stem + suffix + ext;
}

// Appends "_k" before the extension (or at the end without one), within the length limit.
void numberedName(const StringBuffer& name, int k, StringBuffer& out) {
  out.clear();
  const std::string s(name.getString(), static_cast<size_t>(name.getSize()));
  const std::string n = fitName(s, "_" + std::to_string(k));
  out.appendN(n.data(), static_cast<int>(n.size()));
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
}

ClsCgi::~ClsCgi() {
  EnterCriticalSection(&lock);
  files.removeAllObjects();
  paramValues.removeAllObjects();
  LeaveCriticalSection(&lock);
  DeleteCriticalSection(&lock);
}

// ---------------- what the receiver object calls ----------------

bool ClsCgi::Consume(DataBuffer& body, const char* contentType) {
  logMethodEntry("Consume", kComponentActiveX);
  memoryContentType.setString(contentType ? contentType : "");
  bool ok = consumeRequest(true, body);
  logMethodExit(ok);
  return ok;
}

bool ClsCgi::ConsumeShared(const std::shared_ptr<const DataBuffer>& body, const char* contentType) {
  logMethodEntry("Consume", kComponentActiveX);
  memoryContentType.setString(contentType ? contentType : "");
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

int ClsCgi::bodyKind(const char* contentType) {
  if (contentType == nullptr) return 0;
  StringBuffer media(contentType);
  media.truncateAtChar(';');
  media.trim2();
  media.toLowerCase();
  if (media.getSize() == 0 || media.equals("multipart/form-data")) return 0;
  if (media.equals("application/x-www-form-urlencoded")) return 1;
  return -1;
}

bool ClsCgi::contentTypeAccepted(const char* contentType) {
  if (bodyKind(contentType) >= 0) return true;
  logMethodEntry("Consume", kComponentActiveX);
  m_log.logError("The request body is neither multipart/form-data nor application/x-www-form-urlencoded.");
  m_log.logData("contentType", contentType);
  logMethodExit(false);
  return false;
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

bool ClsCgi::GetFileSha256(int32_t index, XString& out, uint64_t* size) {
  out.clear();
  if (size) *size = 0;
  Locked guard(&lock);
  UploadedFile* f = fileAt(index);
  if (!f) return false;
  out.setFromUtf8(f->sha256.getString());
  if (size) *size = f->size;
  return true;
}

bool ClsCgi::GetParam(XString& name, XString& out) {
  Locked guard(&lock);
  m_log.clearLog();
  StringBuffer value;
  if (!params.hashGetString(name.getUtf8(), value)) return false;
  out.setFromUtf8N(value.getString(), static_cast<uint32_t>(value.getSize()));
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
  out.clear();
  const StringBuffer* v = static_cast<const StringBuffer*>(static_cast<ZorvaneObject*>(paramValues.elementAt(index)));
  if (!v) return false;
  // Made LF once more as it is read back, as the listed values always were.
  StringBuffer listed(*v);
  listed.toLF();
  out.setFromUtf8N(listed.getString(), static_cast<uint32_t>(listed.getSize()));
  return true;
}

void ClsCgi::addParam(const StringBuffer& name, const StringBuffer& value) {
  Locked guard(&lock);
  StringBuffer* kept = new (std::nothrow) StringBuffer();
  StringBuffer* listed = new (std::nothrow) StringBuffer();
  if (!kept || !listed) {
    delete kept;
    delete listed;
    return;
  }
  kept->setSb(value);
  listed->setSb(value);
  listed->toLF();
  params.hashPut(name.getString(), kept);
  paramNames.appendCounted(name.getString());
  if (!paramValues.appendPtr(static_cast<ZorvaneObject*>(listed))) delete listed;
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
    const int kind = bodyKind(memoryContentType.getString());
    if (kind < 0) {
      m_log.logError("The request body is neither multipart/form-data nor application/x-www-form-urlencoded.");
      m_log.logData("contentType", memoryContentType.getString());
      return false;
    }
    if (kind == 1) {
      m_log.logInfo("A url-encoded form.");
      parseUrlEncodedParams(reinterpret_cast<const char*>(body.getData()), body.getSize());
      return true;
    }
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

bool ClsCgi::makeSafeFileName(const StringBuffer& name, StringBuffer& safe, StringBuffer& changes) {
  safe.clear();
  changes.clear();
  std::string t(name.getString(), static_cast<size_t>(name.getSize()));
  bool replaced = false;
  for (char& ch : t) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // ':' separates a drive in the Windows-form paths the file is saved under.
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') {
      ch = '_';
      replaced = true;
    }
  }
  if (replaced) changes.append("control characters, NUL, '/', '\\' and ':' became '_'");
  if (t.empty() || t == "." || t == "..") {
    t = "upload";
    if (changes.getSize() != 0) changes.append("; ");
    changes.append("an empty or directory name became \"upload\"");
  }
  if (t.size() > kMaxFileNameBytes) {
    t = fitName(t, "");
    if (changes.getSize() != 0) changes.append("; ");
    changes.append("a name over 255 bytes was cut, keeping its extension");
  }
  safe.appendN(t.data(), static_cast<int>(t.size()));
  return changes.getSize() != 0;
}

bool ClsCgi::buildSavePath(const StringBuffer& filename, StringBuffer& windowsPath, StringBuffer& leafOut) {
  windowsPath.clear();
  leafOut.clear();
  StringBuffer clientLeaf(filename);
  clientLeaf.stripDirectory();
  StringBuffer leaf;
  StringBuffer changes;
  if (makeSafeFileName(clientLeaf, leaf, changes)) {
    m_log.logInfo("The file name was made safe to save under.");
    m_log.logData("nameChange", changes.getString());
    m_log.logData("safeFilename", leaf.getString());
  }
  StringBuffer dir(UploadDir.getUtf8());
  dir.trim2();
  if (dir.getSize() == 0) {
    m_log.logError("SaveToUploadDir is set but UploadDir is empty: nothing is saved.");
    return false;
  }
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
  leafOut.setSb(unique);
  savedThisRequest.insert(std::string(windowsPath.getString()));
  return true;
}

void ClsCgi::decodeFormDataEscapes(StringBuffer& s) {
  if (!s.containsChar('%')) return;
  const char* p = s.getString();
  const int n = s.getSize();
  std::string out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (p[i] == '%' && i + 2 < n) {
      const char a = p[i + 1];
      const char b = static_cast<char>(p[i + 2] | 0x20);
      if (a == '2' && p[i + 2] == '2') {
        out.push_back('"');
        i += 2;
        continue;
      }
      if (a == '0' && (b == 'd' || b == 'a')) {
        out.push_back(b == 'd' ? '\r' : '\n');
        i += 2;
        continue;
      }
    }
    out.push_back(p[i]);
  }
  s.clear();
  s.appendN(out.data(), static_cast<int>(out.size()));
}

void ClsCgi::sha256Hex(const uint8_t* data, uint32_t n, StringBuffer& out) {
  DataBuffer digest;
  Sha2::sha256Bytes(data, n, digest);
  out.clear();
  digest.toHex(out);
  out.toLowerCase();
}

void ClsCgi::logFileRecord(const UploadedFile& rec) {
  m_log.logDataInt64("size", static_cast<int64_t>(rec.size));
  m_log.logData("sha256", rec.sha256.getString());
}

bool ClsCgi::saveFile(UploadedFile& rec, const uint8_t* data, uint32_t n) {
  StringBuffer windowsPath;
  StringBuffer leaf;
  StringBuffer dir;
  if (!buildSavePath(rec.filename, windowsPath, leaf) || !saveDirectory(dir)) return false;
  m_log.logData("saveToFilePath", windowsPath.getString());
  ReplacingFile file;
  bool ok = file.open(dir, leaf, windowsPath, m_log);
  if (ok && !file.write(data, n)) {
    m_log.logDataLong("lastError", static_cast<int32_t>(GetLastError()));
    m_log.logError("Writing the file failed; the partial file was removed.");
    ok = false;
  }
  if (ok) ok = file.commit(m_log);
  if (!ok) {
    file.abandon();
    m_log.logError("Failed to save to output file.");
    return false;
  }
  rec.savedPath.setSb(windowsPath);
  rec.sha256.setSb(file.sha256Hex());
  rec.size = file.bytesWritten();
  return true;
}

bool ClsCgi::saveDirectory(StringBuffer& dir) {
  dir.setString(UploadDir.getUtf8());
  dir.trim2();
  char last = dir.lastChar();
  if (last != '/' && last != '\\') dir.appendChar('\\');
  return dir.getSize() > 1;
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
