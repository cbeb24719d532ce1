// Small helpers of the platform tests over the shared test support.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/Subprocess.h"

namespace zvplattest {

// A path in the form the core hands over: every '/' turned into '\'.
inline std::string win(std::string path) {
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

// What a Python script printed, without the final line end; `env` (for
// example "TZ=UTC") is set for it. The script must exit with 0.
inline std::string python(const std::string& script, const std::string& env = "") {
  zvtest::ProcessResult r = env.empty()
                                ? zvtest::runPython(script)
                                : zvtest::runProcess({"/usr/bin/env", env, "/usr/bin/python3", "-c", script});
  EXPECT_EQ(r.exitCode, 0) << script;
  while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == '\r')) r.out.pop_back();
  return r.out;
}

}  // namespace zvplattest
