// A 64 MiB answer, gzip-compressed ahead of time, read by zvupload (ResponseBody
// inflated and written out) beside curl --compressed, each as a whole process, in
// turns (A B A B). A small server on 127.0.0.1 in this process reads each POST and
// sends both clients the same .gz bytes with Content-Encoding: gzip and a length, as
// a server with pre-compressed files does. Prints the median and minimum of the time
// ratio, and each side's peak resident set (wait4) beside the inflated size.
//
// usage: bench_gzip_response [ROUNDS]   (default 9)
// ZV_BENCH_ZVUPLOAD, ZV_BENCH_ZVREGSVR and ZV_BENCH_COMPONENT run another build's
// programs instead.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchRuns.h"
#include "LoopbackListener.h"
#include "platform/WinSock.h"

namespace {

constexpr long long kAnswerSize = 64LL << 20;

std::string program(const char* variable, const char* built) {
  const char* other = std::getenv(variable);
  return other != nullptr && *other ? other : built;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Answers every POST, one connection at a time, with the same gzip bytes.
class GzipAnswerServer {
 public:
  explicit GzipAnswerServer(const std::string& gz) : gz_(gz) {
    listener_ = listenOnLoopback(port_);
    worker_ = std::thread([this] {
      while (!stop_) serveOne();
    });
  }
  ~GzipAnswerServer() {
    stop_ = true;
    // Wakes the accept with a connection that asks nothing.
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    closesocket(s);
    worker_.join();
    closesocket(listener_);
  }
  USHORT port() const { return port_; }

 private:
  void serveOne() {
    SOCKET c = accept(listener_, nullptr, nullptr);
    if (c == INVALID_SOCKET || stop_) {
      if (c != INVALID_SOCKET) closesocket(c);
      return;
    }
    if (readLoopbackRequest(c) >= 0) {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n"
                               "Content-Length: " + std::to_string(gz_.size()) + "\r\nConnection: close\r\n\r\n";
      send(c, head.data(), static_cast<int>(head.size()), 0);
      sendAndLinger(c, gz_.data(), gz_.size());
    }
    closesocket(c);
  }

  const std::string& gz_;
  SOCKET listener_;
  USHORT port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread worker_;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  initWinsockOnce();
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_gzip_" + std::to_string(getpid());
  if (std::system(("mkdir -p '" + dir + "'").c_str()) != 0) return 1;
  const std::string answer = dir + "/answer.txt";
  {
    // Web-like text: words from a vocabulary, about 10 to 1 under gzip -6.
    std::mt19937 rng(11);
    static const char* words[] = {"upload ", "form-data ", "boundary ", "<div class=\"row\">", "</div>\n",
                                  "gzip ",   "nginx ",     "answer ",   "zorvane ",          "the "};
    std::ofstream f(answer, std::ios::binary);
    std::string block;
    for (long long written = 0; written < kAnswerSize;) {
      block.clear();
      while (block.size() < 65536) block += words[rng() % 10];
      const long long n = std::min<long long>(static_cast<long long>(block.size()), kAnswerSize - written);
      f.write(block.data(), n);
      written += n;
    }
  }
  if (std::system(("gzip -6 -n -k '" + answer + "'").c_str()) != 0) return 1;
  const std::string gz = readFile(answer + ".gz");
  const std::string hive = registerInHive(dir + "/hive", program("ZV_BENCH_ZVREGSVR", ZV_ZVREGSVR_PATH),
                                          program("ZV_BENCH_COMPONENT", ZV_COMPONENT_PATH));
  int rc = 0;
  if (hive.empty()) {
    std::fprintf(stderr, "cannot register the component\n");
    rc = 1;
  } else {
    GzipAnswerServer server(gz);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/answer.txt";
    const std::string curl = "/usr/bin/curl -s --compressed -F a=b " + url;
    const std::string zvupload = "ZORVANE_REGISTRY='" + hive + "' " + program("ZV_BENCH_ZVUPLOAD", ZV_ZVUPLOAD_PATH) +
                                 " --quiet --param a=b --header 'Accept-Encoding: gzip' " + url;
    // Both deliver the file: curl's output as it is, zvupload's after its status line.
    const bool curlRight = std::system((curl + " | cmp -s - '" + answer + "'").c_str()) == 0;
    const bool oursRight = std::system((zvupload + " | tail -c +5 | cmp -s - '" + answer + "'").c_str()) == 0;
    if (!curlRight || !oursRight) {
      std::fprintf(stderr, "an answer did not come out as the file (curl %d, zvupload %d)\n", curlRight, oursRight);
      rc = 1;
    } else {
      std::printf("answer: %lld bytes inflated, %zu bytes of gzip on the wire\n", kAnswerSize, gz.size());
      printLoad();
      std::vector<double> curlPeak, oursPeak;
      auto side = [](const std::string& command, std::vector<double>& peaks) {
        return [&command, &peaks] {
          long kib = 0;
          const double ms = timeShellPeak(command + " >/dev/null", &kib);
          peaks.push_back(static_cast<double>(kib));
          return ms;
        };
      };
      const PairedRuns r = interleave(rounds, side(curl, curlPeak), side(zvupload, oursPeak));
      printPaired("64 MiB gzip answer", "curl --compressed", "zvupload", r);
      printPeaks("64 MiB gzip answer", "curl --compressed", "zvupload", curlPeak, oursPeak);
      if (!oursPeak.empty())
        std::printf("zvupload peak / inflated size: median %.2f\n", medianOf(oursPeak) * 1024 / kAnswerSize);
      printLoad();
      if (!r.ok) rc = 1;
    }
  }
  if (std::system(("rm -rf '" + dir + "'").c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir.c_str());
  return rc;
}
