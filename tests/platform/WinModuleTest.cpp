#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform/WinKernel.h"
#include "platform/WinModule.h"
#include "platform/WinResource.h"

namespace {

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
  EXPECT_EQ(ZvModuleFromAddress(reinterpret_cast<const void*>(&realPath)), self);
  char buf[PATH_MAX];
  DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::string(buf, n), realPath("/proc/self/exe"));
  EXPECT_EQ(GetModuleFileNameA(self, buf, sizeof buf), n);

  HMODULE server = LoadLibraryA(ZV_TEST_COMSERVER);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(LoadLibraryA(ZV_TEST_COMSERVER), server);  // counted once more, same handle
  n = GetModuleFileNameA(server, buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), realPath(ZV_TEST_COMSERVER));
  FARPROC fn = GetProcAddress(server, "DllGetClassObject");
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(ZvModuleFromAddress(reinterpret_cast<const void*>(fn)), server);
  SetLastError(0);
  EXPECT_EQ(GetProcAddress(server, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(GetProcAddress(server, "malloc"), nullptr);  // found, but not this module's own
  // A short buffer: the truncated path, its size and the error.
  char small[8];
  EXPECT_EQ(GetModuleFileNameA(server, small, sizeof small), sizeof small);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(std::string(small), std::string(buf, 7));
  EXPECT_TRUE(FreeLibrary(server));
  EXPECT_TRUE(FreeLibrary(server));
  EXPECT_FALSE(FreeLibrary(server));

  SetLastError(0);
  EXPECT_EQ(LoadLibraryA("/nonexistent/library.so"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(buf), small, sizeof small), 0u);
}

TEST(ModuleTest, ResourcesAreFoundByIdAndTypeName) {
  HMODULE self = GetModuleHandleA(nullptr);
  const ZvResourceEntry table[] = {{"REGISTRY", 0, 102, kNamed, sizeof kNamed - 1},
                                   {nullptr, 6, 102, "strings", 7}};
  ASSERT_TRUE(ZvRegisterResources(self, table, 2));
  HRSRC r = FindResourceA(self, MAKEINTRESOURCEA(102), "registry");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(std::string(static_cast<const char*>(LockResource(LoadResource(self, r))), SizeofResource(self, r)),
            "script text");
  HRSRC s = FindResourceA(self, "#102", RT_STRING);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SizeofResource(self, s), 7u);
  EXPECT_EQ(FindResourceA(self, MAKEINTRESOURCEA(103), "REGISTRY"), nullptr);
  EXPECT_EQ(FindResourceA(self, "#1x", "REGISTRY"), nullptr);
  EXPECT_EQ(FindResourceA(self, MAKEINTRESOURCEA(102), "TYPELIB"), nullptr);
  ZvUnregisterResources(self);
  EXPECT_EQ(FindResourceA(self, MAKEINTRESOURCEA(102), "REGISTRY"), nullptr);
}

}  // namespace
