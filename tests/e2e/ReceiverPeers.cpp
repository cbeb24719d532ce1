#include "e2e/ReceiverPeers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e/E2ePeers.h"
#include "support/LoopbackPort.h"

namespace e2e {

std::string peersDir() { return std::string(ZV_SOURCE_DIR) + "/tests/e2e/peers"; }
std::string examplesDir() { return std::string(ZV_SOURCE_DIR) + "/examples"; }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string exampleConfig(const std::string& name, const std::map<std::string, std::string>& values) {
  std::string text = readFile(examplesDir() + "/" + name);
  for (const auto& [key, value] : values) {
    const std::string placeholder = "@" + key + "@";
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
      text.replace(at, placeholder.size(), value);
  }
  // A placeholder left over (outside the comments) would reach the server as it is.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find('@');
    if (at != std::string::npos && line.find('#') > at && line.find('@', at + 1) != std::string::npos) {
      ADD_FAILURE() << name << " keeps a placeholder: " << line;
      return std::string();
    }
  }
  return text;
}

void registerComponentOnce() {
  static std::unique_ptr<zvtest::TempDir> hive;
  if (hive) return;
  hive = std::make_unique<zvtest::TempDir>();
  const std::string path = hive->file("registry");
  setenv("ZORVANE_REGISTRY", path.c_str(), 1);
  const zvtest::ProcessResult r = zvtest::runProcess({ZV_ZVREGSVR_PATH, ZV_COMPONENT_PATH});
  ASSERT_EQ(r.exitCode, 0) << r.out;
}

namespace {

int connectTo(int port) { return zvtest::connectLoopback(port); }

bool sendAll(int fd, const char* p, size_t n) {
  while (n != 0) {
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// Reads until the connection ends (or 60 s of silence).
std::string readToEnd(int fd, std::string have) {
  char buf[65536];
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) break;
    const ssize_t k = recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    have.append(buf, static_cast<size_t>(k));
  }
  return have;
}

void parseAnswer(const std::string& raw, HttpAnswer& a) {
  std::string rest = raw;
  for (;;) {
    const size_t end = rest.find("\r\n\r\n");
    if (end == std::string::npos || rest.compare(0, 9, "HTTP/1.1 ") != 0) return;
    const int status = std::atoi(rest.c_str() + 9);
    if (status == 100) {
      a.sawContinue = true;
      rest.erase(0, end + 4);
      continue;
    }
    a.status = status;
    a.head = rest.substr(0, end);
    a.body = rest.substr(end + 4);
    return;
  }
}

}  // namespace

HttpAnswer post(int port, const std::string& contentType, const std::string& body, bool expectContinue,
                const std::string& target) {
  HttpAnswer a;
  const int fd = connectTo(port);
  if (fd < 0) return a;
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (expectContinue) head += "Expect: 100-continue\r\n";
  head += "\r\n";
  sendAll(fd, head.data(), head.size());
  std::string early;
  if (expectContinue) {
    // Wait for the interim answer (or a final one) before sending the body.
    char buf[4096];
    while (early.find("\r\n\r\n") == std::string::npos) {
      pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;
      const ssize_t k = recv(fd, buf, sizeof buf, 0);
      if (k <= 0) break;
      early.append(buf, static_cast<size_t>(k));
    }
    if (early.compare(0, 12, "HTTP/1.1 100") != 0) {
      parseAnswer(readToEnd(fd, early), a);
      close(fd);
      return a;
    }
  }
  a.bodySent = sendAll(fd, body.data(), body.size());
  parseAnswer(readToEnd(fd, early), a);
  close(fd);
  return a;
}

HttpAnswer postRaw(int port, const std::string& contentType, size_t announced, const std::string& sent) {
  HttpAnswer a;
  const int fd = connectTo(port);
  if (fd < 0) return a;
  const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType +
                           "\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n";
  sendAll(fd, head.data(), head.size());
  a.bodySent = sendAll(fd, sent.data(), sent.size());
  if (sent.size() < announced) shutdown(fd, SHUT_WR);
  parseAnswer(readToEnd(fd, std::string()), a);
  close(fd);
  return a;
}

