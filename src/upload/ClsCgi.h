// The upload receiver engine: turns a multipart/form-data request into files
// (in memory or saved under UploadDir) and form parameters, and answers the
// receiver object's questions about them. Besides the body handed in from
// memory it reads a request the way a CGI program gets it (environment and
// standard input). All texts it takes and gives are UTF-8.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/ClsBase.h"
#include "core/ClsStringArray.h"
#include "core/DataBuffer.h"
#include "core/ExtPtrArray.h"
#include "core/HashMap.h"
#include "core/StringBuffer.h"
#include "core/XString.h"
#include "platform/WinKernel.h"
#include "platform/WinTypes.h"

class ClsMime;
class UploadedFile;

class ClsCgi : public ClsBase {
 public:
  ClsCgi();
  ~ClsCgi() override;

  ClsCgi(const ClsCgi&) = delete;
  ClsCgi& operator=(const ClsCgi&) = delete;

  // ---- what the receiver object calls ----
  // Parses a multipart/form-data body (without its HTTP header). False when it
  // does not open with a delimiter line (blank lines and blanks may come first), a
  // file could not be saved, the body ends before its closing delimiter or it
  // holds more than MimeMessage2::kMaxParts parts; the parts taken in before
  // stay listed.
  // contentType is the request's Content-Type when the host knows it: an
  // application/x-www-form-urlencoded body is read into parameters, and a type other
  // than that or multipart/form-data fails (null or empty: read as multipart).
  bool Consume(DataBuffer& body, const char* contentType = nullptr);
  // Consume without copying file bytes: files kept in memory point into the
  // body and hold it. Whoever else holds it must not change it while it is shared.
  bool ConsumeShared(const std::shared_ptr<const DataBuffer>& body, const char* contentType = nullptr);
  // Whether Consume reads a body of this Content-Type; false is logged (under
  // "Consume") with the reason, before any of the body need be read.
  bool contentTypeAccepted(const char* contentType);
  // Logs the size-limit refusal in place of Consume.
  void reportUploadTooLarge(int32_t totalBytes);

  int32_t get_NumFilesReceived();
  // The client's file name (without directories); false when none or empty.
  bool GetFilename(int32_t index, XString& out);
  // The saved file's size on disk now, or the in-memory size; 0 for no record.
  uint32_t GetFileSize(int32_t index);
  // The bytes, from memory or loaded from the saved file.
  bool GetFileData(int32_t index, DataBuffer& out);
  // The last value received under that name; out untouched when absent.
  bool GetParam(XString& name, XString& out);
  int32_t get_NumParams();
  // Names are listed trimmed, values with each CRLF made LF.
  bool GetParamName(int32_t index, XString& out);
  bool GetParamValue(int32_t index, XString& out);

  // ---- what the hosts read besides (manifest of a request) ----
  bool GetFileFieldName(int32_t index, XString& out);
  bool GetFileContentType(int32_t index, XString& out);
  // The real path of a saved file; empty (false) for one kept in memory.
  bool GetFileSavedPath(int32_t index, XString& out);
  // The SHA-256 of the file's bytes as received, 64 lower-case hex digits, and their
  // count: taken while the request was read, from where the bytes lie (the body or the
  // file as it was written), so a host needs no copy of them. Consume's log gives the
  // same for each file as "sha256" and "size" in its "part", for hosts that reach the
  // receiver only through its members. False for no record.
  bool GetFileSha256(int32_t index, XString& out, uint64_t* size = nullptr);

  // ---- the CGI road ----
  // Reads the request as a CGI program gets it: REQUEST_METHOD, CONTENT_TYPE,
  // CONTENT_LENGTH and QUERY_STRING from the environment and the body from the
  // input stream (standard input unless setInputStream was called). Logged
  // under "ConsumeCgi" like Consume.
  bool ConsumeCgi();
  // The stream the CGI road reads instead of stdin (null: stdin); not owned.
  void setInputStream(std::FILE* f) { inputStream = f; }
  // fromMemory true: the body in memory (Consume's road); false: the CGI road.
  // With shared set (it holds body), in-memory files borrow their bytes from it.
  bool consumeRequest(bool fromMemory, const DataBuffer& body,
                      const std::shared_ptr<const DataBuffer>& shared = nullptr);

  // ---- fields the receiver object reads and writes directly ----
  uint32_t IdleTimeoutMs;
  // 0 = no limit.
  uint32_t SizeLimitKB;
  XString UploadDir;
  bool SaveToUploadDir;

