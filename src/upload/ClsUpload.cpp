/*
 * Builds an HTTP POST with a multipart/form-data body from queued parameters and files and writes
 * it to an Output, which may be a socket or a memory buffer. The request copies the settings once
 * at its start, under a lock of their own, so they can be changed while an upload runs. The lists
 * and the current output are guarded by a second lock, held for the whole request. Content-Length
 * goes out before the body, so the parts are measured first and then produced again by the same
 * helpers for sending. Where both locks are needed, lock is taken before settingsLock.
 */
#include "upload/ClsUpload.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/FileDataSource.h"
#include "core/FileFunctions.h"
#include "core/NamedObject.h"
#include "core/Output.h"
#include "core/OutputDataBuffer.h"
#include "core/ProgressEvent.h"
#include "core/StringBuffer.h"
#include "core/StringPair.h"
#include "core/ZorvaneRand.h"
#include "core/encoding/ContentCoding.h"
#include "net/ClsSocket.h"
#include "platform/WinFile.h"

namespace {

const char kCrlf[] = "\r\n";
const DWORD kChunkSizeDefault = 65535;
const int32_t kChunkSizeMax = 3000000;
const int32_t kChunkSizeMin = 300;
const uint32_t kCustomHeaderBuckets = 400;
const int kBoundaryDashes = 27;
// File data is read this many file blocks at a time; it is still written, and
// the heartbeat still checked, one file block at a time.
const DWORD kBlocksPerRead = 32;
// File bytes read at once for a socket (rounded down to whole send chunks).
const DWORD kSocketReadBytes = 256 * 1024;
const DWORD kMax32 = 0xFFFFFFFFu;

// Clamps instead of wrapping: a count of 4294967296 becomes 4294967295, not 0.
DWORD saturate32(ULONGLONG n) { return n > kMax32 ? kMax32 : static_cast<DWORD>(n); }

// Looks at exactly n bytes rather than stopping at the first NUL, so a NUL inside the text is
// found too. An empty text gives false.
bool isLineBreakOrNul(const char* s, int n) {
  for (int i = 0; i < n; ++i)
    if (s[i] == '\r' || s[i] == '\n' || s[i] == '\0') return true;
  return false;
}

bool isLineBreakOrNul(const StringBuffer& sb) { return isLineBreakOrNul(sb.getString(), sb.getSize()); }

// Appends by length, so a NUL inside the setting survives the copy and is still there for the
// check that refuses it.
void appendAnsi(StringBuffer& out, XString& text) {
  const char* ansi = text.getAnsi();
  out.appendN(ansi, text.getSizeAnsi());
}

// Field and file names go inside a quoted Content-Disposition parameter; a
// quote or a line break would end it, so they are percent-escaped as browsers do.
void appendDispositionName(StringBuffer& out, const char* s) {
  // run marks the start of the stretch not yet copied. Plain stretches are appended whole and only
  // the escaped characters are replaced: a"b goes out as a, then %22, then b.
  const char* run = s;
  for (const char* p = s; *p; ++p) {
    const char* esc = *p == '"' ? "%22" : *p == '\r' ? "%0D" : *p == '\n' ? "%0A" : nullptr;
    if (!esc) continue;
    out.appendN(run, static_cast<int>(p - run));
    out.append(esc);
    run = p + 1;
  }
  // Copies what follows the last escaped character, or the whole name if nothing was escaped.
  out.append(run);
}

void appendDecimal64(StringBuffer& out, ULONGLONG n) {
  // The largest 64-bit value has 20 digits, so 24 bytes hold it with its terminating NUL.
  char digits[24];
  std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(n));
  out.append(digits);
}

// Writes the line that opens each part: two dashes, the boundary and CRLF. With the 43-character
// boundary built below that is 47 bytes.
void appendDelimiter(StringBuffer& out, const StringBuffer& boundary) {
  out.append("--");
  out.appendSb(boundary);
  out.append(kCrlf);
}

// The empty line after the disposition ends the part's headers. The CRLF after the value belongs
// to the framing, not to the value, because the next delimiter has to start on a new line.
void appendParamPart(StringBuffer& out, const StringBuffer& boundary, const StringPair& param) {
  appendDelimiter(out, boundary);
  out.append("Content-Disposition: form-data; name=\"");
  appendDispositionName(out, param.getName());
  out.append("\"\r\n\r\n");
  out.append(param.getValue());
  out.append(kCrlf);
}

// Runs twice for each file, once to measure and once to send. It must give the same bytes both
// times, or the body no longer fits the Content-Length already sent.
void appendFileHead(StringBuffer& out, const StringBuffer& boundary, const StringPair& file) {
  StringBuffer fileName(file.getValue());
  // Only the last path component is sent, so the server does not learn the local directory.
  fileName.trim2();
  fileName.stripDirectory();

  appendDelimiter(out, boundary);
  out.append("Content-Disposition: form-data; name=\"");
  appendDispositionName(out, file.getName());
  out.append("\"; filename=\"");
  appendDispositionName(out, fileName.getString());
  out.append("\"\r\n");
  // The last dot decides: a.tar.gz is looked up as gz and gives application/x-gzip. A name without
  // a dot gets no Content-Type line, while a name ending in a dot looks up an empty extension and
  // gets application/octet-stream.
  if (const char* dot = std::strrchr(fileName.getString(), '.')) {
    out.append("Content-Type: ");
    out.append(ClsUpload::contentTypeForExtension(dot + 1));
    out.append(kCrlf);
  }
  out.append(kCrlf);
}

