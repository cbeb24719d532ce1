// zvupload: command-line host of the upload control. It drives the control the way a
// script does: created by ProgID, every member reached by name through IDispatch, the
// events taken through the control's connection point. It reads URLs and reports
// failures the way curl users expect (see --help).
#include <uriparser/Uri.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "common/HostArgs.h"
#include "common/HostMessages.h"
#include "platform/WinConsole.h"
#include "platform/WinKernel.h"
#include "platform/com/ComActivation.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/com/Dispatch.h"
#include "platform/com/OleAuto.h"

namespace {

const char* const kProgId = "Zorvane.Upload.1";
const char* const kHostVersion = "1.1";

// Exit codes; curl's numbers where they mean the same.
enum Exit : int {
  kOk = 0,
  kFailed = 1,
  kUsage = 2,
  kBadUrl = 3,
  kHostNotFound = 6,
  kCannotConnect = 7,
  kCutShort = 18,
  kHttpError = 22,
  kFileUnreadable = 26,
  kTimedOut = 28,
  kTlsFailed = 35,
  kNoAnswer = 52,
  kCertNotVerified = 60,
  kCaFile = 77,
  // 128 plus 2, the number of SIGINT, as shells report a program that Ctrl-C ended.
  kInterrupted = 130,
};

const char kHelp[] =
    "usage: zvupload [options] URL\n"
    "Uploads form parameters and files as one multipart/form-data POST through the\n"
    "upload control (Zorvane.Upload.1), then prints the HTTP status and the answer.\n"
    "\n"
    "  URL                       http://[user:password@]host[:port][/path][?query] or https://...\n"
    "  --param NAME=VALUE        form parameter (repeatable, sent in order)\n"
    "  --file NAME=PATH          file to upload (repeatable, sent in order)\n"
    "  --header 'Name: value'    extra request header (repeatable)\n"
    "  --user USER:PASS          Basic credentials for the server (instead of the URL's)\n"
    "  --proxy HOST:PORT         HTTP proxy\n"
    "  --proxy-user USER:PASS    Basic credentials for the proxy\n"
    "  --cacert FILE             trust the CA certificates (PEM) in FILE for this run\n"
    "                            (sets ZORVANE_CA_FILE), besides the system's\n"
    "  --timeout MS              idle timeout in milliseconds (default 30000; 0 = no limit)\n"
    "  --chunk-size N            bytes per socket send (the control's ChunkSize, 300..3000000;\n"
    "                            default 65535; the socket uses at most 2000000)\n"
    "  --background              upload on a background thread and poll its progress\n"
    "  --dump-request FILE       write the request to FILE and send nothing\n"
    "  -f, --fail                exit with 22 when the server answers 400 or above\n"
    "  -v, --verbose             also print the control's log (LastErrorText)\n"
    "  --quiet                   no progress meter\n"
    "  -h, --help                this text\n"
    "  --version                 the versions of this program and of the control\n"
    "Every option that takes a value also takes it as --option=value.\n"
    "\n"
    "On success the status goes to standard output on a line of its own, then the\n"
    "answer's body. A failure prints one line on standard error (with --verbose also\n"
    "the control's log). Without --fail an HTTP error status still exits 0.\n"
    "\n"
    "exit codes:\n"
    "   0  success\n"
    "   1  any other failure (also a scheme other than http and https)\n"
    "   2  usage error (options)\n"
    "   3  malformed URL\n"
    "   6  host not found\n"
    "   7  cannot connect\n"
    "  18  the answer was cut short (less than its Content-Length, or a TLS close\n"
    "      without close_notify)\n"
    "  22  HTTP status 400 or above, with --fail\n"
    "  26  a file cannot be read\n"
    "  28  timed out\n"
    "  35  the TLS handshake failed\n"
    "  52  the server closed the connection without an answer\n"
    "  60  the server's certificate could not be verified\n"
    "  77  the CA file (--cacert or ZORVANE_CA_FILE) cannot be read or holds no\n"
    "      certificate\n"
    "  130 interrupted (Ctrl-C)\n"
    "\n"
    "The control is found through the registry file that ZORVANE_REGISTRY names\n"
    "(register it with zvregsvr). For https:// the server's certificate is checked\n"
    "against the system's CA certificates and those of the PEM file that\n"
    "ZORVANE_CA_FILE names (--cacert sets it for one run).\n";

// Goes from 0 to 1 once and is not reset. onCtrl sets it; the background loop in run and the event
// sink read it to ask the control for an abort, and classifyFailure reads it to name the cause.
volatile std::sig_atomic_t g_interrupted = 0;

// Returning TRUE tells the system that the event is dealt with, so the first Ctrl-C leaves the
// process running and the upload is wound down through the control. Other events get FALSE and
// fall to the next handler.
BOOL onCtrl(DWORD type) {
  if (type != CTRL_C_EVENT) return FALSE;
  if (g_interrupted) std::_Exit(kInterrupted);  // a second Ctrl-C does not wait for the upload
  g_interrupted = 1;
  return TRUE;
}

// What the command line asks for. parseArgs fills it, with parseUrl as its last step; after that
// it is passed on as const. Pairs stay in vectors because parameters, files and headers are handed
// to the control in the order given, duplicates included.
struct Options {
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user, password, proxyHost, proxyUser, proxyPassword, dumpFile, caFile;
  // Set by --user so that parseUrl leaves credentials in the URL alone, wherever the option stands
  // on the line.
  bool userGiven = false;
  long proxyPort = 0;
  // Negative means not given. Zero cannot serve for that here, because --timeout 0 is a valid
  // request for no limit.
  long timeoutMs = -1;
  long chunkSize = 0;  // 0: the control's default
  bool background = false;
  bool quiet = false;
  bool failOnHttpError = false;
  bool verbose = false;
  bool help = false;
  bool version = false;
  std::string url;
  // Derived from url by parseUrl: host is percent-decoded, while path keeps its escapes and
  // carries the query string with it.
  std::string host, path;
  long port = 0;
  bool ssl = false;
};

// A usage error: one line, then the pointer to --help.
struct UsageError {
  // The exit code that main returns. Option errors keep the default; parseUrl sets kBadUrl for a
  // malformed URL and kFailed for a well-formed one that is not supported.
  std::string text;
  int code = kUsage;
};

// Cuts at the first separator, so "a=b=c" gives "a" and "b=c". An empty right part is accepted
// ("a="), an empty left part is not ("=x"). On failure a and b keep their values. The string s
// must not be the same object as a, which is written before s is read for the last time.
bool splitAt(const std::string& s, char sep, std::string& a, std::string& b) {
  const size_t at = s.find(sep);
  if (at == std::string::npos || at == 0) return false;
  a = s.substr(0, at);
  b = s.substr(at + 1);
  return true;
}

using hostargs::parseNumber;

// ---- URLs (RFC 3986, by uriparser) ----

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Bytes a URL may not hold as they are (spaces, controls, non-ASCII, a few
// delimiters) are percent-encoded; a '%' that already starts an escape stays.
std::string encodeForParsing(const std::string& url) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    // Needs two hex digits after the percent sign. "%41" is kept, while "100%" becomes "100%25"
    // and a final "%4" becomes "%254".
    const bool escapeStart = c == '%' && i + 2 < url.size() && isHex(url[i + 1]) && isHex(url[i + 2]);
    // The range test must come before strchr: given a NUL, strchr finds the terminator of its
    // list. A space turns into %20, and a two-byte UTF-8 letter such as C3 A9 into %C3%A9.
    if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr || (c == '%' && !escapeStart)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// uriparser gives each component as two pointers into the parsed text, without a terminating NUL.
// A missing component and an empty one both come out as "", so callers that must tell them apart
// test the first pointer themselves.
std::string rangeText(const UriTextRangeA& r) {
  if (r.first == nullptr || r.afterLast == nullptr) return std::string();
  return std::string(r.first, r.afterLast);
}

// One pass from left to right, so a decoded percent sign does not start a new escape: "%2541"
// gives "%41". An incomplete escape is copied as it stands. The hex test beforehand also means
// that stoi cannot throw here.
std::string percentDecoded(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Turns the URL into host, port, path and ssl, plus the credentials when --user gave none. It
// throws UsageError on the first problem, and must run after the whole command line is read
// because it depends on userGiven.
void parseUrl(Options& o) {
  // The parsed URI points into this string, so it has to stay alive and unchanged until the last
  // rangeText call below.
  const std::string text = encodeForParsing(o.url);
  UriUriA uri;
  const char* errorPos = nullptr;
  if (uriParseSingleUriA(&uri, text.c_str(), &errorPos) != URI_SUCCESS)
    throw UsageError{"malformed URL: " + o.url, kBadUrl};
  // Built after the parse succeeded, so it releases a URI that was filled in, and does so as well
  // when one of the checks below throws.
  struct Free {
    UriUriA* u;
    ~Free() { uriFreeUriMembersA(u); }
  } freeLater{&uri};

  std::string scheme = rangeText(uri.scheme);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  if (scheme == "http") {
    o.ssl = false;
  } else if (scheme == "https") {
    o.ssl = true;
  } else {
    // A URL without a scheme, such as "example.com/a", also ends here: it parses as a relative
    // reference whose scheme is empty. The exit code is therefore 1 and not the 3 of a malformed
    // URL.
    throw UsageError{"the URL must begin with http:// or https://: " + o.url, kFailed};
  }
  if (uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr)
    throw UsageError{"IPv6 addresses are not supported: " + o.url, kFailed};
  // Decoding undoes the escapes that encodeForParsing added for non-ASCII names. It can also bring
  // out a space or control character, as "a%20b" does, which is why the loop below checks the
  // decoded form.
  o.host = percentDecoded(rangeText(uri.hostText));
  if (o.host.empty()) throw UsageError{"no host name in URL: " + o.url, kBadUrl};
  // A space or a control character cannot be part of a host name.
  for (char c : o.host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) throw UsageError{"malformed URL: " + o.url, kBadUrl};
  // The scheme's default is set first and parseNumber overwrites it when the URL names a port. A
  // port that is present must be a number from 1 to 65535.
  o.port = o.ssl ? 443 : 80;
  const std::string port = rangeText(uri.portText);
  if (uri.portText.first != nullptr && !parseNumber(port, 1, 65535, o.port))
    throw UsageError{"bad port in URL: " + o.url, kBadUrl};

  std::string path;
  for (const UriPathSegmentA* seg = uri.pathHead; seg != nullptr; seg = seg->next) path += "/" + rangeText(seg->text);
  if (path.empty()) path = "/";
  if (uri.query.first != nullptr) path += "?" + rangeText(uri.query);
  o.path = path;  // the fragment stays here

  if (uri.userInfo.first != nullptr && !o.userGiven) {
    const std::string info = rangeText(uri.userInfo);
    // The split comes before the decoding, so an escaped colon stays part of the user name:
    // "a%3Ab:c" gives user "a:b" and password "c". Without a colon the whole text is the user and
    // the password is empty.
    const size_t colon = info.find(':');
    o.user = percentDecoded(info.substr(0, colon));
    o.password = colon == std::string::npos ? std::string() : percentDecoded(info.substr(colon + 1));
  }
}

// ---- options ----

void parseArgs(int argc, char** argv, Options& o) {
  // The options that need a value. An option whose branch below reads v must be listed here;
  // otherwise "--name=value" would be refused and "--name value" would leave v empty and treat the
  // value as the next argument.
  static const char* const kValued[] = {"--param",   "--file",       "--header",       "--user",
                                        "--proxy",   "--proxy-user", "--timeout",      "--chunk-size",
                                        "--dump-request", "--cacert"};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string v;
    bool hasValue = false;
    // Just arguments that begin with two dashes are split at "=", so a URL with "?a=b" stays
    // whole. The first "=" counts: "--param=a=b" gives the option "--param" and the value "a=b",
    // which is split again further down.
    if (arg.compare(0, 2, "--") == 0) {
      const size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        v = arg.substr(eq + 1);
        arg.resize(eq);
        hasValue = true;
      }
    }
    const bool valued = std::find_if(std::begin(kValued), std::end(kValued),
                                     [&](const char* n) { return arg == n; }) != std::end(kValued);
    if (valued && !hasValue) {
      if (i + 1 >= argc) throw UsageError{"missing value after " + arg};
      // The next argument is taken as the value whatever it looks like, even when it begins with a
      // dash.
      v = argv[++i];
    } else if (!valued && hasValue) {
      throw UsageError{"option " + arg + " takes no value"};
    }

    std::string a, b;
    if (arg == "--param" || arg == "--file") {
      if (!splitAt(v, '=', a, b)) throw UsageError{"expected NAME=VALUE after " + arg + ", got '" + v + "'"};
      (arg == "--param" ? o.params : o.files).emplace_back(a, b);
    } else if (arg == "--header") {
      if (!splitAt(v, ':', a, b)) throw UsageError{"expected 'Name: value' after --header, got '" + v + "'"};
      // Blanks after the colon are dropped: "X-Id:  7" gives the value "7". A value of nothing but
      // blanks becomes empty, and the header is still added.
      const size_t start = b.find_first_not_of(" \t");
      o.headers.emplace_back(a, start == std::string::npos ? std::string() : b.substr(start));
    } else if (arg == "--user" || arg == "--proxy-user") {
      // The first colon ends the user name, so a password may contain colons. The message leaves
      // the value out, since printing it would show the password.
      if (!splitAt(v, ':', a, b)) throw UsageError{"expected USER:PASS after " + arg};
      (arg == "--user" ? o.user : o.proxyUser) = a;
      (arg == "--user" ? o.password : o.proxyPassword) = b;
      if (arg == "--user") o.userGiven = true;
    } else if (arg == "--proxy") {
      // The last colon separates the port, and the host before it must not be empty. parseNumber
      // stores the port directly in the options.
      const size_t colon = v.rfind(':');
      if (colon == std::string::npos || colon == 0 || !parseNumber(v.substr(colon + 1), 1, 65535, o.proxyPort))
        throw UsageError{"expected HOST:PORT after --proxy, got '" + v + "'"};
      o.proxyHost = v.substr(0, colon);
    } else if (arg == "--timeout") {
      // The upper limit is the largest value that fits the 32-bit VT_I4 in which Control::long_
      // passes it on.
      if (!parseNumber(v, 0, 2147483647, o.timeoutMs))
        throw UsageError{"expected milliseconds after --timeout, got '" + v + "'"};
    } else if (arg == "--chunk-size") {
      if (!parseNumber(v, 300, 3000000, o.chunkSize))
        throw UsageError{"expected a size from 300 to 3000000 after --chunk-size, got '" + v + "'"};
    } else if (arg == "--dump-request") {
      if (v.empty()) throw UsageError{"empty file name after " + arg};
      o.dumpFile = v;
    } else if (arg == "--cacert") {
      if (v.empty()) throw UsageError{"empty file name after " + arg};
      o.caFile = v;
    } else if (arg == "--background") {
      o.background = true;
    } else if (arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "--fail" || arg == "-f") {
      o.failOnHttpError = true;
    } else if (arg == "--verbose" || arg == "-v") {
      o.verbose = true;
    } else if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg == "--version") {
      o.version = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw UsageError{"unknown option " + arg};
    } else if (o.url.empty()) {
      o.url = arg;
    } else {
      throw UsageError{"more than one URL: " + arg};
    }
  }
  // Help and version need no URL. The whole line has been read by then, so a wrong option next to
  // --help is still reported as an error.
  if (o.help || o.version) return;
  if (o.url.empty()) throw UsageError{"no URL given"};
  // Comes last so that a --user placed after the URL still takes precedence over the URL's
  // credentials.
  parseUrl(o);
}

