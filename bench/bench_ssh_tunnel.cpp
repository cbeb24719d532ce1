// 16 MiB there and back through a direct-tcpip channel of the sshd peer (aes128-cbc,
// hmac-sha1, sshd's default re-key limit) to the loopback echo server: OpenSSH's own
// ssh -L port forward beside our tunnel, against the same sshd and echo server.
//
// Both sides are fed alike: one thread, a Socket2 (through our tunnel, or plain TCP to
// ssh -L's local port), 64 KiB sends, 1 MiB receive requests and at most 1 MiB
// unanswered. The rounds alternate (ours, OpenSSH, ours, ...) and the median and
// minimum of OpenSSH's time over ours, i.e. our speed as a share of OpenSSH's, are
// printed (goal: median >= 0.9). Needs root (sshd's throwaway login user); otherwise it
// says why and does nothing.
//
//   bench_ssh_tunnel [rounds]   (default 9)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BenchRuns.h"
#include "core/DataBuffer.h"
#include "core/LogBase.h"
#include "net/ClsSocksClient.h"
#include "net/Socket2.h"
#include "ssh/SshTransport.h"
#include "support/SshPeers.h"

namespace {

constexpr size_t kBytes = 16u * 1024 * 1024;
constexpr size_t kPiece = 64 * 1024;
constexpr DWORD kReceiveRequest = 1024 * 1024;
constexpr size_t kInFlight = 1024 * 1024;
constexpr const char* kCipher = "aes128-cbc";
constexpr const char* kMac = "hmac-sha1";

// Keeps the first error lines, to say why a round failed.
class ErrorsLog : public LogBase {
 public:
  bool logError(const char* text) override {
    if (text != nullptr && errors.size() < 2000) errors += std::string(text) + "\n";
    return true;
  }
  std::string errors;
};

struct Peers {
  sshpeers::EchoServer echo;
  sshpeers::SshdServer sshd;
  sshpeers::OpenSshForward forward;
  std::string why;  // empty when all of them run
};

bool startPeers(Peers& p) {
  p.why = sshpeers::sshdUnavailableReason();
  if (!p.why.empty()) return false;
  sshpeers::SshdConfig config;
  config.ciphers = kCipher;
  config.macs = kMac;
  config.rekeyLimit.clear();
  if (!p.echo.start(3600))
    p.why = "the echo server did not start";
  else if (!p.sshd.start(config))
    p.why = p.sshd.error();
  else if (!p.forward.start(p.sshd.port(), p.sshd.hostKey(), p.echo.port(), kCipher, kMac))
    p.why = p.forward.error();
  return p.why.empty();
}

// CPU time of this thread: on our side it is all the tunnel's work (the cipher, the MAC,
// the copies, the system calls), which the machine's load does not stretch.
double threadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}
std::vector<double> ourCpuMs;

// The payload through a connected Socket2 and back, fed the same way for both sides:
// pieces of kPiece, at most kInFlight unanswered. The ms it took, or -1 when the bytes
// did not come back whole.
double moveThrough(Socket2& socket, const std::string& payload, ErrorsLog& log) {
  std::string echoed;
  echoed.reserve(payload.size());
  auto receive = [&]() -> bool {
    DataBuffer got;
    bool timedOut = false, aborted = false, fatal = false, closed = false;
    if (!socket.socketReceive(got, kReceiveRequest, 0, 10000, log, nullptr, timedOut, aborted, fatal, closed))
      return false;
    echoed.append(reinterpret_cast<const char*>(got.getData()), got.getSize());
    return got.getSize() > 0 || !closed;
  };
  const auto t0 = std::chrono::steady_clock::now();
  size_t sent = 0;
  bool ok = true;
  while (ok && sent < payload.size()) {
    const size_t n = std::min(kPiece, payload.size() - sent);
    ok = socket.socketSend(payload.data() + sent, static_cast<DWORD>(n), static_cast<DWORD>(kPiece), 0, 10000, log,
                           nullptr);
    sent += n;
    while (ok && sent - echoed.size() > kInFlight) ok = receive();
  }
  while (ok && echoed.size() < payload.size()) ok = receive();
  const double ms = msSince(t0);
  if (!ok || echoed != payload) {
    std::fprintf(stderr, "the bytes did not come back whole: %s", log.errors.c_str());
    return -1;
  }
  return ms;
}

