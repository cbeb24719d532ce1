// zvcgi: the receiver engine as a CGI program. A web server runs it for a request with
// the request's metadata in the environment (REQUEST_METHOD, CONTENT_TYPE,
// CONTENT_LENGTH, QUERY_STRING) and its body on standard input; it takes the request
// in through the engine's CGI road and prints a CGI response whose body is a JSON
// manifest of what arrived:
//   {"ok": ..., "error": ..., "files": [{"field", "filename", "content_type", "size",
//    "sha256", "saved_path"}], "params": [{"name", "value"}]}
// with "Status: 200" when the engine succeeded; 400 for a malformed request or body,
// 413 for a body over the size limit; 500 when the server failed (the upload directory
// is unusable, a file could not be saved, no memory, a bad setting) and 507 when the
// upload directory's disk is full. `error` is one line naming the cause; the engine's
// log goes to standard error, which the web server keeps in its error log.
// The web server configures it through the environment:
//   ZVCGI_UPLOAD_DIR      the engine's UploadDir
//   ZVCGI_SAVE            "1": files are written under ZVCGI_UPLOAD_DIR
//   ZVCGI_SIZE_LIMIT_KB   SizeLimitKB (0 or absent: no limit)
// Run by hand with --help for this text.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/HostArgs.h"
#include "common/Manifest.h"
#include "common/ReceiverFaults.h"
#include "core/StringBuffer.h"
#include "core/XString.h"
#include "upload/ClsCgi.h"

namespace {

// The whole text, a NUL in it too.
std::string text(XString& s) {
  s.getUtf8();
  const StringBuffer& b = s.getUtf8Sb();
  return std::string(b.getString(), static_cast<size_t>(b.getSize()));
}

// An environment value as a 32-bit count; false when absent or not a number.
bool parseNumber(const char* s, uint32_t& out) {
  long v = 0;
  if (s == nullptr || !hostargs::parseNumber(s, 0, 0xFFFFFFFFL, v)) return false;
  out = static_cast<uint32_t>(v);
  return true;
}

void respond(int status, const std::string& body) {
  std::printf("Status: %d %s\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: %zu\r\n\r\n", status,
              rcvfaults::reasonPhrase(status), body.size());
  std::fwrite(body.data(), 1, body.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::puts(
        "usage: zvcgi (run by a web server as a CGI program)\n"
        "Takes a multipart/form-data (or url-encoded) request from the CGI environment and\n"
        "standard input through the upload receiver engine and answers with a JSON manifest.\n"
        "  ZVCGI_UPLOAD_DIR      UploadDir\n"
        "  ZVCGI_SAVE=1          SaveToUploadDir\n"
        "  ZVCGI_SIZE_LIMIT_KB   SizeLimitKB (0: no limit)\n"
        "Status: 200 (the engine succeeded); 400 (a malformed request or body), 413 (over\n"
        "the size limit); 500 (the server failed, e.g. the upload directory is unusable),\n"
        "507 (the upload directory's disk is full). The engine's log goes to standard error.");
    return 0;
  }
  ClsCgi engine;
  uint32_t limit = 0;
  const char* limitText = std::getenv("ZVCGI_SIZE_LIMIT_KB");
  if (limitText != nullptr && !parseNumber(limitText, limit)) {
    // The server's setting, not the client's request, is at fault.
    std::fprintf(stderr, "zvcgi: ZVCGI_SIZE_LIMIT_KB is not a number: %s\n", limitText);
    respond(500, manifest::failure("the server's size limit setting is not a number"));
    return 0;
  }
  engine.SizeLimitKB = limit;
  if (const char* dir = std::getenv("ZVCGI_UPLOAD_DIR")) engine.UploadDir.setFromUtf8(dir);
  const char* save = std::getenv("ZVCGI_SAVE");
  engine.SaveToUploadDir = save != nullptr && std::strcmp(save, "1") == 0;

  const bool ok = engine.ConsumeCgi();
  // The accessors clear the log: read both forms at once.
  XString logText, logXml;
  engine.get_LastErrorText(logText, false);
  engine.get_LastErrorXml(logXml, false);
  const std::string log = ok ? std::string() : text(logText);
  const std::unique_ptr<rcvfaults::XmlNode> logTree = rcvfaults::parseXml(ok ? std::string() : text(logXml));

  std::string files;
  for (int32_t i = 0; i < engine.get_NumFilesReceived(); ++i) {
    XString field, filename, type, saved;
    engine.GetFileFieldName(i, field);
    engine.GetFilename(i, filename);
    engine.GetFileContentType(i, type);
    engine.GetFileSavedPath(i, saved);
    // The engine took the digest as the bytes came: no second read or copy of them.
    XString digestText;
    engine.GetFileSha256(i, digestText);
    const std::string digest = text(digestText);
    manifest::append(files, manifest::fileEntry(text(field), text(filename), text(type), engine.GetFileSize(i),
                                                digest, text(saved)));
  }
  std::string params;
  for (int32_t i = 0; i < engine.get_NumParams(); ++i) {
    XString name, value;
    engine.GetParamName(i, name);
    engine.GetParamValue(i, value);
    manifest::append(params, manifest::paramEntry(text(name), text(value)));
  }

  uint32_t length = 0;
  const bool haveLength = parseNumber(std::getenv("CONTENT_LENGTH"), length);
  if (ok) {
    respond(200, manifest::whole(true, std::string(), files, params));
    return 0;
  }
  int status = 413;
  std::string why;
  if (limit != 0 && haveLength && (length >> 10) > limit)
    why = "a body of " + std::to_string(length) + " bytes is over the size limit of " + std::to_string(limit) + " KiB";
  else
    status = rcvfaults::failureStatus(*logTree, engine.SaveToUploadDir, text(engine.UploadDir), length, why);
  // The log names the user, the module and the server's paths: the web server's error
  // log has it, the client only the one line.
  std::fprintf(stderr, "zvcgi: %s%s\n%s\n", why.c_str(),
               status >= 500 ? (" (upload directory " + text(engine.UploadDir) + ")").c_str() : "", log.c_str());
  respond(status, manifest::whole(false, why, files, params));
  return 0;
}