// Joins user and password with a colon and encodes the result in Base64, so a and b give a:b and
// then YTpi. The encoder variant without CRLF matters, since a wrapped line would break the
// header. field is the header name, which lets the server and the proxy share this code.
void appendBasicAuthorization(StringBuffer& out, const char* field, const StringBuffer& user,
                              const StringBuffer& password) {
  StringBuffer joined;
  joined.appendSb(user);
  joined.appendChar(':');
  joined.appendSb(password);
  ContentCoding coder;
  out.append(field);
  out.append(": Basic ");
  coder.encodeBase64NoCrlf(joined.getString(), joined.getSize(), out);
  out.append(kCrlf);
}

// Entries are stored as ZorvaneObject pointers in untyped slots. They must be cast back through
// that same type first, because a direct cast to StringPair would be wrong if the base did not sit
// at offset 0. A null slot stays null, which the callers check for.
StringPair* pairAt(const ExtPtrArray& list, int i) {
  return static_cast<StringPair*>(static_cast<ZorvaneObject*>(list.elementAt(i)));
}

struct MediaType {
  const char* extension;
  const char* type;
};

// Searched in this order; the first row whose extension matches wins.
const MediaType kMediaTypes[] = {
    {"abs", "audio/x-mpeg"},
    {"mp1", "audio/x-mpeg"},
    {"mp2", "audio/x-mpeg"},
    {"mp3", "audio/x-mpeg"},
    {"mpa", "audio/x-mpeg"},
    {"mpega", "audio/x-mpeg"},
    {"ai", "application/postscript"},
    {"eps", "application/postscript"},
    {"ps", "application/postscript"},
    {"aif", "audio/x-aiff"},
    {"aifc", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"aim", "application/x-aim"},
    {"art", "image/x-jg"},
    {"wmv", "video/x-ms-wmv"},
    {"asf", "video/x-ms-asf"},
    {"asx", "video/x-ms-asf"},
    {"au", "audio/basic"},
    {"snd", "audio/basic"},
    {"ulw", "audio/basic"},
    {"avi", "video/x-msvideo"},
    {"avx", "video/x-rad-screenplay"},
    {"bcpio", "application/x-bcpio"},
    {"bin", "application/octet-stream"},
    {"exe", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"dib", "image/bmp"},
    {"body", "text/html"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"cdf", "application/x-cdf"},
    {"cer", "application/x-x509-ca-cert"},
    {"class", "application/java"},
    {"cpio", "application/x-cpio"},
    {"csh", "application/x-csh"},
    {"css", "text/css"},
    {"doc", "application/msword"},
    {"dtd", "text/plain"},
    {"java", "text/plain"},
    {"txt", "text/plain"},
    {"dv", "video/x-dv"},
    {"dvi", "application/x-dvi"},
    {"etx", "text/x-setext"},
    {"gif", "image/gif"},
    {"gtar", "application/x-gtar"},
    {"gz", "application/x-gzip"},
    {"hdf", "application/x-hdf"},
    {"hqx", "application/mac-binhex40"},
    {"htc", "text/x-component"},
    {"ief", "image/ief"},
    {"jad", "text/vnd.sun.j2me.app-descriptor"},
    {"jar", "application/java-archive"},
    {"jnlp", "application/x-java-jnlp-file"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"kar", "audio/x-midi"},
    {"mid", "audio/x-midi"},
    {"midi", "audio/x-midi"},
    {"smf", "audio/x-midi"},
    {"latex", "application/x-latex"},
    {"m3u", "audio/x-mpegurl"},
    {"mac", "image/x-macpaint"},
    {"pnt", "image/x-macpaint"},
    {"man", "application/x-troff-man"},
    {"me", "application/x-troff-me"},
    {"mif", "application/x-mif"},
    {"mov", "video/quicktime"},
    {"qt", "video/quicktime"},
    {"movie", "video/x-sgi-movie"},
    {"mpe", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpv2", "video/mpeg2"},
    {"ms", "application/x-wais-source"},
    {"src", "application/x-wais-source"},
    {"nc", "application/x-netcdf"},
    {"oda", "application/oda"},
    {"pbm", "image/x-portable-bitmap"},
    {"pct", "image/pict"},
    {"pic", "image/pict"},
    {"pict", "image/pict"},
    {"pdf", "application/pdf"},
    {"pgm", "image/x-portable-graymap"},
    {"pls", "audio/x-scpls"},
    {"png", "image/png"},
    {"pnm", "image/x-portable-anymap"},
    {"ppm", "image/x-portable-pixmap"},
    {"psd", "image/x-photoshop"},
    {"qti", "image/x-quicktime"},
    {"qtif", "image/x-quicktime"},
    {"ras", "image/x-cmu-raster"},
    {"rgb", "image/x-rgb"},
    {"rm", "application/vnd.rn-realmedia"},
    {"roff", "application/x-troff"},
    {"t", "application/x-troff"},
    {"tr", "application/x-troff"},
    {"rtf", "application/rtf"},
    {"rtx", "text/richtext"},
    {"sh", "application/x-sh"},
    {"shar", "application/x-shar"},
    {"sv4cpio", "application/x-sv4cpio"},
    {"sv4crc", "application/x-sv4crc"},
    {"swf", "application/x-shockwave-flash"},
    {"tar", "application/x-tar"},
    {"tcl", "application/x-tcl"},
    {"tex", "application/x-tex"},
    {"texi", "application/x-texinfo"},
    {"texinfo", "application/x-texinfo"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"tsv", "text/tab-separated-values"},
    {"ustar", "application/x-ustar"},
    {"xbm", "image/x-xbitmap"},
    {"xpm", "image/x-xpixmap"},
    {"xwd", "image/x-xwindowdump"},
    {"wav", "audio/x-wav"},
    {"wbmp", "image/vnd.wap.wbmp"},
    {"wml", "text/vnd.wap.wml"},
    {"wmlc", "application/vnd.wap.wmlc"},
    {"wmls", "text/vnd.wap.wmls"},
    {"wmlscriptc", "application/vnd.wap.wmlscriptc"},
    {"wrl", "x-world/x-vrml"},
    {"z", "application/x-compress"},
    {"zip", "application/zip"},
    {"xml", "text/xml"},
};

// Folds only A to Z, so the result does not depend on the locale. Both strings must end together:
// jp does not match jpg, because the NUL is compared with g.
bool equalsAsciiNoCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca + 32);
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb + 32);
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