// Our side: the SSH set-up entry points (password login, the blob trusted) and a
// direct-tcpip channel to the echo server; only the bytes are timed.
double ourRound(Peers& p, const std::string& payload) {
  ErrorsLog log;
  auto* transport = new SshTransport();
  const std::string blob = p.sshd.hostKey().blob();
  transport->trustedHostKey.append(blob.data(), static_cast<uint32_t>(blob.size()));
  if (!transport->establish("127.0.0.1", static_cast<uint32_t>(p.sshd.port()), 10000, log) ||
      !transport->authenticate(sshpeers::loginUser(), sshpeers::loginPassword(), log)) {
    std::fprintf(stderr, "our tunnel: %s", log.errors.c_str());
    delete transport;
    return -1;
  }
  Socket2 socket;
  socket.setSshTunnel(transport);
  ClsSocksClient socks;
  bool status = false;
  DWORD reason = 0;
  if (!socket.connectViaProxy("127.0.0.1", static_cast<DWORD>(p.echo.port()), false, 0, 0, 5000, log, status,
                              nullptr, reason, nullptr, socks)) {
    std::fprintf(stderr, "our tunnel: %s", log.errors.c_str());
    return -1;
  }
  const double cpu0 = threadCpuMs();
  const double ms = moveThrough(socket, payload, log);
  ourCpuMs.push_back(threadCpuMs() - cpu0);
  socket.closeConnection(true, 0, 5000, log, nullptr);
  return ms;
}

// OpenSSH's side: a plain Socket2 to ssh -L's local port, which forwards to the echo server.
double openSshRound(Peers& p, const std::string& payload) {
  ErrorsLog log;
  Socket2 socket;
  bool status = false;
  DWORD reason = 0;
  if (!socket.connectDirect("127.0.0.1", static_cast<DWORD>(p.forward.localPort()), false, 0, 0, 5000, log, status,
                            nullptr, reason, nullptr)) {
    std::fprintf(stderr, "ssh -L: %s", log.errors.c_str());
    return -1;
  }
  const double ms = moveThrough(socket, payload, log);
  socket.closeConnection(true, 0, 5000, log, nullptr);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  initWinsockOnce();
  Peers peers;
  if (!startPeers(peers)) {
    std::printf("bench_ssh_tunnel skipped: %s\n", peers.why.c_str());
    return 0;
  }
  const std::string payload = sshpeers::randomBytes(kBytes, 16);
  // One untimed round each: the echo server's threads, the page cache, the CPU clocks.
  if (ourRound(peers, payload) < 0 || openSshRound(peers, payload) < 0) {
    std::printf("bench_ssh_tunnel: a warm-up round failed\n");
    return 1;
  }
  ourCpuMs.clear();
  printLoad();
  const PairedRuns r = interleave(
      rounds, [&] { return ourRound(peers, payload); }, [&] { return openSshRound(peers, payload); });
  printPaired("16 MiB each way, aes128-cbc + hmac-sha1", "ours", "ssh -L", r);
  if (r.ok && !r.a.empty()) {
    auto mibs = [](double ms) { return ms > 0 ? 2.0 * kBytes / (1024.0 * 1024.0) / (ms / 1000.0) : 0.0; };
    std::printf("ours %.1f MiB/s, ssh -L %.1f MiB/s (medians, both ways counted); the ratio is our speed as a "
                "share of OpenSSH's (goal >= 0.90)\n",
                mibs(medianOf(r.a)), mibs(medianOf(r.b)));
    std::printf("our thread's CPU time per round: median %.1f ms (min %.1f)\n", medianOf(ourCpuMs),
                *std::min_element(ourCpuMs.begin(), ourCpuMs.end()));
  }
  printLoad();
  return r.ok ? 0 : 1;
}
