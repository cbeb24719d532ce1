// What the benchmarks that race the engine against curl share: the best wall time of
// each side, a file of a known pattern, and a command timed once per iteration.
#pragma once

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/LogBase.h"
#include "core/XString.h"
#include "net/WinsockStartup.h"

inline void keepBest(double& best, double ms) {
  if (best == 0 || ms < best) best = ms;
}

inline double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A few live slots, so that one call may take several arguments made by this.
inline XString& x(const std::string& utf8) {
  static XString slots[4];
  static int next = 0;
  XString& s = slots[next++ % 4];
  s.setFromUtf8(utf8.c_str());
  return s;
}

inline void initWinsockOnce() {
  static bool started = [] {
    LogNull log;
    return WinsockStartup::initWinsock(log);
  }();
  (void)started;
}

// `size` bytes of a fixed pattern, each MiB stamped with its offset so that no two are alike.
inline void writePatternFile(const std::string& path, long long size) {
  std::vector<unsigned char> block(1 << 20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>((i * 2654435761u) >> 13);
  FILE* f = std::fopen(path.c_str(), "wb");
  for (long long done = 0; done < size; done += static_cast<long long>(block.size())) {
    std::memcpy(block.data(), &done, sizeof done);
    std::fwrite(block.data(), 1, block.size(), f);
  }
  std::fclose(f);
}

// Runs `command` once per iteration and keeps its best time; `before` runs untimed ahead
// of each run, `check` (given whether the command succeeded) untimed after it, and a
// false from it ends the benchmark with `failure`.
template <class Before, class Check>
void timeCommand(benchmark::State& state, const std::string& command, const char* failure, double& best,
                 long long bytesPerRun, Before before, Check check) {
  for (auto _ : state) {
    before();
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = std::system(command.c_str());
    const double ms = msSince(t0);
    if (!check(rc == 0)) {
      state.SkipWithError(failure);
      break;
    }
    keepBest(best, ms);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bytesPerRun);
}

inline void timeCommand(benchmark::State& state, const std::string& command, const char* failure, double& best,
                        long long bytesPerRun) {
  timeCommand(state, command, failure, best, bytesPerRun, [] {}, [](bool ok) { return ok; });
}

// Two sides raced like for like: run A, then B, then A again and so on, so that a change
// in the machine's load falls on both; each side answers its wall time in ms, or a
// negative number when the run failed. The ratio is B's time over A's, per round.
struct PairedRuns {
  std::vector<double> a, b;
  bool ok = true;
};

inline PairedRuns interleave(int rounds, const std::function<double()>& runA, const std::function<double()>& runB) {
  PairedRuns r;
  for (int i = 0; i < rounds && r.ok; ++i) {
    const double ta = runA();
    const double tb = ta < 0 ? -1 : runB();
    if (ta < 0 || tb < 0) {
      r.ok = false;
      break;
    }
    r.a.push_back(ta);
    r.b.push_back(tb);
  }
  return r;
}

inline double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// One line: each side's median and minimum, and the median and minimum of B/A over the rounds.
inline void printPaired(const char* label, const char* nameA, const char* nameB, const PairedRuns& r) {
  if (!r.ok || r.a.empty()) {
    std::printf("%s: a run failed\n", label);
    return;
  }
  std::vector<double> ratio;
  for (size_t i = 0; i < r.a.size(); ++i) ratio.push_back(r.a[i] > 0 ? r.b[i] / r.a[i] : 0);
  std::printf("%s: %s median %.1f ms (min %.1f), %s median %.1f ms (min %.1f), %s/%s median %.3f (min %.3f) over %zu rounds\n",
              label, nameA, medianOf(r.a), *std::min_element(r.a.begin(), r.a.end()), nameB, medianOf(r.b),
              *std::min_element(r.b.begin(), r.b.end()), nameB, nameA, medianOf(ratio),
              *std::min_element(ratio.begin(), ratio.end()), r.a.size());
  std::fflush(stdout);
}

// Wall time of one shell command in ms, or -1 when it fails.
inline double timeShell(const std::string& command) {
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const double ms = msSince(t0);
  return rc == 0 ? ms : -1;
}

// Wall time of one shell command in ms, or -1 when it fails; *peakKiB gets the largest
// resident set of the command and of what it waited for (wait4's rusage).
inline double timeShellPeak(const std::string& command, long* peakKiB) {
  extern char** environ;
  *peakKiB = 0;
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  const double ms = msSince(t0);
  *peakKiB = usage.ru_maxrss;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// Each side's median peak resident set over the rounds, and the median of B's over A's.
inline void printPeaks(const char* label, const char* nameA, const char* nameB, const std::vector<double>& a,
                       const std::vector<double>& b) {
  if (a.empty() || a.size() != b.size()) return;
  std::vector<double> ratio;
  for (size_t i = 0; i < a.size(); ++i) ratio.push_back(a[i] > 0 ? b[i] / a[i] : 0);
  std::printf("%s peak memory: %s median %.1f MiB, %s median %.1f MiB, %s/%s median %.2f\n", label, nameA,
              medianOf(a) / 1024, nameB, medianOf(b) / 1024, nameB, nameA, medianOf(ratio));
  std::fflush(stdout);
}

// The load of the machine, as uptime gives it, for the figures beside it.
inline void printLoad() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::fflush(stdout);
}

// Registers the component into a registry file of this run; "" when that fails.
inline std::string registerInHive(const std::string& hive, const std::string& zvregsvr,
                                  const std::string& component) {
  const std::string command = "ZORVANE_REGISTRY='" + hive + "' " + zvregsvr + " " + component + " >/dev/null";
  return std::system(command.c_str()) == 0 ? hive : std::string();
}