// The texts of the settings one request needs, copied under the settings lock.
struct RequestTexts {
  StringBuffer host;  // UTF-8
  StringBuffer path;  // ANSI
  StringBuffer userAgent;
  StringBuffer login;
  StringBuffer password;
  StringBuffer proxyLogin;
  StringBuffer proxyPassword;
  // Set only when a proxy domain is given and Ssl is off; the request line then carries the full
  // URL instead of the path alone.
  bool viaProxy = false;
};

}  // namespace

// ---- construction ----

ClsUpload::ClsUpload() : customHeaders(kCustomHeaderBuckets) {
  // lock may be held for a whole upload, settingsLock only for short copies. A getter or setter
  // therefore does not have to wait for a running request.
  InitializeCriticalSection(&lock);
  InitializeCriticalSection(&settingsLock);
  userAgent.setFromAnsi("ZorvaneUpload/2.0 (http://www.zorvane.example/upload)");
}

ClsUpload::~ClsUpload() {
  // Comes before the lists are emptied and the locks deleted, since a request in progress uses
  // both.
  stopBackgroundUpload();
  EnterCriticalSection(&lock);
  params.removeAllObjects();
  files.removeAllObjects();
  LeaveCriticalSection(&lock);
  DeleteCriticalSection(&lock);
  DeleteCriticalSection(&settingsLock);
}

// Gives a fixed answer and leaves the DWORD it is handed untouched.
bool ClsUpload::reservedQuery(DWORD*) { return false; }
bool ClsUpload::reservedFlag() { return true; }

// ---- settings ----

void ClsUpload::getText(const XString& field, XString& out) {
  // The copy is made under the lock so that a reader cannot meet a string another thread is
  // halfway through replacing.
  EnterCriticalSection(&settingsLock);
  out.copyFrom(field);
  LeaveCriticalSection(&settingsLock);
}

void ClsUpload::putText(XString& field, const XString& value) {
  EnterCriticalSection(&settingsLock);
  field.copyFrom(value);
  LeaveCriticalSection(&settingsLock);
}

void ClsUpload::get_Hostname(XString& out) { getText(Hostname, out); }

void ClsUpload::put_Hostname(const XString& value) {
  XString lower;
  lower.copyFrom(value);
  lower.toLowerCase();
  // Edited as UTF-8 so that a name outside the ANSI code page keeps its characters.
  StringBuffer host;
  host.appendN(lower.getUtf8(), lower.getSizeUtf8());
  host.replaceFirst("http://", "");
  host.replaceFirst("https://", "");
  host.truncateAtChar('/');
  XString normalised;
  normalised.setFromUtf8N(host.getString(), static_cast<uint32_t>(host.getSize()));
  putText(Hostname, normalised);
}

void ClsUpload::get_Login(XString& out) { getText(Login, out); }
void ClsUpload::put_Login(const XString& value) { putText(Login, value); }
void ClsUpload::get_Password(XString& out) { getText(Password, out); }
void ClsUpload::put_Password(const XString& value) { putText(Password, value); }
void ClsUpload::get_ProxyLogin(XString& out) { getText(ProxyLogin, out); }
void ClsUpload::put_ProxyLogin(const XString& value) { putText(ProxyLogin, value); }
void ClsUpload::get_ProxyPassword(XString& out) { getText(ProxyPassword, out); }
void ClsUpload::put_ProxyPassword(const XString& value) { putText(ProxyPassword, value); }
void ClsUpload::get_ProxyDomain(XString& out) { getText(ProxyDomain, out); }
void ClsUpload::put_ProxyDomain(const XString& value) { putText(ProxyDomain, value); }
void ClsUpload::get_Path(XString& out) { getText(Path, out); }
// Stored as given; a missing leading slash is added when the request line is built.
void ClsUpload::put_Path(const XString& value) { putText(Path, value); }

