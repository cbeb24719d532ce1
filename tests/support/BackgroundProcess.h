// A helper process that runs beside a test (usually a small Python peer on 127.0.0.1).
// start() returns once the process has printed its first line (e.g. the port it listens
// on); the destructor kills it by its process id if it is still running.
#pragma once

#include <string>
#include <vector>

namespace zvtest {

class BackgroundProcess {
 public:
  BackgroundProcess() = default;
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Starts argv with standard input from /dev/null and waits up to timeoutMs for the first
  // line of its standard output. False (and the process stopped) when none came.
  bool start(const std::vector<std::string>& argv, int timeoutMs = 10000);
  bool startPython(const std::string& script, int timeoutMs = 10000);
  const std::string& firstLine() const { return firstLine_; }

  // Waits up to timeoutMs for the process to end, collecting the rest of its standard
  // output. Returns its exit code, or -1 when it had to be killed.
  int finish(int timeoutMs = 20000);
  const std::string& output() const { return output_; }

 private:
  bool readSome(int timeoutMs);
  void stop();

  int pid_ = -1;
  int outFd_ = -1;
  std::string firstLine_;
  std::string pending_;
  std::string output_;
};

}  // namespace zvtest
