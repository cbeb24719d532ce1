// The upload engine's response reader: the head up to its blank line (interim 1xx
// answers passed over), then a chunked, length-delimited or close-delimited body.
#include <cstring>

#include "compress/Gzip.h"
#include "core/DataBuffer.h"
#include "core/LogBase.h"
#include "core/Logger.h"
#include "core/ProgressEvent.h"
#include "core/StringBuffer.h"
#include "core/encoding/Charset.h"
#include "net/ClsSocket.h"
#include "net/Socket2.h"
#include "platform/WinSock.h"
#include "upload/ClsUpload.h"
#include "upload/HttpResponseHeader.h"

namespace {

// A DataBuffer counts its bytes in 32 bits.
const ULONGLONG kMaxBodyBytes = 0xFFFFFFFFull;
// Interim answers a server may send before its final one.
const int kMaxInterimResponses = 100;
// Trailer lines read after the last chunk.
const int kMaxTrailerLines = 100;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// "chunked" counts when it is the last of the listed transfer codings.
bool lastCodingIsChunked(const StringBuffer& value) {
  const char* s = value.getString();
  const char* end = s + value.getSize();
  while (end > s && (isBlank(end[-1]) || end[-1] == ',')) --end;
  const char* start = end;
  while (start > s && start[-1] != ',') --start;
  while (start < end && isBlank(*start)) ++start;
  StringBuffer last;
  last.appendN(start, static_cast<int>(end - start));
  return last.equalsIgnoreCase("chunked");
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class ChunkLine { kEmpty, kSize, kInvalid, kTooLarge };

// A chunk-size line: hex digits, then optional blanks, then nothing, a ';' extension,
// or the line end.
ChunkLine parseChunkSize(const char* line, DWORD& size) {
  const char* p = line;
  while (isBlank(*p)) ++p;
  if (*p == '\r' || *p == '\n' || *p == '\0') return ChunkLine::kEmpty;
  ULONGLONG value = 0;
  bool digits = false;
  for (int d; (d = hexDigit(*p)) >= 0; ++p) {
    value = value * 16 + static_cast<ULONGLONG>(d);
    if (value > kMaxBodyBytes) return ChunkLine::kTooLarge;
    digits = true;
  }
  while (isBlank(*p)) ++p;
  if (!digits || !(*p == ';' || *p == '\r' || *p == '\n' || *p == '\0')) return ChunkLine::kInvalid;
  size = static_cast<DWORD>(value);
  return ChunkLine::kSize;
}

// Inflated response bodies stop here, which bounds memory, or at 1032 times their
// compressed size when that is smaller: deflate's best is two bits for 258 bytes
// (1032 to 1), so a layer that claims more is not deflate data.
const ULONGLONG kMaxInflatedBody = 1ull << 30;
const ULONGLONG kMaxInflateRatio = 1032;

enum class Coding { kGzip, kOther };

// The codings of a Transfer-Encoding or Content-Encoding value, in the order they
// were applied; "identity" (and, for transfer codings, "chunked") add nothing.
void listCodings(const StringBuffer& value, bool transfer, Coding* out, int& count, int max) {
  const char* p = value.getString();
  while (*p != '\0') {
    while (*p == ',' || isBlank(*p)) ++p;
    const char* start = p;
    while (*p != '\0' && *p != ',' && *p != ';') ++p;
    const char* end = p;
    while (end > start && isBlank(end[-1])) --end;
    while (*p != '\0' && *p != ',') ++p;  // parameters of a coding
    if (end == start) continue;
    StringBuffer name;
    name.appendN(start, static_cast<int>(end - start));
    if (name.equalsIgnoreCase("identity") || (transfer && name.equalsIgnoreCase("chunked"))) continue;
    if (count < max)
      out[count] = (name.equalsIgnoreCase("gzip") || name.equalsIgnoreCase("x-gzip")) ? Coding::kGzip : Coding::kOther;
    ++count;
  }
}

// Undoes the gzip codings the server names for the body; a body the server did
// not call gzip is never touched, whatever its first bytes. On any failure the
// body stays as received.
void inflateGzipBody(const HttpResponseHeader& header, DataBuffer& body, LogBase& log) {
  const int kMaxCodings = 8;
  Coding codings[kMaxCodings];
  int count = 0;
  StringBuffer value;
  if (header.getResponseField("Transfer-Encoding", value)) listCodings(value, true, codings, count, kMaxCodings);
  value.clear();
  if (header.getResponseField("Content-Encoding", value)) listCodings(value, false, codings, count, kMaxCodings);
  if (count == 0 || body.getSize() == 0) return;
  bool gzipOnly = count <= kMaxCodings;
  for (int i = 0; gzipOnly && i < count; ++i) gzipOnly = codings[i] == Coding::kGzip;
  if (!gzipOnly) {
    log.logInfo("Response body has a coding other than gzip; kept as received.");
    return;
  }
  DataBuffer current;
  for (int layer = 0; layer < count; ++layer) {
    const DataBuffer& in = layer == 0 ? body : current;
    ULONGLONG limit = static_cast<ULONGLONG>(in.getSize()) * kMaxInflateRatio;
    if (limit > kMaxInflatedBody) limit = kMaxInflatedBody;
    DataBuffer inflated;
    bool tooLarge = false;
    if (!Gzip::inflateGzipBufferLimited(in, inflated, limit, &tooLarge, &log)) {
      log.logError(tooLarge ? "Decompressed response body too large" : "Response body is not valid gzip data");
      log.logInfo("Response body kept as received.");
      return;
    }
    current.clear();
    current.takeData(&inflated);
  }
  log.logDataInt64("inflatedSize", static_cast<int64_t>(current.getSize()));
  log.logInfo("Response body inflated from gzip.");
  body.clear();
  body.takeData(&current);
}

void logLine(LogBase& log, const char* tag, XString& line) {
  StringBuffer text;
  text.append(line.getUtf8());
  text.trim2();
  log.logData(tag, text.getString());
}

}  // namespace

bool ClsUpload::fetchUploadResponse(ProgressMonitor*) {
  ResponseStatus.store(0, std::memory_order_relaxed);
  ResponseHeader.clear();
  ResponseBody.clear();
  return readUploadResponse();
}

void ClsUpload::logHeaderReceiveFailure(const char* message) {
  if (eventSink && eventSink->queryFlag()) m_log.logError("Aborted by application");
  m_log.logError(message);
  StringBuffer socketLog;
  socket->copyLastErrorText(socketLog);
  m_log.logData("socketLog", socketLog.getString());
}

bool ClsUpload::readUploadResponse() {
  LogBase& log = m_log;
  if (!socket) {
    log.logError("No connection to read the HTTP response from");
    return false;
  }
  XString blankLine;
  blankLine.setFromUtf8("\r\n\r\n");
  ResponseHeader.clear();
  if (!socket->ReceiveUntilMatch(blankLine, ResponseHeader, eventSink, log)) {
    logHeaderReceiveFailure("Failed to receive until double-CRLF");
    return false;
  }

  HttpResponseHeader header;
  for (int interim = 0;; ++interim) {
    header.parseResponseHeader(ResponseHeader.getUtf8());
    const int32_t code = header.getStatusCode();
    if (code < 100 || code > 199) break;
    if (interim == kMaxInterimResponses) {
      log.logError("Too many interim responses");
      return false;
    }
    if (code == 100) {
      log.logInfo("Processing 100 CONTINUE response..");
    } else {
      log.logInfo("Processing interim response..");
      log.logData("statusLine", header.getStatusLine().getString());
    }
    ResponseHeader.clear();
    if (!socket->ReceiveUntilMatch(blankLine, ResponseHeader, eventSink, log)) {
      logHeaderReceiveFailure("Failed to receive after 100 Continue");
      return false;
    }
  }

  const int32_t status = header.getStatusCode();
  ResponseStatus.store(static_cast<DWORD>(status), std::memory_order_relaxed);
  if (status == 0) {
    log.logError("Received unexpected HTTP response");
    log.logData("statusLine", header.getStatusLine().getString());
    return false;
  }

  ResponseBody.clear();
  if (!readResponseBody(header)) {
    log.logError("Failed to fetch response data.");
    return false;
  }

  inflateGzipBody(header, ResponseBody, log);
  return true;
}

bool ClsUpload::readResponseBody(const HttpResponseHeader& header) {
  LogBase& log = m_log;
  StringBuffer codings;
  if (header.getResponseField("Transfer-Encoding", codings) && lastCodingIsChunked(codings)) return readChunkedBody();

  // These answers never carry a body, whatever their head says.
  const int32_t status = header.getStatusCode();
  if (status == 204 || status == 304) return true;

  if (header.hasBadContentLength()) {
    log.logError("Invalid Content-Length in HTTP response");
    log.logData("contentLength", header.getContentLengthText().getString());
    return false;
  }
  if (header.hasContentLength()) {
    const ULONGLONG n = header.getContentLength();
    if (n == 0) return true;
    log.logDataInt64("contentLength", static_cast<int64_t>(n));
    if (n > kMaxBodyBytes - ResponseBody.getSize()) {
      log.logError("Response body too large");
      return false;
    }
    if (!socket->ReceiveN(static_cast<DWORD>(n), ResponseBody, eventSink, true, log)) {
      Charset cp1252;
      cp1252.setByCodePage(1252);
      StringBuffer headText;
      header.getResponseHeaderText(headText, cp1252);
      log.logData("responseHeader", headText.getString());
      log.logError("Failed to read response data.");
      return false;
    }
    return true;
  }
  return readBodyToClose();
}

bool ClsUpload::readChunkedBody() {
  LogBase& log = m_log;
  for (;;) {
    XString line;
    if (!socket->receiveToCRLF(line, eventSink, log)) {
      log.logError("Failed to response chunk size");
      return false;
    }
    DWORD size = 0;
    switch (parseChunkSize(line.getUtf8(), size)) {
      case ChunkLine::kEmpty:
        return true;
      case ChunkLine::kInvalid:
        log.logError("Invalid chunk size in HTTP response");
        logLine(log, "chunkSizeLine", line);
        return false;
      case ChunkLine::kTooLarge:
        log.logError("Chunk size too large");
        logLine(log, "chunkSizeLine", line);
        return false;
      case ChunkLine::kSize:
        break;
    }
    if (size == 0) {
      // Trailer fields up to the blank line; the body is complete whatever they hold.
      for (int i = 0; i < kMaxTrailerLines; ++i) {
        XString trailer;
        if (!socket->receiveToCRLF(trailer, eventSink, log)) break;
        if (std::strcmp(trailer.getUtf8(), "\r\n") == 0) break;
      }
      return true;
    }
    if (size > kMaxBodyBytes - ResponseBody.getSize()) {
      log.logError("Response body too large");
      return false;
    }
    if (!socket->ReceiveN(size, ResponseBody, eventSink, true, log)) {
      log.logError("Failed to get chunked response data");
      return false;
    }
    DataBuffer crlf;
    if (!socket->ReceiveN(2, crlf, eventSink, true, log)) {
      log.logError("Failed to get CRLF in chunked response data");
      return false;
    }
    if (std::memcmp(crlf.getData(), "\r\n", 2) != 0) {
      log.logError("Chunk data not followed by CRLF");
      return false;
    }
  }
}

bool ClsUpload::readBodyToClose() {
  // Without a length the body ends where the server closes the connection.
  for (;;) {
    // The close itself is logged as a receive failure; it is kept only when the
    // read failed for another reason.
    Logger readLog;
    if (socket->ReceiveBytes(ResponseBody, eventSink, readLog)) {
      if (ResponseBody.getSize() == kMaxBodyBytes) {
        m_log.logError("Response body too large");
        return false;
      }
      // Over TLS the server's close_notify ends the body; a bare TCP close may be a cut.
      Socket2* connection = socket->getConnection();
      if (connection && connection->getTlsFlag() && connection->getEndOfSession()) return true;
      continue;
    }
    Socket2* connection = socket->getConnection();
    // An orderly close drops the handle; a reset or a timeout leaves it in place.
    const bool closed = connection && !connection->getTlsFlag() &&
                        connection->getPlainSocket().getSocketHandle() == INVALID_SOCKET;
    if (closed && !(eventSink && eventSink->queryFlag())) return true;
    StringBuffer text;
    readLog.getText(text);
    m_log.logData("receiveLog", text.getString());
    m_log.logError("Failed to read response data");
    return false;
  }
}