bool ZvReceive::start(const std::vector<std::string>& options) {
  registerComponentOnce();
  std::vector<std::string> argv{ZV_ZVRECEIVE_PATH};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!process_.start(argv)) return false;
  const std::string prefix = "listening on 127.0.0.1:";
  if (process_.firstLine().compare(0, prefix.size(), prefix) != 0) return false;
  port_ = std::atoi(process_.firstLine().c_str() + prefix.size());
  return port_ > 0;
}

bool Lighttpd::start(const std::vector<std::pair<std::string, std::string>>& env) {
  const std::string docroot = dir_.file("www");
  const std::string mkdir = "mkdir -p " + docroot;
  if (std::system(mkdir.c_str()) != 0) return false;
  writeFile(docroot + "/upload.cgi", "");  // the CGI host stands in for it
  writeFile(docroot + "/upload-form.html", readFile(examplesDir() + "/upload-form.html"));
  port_ = freePort();
  std::map<std::string, std::string> values = {{"PORT", std::to_string(port_)}, {"DOCROOT", docroot},
                                               {"ZVCGI", ZV_ZVCGI_PATH},          {"LOG_DIR", dir_.path()},
                                               {"UPLOAD_DIR", ""},                 {"SAVE", "0"},
                                               {"SIZE_LIMIT_KB", "0"}};
  for (const auto& kv : env) {
    const std::string prefix = "ZVCGI_";
    const std::string key = kv.first.compare(0, prefix.size(), prefix) == 0 ? kv.first.substr(prefix.size()) : "";
    if (key != "UPLOAD_DIR" && key != "SAVE" && key != "SIZE_LIMIT_KB") {
      ADD_FAILURE() << "examples/lighttpd.conf sets no " << kv.first;
      return false;
    }
    values[key] = kv.second;
  }
  const std::string conf = exampleConfig("lighttpd.conf", values);
  if (conf.empty()) return false;
  writeFile(dir_.file("lighttpd.conf"), conf);
  // -D: stays in the foreground, so the process id is lighttpd's own.
  if (!process_.start({"/bin/sh", "-c", "echo started; exec /usr/sbin/lighttpd -D -f " + dir_.file("lighttpd.conf")}))
    return false;
  return waitForPort(port_, 10000);
}

std::string Lighttpd::errorLog() const { return readFile(dir_.file("error.log")); }

bool CaptureServer::start() {
  if (!process_.start({"/usr/bin/python3", peersDir() + "/capture_server.py", dir_.path(), "120"})) return false;
  port_ = std::atoi(process_.firstLine().c_str());
  return port_ > 0;
}

std::string oracle(const std::string& body, const std::string& contentType, const std::string& manifest,
                   const std::string& savedUnder) {
  zvtest::TempDir dir;
  writeFile(dir.file("body"), body);
  writeFile(dir.file("manifest"), manifest);
  std::vector<std::string> argv{"/usr/bin/python3",  peersDir() + "/multipart_oracle.py",
                                "--body",            dir.file("body"),
                                "--content-type",    contentType,
                                "--manifest",        dir.file("manifest")};
  if (!savedUnder.empty()) {
    argv.push_back("--saved-under");
    argv.push_back(savedUnder);
  }
  zvtest::ProcessResult r = zvtest::runProcess(argv);
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

std::string manifestQuery(const std::string& manifest, const std::string& expr) {
  zvtest::ProcessResult r = zvtest::runPython("import json, sys\nm = json.loads(sys.stdin.read())\nprint(" + expr + ")",
                                              manifest);
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

std::pair<std::string, std::string> makeBody(const std::string& caseName) {
  zvtest::TempDir dir;
  const zvtest::ProcessResult r =
      zvtest::runProcess({"/usr/bin/python3", peersDir() + "/receiver_bodies.py", caseName, dir.file("case")});
  EXPECT_EQ(r.exitCode, 0) << caseName << r.out;
  return {readFile(dir.file("case.body")), readFile(dir.file("case.ctype"))};
}

}  // namespace e2e