// Zero and negative values select the default of 65535, and the rest is clamped: 100 becomes 300
// and 5000000 becomes 3000000.
void ClsUpload::put_ChunkSize(int32_t value) {
  DWORD size;
  if (value < 1)
    size = kChunkSizeDefault;
  else if (value > kChunkSizeMax)
    size = static_cast<DWORD>(kChunkSizeMax);
  else if (value < kChunkSizeMin)
    size = static_cast<DWORD>(kChunkSizeMin);
  else
    size = static_cast<DWORD>(value);
  ChunkSize.store(size, std::memory_order_relaxed);
}

int32_t ClsUpload::get_PercentUploaded() const {
  const DWORD total = TotalUploadSize.load(std::memory_order_relaxed);
  // The total is 0 until a request has been measured; answering here avoids a division by zero.
  if (total == 0) return 0;
  // Held as a double so that the division keeps its fraction. The cast then cuts downwards: 1999
  // of 2000 bytes is 99.95 and is reported as 99.
  const double sent = NumBytesSent.load(std::memory_order_relaxed);
  return static_cast<int32_t>(sent / total * 100.0);
}

// The sum is formed in 64 bits before it is clamped, so it cannot wrap. Load and store are two
// separate steps, so calls must not overlap; the request writer makes them while lock is held.
void ClsUpload::addBytesSent(ULONGLONG n) {
  NumBytesSent.store(saturate32(NumBytesSent.load(std::memory_order_relaxed) + n), std::memory_order_relaxed);
}

// ---- lists ----

void ClsUpload::AddParam(const XString& name, const XString& value) {
  EnterCriticalSection(&lock);
  XString n, v;
  n.copyFrom(name);
  v.copyFrom(value);
  // No existing name is searched for, so adding the same name twice sends two parts.
  StringPair* pair = new (std::nothrow) StringPair(n.getUtf8(), v.getUtf8());
  // If the list does not take the pair, nobody else holds it, so it is deleted here.
  if (pair && !params.appendPtr(static_cast<ZorvaneObject*>(pair))) delete pair;
  LeaveCriticalSection(&lock);
}

// Records the path only. The file is first touched when a request measures it and is opened again
// for sending, so it must still be there with the same size at that time.
void ClsUpload::AddFileReference(const XString& name, const XString& path) {
  EnterCriticalSection(&lock);
  XString n, p;
  n.copyFrom(name);
  p.copyFrom(path);
  StringPair* pair = new (std::nothrow) StringPair(n.getUtf8(), p.getUtf8());
  if (pair && !files.appendPtr(static_cast<ZorvaneObject*>(pair))) delete pair;
  LeaveCriticalSection(&lock);
}

void ClsUpload::AddCustomHeader(const XString& name, const XString& value) {
  EnterCriticalSection(&lock);
  XString n, v;
  n.copyFrom(name);
  v.copyFrom(value);
  // Both kept with their lengths, so that the writer can refuse a NUL in them.
  StringBuffer key;
  key.appendN(n.getUtf8(), n.getSizeUtf8());
  // Trimming and lower-casing make X-Id and x-id the same entry, and the name is sent in this
  // lower-case form. The value is kept as it came.
  key.trim2();
  key.toLowerCase();
  // User-Agent has a line of its own in every request, so it replaces that text instead of joining
  // the map, where it would be sent twice. The length test keeps out a key that has more bytes
  // behind a NUL.
  if (key.equals("user-agent") && key.getSize() == 10) {
    XString agent;
    agent.setFromUtf8N(v.getUtf8(), static_cast<uint32_t>(v.getSizeUtf8()));
    EnterCriticalSection(&settingsLock);
    userAgent.copyFrom(agent);
    LeaveCriticalSection(&settingsLock);
  } else if (StringBuffer* text = new (std::nothrow) StringBuffer()) {
    text->appendN(v.getUtf8(), v.getSizeUtf8());
    // Removing first puts a repeated name behind the others of its bucket.
    const bool plainKey = std::strlen(key.getString()) == static_cast<size_t>(key.getSize());
    // hashRemove takes a C string, so a key containing a NUL would name only the part before it
    // and could remove a different header. Such a key is stored without removal and refused when
    // the request is written.
    if (plainKey && customHeaders.hashFindEntry(key)) customHeaders.hashRemove(key.getString());
    customHeaders.hashPutSb(key, text);
  }
  LeaveCriticalSection(&lock);
}

// ---- the in-memory road ----

