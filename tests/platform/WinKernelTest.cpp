/*
 * Checks the kernel and C runtime calls against fixed results, one area per test. Threads are
 * started where state must be separate for each thread or where a lock or counter must hold under
 * load. The fake clock, the allocation failure count and the environment variables belong to the
 * whole process, so the tests that change them set them back for those that follow.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/TestSeams.h"
#include "platform/WinKernel.h"

TEST(CrtRand, ClassicSequenceAfterSeedOne) {
  crt_srand(1);
  const int expected[] = {41, 18467, 6334, 26500, 19169, 15724};
  for (int e : expected) EXPECT_EQ(crt_rand(), e);
}

// Both threads use seed 1. With one shared state the draw in the second thread would use up the
// 41, and the draw after the join would give 18467.
TEST(CrtRand, SeedIsPerThread) {
  crt_srand(1);
  int other = -1;
  std::thread t([&] {
    crt_srand(1);
    other = crt_rand();
  });
  t.join();
  EXPECT_EQ(other, 41);
  EXPECT_EQ(crt_rand(), 41);
}

TEST(LastError, ThreadLocalAndErrnoMapping) {
  struct Case {
    int err;
    DWORD code;
  } cases[] = {{ENOENT, 2}, {ENOTDIR, 3}, {EACCES, 5}, {EBUSY, 32}, {EEXIST, 80}, {ENOSPC, 112}};
  for (const Case& c : cases) EXPECT_EQ(ZvSetLastErrorFromErrno(c.err), c.code) << c.err;
  SetLastError(5);
  // A start value that is neither 0 nor 5 shows that the thread really stored its own last error.
  DWORD inThread = 99;
  std::thread t([&] { inThread = GetLastError(); });
  t.join();
  EXPECT_EQ(inThread, 0u);
  EXPECT_EQ(GetLastError(), 5u);
}

TEST(FormatMessage, EnglishTextsWithAndWithoutAllocation) {
  char buf[256];
  // The returned length leaves out the NUL but counts the closing line break.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, 2, 0, buf,
                           sizeof buf, nullptr);
  EXPECT_STREQ(buf, "The system cannot find the file specified.\r\n");
  EXPECT_EQ(n, std::strlen(buf));

  LPSTR p = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
  // hence the cast. The caller owns the text and releases it with LocalFree.
  n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 10061, 0,
                     reinterpret_cast<LPSTR>(&p), 0, nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(n, std::strlen(p));
  EXPECT_NE(std::strstr(p, "actively refused"), nullptr);
  LocalFree(p);

  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 424242, 0, buf, sizeof buf, nullptr), 0u);
  // Code 32 has a text, but ten bytes cannot hold it; the unknown code above returns 0 as well.
  EXPECT_EQ(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 32, 0, buf, 10, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(TickCount, FakeClockWrapsAt32Bits) {
  zvseam::setFakeClock(0xFFFFFFF0ull);
  EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
  // Sleep moves the fake clock: 0xFFFFFFF0 + 0x20 is 0x100000010, of which the 32 bit counter
  // keeps 0x10.
  Sleep(0x20);
  EXPECT_EQ(GetTickCount(), 0x10u);
  EXPECT_EQ(GetTickCount64(), 0x100000010ull);
  zvseam::advanceClock(5);
  EXPECT_EQ(GetTickCount(), 0x15u);
  zvseam::useRealClock();
  DWORD a = GetTickCount();
  Sleep(20);
  // Unsigned subtraction stays right across a wrap: 0x10 - 0xFFFFFFF0 is 0x20.
  EXPECT_GE(static_cast<DWORD>(GetTickCount() - a), 15u);
}

TEST(CriticalSection, RecursiveAndExclusive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  BOOL other = TRUE;
  // The attempt needs another thread, since the owner itself would simply enter once more.
  std::thread t([&] { other = TryEnterCriticalSection(&cs); });
  t.join();
  EXPECT_FALSE(other);
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  // A plain long, so increments could get lost if two threads were ever inside the section
  // together.
  long counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) {
        EnterCriticalSection(&cs);
        ++counter;
        LeaveCriticalSection(&cs);
      }
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(counter, 40000);
  DeleteCriticalSection(&cs);
}

TEST(Interlocked, CountsUnderContention) {
  volatile LONG v = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) InterlockedIncrement(&v);
    });
  for (auto& th : ts) th.join();
  EXPECT_EQ(v, 40000);
  // Increment and decrement return the new value, while the exchange calls below return the value
  // from before.
  EXPECT_EQ(InterlockedDecrement(&v), 39999);
  EXPECT_EQ(InterlockedExchange(&v, 7), 39999);
  EXPECT_EQ(InterlockedCompareExchange(&v, 9, 7), 7);
  EXPECT_EQ(v, 9);
  // The comparand 7 does not match the current 9, so nothing is stored.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 7), 9);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
  EXPECT_EQ(v, 12);
}

TEST(CodePages, FromEnvironmentWithDefaults) {
  // Cleared first, because the environment the tests run in may define them.
  unsetenv("ZORVANE_ACP");
  unsetenv("ZORVANE_OEMCP");
  EXPECT_EQ(GetACP(), 1252u);
  EXPECT_EQ(GetOEMCP(), 437u);
  setenv("ZORVANE_ACP", "932", 1);
  setenv("ZORVANE_OEMCP", "850", 1);
  EXPECT_EQ(GetACP(), 932u);
  EXPECT_EQ(GetOEMCP(), 850u);
  // A value that is no number falls back to the default.
  setenv("ZORVANE_ACP", "junk", 1);
  EXPECT_EQ(GetACP(), 1252u);
  unsetenv("ZORVANE_ACP");
  unsetenv("ZORVANE_OEMCP");
}

TEST(Heap, AllocationFailureSeam) {
  // One allocation may still succeed and the next one fails; -1 turns the failures off again.
  zvseam::failAllocationsAfter(1);
  void* a = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 16);
  void* b = HeapAlloc(GetProcessHeap(), 0, 16);
  zvseam::failAllocationsAfter(-1);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(a)[15], 0);
  // Once this succeeds a is no longer valid, so c alone is freed.
  void* c = HeapReAlloc(GetProcessHeap(), 0, a, 1 << 20);
  ASSERT_NE(c, nullptr);
  HeapFree(GetProcessHeap(), 0, c);
}

TEST(Environment, GetAndSetAgreeWithTheProcessEnvironment) {
  ASSERT_TRUE(SetEnvironmentVariableA("ZV_TEST_ENV", "caf\xC3\xA9"));
  EXPECT_STREQ(getenv("ZV_TEST_ENV"), "caf\xC3\xA9");
  char buf[16];
  // Too short: nothing written, the size needed with the NUL.
  std::memset(buf, 'x', sizeof buf);
  // The accented letter takes two bytes, so the value has 5 bytes and needs 6 with the NUL.
  EXPECT_EQ(GetEnvironmentVariableA("ZV_TEST_ENV", buf, 5), 6u);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(GetEnvironmentVariableA("ZV_TEST_ENV", nullptr, 0), 6u);
  EXPECT_EQ(GetEnvironmentVariableA("ZV_TEST_ENV", buf, 6), 5u);
  EXPECT_STREQ(buf, "caf\xC3\xA9");
  // A null value removes it.
  ASSERT_TRUE(SetEnvironmentVariableA("ZV_TEST_ENV", nullptr));
  EXPECT_EQ(getenv("ZV_TEST_ENV"), nullptr);
  SetLastError(0);
  EXPECT_EQ(GetEnvironmentVariableA("ZV_TEST_ENV", buf, sizeof buf), 0u);
  EXPECT_EQ(GetLastError(), ERROR_ENVVAR_NOT_FOUND);
  // An empty name, or one with '=' in it, cannot be stored in an environment.
  for (const char* bad : {"", "A=B"}) {
    SetLastError(0);
    EXPECT_FALSE(SetEnvironmentVariableA(bad, "x"));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
}
