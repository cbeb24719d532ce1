// zvregsvr's messages: the loader's own reason for a library that does not load, a
// failing HRESULT by name with a sentence, and a registry file that cannot be used.
#include <gtest/gtest.h>

#include "component/ComponentHost.h"

namespace {

using comtest::shq;

zvtest::ProcessResult regsvr(const std::string& hive, const std::string& args) {
  const std::string tool = std::string(ZV_BINARY_DIR) + "/tools/zvregsvr/zvregsvr";
  return zvtest::runProcess({"/bin/sh", "-c", "ZORVANE_REGISTRY=" + shq(hive) + " " + shq(tool) + " " + args + " 2>&1"});
}

}  // namespace

TEST(Zvregsvr, SaysWhyALibraryOrTheRegistryCannotBeUsed) {
  zvtest::TempDir dir;
  const std::string hive = dir.file("registry");
  ASSERT_EQ(zvtest::runProcess({"/bin/sh", "-c", "printf x > " + shq(dir.file("plain")) +
                                                     " && printf 'not a hive' > " + shq(dir.file("damaged"))})
                .exitCode,
            0);
  const std::string component = shq(comtest::componentPath());
  struct Case {
    std::string hive, args;
    int exitCode;
    std::string output;  // the start of what it prints
  } cases[] = {
      {hive, shq(dir.file("none.so")), 1,
       "zvregsvr: cannot load " + dir.file("none.so") + ": " + dir.file("none.so") +
           ": cannot open shared object file: No such file or directory\n"},
      {hive, shq(dir.file("plain")), 1, "zvregsvr: cannot load " + dir.file("plain") + ": " + dir.file("plain") + ": "},
      // The hive's folder would have to be made inside a plain file.
      {dir.file("plain") + "/sub/registry", component, 1,
       "zvregsvr: DllRegisterServer of " + comtest::componentPath() +
           " failed with 0x800703F8 (HRESULT_FROM_WIN32(ERROR_REGISTRY_IO_FAILED)): the registry file could not be "
           "read or written\n"},
      {dir.file("damaged"), component, 1, "zvregsvr: the registry file " + dir.file("damaged") + " is damaged"},
      {hive, "", 2, "zvregsvr: no library given\nTry 'zvregsvr --help'.\n"},
      {hive, "-x " + component, 2, "zvregsvr: unknown option -x\n"},
      {hive, "--help", 0, "usage: zvregsvr [-u] LIBRARY\n"},
      {hive, component, 0, "zvregsvr: DllRegisterServer of " + comtest::componentPath() + " succeeded\n"},
      {hive, "-u " + component, 0, "zvregsvr: DllUnregisterServer of " + comtest::componentPath() + " succeeded\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    zvtest::ProcessResult r = regsvr(c.hive, c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    EXPECT_EQ(r.out.compare(0, c.output.size(), c.output), 0) << r.out;
  }
}

// A library named without a folder is found in the current directory first, as
// LoadLibrary finds it, and its registration names the full path; a bare name that is
// not there comes from the library search path.
TEST(Zvregsvr, FindsABareLibraryNameInTheCurrentDirectory) {
  zvtest::TempDir dir;
  const std::string hive = dir.file("registry");
  const std::string copy = dir.file("ZorvaneUpload.so");
  ASSERT_EQ(zvtest::runProcess({"/bin/cp", comtest::componentPath(), copy}).exitCode, 0);
  const std::string tool = shq(std::string(ZV_BINARY_DIR) + "/tools/zvregsvr/zvregsvr");
  zvtest::ProcessResult r = zvtest::runProcess(
      {"/bin/sh", "-c", "cd " + shq(dir.path()) + " && ZORVANE_REGISTRY=" + shq(hive) + " " + tool + " ZorvaneUpload.so 2>&1"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.find("zvregsvr: DllRegisterServer of ZorvaneUpload.so succeeded\n"), 0u) << r.out;
  // Created from elsewhere, the control comes from the copy by its full path.
  r = zvtest::runProcess({"/bin/sh", "-c", "cd / && ZORVANE_REGISTRY=" + shq(hive) + " " +
                                               shq(comtest::zvuploadPath()) + " --version 2>&1"});
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("Zorvane.Upload.1 "), std::string::npos) << r.out;
  EXPECT_NE(zvtest::runProcess({"/usr/bin/grep", "-c", copy, hive}).out, "0\n");
  // Not in the current directory: the system's zlib from the search path, no COM library.
  r = zvtest::runProcess(
      {"/bin/sh", "-c", "cd " + shq(dir.path()) + " && ZORVANE_REGISTRY=" + shq(hive) + " " + tool + " libz.so.1 2>&1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "zvregsvr: libz.so.1 has no DllRegisterServer; it is not a COM library\n");
}