bool ClsUpload::UploadToMemory(DataBuffer& out) {
  EnterCriticalSection(&lock);
  // An event handler of a network road may come here on the same thread: the
  // road's output and sink are put back afterwards.
  Output* roadOutput = output;
  ProgressEvent* roadSink = eventSink;
  const bool roadToMemory = toMemory;

  toMemory = true;
  // Without a sink the writer falls back to ownMonitor, so building a request in memory raises no
  // progress events.
  eventSink = nullptr;
  m_log.clearLog();
  m_log.enterContext("UploadToMemory", true);
  OutputDataBuffer memory(&out);
  output = &memory;
  const bool ok = lockedSendUploadRequest();
  // output points at the local memory object, so it must be put back before this function returns.
  output = roadOutput;
  eventSink = roadSink;
  // toMemory is restored only if a network road was interrupted; otherwise it stays true.
  if (roadOutput) toMemory = roadToMemory;
  m_log.leaveContext();
  LeaveCriticalSection(&lock);
  return ok;
}

// ---- the request writer ----

const char* ClsUpload::contentTypeForExtension(const char* extension) {
  // Expects the extension without its dot, in upper or lower case. Null, empty and unknown
  // extensions all get application/octet-stream.
  if (extension)
    for (const MediaType& row : kMediaTypes)
      if (equalsAsciiNoCase(extension, row.extension)) return row.type;
  return "application/octet-stream";
}

bool ClsUpload::lockedSendUploadRequest() {
  // A Windows critical section may be entered again by the thread that owns it, so this also works
  // when UploadToMemory already holds the lock.
  EnterCriticalSection(&lock);
  const bool ok = sendUploadRequest();
  LeaveCriticalSection(&lock);
  return ok;
}

