// Peers of the receiver's end-to-end tests, each on 127.0.0.1, started by the test and
// stopped by process id: zvreceive (the component registered into a hive of the test
// process's own), lighttpd running the CGI host, a capture server that keeps what a
// client sends; and Python's email package reading the same bytes as the reference.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/BackgroundProcess.h"
#include "support/Subprocess.h"

namespace e2e {

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// Registers the component (zvregsvr) into a hive under a temporary folder and points
// ZORVANE_REGISTRY at it, once per process.
void registerComponentOnce();

struct HttpAnswer {
  int status = 0;
  std::string head;
  std::string body;
  bool sawContinue = false;
  bool bodySent = false;  // all of the request body went out
};

// One POST over a fresh connection. With expectContinue the body waits for "100
// Continue" (or the final answer, which then comes instead).
HttpAnswer post(int port, const std::string& contentType, const std::string& body, bool expectContinue = false,
                const std::string& target = "/upload");
// A POST announcing `announced` body bytes whose connection carries `sent` (more, or
// fewer and then the sending side shut).
HttpAnswer postRaw(int port, const std::string& contentType, size_t announced, const std::string& sent);

class ZvReceive {
 public:
  bool start(const std::vector<std::string>& options = {});
  int port() const { return port_; }
  int finish(int timeoutMs = 20000) { return process_.finish(timeoutMs); }
  const std::string& output() const { return process_.output(); }

 private:
  zvtest::BackgroundProcess process_;
  int port_ = 0;
};

// lighttpd with mod_cgi, configured by examples/lighttpd.conf: POST /upload (or
// /upload.cgi) runs zvcgi with ZVCGI_UPLOAD_DIR, ZVCGI_SAVE and ZVCGI_SIZE_LIMIT_KB
// from `env`; GET / gives the example form page.
class Lighttpd {
 public:
  bool start(const std::vector<std::pair<std::string, std::string>>& env);
  int port() const { return port_; }
  std::string errorLog() const;

 private:
  zvtest::TempDir dir_;
  zvtest::BackgroundProcess process_;
  int port_ = 0;
};

// Keeps each POST body: body(n) and contentType(n) of the n-th request (from 1).
class CaptureServer {
 public:
  bool start();
  int port() const { return port_; }
  std::string body(int n) const { return readFile(dir_.file(std::to_string(n) + ".body")); }
  std::string contentType(int n) const { return readFile(dir_.file(std::to_string(n) + ".ctype")); }

 private:
  zvtest::TempDir dir_;
  zvtest::BackgroundProcess process_;
  int port_ = 0;
};

// Python's email package reads the body and compares the manifest: "OK" or the
// differences. savedUnder: every file must be saved there, byte-exact.
std::string oracle(const std::string& body, const std::string& contentType, const std::string& manifest,
                   const std::string& savedUnder = "");
// A Python expression over the parsed manifest `m` (json), printed.
std::string manifestQuery(const std::string& manifest, const std::string& expr);
// A body made by tests/e2e/peers/receiver_bodies.py: (body, content type).
std::pair<std::string, std::string> makeBody(const std::string& caseName);

std::string peersDir();

// A web-server configuration of examples/ with each @NAME@ replaced by its value; empty
// (with a failed expectation) when a placeholder is left without one.
std::string exampleConfig(const std::string& name, const std::map<std::string, std::string>& values);
std::string examplesDir();

}  // namespace e2e