// Why a file cannot be read ("" when it is a readable regular file).
std::string unreadable(const std::string& path) {
  // Goes from the cheap tests to the real one: file type first, then an actual open, which shows
  // missing permissions. The type test has to precede the open, because opening a named pipe could
  // block.
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (ec) return ec.message();
  if (std::filesystem::is_directory(st)) return std::strerror(EISDIR);
  if (!std::filesystem::is_regular_file(st)) return "not a regular file";
  std::FILE* fp = std::fopen(path.c_str(), "rb");
  if (fp == nullptr) return std::strerror(errno);
  std::fclose(fp);
  return std::string();
}

// Each file must be a readable regular file before anything is sent.
bool checkFiles(const Options& o) {
  // Stops at the first bad file. Should a file become unreadable after this check, the control's
  // log reports it and classifyFailure gives the same exit code.
  for (const auto& f : o.files) {
    const std::string& path = f.second;
    const std::string why = unreadable(path);
    if (!why.empty()) {
      std::fprintf(stderr, "zvupload: cannot read file '%s' (--file %s): %s\n", path.c_str(), f.first.c_str(),
                   why.c_str());
      return false;
    }
  }
  return true;
}

// --cacert stands for ZORVANE_CA_FILE in this run. A CA file that cannot be read is
// an error before anything is sent: passed over, it would make the server's
// certificate fail for a reason that is not the real one.
bool useCaFile(const Options& o) {
  // Set before main creates the control, and in place of any value the variable already had. It is
  // set even when the check below is skipped for plain http or a dump.
  if (!o.caFile.empty() && !SetEnvironmentVariableA("ZORVANE_CA_FILE", o.caFile.c_str())) {
    std::fputs("zvupload: cannot set ZORVANE_CA_FILE\n", stderr);
    return false;
  }
  // Only TLS reads it.
  if (!o.ssl || !o.dumpFile.empty()) return true;
  // With no buffer the call returns the size needed, including the terminating NUL: 0 when unset,
  // 1 when empty, 7 for "/a.pem".
  const DWORD need = GetEnvironmentVariableA("ZORVANE_CA_FILE", nullptr, 0);
  if (need <= 1) return true;  // unset or empty: the system's CA certificates only
  std::string path(need, '\0');
  // The second call returns the length without the NUL, 6 for "/a.pem", and the resize cuts the
  // string to it. With the NUL left in, the path would not equal what was set.
  path.resize(GetEnvironmentVariableA("ZORVANE_CA_FILE", path.data(), need));
  // The message names the place the path came from, so that the user knows whether to correct the
  // option or the environment.
  const char* origin = o.caFile.empty() ? "ZORVANE_CA_FILE" : "--cacert";
  const std::string why = unreadable(path);
  if (!why.empty()) {
    std::fprintf(stderr, "zvupload: cannot read the CA file '%s' (%s): %s\n", path.c_str(), origin, why.c_str());
    return false;
  }
  // A file without one certificate in it is as useless as a missing one.
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Looks for a PEM header line and nothing more; whether the certificate can be parsed is not
  // decided here.
  if (text.find("-----BEGIN CERTIFICATE-----") == std::string::npos &&
      text.find("-----BEGIN TRUSTED CERTIFICATE-----") == std::string::npos) {
    std::fprintf(stderr, "zvupload: cannot use the CA file '%s' (%s): it holds no PEM certificate\n", path.c_str(),
                 origin);
    return false;
  }
  return true;
}

