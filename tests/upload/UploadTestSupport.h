// Shared pieces of the upload engine tests: an engine with its road fields
// opened up, outputs that behave like a socket, and the Python oracles that
// take a request apart.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/DataBuffer.h"
#include "core/Output.h"
#include "core/ProgressEvent.h"
#include "core/ProgressMonitor.h"
#include "core/StringBuffer.h"
#include "core/XString.h"
#include "support/Subprocess.h"
#include "upload/ClsUpload.h"

namespace uploadtest {

// The engine with the fields a network road sets, for driving the writer directly.
class TestUpload : public ClsUpload {
 public:
  using ClsUpload::eventSink;
  using ClsUpload::failedFiles;
  using ClsUpload::fileBlockSize;
  using ClsUpload::output;
  using ClsUpload::ownMonitor;
  using ClsUpload::toMemory;

  void setHostname(const char* utf8) { put_Hostname(x(utf8)); }
  void setPath(const char* utf8) { put_Path(x(utf8)); }
  void setLogin(const char* utf8) { put_Login(x(utf8)); }
  void setPassword(const char* utf8) { put_Password(x(utf8)); }
  void setProxyDomain(const char* utf8) { put_ProxyDomain(x(utf8)); }
  void setProxyLogin(const char* utf8) { put_ProxyLogin(x(utf8)); }
  void setProxyPassword(const char* utf8) { put_ProxyPassword(x(utf8)); }
  void param(const std::string& name, const std::string& value) { AddParam(x(name), x(value)); }
  void file(const std::string& name, const std::string& path) { AddFileReference(x(name), x(path)); }
  void header(const std::string& name, const std::string& value) { AddCustomHeader(x(name), x(value)); }

  std::string hostname() {
    XString out;
    get_Hostname(out);
    return out.getUtf8();
  }
  void resetLog() { m_log.clearLog(); }
  std::string logText() {
    StringBuffer sb;
    copyLastErrorText(sb);
    return std::string(sb.getString(), static_cast<size_t>(sb.getSize()));
  }
  // The whole request of UploadToMemory; ok receives its result.
  std::string toMemoryRequest(bool* ok = nullptr) {
    DataBuffer out;
    const bool r = UploadToMemory(out);
    if (ok) *ok = r;
    return std::string(reinterpret_cast<const char*>(out.getData()), out.getSize());
  }

  static XString& x(const std::string& utf8) {
    thread_local XString slots[4];
    thread_local int next = 0;
    XString& s = slots[next++ % 4];
    s.setFromUtf8N(utf8.data(), static_cast<uint32_t>(utf8.size()));
    return s;
  }
};

// An output that acts like a socket: it counts every write on the call's
// monitor first (which raises the events) and writes nothing when that
// answers abort. Optional limits and a hook run at each write.
class SocketLikeOutput : public Output {
 public:
  std::string bytes;
  long long acceptLimit = -1;        // bytes taken in all; -1: no limit
  ULONGLONG clockStepMs = 0;         // fake clock advance per write
  bool countOnMonitor = true;        // false: ignore the monitor as a memory output does
  std::function<void(size_t)> hook;  // called with the write's index before it is taken
  size_t writes = 0;

  DWORD write(const void* data, DWORD elemSize, DWORD count, ProgressMonitor* callMonitor, LogBase*) override;
};

// Records the callbacks of a progress sink, with the fake clock at each.
class RecordingSink : public ProgressEvent {
 public:
  struct Event {
    char kind;  // 'P' percent, 'H' heartbeat, 'A' abort check
    int percent;
    unsigned long long atMs;
    unsigned long long bytesSoFar;
  };
  std::vector<Event> events;
  const std::string* watched = nullptr;  // bytes written so far, recorded with each event
  std::function<bool(const Event&)> answerAbort;

  void PercentDone(int32_t percent, bool* abort) override { record('P', percent, abort); }
  void AbortCheck(bool* abort) override { record('A', 0, abort); }
  void Heartbeat(DWORD, bool* abort) override { record('H', 0, abort); }
  int count(char kind) const {
    int n = 0;
    for (const Event& e : events) n += e.kind == kind;
    return n;
  }

 private:
  void record(char kind, int percent, bool* abort);
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
std::string toHex(const std::string& bytes);

// One part the request is expected to carry, in order.
struct ExpectedPart {
  std::string name;             // as it should come out of the parsers
  bool isFile = false;
  std::string filename;         // isFile only
  std::string contentType;      // empty: the part has no Content-Type line
  std::string data;             // the bytes, unless dataPath is set
  std::string dataPath;         // the parsers' bytes are compared with this file
};

// Parses the request with Python's email package, python-multipart and
// werkzeug and compares each with the expected parts. "" when all agree;
// otherwise what differed.
std::string checkMultipart(const std::string& request, const std::vector<ExpectedPart>& parts);

// The request's head as Python's http parsing sees it.
struct ParsedHead {
  std::string requestLine;
  std::vector<std::pair<std::string, std::string>> fields;  // in order, values as bytes
  std::string body;
  std::string error;  // set when Python could not parse it
  std::string field(const std::string& name) const;  // first match ignoring case; "" when absent
  int countField(const std::string& name) const;
};
ParsedHead parseHead(const std::string& request);

}  // namespace uploadtest
