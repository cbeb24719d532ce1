// Shared helpers of the platform tests: a private temporary folder and a way
// to ask Debian's Python for independent answers.
#pragma once

#include <ftw.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace zvtest {

// A folder from mkdtemp, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/zvplat-XXXXXX";
    char* made = mkdtemp(tmpl);
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    if (path_.empty()) return;
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat* st, int type, struct FTW*) -> int {
          (void)st;
          if (type == FTW_DP)
            rmdir(p);
          else
            unlink(p);
          return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // The same path in the form the core hands over: every '/' turned into '\'.
  std::string winFile(const std::string& name) const {
    std::string s = file(name);
    for (char& c : s)
      if (c == '/') c = '\\';
    return s;
  }

 private:
  std::string path_;
};

// Runs a Python script with the given environment prefix (for example
// "TZ=UTC") and returns what it printed; the exit status must be 0.
inline std::string python(const std::string& script, const std::string& envPrefix = "") {
  char tmpl[] = "/tmp/zvplat-py-XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return "";
  {
    std::ofstream out(tmpl);
    out << script;
  }
  close(fd);
  std::string cmd = (envPrefix.empty() ? "" : "env " + envPrefix + " ") + "/usr/bin/python3 " + tmpl;
  std::string result;
  FILE* p = popen(cmd.c_str(), "r");
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.append(buf, n);
    int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
  }
  unlink(tmpl);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  return result;
}

}  // namespace zvtest