// ---- text and values ----

// Command-line text is UTF-8; invalid UTF-8 gives a null (empty) BSTR.
BSTR newBstr(const std::string& utf8) { return ZvSysAllocStringUtf8(utf8.c_str()); }

// A null BSTR gives an empty string. The BSTR is not freed; it stays with the VARIANT or caller
// that holds it.
std::string fromBstr(BSTR b) {
  std::string out;
  if (b != nullptr) ZvBstrToUtf8(b, out);
  return out;
}

// ---- the control, by name ----

class Control {
 public:
  // Borrows the pointer without AddRef or Release. main holds the reference, so a Control must not
  // be used after main releases it.
  explicit Control(IDispatch* d) : disp_(d) {}

  // Looks the name up anew for each call. On failure it prints the message itself, so callers just
  // pass the failure on. The name's BSTR is freed before the result is examined, so neither path
  // leaks it.
  bool id(const char* name, DISPID& out) {
    BSTR n = newBstr(name);
    LPOLESTR names[1] = {n};
    const HRESULT hr = disp_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &out);
    SysFreeString(n);
    if (FAILED(hr)) {
      std::fprintf(stderr, "zvupload: the control does not know %s\n", name);
      return false;
    }
    return true;
  }

  // args in the script's order; the automation convention wants them reversed.
  bool invoke(const char* name, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
    // The arguments belong to invoke from here on, and both the early return and the normal path
    // clear them. Callers can build them inline with text_ and long_ and must not clear them
    // afterwards.
    DISPID member = 0;
    if (!id(name, member)) {
      for (VARIANT& a : args) VariantClear(&a);
      return false;
    }
    // A shallow copy: both vectors now hold the same BSTR pointers, so exactly one of them may be
    // cleared, and that is reversed. For AddParam(name, value) the value lands in slot 0 and the
    // name in slot 1.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID putId = DISPID_PROPERTYPUT;
    DISPPARAMS dp = {reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    // In automation the new value of a property is a named argument with the id
    // DISPID_PROPERTYPUT; a property put without it is not a valid call.
    if (flags == DISPATCH_PROPERTYPUT) {
      dp.rgdispidNamedArgs = &putId;
      dp.cNamedArgs = 1;
    }
    EXCEPINFO ex;
    // Zeroed because the three strings are freed below whether or not the control filled them in,
    // and SysFreeString accepts null.
    std::memset(&ex, 0, sizeof ex);
    UINT argErr = 0;
    // Takes the return value when the caller does not want one, so that a string or array returned
    // by the control is still released. When the caller passed a result, this stays empty and
    // clearing it does nothing.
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
      std::fprintf(stderr, "zvupload: calling %s failed with %s\n", name, hostmsg::describeHresult(hr).c_str());
      return false;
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
  // Converts in place, so a property may come in whatever type can be turned into VT_I4. When the
  // read itself fails, out keeps its value; when the conversion fails, it becomes 0 and a message
  // is printed.
  bool getLong(const char* name, long& out) {
    VARIANT r;
    VariantInit(&r);
    if (!invoke(name, DISPATCH_PROPERTYGET, {}, &r)) return false;
    const bool ok = SUCCEEDED(VariantChangeType(&r, &r, 0, VT_I4));
    out = ok ? r.lVal : 0;
    VariantClear(&r);
    if (!ok) std::fprintf(stderr, "zvupload: %s is not a number\n", name);
    return ok;
  }
  // A count the control keeps as an unsigned 32-bit number.
  bool getCount(const char* name, unsigned long long& out) {
    long v = 0;
    if (!getLong(name, v)) return false;
    // Recovers counts above the signed range: 3000000000 arrives as -1294967296, and the cast to
    // 32 unsigned bits restores it before it is widened. Widening the signed value directly would
    // give a huge number.
    out = static_cast<uint32_t>(v);
    return true;
  }
  bool getText(const char* name, std::string& out) {
    VARIANT r;
    VariantInit(&r);
    if (!invoke(name, DISPATCH_PROPERTYGET, {}, &r)) return false;
    // A property of another type reads as empty text and still counts as success; false means that
    // the call failed.
    out = r.vt == VT_BSTR ? fromBstr(r.bstrVal) : std::string();
    VariantClear(&r);
    return true;
  }
  // A VT_ARRAY|VT_UI1 result of a property or a method without arguments; the caller
  // owns *out (VariantClear) and reads its bytes in place.
  bool getByteArray(const char* name, WORD flags, VARIANT* out) {
    // Initialised before the call, so that out is a valid empty VARIANT even when the name lookup
    // fails.
    VariantInit(out);
    return invoke(name, flags, {}, out);
  }
  bool getBytes(const char* name, WORD flags, std::string& out) {
    VARIANT r;
    if (!getByteArray(name, flags, &r)) return false;
    out.clear();
    const void* data = nullptr;
    const size_t n = accessBytes(r, &data);
    if (n != 0) out.assign(static_cast<const char*>(data), n);
    unaccessBytes(r);
    VariantClear(&r);
    return true;
  }
  // Locks the array and returns its byte count. The pointer is valid until unaccessBytes, which
  // must run before VariantClear because a locked array cannot be destroyed. The result is 0 with
  // a null pointer when v is not a one-dimensional byte array or cannot be locked; an empty array
  // also gives 0.
  static size_t accessBytes(VARIANT& v, const void** data) {
    *data = nullptr;
    if (v.vt != (VT_ARRAY | VT_UI1) || v.parray == nullptr || v.parray->cDims != 1) return 0;
    void* p = nullptr;
    if (FAILED(SafeArrayAccessData(v.parray, &p))) return 0;
    *data = p;
    return v.parray->rgsabound[0].cElements;
  }
  // Looks at the lock count first, so callers can pair it with accessBytes even when that returned
  // 0 without taking a lock.
  static void unaccessBytes(VARIANT& v) {
    if (v.vt == (VT_ARRAY | VT_UI1) && v.parray != nullptr && v.parray->cLocks != 0) SafeArrayUnaccessData(v.parray);
  }

  // The returned VARIANT owns a new BSTR. Handing it to put or call passes that ownership to
  // invoke, which frees it.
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

// A count of bytes in the unit of `scale` (B, KiB, MiB, GiB); the sent bytes are
// rounded down so that they never show the total before everything is sent.
std::string sizeText(unsigned long long n, unsigned long long scale) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB"};
  // The unit follows scale and not n, so the sent bytes and the total share one unit. The steps
  // are at 10240 bytes, 1 MiB and 1 GiB. With a total of 5242880, 1600000 sent bytes show as "1.5
  // MiB", and 5242879 as "4.9 MiB" rather than "5.0 MiB".
  int unit = 0;
  double div = 1;
  // Below 10 KiB in bytes, exactly.
  while (unit < 3 && scale >= (unit == 0 ? 10240ull : 1ull << (10 * (unit + 1)))) {
    ++unit;
    div *= 1024;
  }
  char buf[32];
  if (unit == 0)
    std::snprintf(buf, sizeof buf, "%llu B", n);
  else
    std::snprintf(buf, sizeof buf, "%.1f %s", std::floor(static_cast<double>(n) * 10 / div) / 10, kUnits[unit]);
  return buf;
}

std::string durationText(unsigned long long seconds) {
  // Hours appear from 3600 seconds on: 3725 gives "1:02:05", and 65 gives "1:05".
  char buf[32];
  if (seconds >= 3600)
    std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", seconds / 3600, seconds / 60 % 60, seconds % 60);
  else
    std::snprintf(buf, sizeof buf, "%llu:%02llu", seconds / 60, seconds % 60);
  return buf;
}

// The terminal's width: the terminal's own, else COLUMNS, else 80.
int terminalWidth() {
  // Right and Left are both inside the window, hence the plus one: columns 0 to 79 make 80.
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info))
    return info.srWindow.Right - info.srWindow.Left + 1;
  char text[16];
  // The return value is the length when the text fitted, but the size needed when it did not, so a
  // result of 16 or more means that the buffer holds nothing usable. Zero means unset or empty.
  const DWORD n = GetEnvironmentVariableA("COLUMNS", text, sizeof text);
  long columns = 0;
  if (n > 0 && n < sizeof text && parseNumber(std::string(text, n), 1, 32767, columns)) return static_cast<int>(columns);
  return 80;
}

