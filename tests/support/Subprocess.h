// Runs a helper process (usually /usr/bin/python3 as an independent oracle)
// with bytes on its standard input and collects its standard output.
#pragma once

#include <string>
#include <vector>

namespace zvtest {

struct ProcessResult {
  int exitCode = -1;
  std::string out;  // raw bytes of standard output
};

// Starts argv[0] with its standard output on a pipe (read end in outFd) and its standard
// input on a pipe (write end in inFd) or, without pipeStdin, from /dev/null (inFd -1).
bool spawnWithPipes(const std::vector<std::string>& argv, bool pipeStdin, int& pid, int& inFd, int& outFd);

// Runs argv[0] with the given arguments; `input` is written to its stdin.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = std::string());

// Runs /usr/bin/python3 -c script with input on stdin.
ProcessResult runPython(const std::string& script, const std::string& input = std::string());

// A fresh directory under TMPDIR (or /tmp), removed with its contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace zvtest
