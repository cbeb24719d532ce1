// 1 GiB sent through the socket API object's output face to a loopback reader, in the
// blocks and chunk size of the upload road (with its progress monitor), beside a plain
// send() loop of the same size and pieces. The ratio of the medians is printed last.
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
#include "platform/WinSock.h"

namespace {
// One round is 64 blocks of 16 MiB. In the plain loop, when send() takes all it is offered, a
// block goes out as 256 pieces of 65535 bytes and a last one of 256.
constexpr size_t kTotal = size_t{1} << 30;
constexpr size_t kBlock = size_t{16} << 20;
constexpr DWORD kPiece = 65535;

// One listening socket; each round accepts one connection and drains it.
class Drain {
 public:
  // The port is left at 0 in the bind, so that the system picks a free one; getsockname then tells
  // which, and it is kept in host byte order for the senders.
  Drain() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    listen(listener, 4);
    int len = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Drain() { closesocket(listener); }

  // Each begin() needs its end() before the next: assigning to a thread that is still joinable
  // terminates the program. The count is cleared before the thread starts, so the two never write
  // it at once.
  void begin() {
    count = 0;
    reader = std::thread([this] {
      SOCKET c = accept(listener, nullptr, nullptr);
      // The count stays 0 here, and the round is then reported as a short transfer.
      if (c == INVALID_SOCKET) return;
      std::vector<char> buf(size_t{1} << 20);
      int r;
      while ((r = recv(c, buf.data(), static_cast<int>(buf.size()), 0)) > 0) count += static_cast<size_t>(r);
      closesocket(c);
    });
  }
  // The reader only finishes at the end of the stream or on an error, so the sender has to close
  // its connection before calling this, or the join waits forever. After the join the count is
  // final.
  size_t end() {
    reader.join();
    return count;
  }

  SOCKET listener;
  USHORT port = 0;

 private:
  std::thread reader;
  std::atomic<size_t> count{0};
};

// Made on first use rather than at program start, because its constructor opens a socket and main
// has to start Winsock before that. Both benchmarks share the one listener.
Drain& drain() {
  static Drain d;
  return d;
}

// One block of a fixed pattern, sent again and again by both sides; byte 100, for example, is
// 13100 >> 3 = 1637, cut to 101.
const std::vector<char>& payload() {
  static const std::vector<char> p = [] {
    std::vector<char> v(kBlock);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<char>((i * 131) >> 3);
    return v;
  }();
  return p;
}

void BM_ClsSocketWrite1GiB(benchmark::State& state) {
  Drain& d = drain();
  const std::vector<char>& data = payload();
  ProgressEvent sink;
  for (auto _ : state) {
    d.begin();
    bool ok = false;
    {
      ClsSocket s;
      s.setHeartbeatMs(1000);
      s.setMaxReadIdleMs(30000);
      s.setMaxSendIdleMs(30000);
      s.setSendPacketSize(kPiece);
      XString host;
      host.setFromUtf8("127.0.0.1");
      ok = s.Connect(host, d.port, false, 30000, &sink);
      ProgressMonitor monitor(&sink, 0);
      LogNull log;
      Output& out = s;
      // With an item size of 1 the result is compared as a byte count; anything but a full block
      // clears ok and ends the loop.
      for (size_t done = 0; ok && done < kTotal; done += kBlock)
        ok = out.write(data.data(), 1, static_cast<DWORD>(kBlock), &monitor, &log) == kBlock;
    }  // deleting the object closes the connection
    // end() stands first in the condition so that it runs even when ok is false; the reader thread
    // has to be joined before the next round.
    if (d.end() != kTotal || !ok) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
// The repetitions are what produce the median that MedianReporter looks for. Real time is used
// because the draining is done on another thread, whose work the CPU time of this one leaves out.
BENCHMARK(BM_ClsSocketWrite1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->UseRealTime();

void BM_PlainSend1GiB(benchmark::State& state) {
  Drain& d = drain();
  const std::vector<char>& data = payload();
  for (auto _ : state) {
    d.begin();
    SOCKET c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(d.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    for (size_t done = 0; ok && done < kTotal; done += kBlock) {
      size_t off = 0;
      // send() may take less than it was offered, so off moves by what was really sent and the
      // next piece starts there.
      while (ok && off < kBlock) {
        const int n = static_cast<int>(kBlock - off < kPiece ? kBlock - off : kPiece);
        const int sent = send(c, data.data() + off, n, 0);
        ok = sent > 0;
        if (ok) off += static_cast<size_t>(sent);
      }
    }
    // Ends the stream, which makes the reader's recv return 0 so that end() can join it.
    shutdown(c, SD_BOTH);
    closesocket(c);
    if (d.end() != kTotal || !ok) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_PlainSend1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5)->UseRealTime();

// Remembers each benchmark's median real time for the closing ratio.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps only the median aggregates that carry no error, keyed by the bare function name, which
  // the options chained onto the registration do not change. Every run is still passed on, so the
  // console output stays as usual.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median" && !r.error_occurred)
        medians[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};
}  // namespace

int main(int argc, char** argv) {
  LogNull quiet;
  if (!WinsockStartup::initWinsock(quiet)) return 1;
  // Interleaved rounds, so that load from elsewhere on the machine falls on both alike.
  std::vector<char*> args(argv, argv + argc);
  // An array that can be written to, as Initialize takes plain char pointers. It goes in right
  // after the program name, so that the same flag given on the command line comes later and wins.
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto ours = reporter.medians.find("BM_ClsSocketWrite1GiB");
  const auto plain = reporter.medians.find("BM_PlainSend1GiB");
  // A filter on the command line or a failed round can leave a median out, and then no ratio is
  // printed. Both are in milliseconds, so 600 against 500 gives 1.200: the socket object took a
  // fifth longer.
  if (ours != reporter.medians.end() && plain != reporter.medians.end() && plain->second > 0)
    std::printf("ClsSocket write / plain send loop (medians): %.3f\n", ours->second / plain->second);
  benchmark::Shutdown();
  return 0;
}