// A meter on standard error: bar, percent, bytes sent of the total, rate, time left,
// on one line that fits the terminal. The percent is that of the bytes shown.
class ProgressBar {
 public:
  // The width is measured once, so resizing the terminal during an upload does not change the
  // line's length.
  explicit ProgressBar(bool on) : on_(on), width_(on ? terminalWidth() : 80) {}
  // Only a percent, when the byte counts cannot be read.
  void percent(long p) {
    // Once byte counts have arrived they decide the percent; a percent from the event would make
    // the bar jump between two measures.
    if (total_ != 0) return;
    percent_ = std::clamp(p, 0L, 100L);
    draw();
  }
  // The bytes really sent and the request's size, as the control counts them.
  void bytes(unsigned long long sent, unsigned long long total) {
    // A total of 0 means that the size is not known yet. Ignoring it avoids a division by zero and
    // leaves percent() in charge.
    if (total == 0) return;
    const ULONGLONG now = GetTickCount64();
    // The first call with a known total fixes the starting time and byte count, so the rate covers
    // just what was sent while the meter was watching.
    if (startMs_ == 0) {
      startMs_ = now;
      startBytes_ = sent;
    }
    // Capping sent at total keeps the percent within 100 and keeps the unsigned difference total_
    // - sent_ in draw from wrapping around.
    sent_ = std::min(sent, total);
    total_ = total;
    percent_ = static_cast<long>(sent_ * 100 / total_);
    draw();
  }
  // Turns the spinner one step. It shows life while no bytes move, driven by the Heartbeat event
  // or by the polling loop of a background upload.
  void beat() {
    ++beats_;
    draw();
  }
  // Ends the meter's line so that later output starts on a fresh one. Nothing is printed if
  // nothing was drawn, or on a second call.
  void finish() {
    if (on_ && drawn_) std::fputs("\n", stderr);
    drawn_ = false;
  }

