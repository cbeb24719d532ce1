#include "support/BackgroundProcess.h"
#include "support/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace zvtest {

namespace {
long long nowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace

BackgroundProcess::~BackgroundProcess() { stop(); }

bool BackgroundProcess::start(const std::vector<std::string>& argv, int timeoutMs) {
  stop();
  firstLine_.clear();
  pending_.clear();
  output_.clear();
  int pid = -1, inFd = -1, outFd = -1;
  if (!spawnWithPipes(argv, false, pid, inFd, outFd)) return false;
  pid_ = pid;
  outFd_ = outFd;
  long long deadline = nowMs() + timeoutMs;
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      firstLine_ = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    long long left = deadline - nowMs();
    if (left <= 0 || !readSome(static_cast<int>(left))) break;
  }
  stop();
  return false;
}

bool BackgroundProcess::startPython(const std::string& script, int timeoutMs) {
  return start({"/usr/bin/python3", "-c", script}, timeoutMs);
}

bool BackgroundProcess::readSome(int timeoutMs) {
  if (outFd_ < 0) return false;
  struct pollfd p = {outFd_, POLLIN, 0};
  int n = poll(&p, 1, timeoutMs);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  char buf[65536];
  ssize_t got = read(outFd_, buf, sizeof buf);
  if (got > 0) {
    pending_.append(buf, static_cast<size_t>(got));
    return true;
  }
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  close(outFd_);
  outFd_ = -1;
  return false;
}

int BackgroundProcess::finish(int timeoutMs) {
  if (pid_ < 0) return -1;
  long long deadline = nowMs() + timeoutMs;
  while (outFd_ >= 0) {
    long long left = deadline - nowMs();
    if (left <= 0 || !readSome(static_cast<int>(left))) break;
  }
  output_ = pending_;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    if (nowMs() >= deadline) {
      stop();
      return -1;
    }
    usleep(10000);
  }
  pid_ = -1;
  if (outFd_ >= 0) {
    close(outFd_);
    outFd_ = -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BackgroundProcess::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  if (outFd_ >= 0) {
    close(outFd_);
    outFd_ = -1;
  }
}

}  // namespace zvtest
