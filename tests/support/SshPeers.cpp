#include "support/SshPeers.h"
#include "support/LoopbackPort.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace sshpeers {

namespace {

const char* kSshd = "/usr/sbin/sshd";
const char* kSshKeygen = "/usr/bin/ssh-keygen";
const char* kSsh = "/usr/bin/ssh";
const char* kSshpass = "/usr/bin/sshpass";
const char* kPython = "/usr/bin/python3";

long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string peerScript(const char* name) { return std::string(ZV_SOURCE_DIR) + "/tests/ssh/peers/" + name; }

int countLines(const std::string& text, const std::string& line) {
  int n = 0;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();  // sshd -e ends its lines with CR LF
    if (l == line) ++n;
  }
  return n;
}

}  // namespace

int freePort() { return zvtest::freeLoopbackPort(); }

using zvtest::connectLoopback;

bool waitForPort(int port, int timeoutMs) {
  const long long deadline = nowMs() + timeoutMs;
  while (nowMs() < deadline) {
    const int fd = connectLoopback(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    usleep(20000);
  }
  return false;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string base64Decode(const std::string& text) {
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      continue;  // padding and white space
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 4) {
    const uint32_t v = gen();
    for (size_t k = 0; k < 4 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// ---- the login user ----

namespace {
std::string& loginPasswordStore() {
  static std::string pw;
  return pw;
}
}  // namespace

const char* loginUser() { return "zvsshtest"; }

const char* loginPassword() {
  std::string why;
  if (loginPasswordStore().empty()) ensureLoginUser(why);
  return loginPasswordStore().c_str();
}

bool ensureLoginUser(std::string& why) {
  if (!loginPasswordStore().empty()) return true;
  if (geteuid() != 0) {
    why = "the sshd peer needs root to create its throwaway login user";
    return false;
  }
  // Made once per machine under a lock so that parallel tests agree; the password is
  // random and kept in a root-only file.
  const char* script = R"SH(
set -e
exec 9>/tmp/zorvane-sshtest.lock
flock 9
pw=/var/tmp/zorvane-sshtest.pw
if ! id zvsshtest >/dev/null 2>&1; then
  useradd -M -d /nonexistent -s /usr/sbin/nologin zvsshtest
  rm -f "$pw"
fi
if [ ! -s "$pw" ]; then
  umask 077
  head -c 18 /dev/urandom | base64 | tr -d '/+=' > "$pw"
  echo "zvsshtest:$(cat "$pw")" | chpasswd
fi
cat "$pw"
)SH";
  const zvtest::ProcessResult r = zvtest::runProcess({"/bin/sh", "-c", script});
  std::string pw = r.out;
  while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
  if (r.exitCode != 0 || pw.empty()) {
    why = "creating the throwaway login user failed";
    return false;
  }
  loginPasswordStore() = pw;
  return true;
}

std::string sshdUnavailableReason() {
  if (geteuid() != 0) return "the sshd peer runs as root only (it needs its own login user and /run/sshd)";
  if (access(kSshd, X_OK) != 0) return "no /usr/sbin/sshd (package openssh-server)";
  if (access(kSshKeygen, X_OK) != 0) return "no /usr/bin/ssh-keygen (package openssh-client)";
  return "";
}

bool makeDsaHostKey(const std::string& dir, HostKey& key, std::string& why) {
  key.privatePath = dir + "/host_dsa_key";
  unlink(key.privatePath.c_str());
  unlink((key.privatePath + ".pub").c_str());
  const zvtest::ProcessResult r =
      zvtest::runProcess({kSshKeygen, "-q", "-t", "dsa", "-m", "PEM", "-N", "", "-C", "", "-f", key.privatePath});
  std::istringstream pub(readFile(key.privatePath + ".pub"));
  std::string type;
  pub >> type >> key.blobBase64;
  if (r.exitCode != 0 || type != "ssh-dss" || key.blobBase64.empty()) {
    why = "ssh-keygen could not make a DSA key";
    return false;
  }
  return true;
}

// ---- processes ----

bool ChildProcess::start(const std::vector<std::string>& argv, const std::string& outputFile,
                         const std::vector<std::string>& extraEnv) {
  stop();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envStore(extraEnv);
  std::vector<char*> env;
  for (std::string& e : envStore) env.push_back(e.data());
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);
  pid_t child = -1;
  const int rc = posix_spawn(&child, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  pid_ = child;
  return true;
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_ || (r < 0 && errno != EINTR)) {
    pid_ = -1;
    return false;
  }
  return true;
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const long long deadline = nowMs() + 3000;
  for (;;) {
    const pid_t r = waitpid(pid_, nullptr, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (nowMs() >= deadline) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    usleep(10000);
  }
  pid_ = -1;
}

// ---- echo ----

bool EchoServer::start(int lifetimeSeconds) {
  if (!process_.start({kPython, peerScript("echo_server.py"), std::to_string(lifetimeSeconds)})) return false;
  port_ = std::atoi(process_.firstLine().c_str());
  return port_ > 0;
}

bool echoThrough(int port, const std::string& payload, std::string& echoed, int timeoutMs) {
  echoed.clear();
  const int fd = connectLoopback(port);
  if (fd < 0) return false;
  bool sendOk = true;
  std::thread sender([&] {
    size_t off = 0;
    while (off < payload.size()) {
      const ssize_t n = send(fd, payload.data() + off, payload.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        sendOk = false;
        return;
      }
      off += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
  });
  const long long deadline = nowMs() + timeoutMs;
  bool ok = false;
  std::string buf(1 << 20, '\0');
  for (;;) {
    const long long left = deadline - nowMs();
    if (left <= 0) break;
    struct pollfd p = {fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      ok = true;
      break;
    }
    echoed.append(buf.data(), static_cast<size_t>(n));
  }
  shutdown(fd, SHUT_RDWR);  // frees a sender stuck on a full window
  sender.join();
  close(fd);
  return ok && sendOk;
}

// ---- sshd ----

bool SshdServer::start(const SshdConfig& config) {
  error_ = sshdUnavailableReason();
  if (!error_.empty()) return false;
  if (!ensureLoginUser(error_)) return false;
  // Debian's sshd takes /run/sshd as its privilege-separation directory.
  mkdir("/run/sshd", 0755);
  if (!makeDsaHostKey(dir_.path(), hostKey_, error_)) return false;
  const std::string conf = dir_.file("sshd_config");
  const std::string logPath = dir_.file("sshd.log");
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = freePort();
    std::ostringstream c;
    c << "ListenAddress 127.0.0.1:" << port_ << "\n"
      << "HostKey " << hostKey_.privatePath << "\n"
      << "HostKeyAlgorithms ssh-dss\n"
      << "KexAlgorithms " << config.kex << "\n"
      << "Ciphers " << config.ciphers << "\n"
      << "MACs " << config.macs << "\n"
      << "Compression " << config.compression << "\n";
    if (!config.rekeyLimit.empty()) c << "RekeyLimit " << config.rekeyLimit << "\n";
    c << "PasswordAuthentication yes\nPermitEmptyPasswords no\nKbdInteractiveAuthentication no\n"
      << (config.authorizedKeys.empty() ? "PubkeyAuthentication no\nAuthorizedKeysFile none\n"
                                        : "PubkeyAuthentication yes\nAuthorizedKeysFile " + config.authorizedKeys + "\n")
      << "UsePAM no\nStrictModes no\n"
      << "PermitRootLogin no\nAllowUsers " << loginUser() << "\n"
      << "AllowTcpForwarding yes\nPermitOpen 127.0.0.1:*\nX11Forwarding no\nPermitTTY no\n"
      << "AllowAgentForwarding no\nForceCommand /bin/false\nLoginGraceTime 30\n"
      << "PidFile " << dir_.file("sshd.pid") << "\n"
      << "LogLevel DEBUG1\n";
    writeFile(conf, c.str());
    if (!process_.start({kSshd, "-D", "-e", "-f", conf}, logPath)) {
      error_ = "cannot start sshd";
      return false;
    }
    const long long deadline = nowMs() + 10000;
    while (nowMs() < deadline) {
      if (log().find("Server listening on 127.0.0.1 port") != std::string::npos) return true;
      if (!process_.running()) break;
      usleep(20000);
    }
    process_.stop();
    error_ = "sshd did not start: " + log();
    if (error_.find("Address already in use") == std::string::npos) return false;
  }
  return false;
}

void SshdServer::stop() { process_.stop(); }

std::string SshdServer::log() const { return readFile(dir_.file("sshd.log")); }

int SshdServer::rekeys() const { return countLines(log(), "debug1: SSH2_MSG_NEWKEYS received"); }

// ---- paramiko ----

bool ParamikoServer::start(const ParamikoConfig& config) {
  if (!makeDsaHostKey(dir_.path(), hostKey_, error_)) return false;
  std::vector<std::string> argv = {kPython,
                                   peerScript("paramiko_peer.py"),
                                   dir_.path(),
                                   hostKey_.privatePath,
                                   std::to_string(config.targetPort),
                                   "--mode",
                                   config.mode,
                                   "--kex",
                                   config.kex,
                                   "--ciphers",
                                   config.ciphers,
                                   "--macs",
                                   config.macs,
                                   "--compression",
                                   config.compression,
                                   "--user",
                                   loginUser(),
                                   "--lifetime",
                                   "300"};
  if (config.authNone) {
    argv.insert(argv.end(), {"--auth", "none"});
  } else {
    argv.insert(argv.end(), {"--password", loginPassword()});
  }
  if (config.rekeyBytes > 0) argv.insert(argv.end(), {"--rekey-bytes", std::to_string(config.rekeyBytes)});
  if (!process_.start(argv)) {
    error_ = "the paramiko server did not start";
    return false;
  }
  port_ = std::atoi(process_.firstLine().c_str());
  return port_ > 0;
}

std::string ParamikoServer::events() const { return readFile(dir_.file("events.log")); }

std::string ParamikoServer::paramikoLog() const { return readFile(dir_.file("paramiko.log")); }

bool ParamikoServer::waitForEvent(const std::string& text, int timeoutMs) const {
  const long long deadline = nowMs() + timeoutMs;
  for (;;) {
    if (events().find(text) != std::string::npos) return true;
    if (nowMs() >= deadline) return false;
    usleep(20000);
  }
}

// ---- OpenSSH's client ----

bool OpenSshForward::start(int sshPort, const HostKey& hostKey, int targetPort, const std::string& cipher,
                           const std::string& mac, const std::string& kex) {
  if (access(kSshpass, X_OK) != 0 || access(kSsh, X_OK) != 0) {
    error_ = "no ssh or sshpass (packages openssh-client, sshpass)";
    return false;
  }
  const std::string knownHosts = dir_.file("known_hosts");
  writeFile(knownHosts, "[127.0.0.1]:" + std::to_string(sshPort) + " ssh-dss " + hostKey.blobBase64 + "\n");
  for (int attempt = 0; attempt < 3; ++attempt) {
    localPort_ = freePort();
    const std::string forward = "127.0.0.1:" + std::to_string(localPort_) + ":127.0.0.1:" + std::to_string(targetPort);
    const std::vector<std::string> argv = {kSshpass, "-e", kSsh, "-N", "-v", "-F", "/dev/null",
                                           "-o", "StrictHostKeyChecking=yes",
                                           "-o", "UserKnownHostsFile=" + knownHosts,
                                           "-o", "GlobalKnownHostsFile=/dev/null",
                                           "-o", "HostKeyAlgorithms=ssh-dss",
                                           "-o", "KexAlgorithms=" + kex,
                                           "-o", "Ciphers=" + cipher,
                                           "-o", "MACs=" + mac,
                                           "-o", "Compression=no",
                                           "-o", "PubkeyAuthentication=no",
                                           "-o", "PreferredAuthentications=password",
                                           "-o", "NumberOfPasswordPrompts=1",
                                           "-o", "ExitOnForwardFailure=yes",
                                           "-o", "ConnectTimeout=10",
                                           "-L", forward,
                                           "-p", std::to_string(sshPort),
                                           std::string(loginUser()) + "@127.0.0.1"};
    if (!process_.start(argv, dir_.file("ssh.log"), {std::string("SSHPASS=") + loginPassword()})) {
      error_ = "cannot start ssh";
      return false;
    }
    // The local listener opens only after the login.
    const long long deadline = nowMs() + 15000;
    while (nowMs() < deadline && process_.running()) {
      if (log().find("Local forwarding listening on 127.0.0.1 port") != std::string::npos) return true;
      usleep(20000);
    }
    process_.stop();
    error_ = "ssh -L did not come up: " + log();
    if (error_.find("Address already in use") == std::string::npos) return false;
  }
  return false;
}

std::string OpenSshForward::log() const { return readFile(dir_.file("ssh.log")); }

// ---- paramiko's client ----

std::map<std::string, std::string> runParamikoClient(int port, const HostKey& hostKey, int targetPort,
                                                     const std::vector<std::string>& options, int timeoutSeconds) {
  std::vector<std::string> argv = {"/usr/bin/timeout",        std::to_string(timeoutSeconds), kPython,
                                   peerScript("tunnel_client.py"), std::to_string(port),    hostKey.blobBase64,
                                   std::to_string(targetPort)};
  argv.insert(argv.end(), options.begin(), options.end());
  const zvtest::ProcessResult r = zvtest::runProcess(argv);
  std::map<std::string, std::string> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  if (r.exitCode != 0 && out.find("error") == out.end()) out["error"] = "exit " + std::to_string(r.exitCode);
  return out;
}

}  // namespace sshpeers