 private:
  void draw() {
    if (!on_) return;
    static const char kSpin[] = "|/-\\";
    // The parts after the bar, the least needed last; those that do not fit are left off.
    std::vector<std::string> parts;
    char pct[8];
    std::snprintf(pct, sizeof pct, " %3ld%%", percent_);
    parts.push_back(pct);
    if (total_ != 0) {
      // The sent bytes as wide as the total, so that the bar keeps its length.
      const std::string of = sizeText(total_, total_);
      // Pads on the left: "9.9 MiB" gets one blank when the total is "10.0 MiB".
      std::string sent = sizeText(sent_, total_);
      if (sent.size() < of.size()) sent.insert(0, of.size() - sent.size(), ' ');
      parts.push_back("  " + sent + " of " + of);
      const ULONGLONG elapsedMs = GetTickCount64() - startMs_;
      // The rate waits for half a second and for at least one byte sent since the start. This also
      // guarantees a rate above zero for the division that gives the time left. 1048576 bytes in
      // 2000 ms make 524288 a second, shown as "512.0 KiB/s".
      if (elapsedMs >= 500 && sent_ > startBytes_) {
        const double rate = static_cast<double>(sent_ - startBytes_) * 1000.0 / static_cast<double>(elapsedMs);
        // The rate is its own scale, so its unit is chosen independently of the total's.
        parts.push_back("  " + sizeText(static_cast<unsigned long long>(rate), static_cast<unsigned long long>(rate)) +
                        "/s");
        if (sent_ < total_)
          parts.push_back("  " +
                          durationText(static_cast<unsigned long long>(static_cast<double>(total_ - sent_) / rate)) +
                          " left");
      }
    }
    // The last column stays free: a full line would wrap on some terminals.
    const int room = width_ - 1;
    const int spin = 2;
    const int minBar = 10;
    std::string tail;
    for (const std::string& part : parts) {
      // Stops at the first part that does not fit instead of trying shorter ones behind it, so the
      // time left is dropped first, then the rate, then the sizes.
      if (static_cast<int>(tail.size() + part.size()) + spin + minBar + 2 > room) break;
      tail += part;
    }
    // The bar takes all the room that is left. On 80 columns with the percent alone (5 characters)
    // it is 79 - 5 - 2 - 2 = 70 wide, and 50 percent fills 35 of it.
    const int barWidth = room - static_cast<int>(tail.size()) - spin - 2;
    std::string line;
    if (barWidth >= minBar) {
      const int filled = static_cast<int>(percent_ * barWidth / 100);
      line = "[" + std::string(filled, '#') + std::string(barWidth - filled, '.') + "]" + tail;
    } else {
      line = pct + 1;  // a very narrow terminal: the percent alone
    }
    line += ' ';
    line += kSpin[beats_ % 4];
    // A last cut for terminals too narrow even for the shortened line; a room of zero or less
    // leaves an empty line.
    if (static_cast<int>(line.size()) > room) line.resize(room > 0 ? room : 0);
    // Padding wipes what a longer earlier line left behind.
    const size_t pad = lastLength_ > line.size() ? lastLength_ - line.size() : 0;
    // The carriage return without a line feed puts the new line over the old one. The flush is
    // needed because no line end would push the text out.
    std::fprintf(stderr, "\r%s%s", line.c_str(), std::string(pad, ' ').c_str());
    std::fflush(stderr);
    lastLength_ = line.size();
    drawn_ = true;
  }
  bool on_;
  int width_;
  bool drawn_ = false;
  long percent_ = 0;
  // Wrapping around is harmless, since the range of unsigned is a multiple of the four spinner
  // characters.
  unsigned beats_ = 0;
  size_t lastLength_ = 0;
  unsigned long long sent_ = 0, total_ = 0, startBytes_ = 0;
  ULONGLONG startMs_ = 0;
};

// The sink of _IZorvaneUploadEvents: Heartbeat (dispid 1) and PercentDone (dispid 2),
// each answering abort once Ctrl-C was pressed.
class EventSink final : public IDispatch {
 public:
  // The interface id comes from the control at run time. The bar and the control wrapper are held
  // by reference, so both must outlive the sink.
  EventSink(const IID& events, ProgressBar& bar, Control& control) : events_(events), bar_(bar), control_(control) {}

  // The control asks for its own event interface. That is a dispinterface, called through
  // IDispatch::Invoke, so the plain IDispatch pointer answers for it.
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
  // The count is kept for the COM contract but does not govern the lifetime: reaching zero deletes
  // nothing. The Advise object that created the sink deletes it after disconnecting.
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
  // Receives the control's events during BlockingUpload. Arguments arrive in reverse order, so the
  // abort flag, last in both events, is in slot 0, and the percent of PercentDone is in slot 1.
  // The argument count is checked before any slot is touched.
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* dp, VARIANT*, EXCEPINFO*, UINT*) override {
    if (dp == nullptr) return E_INVALIDARG;
    VARIANT* abortArg = nullptr;
    if (id == 1 && dp->cArgs == 1) {
      bar_.beat();
      abortArg = &dp->rgvarg[0];
    } else if (id == 2 && dp->cArgs == 2) {
      // The counters are plain property reads, which a running upload does not block.
      // The event's percent counts bytes the socket took before they were counted as
      // sent; the meter shows the counted bytes and their own percent.
      unsigned long long sent = 0, total = 0;
      const long percent = dp->rgvarg[1].vt == VT_I4 ? dp->rgvarg[1].lVal : 0;
      if (control_.getCount("NumBytesSent", sent) && control_.getCount("TotalUploadSize", total) && total != 0)
        bar_.bytes(sent, total);
      else
        bar_.percent(percent);
      abortArg = &dp->rgvarg[0];
    } else {
      return DISP_E_MEMBERNOTFOUND;
    }
    // The abort flag is a long passed by reference. Writing 1 asks the control to stop the upload,
    // and 0 lets it go on; an argument of another type is left alone.
    if (abortArg->vt == (VT_BYREF | VT_I4) && abortArg->plVal != nullptr) *abortArg->plVal = g_interrupted ? 1 : 0;
    return S_OK;
  }

 private:
  IID events_;
  ProgressBar& bar_;
  Control& control_;
  ULONG refs_ = 1;
};

