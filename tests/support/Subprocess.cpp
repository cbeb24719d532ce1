#include "support/Subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

extern char** environ;

namespace zvtest {

bool spawnWithPipes(const std::vector<std::string>& argv, bool pipeStdin, int& pid, int& inFd, int& outFd) {
  int inPipe[2] = {-1, -1}, outPipe[2];
  if (pipeStdin && pipe2(inPipe, O_CLOEXEC) != 0) return false;
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    if (pipeStdin) {
      close(inPipe[0]);
      close(inPipe[1]);
    }
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (pipeStdin)
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = -1;
  int rc = posix_spawn(&child, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (pipeStdin) close(inPipe[0]);
  close(outPipe[1]);
  if (rc != 0) {
    if (pipeStdin) close(inPipe[1]);
    close(outPipe[0]);
    return false;
  }
  pid = child;
  inFd = pipeStdin ? inPipe[1] : -1;
  outFd = outPipe[0];
  return true;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input) {
  ProcessResult r;
  int pid = -1, inFd = -1, outFd = -1;
  if (!spawnWithPipes(argv, true, pid, inFd, outFd)) return r;
  // Feed stdin and drain stdout together so neither side blocks on a full pipe.
  size_t written = 0;
  if (input.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  char buf[65536];
  for (;;) {
    struct pollfd fds[2];
    int n = 0;
    fds[n++] = {outFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (inFd >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = write(inFd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
      if (written >= input.size()) {
        close(inFd);
        inFd = -1;
      }
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = read(outFd, buf, sizeof buf);
      if (got > 0) {
        r.out.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        break;
      }
    }
  }
  if (inFd >= 0) close(inFd);
  close(outFd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

ProcessResult runPython(const std::string& script, const std::string& input) {
  return runProcess({"/usr/bin/python3", "-c", script}, input);
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zvtest-XXXXXX";
  if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

}  // namespace zvtest
