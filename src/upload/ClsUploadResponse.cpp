// The upload engine's response reader: the head up to its blank line (interim 1xx
// answers passed over), then a chunked, length-delimited or close-delimited body.
#include <cstring>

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

  if (ResponseBody.getSize() > 10 && ResponseBody.getData()[0] == 0x1F && ResponseBody.getData()[1] == 0x8B) {
    // No gzip inflater in this build yet.
    log.logInfo("Response body is gzip data; kept as received.");
  }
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
      continue;
    }
    Socket2* connection = socket->getConnection();
    // An orderly close drops the handle; a reset or a timeout leaves it in place.
    const bool closed = connection && connection->getPlainSocket().getSocketHandle() == INVALID_SOCKET;
    if (closed && !(eventSink && eventSink->queryFlag())) return true;
    StringBuffer text;
    readLog.getText(text);
    m_log.logData("receiveLog", text.getString());
    m_log.logError("Failed to read response data");
    return false;
  }
}