// Connects the sink to the control's default source interface, as a script host does.
class Advise {
 public:
  // Finds the id of the default event interface through the class information, asks the container
  // for the matching connection point and connects the sink there. A step that fails returns early
  // with cookie_ still 0, which ok() reports, and run then uploads without a meter.
  Advise(IDispatch* control, ProgressBar& bar, Control& c) {
    IProvideClassInfo2* info = nullptr;
    if (FAILED(control->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&info)))) return;
    IID events;
    const HRESULT hr = info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &events);
    info->Release();
    if (FAILED(hr)) return;
    IConnectionPointContainer* cpc = nullptr;
    if (FAILED(control->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)))) return;
    // The result is not looked at because point_ stays null when no such connection point exists.
    // The container can be released at once, as point_ holds its own reference.
    cpc->FindConnectionPoint(events, &point_);
    cpc->Release();
    if (point_ == nullptr) return;
    sink_ = new EventSink(events, bar, c);
    if (FAILED(point_->Advise(sink_, &cookie_))) cookie_ = 0;
  }
  // The order matters: Unadvise makes the control drop the sink, and just then may it be deleted.
  // Deleting it earlier would leave the control with a dangling pointer.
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

// ---- results ----

// LastErrorText with LF line ends.
std::string lastErrorText(Control& c) {
  // When the property cannot be read, the log stays empty and so does the result.
  std::string log;
  c.getText("LastErrorText", log);
  std::string out;
  // Removes a CR just in front of an LF and keeps a lone one. logValue relies on this: with the CR
  // left at the end of a value, comparisons such as the one with "CERT_E_EXPIRED" would fail.
  out.reserve(log.size());
  for (size_t i = 0; i < log.size(); ++i)
    if (!(log[i] == '\r' && i + 1 < log.size() && log[i + 1] == '\n')) out += log[i];
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

bool has(const std::string& log, const char* text) { return log.find(text) != std::string::npos; }

// The value of the first "tag: value" line of the log, "" when absent.
std::string logValue(const std::string& log, const std::string& tag) {
  const size_t at = log.find(tag + ": ");
  if (at == std::string::npos) return std::string();
  // Skips the tag, the colon and the blank: "osError: Permission denied" gives "Permission
  // denied". If no line end follows, npos minus start is still larger than the rest, so substr
  // runs to the end of the log.
  const size_t start = at + tag.size() + 2;
  return log.substr(start, log.find('\n', start) - start);
}

// The exit code and the one-line message of a failed upload; failWith prints the message and
// returns the code.
struct Outcome {
  int code;
  std::string summary;
};

// Why the server's certificate was refused, as the log tells it. An untrusted root is
// logged without a name; a self-signed certificate is one of those.
std::string certReason(const std::string& log, const Options& o) {
  // A requirement set for the certificate is a check of its own with its own log lines, so it is
  // tested before the trust result.
  if (has(log, "SSL server certificate fails to match requirement"))
    return "it does not match the required " + logValue(log, "requireName") + " \"" + logValue(log, "requireValue") +
           "\"";
  const std::string name = logValue(log, "WinVerifyTrustWarning");
  if (name == "CERT_E_EXPIRED") return "it has expired or is not yet valid";
  if (name == "CERT_E_CN_NO_MATCH") return "it is for another name than " + o.host;
  if (name == "CERT_E_WRONG_USAGE" || name == "CERT_E_PURPOSE") return "it is not for server authentication";
  if (name == "TRUST_E_CERT_SIGNATURE") return "its signature does not verify";
  if (name == "CERT_E_CHAINING" || name == "CERT_E_ISSUERCHAINING")
    return "its chain is incomplete (an issuer is missing)";
  if (name == "CERT_E_REVOKED") return "it has been revoked";
  if (name.empty()) return "it is self-signed or its root is not trusted";
  // A name without a wording of its own is shown as logged, so that the reason is not lost.
  return "the check failed with " + name;
}

// A failed upload in plain words, from the control's log (its lines are fixed texts).
Outcome classifyFailure(const std::string& log, const Options& o, long status, long timeoutMs) {
  // The first matching test wins, so the order is part of the logic: one failed upload can leave
  // several of these texts in the log, and the specific ones have to be tried before the general
  // ones. Changing a text in the control's log changes the exit codes here.
  const std::string ms = std::to_string(timeoutMs) + " ms";
  const std::string server = o.host + ":" + std::to_string(o.port);
  // Comes first because an aborted upload can also leave log lines that look like a network
  // failure.
  if (g_interrupted) return {kInterrupted, "interrupted; the upload was stopped"};
  // The server's own answer explains the failure better than the send error that may follow it.
  // With --fail it counts as an HTTP error, without it as a general failure.
  if (status != 0 && has(log, "Server answered before the request was sent completely"))
    return {o.failOnHttpError ? kHttpError : kFailed,
            "the server answered " + std::to_string(status) + " before the upload was complete"};
  // Each path inside this block returns, so the tests after it deal with uploads whose connection
  // was established.
  if (has(log, "Failed to connect to remote host:port")) {
    // With a proxy, the name looked up and the address connected to are the proxy's, so the
    // messages name the proxy.
    const bool viaProxy = !o.proxyHost.empty();
    const std::string name = viaProxy ? o.proxyHost : o.host;
    const std::string target = viaProxy ? "proxy " + o.proxyHost + ":" + std::to_string(o.proxyPort)
                                        : o.host + " port " + std::to_string(o.port);
    // A lookup that ran out of time exits with 28, and one that was answered with a failure exits
    // with 6, so the time-out texts are tried first.
    if (has(log, "DNS timed out") || has(log, "Application timeout after DNS"))
      return {kTimedOut, "no answer from the name lookup of " + std::string(viaProxy ? "proxy " : "") + name +
                             " within " + ms};
    if (has(log, "Cannot get host by name") || has(log, "DNS lookup failed"))
      return {kHostNotFound, std::string("cannot resolve ") + (viaProxy ? "proxy host " : "host ") + name};
    if (has(log, "WSAECONNREFUSED")) return {kCannotConnect, "cannot connect to " + target + ": connection refused"};
    if (has(log, "ConnectTimeoutMs") || has(log, "WSAETIMEDOUT"))
      return {kTimedOut, "cannot connect to " + target + ": no answer within " + ms};
    if (has(log, "The TLS handshake timed out"))
      return {kTimedOut, "cannot connect to " + target + ": the TLS handshake timed out after " + ms};
    // Tried before the general handshake texts, so that a refused certificate gives 60 and not 35
    // when the log holds both.
    if (has(log, "Failed to verify server certificate") || has(log, "SSL server certificate fails to match"))
      return {kCertNotVerified,
              "cannot connect to " + target + ": the server's certificate could not be verified: " + certReason(log, o)};
    if (has(log, "Error performing handshake") || has(log, "Error querying remote certificate") ||
        has(log, "Error creating credentials") || has(log, "Aborting SSL client handshake") ||
        has(log, "Error initializing security context") || has(log, "in handshake loop"))
      return {kTlsFailed, "cannot connect to " + target + ": the TLS handshake failed"};
    if (has(log, "TLS is not available in this build"))
      return {kFailed, "cannot connect to " + target + ": TLS (https) is not available in this build"};
    if (has(log, "WSAENETUNREACH") || has(log, "WSAEHOSTUNREACH"))
      return {kCannotConnect, "cannot connect to " + target + ": no route to the host"};
    return {kCannotConnect, "cannot connect to " + target};
  }
  // The file name and the system's reason come from the control's log, because the options alone
  // do not tell which of several files failed.
  if (has(log, "Failed to get file size information") || has(log, "Failed to open file for upload.")) {
    const std::string reason = logValue(log, "osError");
    return {kFileUnreadable, "cannot read file " + logValue(log, "filename") + (reason.empty() ? "" : ": " + reason)};
  }
  if (has(log, "Socket send idle timeout")) return {kTimedOut, "the server at " + server + " took no data for " + ms};
  if (has(log, "Read timed out.") || has(log, "Timeout waiting to read socket") || has(log, "WaitForData timed out"))
    return {kTimedOut, "no answer from " + server + " within " + ms};
  // An answer cut short is curl's 18; a TLS close before any answer is no answer.
  const std::string length = logValue(log, "contentLength");
  if (status != 0 && has(log, "Failed to fetch response data.") && has(log, "Failed to read response data.") &&
      !length.empty())
    return {kCutShort, "the answer from " + server + " ended before its Content-Length of " + length + " bytes"};
  // The status decides the meaning: with 0 no answer had arrived (52), otherwise its end may be
  // missing (18).
  if (has(log, "closed the TLS connection without close_notify"))
    return {status == 0 ? kNoAnswer : kCutShort,
            "the server at " + server + " closed the TLS connection without close_notify, so the answer may be cut"};
  if (status != 0 && has(log, "Failed to fetch response data.")) {
    if (has(log, "Failed to read response data"))
      return {kCutShort, "the answer from " + server + " was cut short"};
    if (has(log, "Failed to get chunked response data") || has(log, "Failed to response chunk size") ||
        has(log, "Failed to get CRLF in chunked response data"))
      return {kCutShort, "the answer from " + server + " ended inside its chunked body"};
  }
  // Needs a status of 0. The same socket texts after a status line would not mean that the server
  // gave no answer.
  if (status == 0 && (has(log, "Error sending on socket") || has(log, "The peer has closed the socket") ||
                      has(log, "Connection closed by server") || has(log, "Failed to receive until double-CRLF")))
    return {kNoAnswer, "the server at " + server + " closed the connection without an answer"};
  if (has(log, "Received unexpected HTTP response"))
    return {kFailed, "the server at " + server + " did not answer in HTTP"};
  // Bad input rather than a network failure, so it exits with the usage code although the control,
  // not parseArgs, found it.
  if (has(log, "Request header text contains a CR, LF or NUL") || has(log, "header name contains") ||
      has(log, "header value contains"))
    return {kUsage, "a header, the path or the credentials hold a line break or NUL"};
  return {kFailed, "the upload to " + server + " failed"};
}

// The reason phrase of the answer's status line ("" when none).
std::string reasonPhrase(const std::string& header) {
  // Takes what follows the second blank of the first line: "HTTP/1.1 404 Not Found" gives "Not
  // Found", and "HTTP/1.1 404" gives "".
  const std::string line = header.substr(0, header.find_first_of("\r\n"));
  const size_t first = line.find(' ');
  if (first == std::string::npos) return std::string();
  const size_t second = line.find(' ', first + 1);
  return second == std::string::npos ? std::string() : line.substr(second + 1);
}

// ---- the run ----

bool applySettings(Control& c, const Options& o) {
  // Copies the options into the control and stops at the first refusal, which Control has already
  // reported. Settings that were not given are left out, so the control's defaults stay in force.
  if (!c.put("Hostname", o.host) || !c.put("Port", o.port) || !c.put("Path", o.path) || !c.put("Ssl", o.ssl ? 1L : 0L))
    return false;
  if (!o.user.empty() && (!c.put("Login", o.user) || !c.put("Password", o.password))) return false;
  if (!o.proxyHost.empty() && (!c.put("ProxyDomain", o.proxyHost) || !c.put("ProxyPort", o.proxyPort))) return false;
  if (!o.proxyUser.empty() && (!c.put("ProxyLogin", o.proxyUser) || !c.put("ProxyPassword", o.proxyPassword)))
    return false;
  // Zero is passed on because it means no limit; the -1 of an option not given is not. For the
  // chunk size 0 is free to mean "not given", as parseArgs accepts nothing below 300.
  if (o.timeoutMs >= 0 && !c.put("IdleTimeoutMs", o.timeoutMs)) return false;
  if (o.chunkSize > 0 && !c.put("ChunkSize", o.chunkSize)) return false;
  // Calls in the order of the command line, since that is the order of the form fields within each
  // kind. Parameters go in before files, whatever their mix on the line.
  for (const auto& p : o.params)
    if (!c.call("AddParam", {Control::text_(p.first), Control::text_(p.second)})) return false;
  for (const auto& f : o.files)
    if (!c.call("AddFileReference", {Control::text_(f.first), Control::text_(f.second)})) return false;
  for (const auto& h : o.headers)
    if (!c.call("AddCustomHeader", {Control::text_(h.first), Control::text_(h.second)})) return false;
  return true;
}

// Explains a failed upload on standard error and returns its exit code. status is the HTTP status,
// or 0 when there was no answer.
int failWith(Control& c, const Options& o, long status) {
  const std::string log = lastErrorText(c);
  long timeoutMs = 0;
  // Read back from the control, so that a time-out message states the limit in force even when
  // --timeout was not given.
  c.getLong("IdleTimeoutMs", timeoutMs);
  const Outcome out = classifyFailure(log, o, status, timeoutMs);
  std::fprintf(stderr, "zvupload: %s\n", out.summary.c_str());
  if (o.verbose) std::fputs(log.c_str(), stderr);
  return out.code;
}

int dumpRequest(Control& c, const Options& o) {
  // Has the control build the request in memory and writes it to the file. The array stays locked
  // while it is written, and each way out past this point unlocks it before clearing it.
  VARIANT request;
  if (!c.getByteArray("UploadToMemory", DISPATCH_METHOD, &request)) return kFailed;
  const void* data = nullptr;
  // Written from the control's array in place: a request as large as its files is
  // held once.
  const size_t n = Control::accessBytes(request, &data);
  int rc = kOk;
  if (n == 0) {
    // A request that could not be built comes back empty; the reason is in the log.
    Control::unaccessBytes(request);
    VariantClear(&request);
    return failWith(c, o, 0);
  }
  // Opened after the request was built, so a request that fails leaves an existing file untouched.
  std::FILE* f = std::fopen(o.dumpFile.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "zvupload: cannot create %s: %s\n", o.dumpFile.c_str(), std::strerror(errno));
    rc = kFailed;
  } else {
    const bool written = std::fwrite(data, 1, n, f) == n;
    // Saved at once, because fclose may change errno before the message is printed.
    const int writeErr = errno;
    // Buffered data may reach the disk as late as here, so a full disk can show up in fclose
    // although fwrite reported success.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
      std::fprintf(stderr, "zvupload: cannot write %s: %s\n", o.dumpFile.c_str(),
                   std::strerror(!written ? writeErr : errno));
      rc = kFailed;
    }
  }
  Control::unaccessBytes(request);
  VariantClear(&request);
  if (rc == kOk && o.verbose) std::fputs(lastErrorText(c).c_str(), stderr);
  return rc;
}

