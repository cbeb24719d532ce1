// An upload of one 1 GiB file over TLS 1.3 (AES-128-GCM) to nginx on loopback, which
// reads and drops the body: the host zvupload --quiet (the component registered into a
// hive of this run) against `curl -F` of the same file, each as a whole process, the
// two run in turn (A B A B). Prints each side's median and minimum and the median and
// minimum of curl/zvupload (above 1: zvupload is the faster). The certificate is made
// for the run and trusted through ZORVANE_CA_FILE (zvupload) and --cacert (curl).
// ZV_BENCH_ROUNDS sets the number of rounds (5); ZV_BENCH_ZVUPLOAD, ZV_BENCH_ZVREGSVR and
// ZV_BENCH_COMPONENT run another build's programs instead.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/LogBase.h"
#include "core/XString.h"
#include "net/WinsockStartup.h"
#include "platform/WinSock.h"
#include "BenchRuns.h"
#include "LoopbackListener.h"

namespace {

constexpr long long kFileSize = 1LL << 30;

std::string tempDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string d = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_upload_tls_" + std::to_string(getpid());
  std::system(("mkdir -p '" + d + "'").c_str());
  return d;
}

struct Fixture {
  std::string dir = tempDir();
  std::string file = dir + "/upload.bin";
  int nginxPid = -1;
  USHORT port = 0;

  Fixture() {
    writePatternFile(file, kFileSize);
    std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1"
                 " -addext subjectAltName=IP:127.0.0.1 -keyout '" + dir + "/key.pem' -out '" + dir +
                 "/cert.pem' 2>/dev/null").c_str());
    setenv("ZORVANE_CA_FILE", (dir + "/cert.pem").c_str(), 1);
    SOCKET probe = listenOnLoopback(port);
    closesocket(probe);
    std::ofstream(dir + "/nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << dir << "/error.log;\npid " << dir
        << "/nginx.pid;\nevents { worker_connections 16; }\nhttp {\n  access_log off;\n  client_body_temp_path "
        << dir << "/body;\n  server {\n    listen 127.0.0.1:" << port << " ssl;\n    ssl_certificate " << dir
        << "/cert.pem;\n    ssl_certificate_key " << dir << "/key.pem;\n    ssl_protocols TLSv1.3;\n"
        << "    ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;\n    client_max_body_size 0;\n"
        << "    location / { return 200 \"ok\"; }\n  }\n}\n";
    nginxPid = fork();
    if (nginxPid == 0) {
      execl("/usr/sbin/nginx", "nginx", "-e", (dir + "/error.log").c_str(), "-p", dir.c_str(), "-c",
            (dir + "/nginx.conf").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ~Fixture() {
    if (nginxPid > 0) {
      kill(nginxPid, SIGTERM);
      waitpid(nginxPid, nullptr, 0);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
  }
};

std::string program(const char* variable, const char* built) {
  const char* other = std::getenv(variable);
  return other != nullptr && *other ? other : built;
}

}  // namespace

int main(int, char**) {
  initWinsockOnce();
  Fixture f;
  const std::string hive = registerInHive(f.dir + "/bench.hive", program("ZV_BENCH_ZVREGSVR", ZV_ZVREGSVR_PATH),
                                         program("ZV_BENCH_COMPONENT", ZV_COMPONENT_PATH));
  if (hive.empty()) {
    std::printf("cannot register the component\n");
    return 1;
  }
  const std::string url = "https://127.0.0.1:" + std::to_string(f.port) + "/sink";
  const std::string zvupload = "ZORVANE_REGISTRY='" + hive + "' " + program("ZV_BENCH_ZVUPLOAD", ZV_ZVUPLOAD_PATH) +
                               " --quiet --file 'file=" + f.file + "' " + url + " >/dev/null";
  const std::string curl = "/usr/bin/curl -s -f -o /dev/null --tlsv1.3 --cacert '" + f.dir + "/cert.pem' -F 'file=@" +
                           f.file + "' " + url;
  const char* roundsText = std::getenv("ZV_BENCH_ROUNDS");
  const int rounds = roundsText != nullptr && std::atoi(roundsText) > 0 ? std::atoi(roundsText) : 5;
  printLoad();
  const PairedRuns r = interleave(rounds, [&] { return timeShell(zvupload); }, [&] { return timeShell(curl); });
  printPaired("1 GiB upload over TLS 1.3, whole processes", "zvupload --quiet", "curl -F", r);
  printLoad();
  return r.ok ? 0 : 1;
}
