/*
 * Checks module handles and the resources attached to them. A shared library is copied to a new
 * path and loaded twice, so that its load count can be followed down to the failing third release,
 * with path, export and address lookups made while it is loaded. The resource test registers a
 * table on the test program itself, looks entries up by id and type, and unregisters it again.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/WinKernel.h"
#include "platform/WinModule.h"
#include "platform/WinResource.h"
#include "support/Subprocess.h"

namespace {

// Resolves links, so that results can be compared with module paths. realpath allocates the
// buffer, which has to be freed here; a failure gives an empty string.
std::string realPath(const char* path) {
  char* full = realpath(path, nullptr);
  std::string s = full != nullptr ? full : "";
  std::free(full);
  return s;
}

const char kNamed[] = "script text";

TEST(ModuleTest, HandlesAreImageAddressesWithTheirPaths) {
  HMODULE self = GetModuleHandleA(nullptr);
  ASSERT_NE(self, nullptr);
  // realPath is compiled into this program, so its address has to lead back to the program's own
  // handle.
  EXPECT_EQ(ZvModuleFromAddress(reinterpret_cast<const void*>(&realPath)), self);
  char buf[PATH_MAX];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::string(buf, n), realPath("/proc/self/exe"));
  EXPECT_EQ(GetModuleFileNameA(self, buf, sizeof buf), n);

  // A copy of its own under a fresh path, so that no other test of this process holds a
  // count on it and the counting below starts at nothing.
  zvtest::TempDir dir;
  const std::string copy = dir.file("own_comserver.so");
  {
    // The inner block closes both streams, so the copy is completely written before it is loaded.
    std::ifstream from(ZV_TEST_COMSERVER, std::ios::binary);
    std::ofstream to(copy, std::ios::binary);
    to << from.rdbuf();
    ASSERT_TRUE(from.good() && to.good());
  }
  HMODULE server = LoadLibraryA(copy.c_str());
  ASSERT_NE(server, nullptr);
  HMODULE original = LoadLibraryA(ZV_TEST_COMSERVER);
  EXPECT_NE(original, server);  // another image, another handle
  EXPECT_TRUE(FreeLibrary(original));
  EXPECT_EQ(LoadLibraryA(copy.c_str()), server);  // counted once more, same handle
  n = GetModuleFileNameA(server, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), realPath(copy.c_str()));
  FARPROC fn = GetProcAddress(server, "DllGetClassObject");
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(ZvModuleFromAddress(reinterpret_cast<const void*>(fn)), server);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(server, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(server, "malloc"), nullptr);  // found, but not this module's own
  // A short buffer: the truncated path, its size and the error.
  char small[8];
  // On truncation the return value is the full buffer size, 8: seven characters of the path and
  // the NUL.
  EXPECT_EQ(GetModuleFileNameA(server, small, sizeof small), sizeof small);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(small), std::string(buf, 7));
  // Two loads of the copy need two releases, and the third has nothing left to release.
  EXPECT_TRUE(FreeLibrary(server));
  EXPECT_TRUE(FreeLibrary(server));
  EXPECT_FALSE(FreeLibrary(server));

  SetLastError(0);
  EXPECT_EQ(LoadLibraryA("/nonexistent/library.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // The address of a local buffer stands for a handle that belongs to no module.
  EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(buf), small, sizeof small), 0u);
}

TEST(ModuleTest, ResourcesAreFoundByIdAndTypeName) {
  HMODULE self = GetModuleHandleA(nullptr);
  // A type is given either by name or, with a null name, by number. Id 102 appears under both
  // types, so a lookup has to match both parts. The size leaves out the NUL of the text.
  const ZvResourceEntry table[] = {{"REGISTRY", 0, 102, kNamed, sizeof kNamed - 1},
                                   {nullptr, 6, 102, "strings", 7}};
  ASSERT_TRUE(ZvRegisterResources(self, table, 2));
  // The type name matches without regard to case.
  HRSRC r = FindResourceA(self, MAKEINTRESOURCEA(102), "registry");
  ASSERT_NE(r, nullptr);
  // The resource data carries no NUL in its size, so the string is built from pointer and length.
  EXPECT_EQ(std::string(static_cast<const char*>(LockResource(LoadResource(self, r))), SizeofResource(self, r)),
            "script text");
  HRSRC s = FindResourceA(self, "#102", RT_STRING);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SizeofResource(self, s), 7u);
  EXPECT_EQ(FindResourceA(self, MAKEINTRESOURCEA(103), "REGISTRY"), nullptr);
  // After '#' the rest has to be a number as a whole.
  EXPECT_EQ(FindResourceA(self, "#1x", "REGISTRY"), nullptr);
  EXPECT_EQ(FindResourceA(self, MAKEINTRESOURCEA(102), "TYPELIB"), nullptr);
  ZvUnregisterResources(self);
  EXPECT_EQ(FindResourceA(self, MAKEINTRESOURCEA(102), "REGISTRY"), nullptr);
}

}  // namespace