// Applies the settings, then either dumps the request or uploads it, prints the answer and picks
// the exit code. Both ways of uploading leave their result in ok, and what follows is the same for
// both.
int run(Control& c, IDispatch* control, const Options& o) {
  if (!applySettings(c, o)) return kFailed;
  if (!o.dumpFile.empty()) return dumpRequest(c, o);

  DWORD mode = 0;
  // GetConsoleMode succeeds just for a terminal, so redirected standard error gets no meter.
  ProgressBar bar(!o.quiet && GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode));
  long ok = 0;
  if (o.background) {
    if (!c.call("BeginUpload", {})) return kFailed;
    bool abortSent = false;
    for (;;) {
      long running = 0;
      // The state is read before the counters and tested after them, so the last round, which
      // finds the upload over, still shows the final byte counts before it leaves the loop.
      if (!c.getLong("UploadInProgress", running)) return kFailed;
      // The bar follows what was really sent, not a percentage of an earlier upload.
      unsigned long long sent = 0, total = 0;
      if (c.getCount("NumBytesSent", sent) && c.getCount("TotalUploadSize", total)) bar.bytes(sent, total);
      if (!running) break;
      // The abort is requested once, and the loop keeps polling until the control says that the
      // upload has ended, so its result and log are complete when they are read.
      if (g_interrupted && !abortSent) {
        c.call("AbortUpload", {});
        abortSent = true;
      }
      bar.beat();
      // Ten polls a second: quick enough for the spinner and Ctrl-C, with little load on the
      // control.
      Sleep(100);
    }
    bar.finish();
    if (!c.getLong("UploadSuccess", ok)) return kFailed;
  } else {
    // Declared after the bar and confined to this branch, so the sink is disconnected before the
    // bar it draws on goes away.
    Advise events(control, bar, c);
    if (!events.ok()) std::fputs("zvupload: the control offers no events; no progress shown\n", stderr);
    VARIANT r;
    VariantInit(&r);
    // Returns when the upload is over. Until then progress and the abort request pass through
    // EventSink::Invoke.
    const bool called = c.call("BlockingUpload", {}, &r);
    // The last line shows what was sent in the end.
    unsigned long long sent = 0, total = 0;
    if (called && c.getCount("NumBytesSent", sent) && c.getCount("TotalUploadSize", total)) bar.bytes(sent, total);
    // Ends the meter's line before the status or an error message is printed.
    bar.finish();
    if (!called) return kFailed;
    if (SUCCEEDED(VariantChangeType(&r, &r, 0, VT_I4))) ok = r.lVal;
    VariantClear(&r);
  }

  // Stays 0 if the read fails, which the code below treats as no answer.
  long status = 0;
  c.getLong("ResponseStatus", status);
  // An answer is printed even when the upload failed if the server refused early; not
  // the part of an answer whose reading failed.
  const bool answered =
      ok || (status != 0 && has(lastErrorText(c), "Server answered before the request was sent completely"));
  if (answered && status != 0) {
    VARIANT body;
    if (!c.getByteArray("ResponseBody", DISPATCH_PROPERTYGET, &body)) return kFailed;
    std::printf("%ld\n", status);
    // Written from the control's array in place: a large answer is not copied again.
    const void* data = nullptr;
    const size_t n = Control::accessBytes(body, &data);
    // Written by length, so an answer that contains NUL bytes comes out whole.
    if (n != 0) std::fwrite(data, 1, n, stdout);
    Control::unaccessBytes(body);
    VariantClear(&body);
    // Standard output may be buffered; flushing it here keeps the answer ahead of the messages
    // that follow on standard error.
    std::fflush(stdout);
  }
  if (!ok) return failWith(c, o, status);
  if (o.verbose) std::fputs(lastErrorText(c).c_str(), stderr);
  // The body has already been printed at this point, so --fail adds a line on standard error and
  // changes the exit code without hiding the answer.
  if (status >= 400 && o.failOnHttpError) {
    std::string header;
    c.getText("ResponseHeader", header);
    const std::string reason = reasonPhrase(header);
    std::fprintf(stderr, "zvupload: the server answered %ld%s%s\n", status, reason.empty() ? "" : " ", reason.c_str());
    return kHttpError;
  }
  return kOk;
}

