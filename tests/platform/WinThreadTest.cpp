/*
 * Starts threads through CreateThread and checks waiting, handle closing, escaping exceptions and
 * refused arguments. A test and its thread share a Work object on the test's stack: recordAndWait
 * raises stage to 1 and polls release, and the test sets release to let it go on to stage 2. The
 * object must therefore outlive the thread's last access to it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/WinKernel.h"
#include "platform/WinThread.h"

namespace {

struct Work {
  std::atomic<int> stage{0};
  std::atomic<DWORD> seenId{0};
  std::atomic<bool> release{false};
};

DWORD recordAndWait(LPVOID p) {
  Work* w = static_cast<Work*>(p);
  w->seenId = GetCurrentThreadId();
  w->stage = 1;
  while (!w->release) Sleep(1);
  w->stage = 2;
  return 7;
}

DWORD throwing(LPVOID p) {
  static_cast<Work*>(p)->stage = 1;
  throw std::runtime_error("escapes the thread procedure");
}

}  // namespace

TEST(WinThread, RunsWaitsAndReportsItsId) {
  Work w;
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, recordAndWait, &w, 0, &id);
  ASSERT_NE(h, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  // release is still false, so the thread cannot end within these 30 ms.
  EXPECT_EQ(WaitForSingleObject(h, 30), WAIT_TIMEOUT);
  w.release = true;
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(w.stage.load(), 2);
  EXPECT_EQ(w.seenId.load(), id);
  // A finished thread's handle stays signalled, so a second wait succeeds at once.
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(h));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(WinThread, KeepsRunningAfterItsHandleIsClosed) {
  Work w;
  HANDLE h = CreateThread(nullptr, 64 * 1024, recordAndWait, &w, 0, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(CloseHandle(h));
  while (w.stage != 1) Sleep(1);
  // With no handle left to wait on, stage 2 is the sign that the thread is done with w, which dies
  // when the test returns.
  w.release = true;
  while (w.stage != 2) Sleep(1);
}

TEST(WinThread, ExceptionsStopAtTheThreadBoundary) {
  Work w;
  HANDLE h = CreateThread(nullptr, 0, throwing, &w, 0, nullptr);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(w.stage.load(), 1);
  CloseHandle(h);
}

TEST(WinThread, RefusesWhatItDoesNotOffer) {
  Work w;
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, &w, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateThread(nullptr, 0, recordAndWait, &w, 4 /* CREATE_SUSPENDED */, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(0x12345), 0), WAIT_FAILED);
}
