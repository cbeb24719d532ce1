/*
 * Each Win32 thread is a detached POSIX thread paired with a reference-counted object that carries
 * its state. CreateThread registers a handle for that object and starts the trampoline, which
 * publishes the id, runs the routine and marks the end. Waiting therefore uses the object's
 * condition variable, not pthread_join, and several threads may wait for the same one.
 */
#include "platform/WinThread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/HandleTable.h"
#include "platform/WinKernel.h"

namespace {

// The lock guards the two flags, the id and the exit code. The routine and its parameter are set
// before pthread_create and not changed afterwards, so the new thread reads them without the lock.
struct ThreadObject : zvplat::KernelObject {
  std::mutex lock;
  std::condition_variable changed;
  bool started = false;
  bool finished = false;
  DWORD id = 0;
  DWORD exitCode = 0;
  LPTHREAD_START_ROUTINE start = nullptr;
  LPVOID parameter = nullptr;
};

// The thread's own reference to its object, handed over through pthread_create.
struct Launch {
  std::shared_ptr<ThreadObject> thread;
};

void* trampoline(void* arg) {
  // Taking the reference before deleting the carrier keeps the object alive to the last notify,
  // even if the handle is closed meanwhile.
  std::shared_ptr<ThreadObject> t = std::move(static_cast<Launch*>(arg)->thread);
  delete static_cast<Launch*>(arg);
  {
    std::lock_guard<std::mutex> g(t->lock);
    t->id = GetCurrentThreadId();
    t->started = true;
  }
  t->changed.notify_all();
  DWORD code = 0;
  try {
    code = t->start(t->parameter);
  } catch (...) {
    // Exceptions stop at the thread boundary.
    code = static_cast<DWORD>(E_UNEXPECTED);
  }
  {
    std::lock_guard<std::mutex> g(t->lock);
    t->exitCode = code;
    t->finished = true;
  }
  t->changed.notify_all();
  return nullptr;
}

}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId) {
  (void)security;
  if (start == nullptr || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::shared_ptr<ThreadObject> t;
  Launch* launch = nullptr;
  try {
    t = std::make_shared<ThreadObject>();
    launch = new Launch{t};
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  t->start = start;
  t->parameter = parameter;
  // Registering comes before the start, so a failure here never leaves a thread running without a
  // handle.
  HANDLE h = zvplat::registerHandle(t);
  if (h == nullptr) {
    delete launch;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (stackSize != 0) pthread_attr_setstacksize(&attr, std::max<SIZE_T>(stackSize, static_cast<SIZE_T>(PTHREAD_STACK_MIN)));
  pthread_t pt;
  int rc = pthread_create(&pt, &attr, trampoline, launch);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The trampoline did not run, so the carrier still belongs to this function.
    delete launch;
    zvplat::releaseHandle(h);
    SetLastError(rc == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (threadId != nullptr) {
    std::unique_lock<std::mutex> g(t->lock);
    // Only the new thread can find its own id. The predicate also covers a thread that started
    // before this wait.
    t->changed.wait(g, [&] { return t->started; });
    *threadId = t->id;
  }
  return h;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD ms) {
  std::shared_ptr<ThreadObject> t = zvplat::lookupHandleAs<ThreadObject>(handle);
  if (!t) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  std::unique_lock<std::mutex> g(t->lock);
  // INFINITE needs its own branch: taken as milliseconds it would time out after about 49.7 days.
  if (ms == INFINITE) {
    t->changed.wait(g, [&] { return t->finished; });
    return WAIT_OBJECT_0;
  }
  bool done = t->changed.wait_for(g, std::chrono::milliseconds(ms), [&] { return t->finished; });
  return done ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

DWORD GetCurrentThreadId() { return static_cast<DWORD>(::syscall(SYS_gettid)); }