  // ---- the CGI road's pieces (public for the tests) ----
  // atoi-style reading is refused: -1 when CONTENT_LENGTH is absent, not a plain
  // decimal number, negative or above 4 GiB - 1.
  static int64_t getContentLength();
  bool getContentType(StringBuffer& out);
  // The boundary line ("--" + boundary) from CONTENT_TYPE's boundary parameter.
  bool getBoundary(StringBuffer& out);
  void parseUrlEncodedParams(const char* text, uint32_t n);
  bool consumeMultipartStream(uint32_t contentLength);
  // The name a client's file is saved under: control characters, NUL, '/', '\\' and
  // ':' become '_', an empty, "." or ".." name becomes "upload", a name over 255
  // bytes is cut keeping its extension (never inside a UTF-8 character). True, with
  // what was changed in changes, when the name could not be used as given.
  static bool makeSafeFileName(const StringBuffer& name, StringBuffer& safe, StringBuffer& changes);
  // "%22", "%0D" and "%0A" (the escapes of a form's multipart encoding for '"', CR
  // and LF in names) decoded; any other '%' is left as it is.
  static void decodeFormDataEscapes(StringBuffer& s);
  static const uint8_t* findBytes(const uint8_t* data, uint32_t length, const uint8_t* pattern,
                                  uint32_t patternLength);

 private:
  // False, with the reason logged, when files are to be saved but UploadDir is empty.
  bool saveTargetUsable();
  // What Consume reads the body as: 0 multipart, 1 url-encoded, -1 neither.
  static int bodyKind(const char* contentType);
  bool parseMultipartInMemory(const DataBuffer& body, const std::shared_ptr<const DataBuffer>& shared);
  void logHeaderLines(const char* method);
  // Adds one parameter (UTF-8 name and value) under the lock.
  void addParam(const StringBuffer& name, const StringBuffer& value);
  void addFile(UploadedFile* f);
  UploadedFile* fileAt(int32_t index) const;
  // The Windows-form path a client's file name is saved under (made safe, unique
  // within this request) and its last component; false (logged) when UploadDir is
  // empty or cannot be used.
  bool buildSavePath(const StringBuffer& filename, StringBuffer& windowsPath, StringBuffer& leaf);
  // UploadDir trimmed, ending in a separator; false when empty.
  bool saveDirectory(StringBuffer& dir);
  // Writes a file record's bytes under its save path at once; false (logged, nothing
  // left behind) when the file could not be written whole.
  bool saveFile(UploadedFile& rec, const uint8_t* data, uint32_t n);
  // The record's size, SHA-256 and saved path into the log's current part.
  void logFileRecord(const UploadedFile& rec);
  static void sha256Hex(const uint8_t* data, uint32_t n, StringBuffer& out);

  // Standard-input road. Never reads past *bytesLeft.
 public:
  struct PartSink;

 private:
  bool readStdinBytes(uint32_t* bytesLeft, uint8_t* dest, uint32_t n);
  // Takes more request bytes into lookahead; false when none are left or come.
  bool fillLookahead(uint32_t* bytesLeft, uint32_t want);
  // Copies request bytes up to the next delimiter (pattern at a line start,
  // followed by "--" or padding and CR LF) into sink; done tells a closing one.
  // writeFailed tells a failed sink from a request that ended early.
  bool readUntilBoundary(uint32_t* bytesLeft, const StringBuffer& pattern, PartSink& sink, bool* done,
                         bool* writeFailed);
  bool readPartHeader(uint32_t* bytesLeft, StringBuffer& head);
  // Drops the bytes before the first delimiter line (dashed at the body's start
  // or after a line end, then padding and CR LF or LF) and the line itself; sets
  // streamLf from its line end. False when the body holds no such line.
  bool skipPreamble(uint32_t* bytesLeft, const StringBuffer& dashed);
  std::FILE* input() const { return inputStream ? inputStream : stdin; }
  void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));

  CRITICAL_SECTION lock;
  int32_t requestKind;
  ClsStringArray paramNames;
  // The values as received (a NUL in one too), each CRLF made LF.
  ExtPtrArray paramValues;
  StringBuffer traceFile;
  uint32_t readChunkSize;
  bool abortRequested;
  HashMap params;
  ExtPtrArray files;
  DataBuffer postData;
  StringBuffer statusText;
  // The Content-Type given to Consume ("" when none).
  StringBuffer memoryContentType;
  DataBuffer lookahead;
  std::FILE* inputStream;
  bool stdinClosed;
  // The request being streamed ends its lines with LF alone.
  bool streamLf;
  // The paths the current request saves to, to keep two equal names apart, and
  // the next number to try for each client name.
  std::unordered_set<std::string> savedThisRequest;
  std::unordered_map<std::string, int> nextNumber;
};
