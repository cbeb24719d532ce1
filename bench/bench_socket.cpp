// Sending 1 GiB to a loopback reader through the Winsock socket class (chunked send with
// heartbeat and progress checks) and through the socket API object's output face (as the
// upload road sends), beside a plain send() loop of the same size and piece size; the
// ratios of the medians are printed at the end.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/LogBase.h"
#include "core/ProgressEvent.h"
#include "core/ProgressMonitor.h"
#include "core/XString.h"
#include "net/ClsSocket.h"
#include "net/WinsockStartup.h"
#include "net/ZorvaneSocket.h"
#include "platform/WinSock.h"
#include "LoopbackListener.h"

namespace {
constexpr size_t kTotal = 1024u * 1024 * 1024;
constexpr size_t kBlock = 16u * 1024 * 1024;  // what one write of the upload hands the socket
constexpr DWORD kChunk = 65535;               // the socket API object's default send chunk

// Accepts one connection per round and reads it to the end, counting the bytes.
class LoopbackReader {
 public:
  LoopbackReader() { listener = listenOnLoopback(port); }
  ~LoopbackReader() { closesocket(listener); }

  void start() {
    received = 0;
    worker = std::thread([this] {
      SOCKET c = accept(listener, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      std::vector<char> buf(1 << 20);
      for (;;) {
        int r = recv(c, buf.data(), static_cast<int>(buf.size()), 0);
        if (r <= 0) break;
        received += static_cast<size_t>(r);
      }
      closesocket(c);
    });
  }
  size_t finish() {
    worker.join();
    return received;
  }

  SOCKET listener;
  USHORT port = 0;

 private:
  std::thread worker;
  std::atomic<size_t> received{0};
};

LoopbackReader& reader() {
  static LoopbackReader r;
  return r;
}

const std::vector<char>& block() {
  static std::vector<char> b = [] {
    std::vector<char> v(kBlock);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>(i * 31);
    return v;
  }();
  return b;
}

void BM_ZorvaneSocketSend1GiB(benchmark::State& state) {
  LoopbackReader& r = reader();
  const std::vector<char>& data = block();
  ProgressEvent sink;
  for (auto _ : state) {
    r.start();
    LogNull log;
    ProgressMonitor monitor(&sink, 0);
    ZorvaneSocket s;
    bool status = false;
    if (!s.connectSocket("127.0.0.1", r.port, 0, 1000, log, status, &monitor)) {
      state.SkipWithError("connect failed");
      r.finish();
      break;
    }
    bool ok = true;
    for (size_t done = 0; done < kTotal && ok; done += kBlock)
      ok = s.SendBytes2(data.data(), static_cast<DWORD>(kBlock), kChunk, 1000, log, &monitor);
    s.closeSocket(0, log);
    if (r.finish() != kTotal || !ok) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTotal));
}
BENCHMARK(BM_ZorvaneSocketSend1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->UseRealTime();

void BM_ClsSocketWrite1GiB(benchmark::State& state) {
  LoopbackReader& r = reader();
  const std::vector<char>& data = block();
  ProgressEvent sink;
  for (auto _ : state) {
    r.start();
    bool ok = false;
    {
      ClsSocket s;
      s.setHeartbeatMs(1000);
      s.setMaxReadIdleMs(30000);
      s.setMaxSendIdleMs(30000);
      s.setSendPacketSize(kChunk);
      XString host;
      host.setFromUtf8("127.0.0.1");
      ok = s.Connect(host, r.port, false, 30000, &sink);
      ProgressMonitor monitor(&sink, 0);
      LogNull log;
      Output& out = s;
      for (size_t done = 0; ok && done < kTotal; done += kBlock)
        ok = out.write(data.data(), 1, static_cast<DWORD>(kBlock), &monitor, &log) == kBlock;
    }  // deleting the object closes the connection
    if (r.finish() != kTotal || !ok) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTotal));
}
BENCHMARK(BM_ClsSocketWrite1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->UseRealTime();

void BM_PlainSendLoop1GiB(benchmark::State& state) {
  LoopbackReader& r = reader();
  const std::vector<char>& data = block();
  for (auto _ : state) {
    r.start();
    SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(r.port);
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    bool ok = connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    for (size_t done = 0; done < kTotal && ok; done += kBlock) {
      for (size_t off = 0; off < kBlock && ok;) {
        const size_t n = kBlock - off < kChunk ? kBlock - off : kChunk;
        int sent = send(c, data.data() + off, static_cast<int>(n), 0);
        ok = sent > 0;
        if (ok) off += static_cast<size_t>(sent);
      }
    }
    shutdown(c, SD_BOTH);
    closesocket(c);
    if (r.finish() != kTotal || !ok) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTotal));
}
BENCHMARK(BM_PlainSendLoop1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->UseRealTime();

// Keeps the median real time of each benchmark for the closing ratio; on a shared
// machine single runs of either loop vary by 10% and more.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median" && !run.error_occurred)
        median[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> median;
};
}  // namespace

int main(int argc, char** argv) {
  LogNull quiet;
  if (!WinsockStartup::initWinsock(quiet)) return 1;
  // The two loops take turns, so that a burst of load on the machine hits both alike.
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ours = reporter.median.find("BM_ZorvaneSocketSend1GiB");
  const auto plain = reporter.median.find("BM_PlainSendLoop1GiB");
  const auto api = reporter.median.find("BM_ClsSocketWrite1GiB");
  if (plain != reporter.median.end() && plain->second > 0) {
    if (ours != reporter.median.end())
      std::printf("ZorvaneSocket / plain send loop (medians): %.3f\n", ours->second / plain->second);
    if (api != reporter.median.end())
      std::printf("ClsSocket write / plain send loop (medians): %.3f\n", api->second / plain->second);
  }
  benchmark::Shutdown();
  return 0;
}