// Why the control cannot be created, in plain words.
std::string cannotCreate(HRESULT hr) {
  // Asked first, because a registry file that cannot be used would otherwise be reported as a
  // control that is not registered.
  const std::string problem = hostmsg::registryProblem(false);
  if (!problem.empty()) return "cannot create " + std::string(kProgId) + ": " + problem;
  // Two codes for one situation: the ProgID is unknown, or its class has no registration.
  if (hr == CO_E_CLASSSTRING || hr == REGDB_E_CLASSNOTREG)
    return "cannot create " + std::string(kProgId) + ": it is not registered in the registry file " +
           ZvRegistryHivePath() + " (register the component with zvregsvr)";
  return "cannot create " + std::string(kProgId) + ": " + hostmsg::describeHresult(hr);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  try {
    parseArgs(argc, argv, o);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "zvupload: %s\nTry 'zvupload --help'.\n", e.text.c_str());
    return e.code;
  }
  if (o.help) {
    std::fputs(kHelp, stdout);
    return kOk;
  }
  // --version needs no URL, files or CA file, so both checks are skipped for it. Otherwise they
  // run before COM starts, so a bad path costs no connection.
  if (!o.version && !checkFiles(o)) return kFileUnreadable;
  if (!o.version && !useCaFile(o)) return kCaFile;
  // Installed after the checks, so until here Ctrl-C ends the program in the usual way.
  SetConsoleCtrlHandler(onCtrl, TRUE);

  if (FAILED(CoInitialize(nullptr))) {
    std::fputs("zvupload: COM could not be initialised\n", stderr);
    return kFailed;
  }
  int rc = kFailed;
  CLSID clsid;
  BSTR progId = newBstr(kProgId);
  HRESULT hr = CLSIDFromProgID(progId, &clsid);
  SysFreeString(progId);
  IDispatch* control = nullptr;
  // A failed ProgID lookup keeps its code in hr and skips the creation, so both kinds of failure
  // meet in the one test below.
  if (SUCCEEDED(hr))
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&control));
  // Printed before the outcome is examined, so the program's own version appears even when the
  // control cannot be created.
  if (o.version) std::printf("zvupload %s\n", kHostVersion);
  if (FAILED(hr) || control == nullptr) {
    // A null pointer with a success code has no error of its own, so E_NOINTERFACE stands for it
    // in the message.
    std::fprintf(stderr, "zvupload: %s\n", cannotCreate(FAILED(hr) ? hr : E_NOINTERFACE).c_str());
  } else {
    Control c(control);
    if (o.version) {
      std::string version;
      rc = c.getText("Version", version) ? kOk : kFailed;
      if (rc == kOk) std::printf("%s %s\n", kProgId, version.c_str());
    } else {
      rc = run(c, control, o);
    }
    // The last use of the control. It has to come before CoUninitialize, after which COM objects
    // may no longer be called.
    control->Release();
  }
  CoUninitialize();
  return rc;
}
