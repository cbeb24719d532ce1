// zvupload --quiet (the component registered into a registry file of this run) sending
// one 1 GiB file to a loopback HTTP sink, beside `curl -F` of the same file to the same
// sink, each as a whole process, in turns (A B A B); with the default chunk size and
// with 256 KiB sends. Prints the median and minimum of the time ratio and each side's
// peak resident set (wait4).
//
// usage: bench_upload_roads [ROUNDS]   (default 7)
// ZV_BENCH_ZVUPLOAD, ZV_BENCH_ZVREGSVR and ZV_BENCH_COMPONENT run another build's
// programs instead, to compare builds in one run.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchRuns.h"
#include "LoopbackListener.h"
#include "platform/WinSock.h"

namespace {

constexpr long long kFileSize = 1LL << 30;

std::string filePath() {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_upload_roads_" + std::to_string(getpid()) + ".bin";
}

struct BenchFile {
  std::string path = filePath();
  BenchFile() { writePatternFile(path, kFileSize); }
  ~BenchFile() { std::remove(path.c_str()); }
};

BenchFile& benchFile() {
  static BenchFile f;
  return f;
}

// Answers one POST per round: 100 Continue when asked for, the body read to its
// Content-Length, then 200.
class HttpSink {
 public:
  HttpSink() { listener = listenOnLoopback(port); }
  ~HttpSink() { closesocket(listener); }

  void start() {
    bodyBytes = 0;
    worker = std::thread([this] { serveOne(); });
  }
  long long finish() {
    worker.join();
    return bodyBytes;
  }

  SOCKET listener;
  USHORT port = 0;

 private:
  void serveOne() {
    SOCKET c = accept(listener, nullptr, nullptr);
    if (c == INVALID_SOCKET) return;
    const long long got = readLoopbackRequest(c);
    if (got >= 0) {
      bodyBytes = got;
      const char* answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      sendAndLinger(c, answer, std::strlen(answer));
    }
    closesocket(c);
  }

  std::thread worker;
  std::atomic<long long> bodyBytes{0};
};

HttpSink& sink() {
  initWinsockOnce();
  static HttpSink s;
  return s;
}

std::string program(const char* variable, const char* built) {
  const char* other = std::getenv(variable);
  return other != nullptr && *other ? other : built;
}

// One run of a command against the sink: its time, or -1 when it failed or the whole
// file did not arrive; its peak resident set goes to peaks.
double runAgainstSink(const std::string& command, std::vector<double>& peaks) {
  sink().start();
  long kib = 0;
  const double ms = timeShellPeak(command, &kib);
  const long long body = sink().finish();
  peaks.push_back(static_cast<double>(kib));
  return body >= kFileSize ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string& path = benchFile().path;
  const std::string hive = registerInHive(filePath() + ".hive", program("ZV_BENCH_ZVREGSVR", ZV_ZVREGSVR_PATH),
                                          program("ZV_BENCH_COMPONENT", ZV_COMPONENT_PATH));
  if (hive.empty()) {
    std::fprintf(stderr, "cannot register the component\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(sink().port) + "/sink";
  const std::string curl = "/usr/bin/curl -s -o /dev/null -F 'file=@" + path + "' " + url;
  int rc = 0;
  for (const bool bigChunks : {false, true}) {
    const std::string zvupload = "ZORVANE_REGISTRY='" + hive + "' " + program("ZV_BENCH_ZVUPLOAD", ZV_ZVUPLOAD_PATH) +
                                 " --quiet " + (bigChunks ? "--chunk-size 262144 " : "") + "--file 'file=" + path +
                                 "' " + url + " >/dev/null";
    const char* label = bigChunks ? "1 GiB upload, zvupload --chunk-size 262144" : "1 GiB upload, zvupload";
    printLoad();
    std::vector<double> curlPeak, oursPeak;
    const PairedRuns r = interleave(
        rounds, [&] { return runAgainstSink(curl, curlPeak); }, [&] { return runAgainstSink(zvupload, oursPeak); });
    printPaired(label, "curl -F", "zvupload", r);
    printPeaks(label, "curl -F", "zvupload", curlPeak, oursPeak);
    if (!r.ok) rc = 1;
  }
  printLoad();
  std::remove(hive.c_str());
  std::remove((hive + ".lock").c_str());
  return rc;
}