// Works in phases: copy the settings, check them, build the header, measure the body, write
// everything, then fetch the reply. The caller must hold lock and have set output. A failure
// before the first write leaves the output untouched, while a later one leaves a truncated request
// in it.
bool ClsUpload::sendUploadRequest() {
  LogBase& log = m_log;
  // The network roads clear the abort when the upload starts, so that an abort given
  // while connecting is not lost here.
  if (toMemory) ownMonitor.clearAbort();
  if (!output) {
    log.logError("Internal Error: No output object for upload.");
    return false;
  }
  // Cleared before anything can fail further down, so a failed upload does not show the reply of
  // the one before.
  ResponseBody.clear();
  ResponseStatus.store(0, std::memory_order_relaxed);
  ResponseHeader.clear();
  failedFiles.clear();

  // Settings the host may change meanwhile are read once, here.
  RequestTexts texts;
  const bool ssl = Ssl.load(std::memory_order_relaxed);
  const DWORD port = Port.load(std::memory_order_relaxed);
  bool sendAuthorization = false, sendProxyAuthorization = false;
  EnterCriticalSection(&settingsLock);
  texts.host.appendN(Hostname.getUtf8(), Hostname.getSizeUtf8());
  appendAnsi(texts.path, Path);
  appendAnsi(texts.userAgent, userAgent);
  // https goes through a CONNECT tunnel: the request is the server's own, in origin form.
  texts.viaProxy = ProxyDomain.getSizeUtf8() != 0 && !ssl;
  // Credentials are sent only if both login and password are set. suppressAuthorization holds back
  // the server's credentials but not the proxy's.
  if (!suppressAuthorization && Login.getSizeUtf8() != 0 && Password.getSizeUtf8() != 0) {
    sendAuthorization = true;
    appendAnsi(texts.login, Login);
    appendAnsi(texts.password, Password);
  }
  if (texts.viaProxy && ProxyLogin.getSizeUtf8() != 0 && ProxyPassword.getSizeUtf8() != 0) {
    sendProxyAuthorization = true;
    appendAnsi(texts.proxyLogin, ProxyLogin);
    appendAnsi(texts.proxyPassword, ProxyPassword);
  }
  LeaveCriticalSection(&settingsLock);

  // Nothing a caller sets may end a header line early or start a new one.
  const char* badField = nullptr;
  if (isLineBreakOrNul(texts.host))
    badField = "Hostname";
  else if (isLineBreakOrNul(texts.path))
    badField = "Path";
  else if (isLineBreakOrNul(texts.userAgent))
    badField = "User-Agent";
  else if (sendAuthorization && (isLineBreakOrNul(texts.login) || isLineBreakOrNul(texts.password)))
    badField = "Login";
  else if (sendProxyAuthorization && (isLineBreakOrNul(texts.proxyLogin) || isLineBreakOrNul(texts.proxyPassword)))
    badField = "ProxyLogin";
  if (badField) {
    log.logError("Request header text contains a CR, LF or NUL character");
    // Only the name of the setting is logged, because its text may be a password.
    log.logData("field", badField);
    return false;
  }

  // The two lists run in parallel: entry i of one belongs to entry i of the other. All entries are
  // checked here before any is copied into the header.
  ExtPtrArray headerNames, headerValues;
  customHeaders.hashGetAll(headerNames, headerValues);
  for (int i = 0; i < headerNames.getSize(); ++i) {
    const char* name = static_cast<const char*>(headerNames.elementAt(i));
    ZorvaneObject* entryValue = static_cast<ZorvaneObject*>(headerValues.elementAt(i));
    const StringBuffer* value = static_cast<const StringBuffer*>(entryValue);
    // An empty value means the header is not sent, so setting a header to an empty text switches
    // it off. The writing loop below must skip by the same test.
    if (!value || value->getSize() == 0) continue;
    // A key that holds a NUL is found again only under its whole length.
    const bool badName = isLineBreakOrNul(name, static_cast<int>(std::strlen(name))) ||
                         customHeaders.hashGet(name) != entryValue;
    if (badName || isLineBreakOrNul(*value)) {
      log.logError(badName ? "Custom header name contains a CR, LF or NUL character"
                           : "Custom header value contains a CR, LF or NUL character");
      // A bad name is left out of the log because it may itself contain the line break.
      if (!badName) log.logData("headerName", name);
      headerNames.removeAll();
      headerValues.removeAll();
      return false;
    }
  }

  // The header, built piece by piece so that caller text is sent exactly as given.
  StringBuffer hostText;
  hostText.appendSb(texts.host);
  // The port is named only if it differs from the scheme's default: 8080 gives host:8080, while
  // 443 with Ssl on or 80 with Ssl off gives the host alone.
  if (port != (ssl ? 443u : 80u)) {
    hostText.appendChar(':');
    appendDecimal64(hostText, port);
  }
  StringBuffer header;
  header.append("POST ");
  // A proxy learns the destination from the request line, so it needs scheme and host in front of
  // the path.
  if (texts.viaProxy) {
    header.append(ssl ? "https://" : "http://");
    header.appendSb(hostText);
  }
  // An empty path also comes through here and is sent as a single slash.
  if (!texts.path.beginsWith("/")) header.appendChar('/');
  header.appendSb(texts.path);
  header.append(" HTTP/1.1\r\n");
  header.append("Host: ");
  header.appendSb(hostText);
  header.append(kCrlf);
  header.append("User-Agent: ");
  header.appendSb(texts.userAgent);
  header.append(kCrlf);
  header.append(
      "Accept: text/xml,application/xml,application/xhtml+xml,text/html;q=0.9,text/plain;q=0.8,image/png,*/"
      "*;q=0.5\r\n");
  header.append("Accept-Charset: ISO-8859-1,utf-8;q=0.7,*;q=0.7\r\n");
  header.append("Keep-Alive: 300\r\n");
  header.append("Connection: keep-alive\r\n");
  if (sendAuthorization) appendBasicAuthorization(header, "Authorization", texts.login, texts.password);
  if (sendProxyAuthorization)
    appendBasicAuthorization(header, "Proxy-Authorization", texts.proxyLogin, texts.proxyPassword);
  for (int i = 0; i < headerNames.getSize(); ++i) {
    const StringBuffer* value = static_cast<const StringBuffer*>(
        static_cast<ZorvaneObject*>(headerValues.elementAt(i)));
    if (!value || value->getSize() == 0) continue;
    header.append(static_cast<const char*>(headerNames.elementAt(i)));
    header.append(": ");
    header.appendSb(*value);
    header.append(kCrlf);
  }
  headerNames.removeAll();
  headerValues.removeAll();

  // Boundary: 27 dashes and two random words as 16 upper-case hex digits.
  ZorvaneRand::reseed(GetTickCount());
  uint8_t words[8];
  const DWORD w1 = ZorvaneRand::randomWord();
  const DWORD w2 = ZorvaneRand::randomWord();
  // Takes the low byte first whatever the machine's byte order: 0x11223344 gives the digits
  // 44332211. With the dashes the boundary is 27 + 16 = 43 characters long.
  for (int i = 0; i < 4; ++i) {
    words[i] = static_cast<uint8_t>(w1 >> (8 * i));
    words[4 + i] = static_cast<uint8_t>(w2 >> (8 * i));
  }
  DataBuffer wordBytes;
  wordBytes.append(words, sizeof words);
  StringBuffer boundary;
  boundary.appendCharN('-', kBoundaryDashes);
  wordBytes.toHex(boundary);
  header.append("Content-Type: multipart/form-data; boundary=");
  header.appendSb(boundary);
  header.append(kCrlf);

  // Parameter parts are kept in memory as one text, so their length is known for Content-Length
  // and they go out in one write.
  StringBuffer paramText;
  for (int i = 0; i < params.getSize(); ++i)
    if (StringPair* param = pairAt(params, i)) appendParamPart(paramText, boundary, *param);

  // Sizes are taken once; the body sent must match them byte for byte.
  const int fileCount = files.getSize();
  // A null entry or a failed file still adds a size of 0, so that index i means the same entry
  // here as in files.
  DataBuffer fileSizes;  // one DWORD per entry of files
  StringBuffer fileHeads;
  ULONGLONG sizeSum = 0;
  for (int i = 0; i < fileCount; ++i) {
    DWORD size = 0;
    if (StringPair* file = pairAt(files, i)) {
      appendFileHead(fileHeads, boundary, *file);
      // Stands for the CRLF sent after the file's data. The heads collected here serve only for
      // measuring.
      fileHeads.append(kCrlf);
      // A separate flag is needed because a size of 0 is valid for an empty file.
      bool ok = false;
      size = fileSizeByName(file->getValue(), nullptr, &ok);
      if (ok) {
        sizeSum += size;
      } else {
        // Taken at once, before another call replaces the thread's last error.
        const std::string reason = ZvLastErrorReason();
        size = 0;
        log.logError("Failed to get file size information");
        log.logData("filename", file->getValue());
        log.logData("osError", reason.c_str());
        // The loop goes on after a failure, so one attempt reports every file that cannot be
        // measured.
        failedFiles.appendCounted(file->getValue());
      }
    }
    fileSizes.append(&size, sizeof size);
  }
  if (failedFiles.getCount() != 0) {
    char dir[498];
    const DWORD n = GetCurrentDirectoryA(sizeof dir, dir);
    // The call returns 0 on failure and the needed size if the buffer is too small; in both cases
    // dir holds no usable text. The directory is logged because relative paths are resolved
    // against it.
    if (n == 0 || n >= sizeof dir) dir[0] = '\0';
    log.logData("currentDir", dir);
    return false;
  }
  // An append that ran out of memory shows up as a short buffer. Going on would make the sending
  // loop read sizes past its end.
  if (fileSizes.getSize() != static_cast<uint32_t>(fileCount) * sizeof(DWORD)) {
    log.logError("Out of memory while building the request.");
    return false;
  }

  const ULONGLONG contentLength = static_cast<ULONGLONG>(paramText.getSize()) + sizeSum +
                                  static_cast<ULONGLONG>(fileHeads.getSize()) +
                                  static_cast<ULONGLONG>(boundary.getSize()) + 6;
  header.append("Content-Length: ");
  appendDecimal64(header, contentLength);
  header.append("\r\n\r\n");
  TotalUploadSize.store(saturate32(static_cast<ULONGLONG>(header.getSize()) + contentLength),
                        std::memory_order_relaxed);

  std::unique_ptr<ProgressMonitor> sinkMonitor;
  ProgressMonitor* monitor = &ownMonitor;
  if (eventSink) {
    // Every byte written is counted, the header's included, so the total is the whole
    // request: 100 percent comes with its last byte.
    sinkMonitor.reset(new (std::nothrow) ProgressMonitor(eventSink, static_cast<ULONGLONG>(header.getSize()) + contentLength));
    if (!sinkMonitor) {
      log.logError("Out of memory while building the request.");
      return false;
    }
    // sinkMonitor owns the object until this function returns, so the pointer stays valid through
    // the final fetch of the response.
    monitor = sinkMonitor.get();
  }
  if (socket) socket->setHeartbeatMs(HeartbeatMs.load(std::memory_order_relaxed));

  DWORD written = output->writeFull(header.getString(), 1, static_cast<DWORD>(header.getSize()), monitor, &log);
  // A partial write counts as a failure; bytes are added to the progress count only after a write
  // has succeeded in full.
  if (written != static_cast<DWORD>(header.getSize())) {
    log.logError("Failed to write HTTP header to output");
    log.logDataLong("headerSize", header.getSize());
    log.logDataLong("numWritten", static_cast<int32_t>(written));
    return false;
  }
  addBytesSent(written);

  written = output->writeFull(paramText.getString(), 1, static_cast<DWORD>(paramText.getSize()), monitor, &log);
  if (written != static_cast<DWORD>(paramText.getSize())) {
    log.logError("Failed to write params to output");
    return false;
  }
  addBytesSent(written);

  // With the fallback of 2048 a read is 2048 * 32 = 65536 bytes.
  const DWORD blockSize = fileBlockSize != 0 ? fileBlockSize : 2048;
  DWORD readSize = blockSize * kBlocksPerRead;
  // On a socket each read goes out in one write, which the socket cuts into pieces of
  // its send chunk: a read of whole chunks keeps every piece but the last one full, and
  // about 256 KiB per read saves file reads without making the sends any larger.
  const bool oneWrite = socket != nullptr && output == socket;
  if (oneWrite) {
    const DWORD chunk = socket->getSendChunkSize();
    // With a send chunk of 65535 four whole chunks fit into 262144, so 262140 bytes are read at
    // once. A chunk of 256 KiB or more is used as the read size itself.
    readSize = chunk >= kSocketReadBytes ? chunk : (kSocketReadBytes / chunk) * chunk;
  }
  DataBuffer block;
  // One buffer serves all the files and is not needed when there are none.
  if (fileCount > 0 && !block.ensureCapacity(readSize + 32)) {
    log.logError("Out of memory for the file block buffer.");
    return false;
  }
  log.logDataLong("numFilesToUpload", fileCount);

  for (int i = 0; i < fileCount; ++i) {
    StringPair* file = pairAt(files, i);
    if (!file) continue;
    DWORD expected;
    // Copied out with memcpy because the byte buffer need not be aligned for a DWORD.
    std::memcpy(&expected, fileSizes.getData() + i * sizeof(DWORD), sizeof expected);

    StringBuffer head;
    appendFileHead(head, boundary, *file);
    written = output->writeFull(head.getString(), 1, static_cast<DWORD>(head.getSize()), monitor, &log);
    if (written != static_cast<DWORD>(head.getSize())) {
      // The messages for the small writes differ in their number of dots, from one here to five at
      // the closing line, which tells in a log which write failed.
      log.logError("Failed to write to output.");
      return false;
    }
    addBytesSent(written);

    log.logData("sourceFile", file->getValue());
    std::unique_ptr<FileDataSource> source(openFileDataSource(file->getValue(), nullptr));
    if (!source) {
      // Fetched before the log calls, which could replace the thread's last error.
      const std::string reason = ZvLastErrorReason();
      log.logError("Failed to open file for upload.");
      log.logData("filename", file->getValue());
      log.logData("osError", reason.c_str());
      return false;
    }
    source->crcOn = false;
    // A time of 0 means no heartbeat has been noted yet, so the interval starts to run now.
    if (monitor->getLastHeartbeatMs() == 0) monitor->setLastHeartbeatMs(GetTickCount());

    ULONGLONG sent = 0;
    // An empty file skips the loop and sends only its head and the CRLF.
    while (sent < expected) {
      const ULONGLONG left = expected - sent;
      // The last read is shortened to what is left: 150000 bytes in reads of 65536 are taken as
      // 65536, 65536 and 18928. This keeps the body within the counted size.
      const DWORD want = left < readSize ? static_cast<DWORD>(left) : readSize;
      DWORD got = 0;
      // A successful read of 0 bytes must also end the upload, or the loop would never finish. The
      // promised length has already been sent, so a short file cannot be made good at this point.
      if (!source->readChunk(block.getData(), want, &got, &log) || got == 0) {
        log.logError("File data ended before its counted size was sent.");
        log.logData("filename", file->getValue());
        log.logDataInt64("expectedSize", static_cast<int64_t>(expected));
        log.logDataInt64("sizeSent", static_cast<int64_t>(sent));
        return false;
      }
      // On a socket the whole read goes out in one write: a system call per block cost
      // more than the transfer itself. The socket checks heartbeat and abort between its
      // own pieces; the counting and heartbeat checks below still go block by block.
      if (oneWrite) {
        written = output->writeFull(block.getData(), 1, got, monitor, &log);
        if (written != got) {
          log.logError("Failed to send file data.");
          return false;
        }
      }
      // In the one-write case the data is already out and this loop only counts and checks.
      // Otherwise it also writes: a last read of 18928 bytes goes out as nine blocks of 2048 and
      // one of 496.
      for (DWORD offset = 0; offset < got; offset += blockSize) {
        const DWORD n = got - offset < blockSize ? got - offset : blockSize;
        if (!oneWrite) {
          written = output->writeFull(block.getData() + offset, 1, n, monitor, &log);
          if (written != n) {
            log.logError("Failed to send file data.");
            return false;
          }
        }
        addBytesSent(n);
        if (monitor->checkHeartbeat(HeartbeatMs.load(std::memory_order_relaxed))) {
          log.logError("Aborted by application");
          return false;
        }
      }
      sent += got;
    }
    // The file must end where its size said it would.
    DWORD extra = 0;
    // The result is ignored on purpose, since at the end of the file only extra matters and it
    // stays 0 if nothing is read. Overwriting the buffer does no harm, as its data has already
    // been written.
    source->readChunk(block.getData(), 1, &extra, &log);
    if (extra != 0) {
      log.logError("File grew after its size was counted.");
      log.logData("filename", file->getValue());
      log.logDataInt64("expectedSize", static_cast<int64_t>(expected));
      return false;
    }
    source.reset();

    // Puts the next delimiter on a new line. These two bytes were counted with the head during
    // measuring.
    if (output->writeFull(kCrlf, 1, 2, monitor, &log) != 2) {
      log.logError("Failed to write to output..");
      return false;
    }
    addBytesSent(2);
  }

  // The closing line goes out in three writes of 2, 43 and 4 bytes, matching the boundary length
  // plus 6 in Content-Length.
  if (output->writeFull("--", 1, 2, monitor, &log) != 2) {
    log.logError("Failed to write to output...");
    return false;
  }
  addBytesSent(2);
  written = output->writeFull(boundary.getString(), 1, static_cast<DWORD>(boundary.getSize()), monitor, &log);
  if (written != static_cast<DWORD>(boundary.getSize())) {
    log.logError("Failed to write to output....");
    return false;
  }
  addBytesSent(written);
  if (output->writeFull("--\r\n", 1, 4, monitor, &log) != 4) {
    log.logError("Failed to write to output.....");
    return false;
  }
  addBytesSent(4);

  log.logDataInt64("numBytesSent", NumBytesSent.load(std::memory_order_relaxed));
  // A memory buffer sends no reply, so a completely written request is already success.
  if (toMemory) return true;
  log.logInfo("Upload sent, fetching HTTP response...");
  // For a network upload the result is that of fetching the response, not just of sending. The
  // same monitor is passed on to that step.
  return fetchUploadResponse(monitor);
}
