/*
 * Implements a set of Win32 kernel calls on top of POSIX and glibc: errors and their texts, time,
 * locks, atomics, environment, heap and a random generator. Error codes are kept per thread, and
 * FormatMessageA turns them into text from one static table. The clock and the HeapAlloc calls
 * consult process-wide atomics that the zvseam functions set, so fake time and forced allocation
 * failures reach all threads at once. The heap calls report exhaustion by null alone and leave the
 * last error untouched, so a caller such as GlobalAlloc sets it itself.
 */
#include "platform/WinKernel.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/TestSeams.h"

// ---------------- last error ----------------

namespace {
// Both variables are written together by every setter below, so the errno cannot outlive the code
// it belongs to.
thread_local DWORD t_lastError = 0;
// The errno behind t_lastError when the system gave one; 0 otherwise.
thread_local int t_lastErrno = 0;
}

DWORD GetLastError() { return t_lastError; }
// Clearing the errno matters: ZvLastErrorReason prefers it to the code, so a leftover value would
// describe an earlier failure.
void SetLastError(DWORD code) {
  t_lastError = code;
  t_lastErrno = 0;
}

void ZvSetLastErrorWithErrno(DWORD code, int err) {
  t_lastError = code;
  t_lastErrno = err;
}

int ZvLastErrno() { return t_lastErrno; }

// Uses the errno when there is one, because it is more exact than the code: EISDIR and EACCES both
// become ERROR_ACCESS_DENIED, yet their errno texts differ.
std::string ZvLastErrorReason() {
  if (t_lastErrno != 0) {
    char buffer[256];
    // The GNU strerror_r returns its text, which may or may not be in buffer.
    const char* text = strerror_r(t_lastErrno, buffer, sizeof buffer);
    return text != nullptr ? std::string(text) : std::string();
  }
  char text[512];
  // 512 bytes hold the longest text in the table with its line end. The loop after the call strips
  // the trailing CR, LF and periods, so code 5 gives 19 characters from FormatMessageA and "Access
  // is denied", 16 characters, here.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, t_lastError, 0, text,
                           sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) --n;
  if (n == 0) return "error " + std::to_string(t_lastError);
  return std::string(text, n);
}

// The mapping is many-to-one and cannot be reversed, which is why the setters that start from an
// errno also keep the errno itself. A value without a case, EAGAIN for instance, comes out as
// ERROR_INVALID_FUNCTION.
DWORD ZvWin32FromErrno(int err) {
  switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBUSY:
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EIO: return ERROR_READ_FAULT;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ENXIO:
    case ENODEV: return ERROR_NOT_READY;
    default: return ERROR_INVALID_FUNCTION;
  }
}

// Writes both variables directly, since going through SetLastError would reset the errno to 0.
DWORD ZvSetLastErrorFromErrno(int err) {
  DWORD code = ZvWin32FromErrno(err);
  t_lastError = code;
  t_lastErrno = err;
  return code;
}

// ---------------- message texts ----------------

namespace {
// One table row; the text carries no line end, because FormatMessageA appends it on request.
struct MessageText {
  DWORD code;
  const char* text;
};

// English texts of the codes this layer produces (files, registry, Winsock).
const MessageText kMessages[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough storage is available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough storage is available to complete this operation."},
    {21, "The device is not ready."},
    {29, "The system cannot write to the specified device."},
    {30, "The system cannot read from the specified device."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {50, "The request is not supported."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {131, "An attempt was made to move the file pointer before the beginning of the file."},
    {145, "The directory is not empty."},
    {161, "The specified path is invalid."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {234, "More data is available."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {1009, "The configuration registry database is corrupt."},
    {1010, "The configuration registry key is invalid."},
    {1011, "The configuration registry key could not be opened."},
    {1016, "An I/O operation initiated by the registry failed unrecoverably. The registry could not read in, or write out, or flush, one of the files that contain the system's image of the registry."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1168, "Element not found."},
    {1460, "This operation returned because the timeout period expired."},
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10009, "The file handle supplied is not valid."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014, "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, "An invalid argument was supplied."},
    {10024, "Too many open sockets."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10036, "A blocking operation is currently executing."},
    {10037, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10039, "A required address was omitted from an operation on a socket."},
    {10040, "A message sent on a datagram socket was larger than the internal message buffer or some other network limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {10041, "A protocol was specified in the socket function call that does not support the semantics of the socket type requested."},
    {10042, "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call."},
    {10043, "The requested protocol has not been configured into the system, or no implementation for it exists."},
    {10044, "The support for the specified socket type does not exist in this address family."},
    {10045, "The attempted operation is not supported for the type of object referenced."},
    {10046, "The protocol family has not been configured into the system or no implementation for it exists."},
    {10047, "An address incompatible with the requested protocol was used."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10052, "The connection has been broken due to keep-alive activity detecting a failure while the operation was in progress."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10055, "An operation on a socket could not be performed because the system lacked sufficient buffer space or because a queue was full."},
    {10056, "A connect request was made on an already connected socket."},
    {10057, "A request to send or receive data was disallowed because the socket is not connected and (when sending on a datagram socket using a sendto call) no address was supplied."},
    {10058, "A request to send or receive data was disallowed because the socket had already been shut down in that direction with a previous shutdown call."},
    {10060, "A connection attempt failed because the connected party did not properly respond after a period of time, or established connection failed because connected host has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10064, "A socket operation failed because the destination host was down."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {10067, "A Windows Sockets implementation may have a limit on the number of applications that may use it simultaneously."},
    {10091, "WSAStartup cannot function at this time because the underlying system it uses to provide network services is currently unavailable."},
    {10092, "The Windows Sockets version requested is not supported."},
    {10093, "Either the application has not called WSAStartup, or WSAStartup failed."},
    {10106, "The requested service provider could not be loaded or initialized."},
    {11001, "No such host is known."},
    {11002, "This is usually a temporary error during hostname resolution and means that the local server did not receive a response from an authoritative server."},
    {11003, "A non-recoverable error occurred during a database lookup."},
    {11004, "The requested name is valid, but no data of the requested type was found."},
    // CryptoAPI status codes, reported through the last error.
    {0x80090001u, "Bad UID."},
    {0x80090009u, "Invalid flags specified."},
    {0x80090014u, "Invalid provider type specified."},
    {0x80090016u, "Keyset does not exist"},
    {0x80090017u, "Provider type not defined."},
    {0x80090019u, "The keyset is not defined."},
    {0x80090020u, "An internal error occurred."},
    {0x80090005u, "The content-encryption key could not be decrypted with the recipient's private key"},
    {0x80090006u, "Invalid Signature."},
    {0x8009000Au, "Invalid type specified."},
    {0x8009000Fu, "Object already exists."},
    {0x8009001Bu, "Provider type does not match registered value."},
    {0x8009001Fu, "The Keyset parameter is invalid."},
    {0x80091001u, "An error occurred while performing an operation on a cryptographic message."},
    {0x80091002u, "Unknown cryptographic algorithm."},
    {0x80091004u, "Invalid cryptographic message type."},
    {0x8009100Eu, "Cannot find the original signer."},
    {0x80092002u, "An error occurred during encode or decode operation."},
    {0x8009200Au, "The cryptographic message type is not expected."},
    {0x8009200Cu, "Cannot find the certificate and private key to use for decryption."},
    {0x8009200Eu, "The message does not contain the requested signer."},
    {0x80093102u, "ASN1 unexpected end of data."},
    {0x8009310Bu, "ASN1 bad tag value met."},
};

// A linear search, as the table is not fully sorted (0x80090020 comes before 0x80090005), so a
// binary search would miss entries. Null means the code has no text.
const char* lookupMessage(DWORD code) {
  for (const MessageText& m : kMessages)
    if (m.code == code) return m.text;
  return nullptr;
}
}  // namespace

HANDLE LocalAlloc(UINT flags, SIZE_T bytes) {
  // A request for 0 bytes is raised to 1, so a null result can only mean that memory ran out. This
  // path does not go through HeapAlloc and so does not use up the allocation budget of
  // failAllocationsAfter.
  void* p = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes ? bytes : 1) : std::malloc(bytes ? bytes : 1);
  return p;
}

// Accepts null, as free does, and returns null in every case, so the result carries no failure
// information.
HANDLE LocalFree(HANDLE mem) {
  std::free(mem);
  return nullptr;
}

// Finds the text, works out the full length, picks the destination and only then copies, so a
// failed call leaves the buffer unwritten. The source, language and arguments are ignored: texts
// are in English and no inserts are expanded. A successful call does not change the last error.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                     void* arguments) {
  (void)source;
  (void)languageId;
  (void)arguments;
  if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const char* text = lookupMessage(messageId);
  if (text == nullptr) {
    SetLastError(ERROR_NOT_FOUND);
    return 0;
  }
  size_t n = std::strlen(text);
  // Nonzero width bits only suppress the CR LF here; no wrapping to a width takes place.
  bool withNewline = (flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) == 0;
  // Counts the characters without the NUL, which is also the return value. "Access is denied." has
  // 17 characters, so with CR LF the total is 19 and the caller's buffer must hold at least 20.
  size_t total = n + (withNewline ? 2 : 0);
  char* out;
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // In this mode size is a minimum for the allocation, not a limit. The buffer argument is
    // really the address of a pointer, which receives the block; the caller owns it and releases
    // it with LocalFree.
    size_t alloc = total + 1 > size ? total + 1 : size;
    out = static_cast<char*>(LocalAlloc(LPTR, alloc));
    if (out == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    *reinterpret_cast<LPSTR*>(buffer) = out;
  } else {
    if (total + 1 > size) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return 0;
    }
    out = buffer;
  }
  std::memcpy(out, text, n);
  if (withNewline) {
    out[n] = '\r';
    out[n + 1] = '\n';
  }
  out[total] = '\0';
  return static_cast<DWORD>(total);
}

// ---------------- time ----------------

namespace {
// While the flag is set, GetTickCount64 and Sleep work on g_fakeNow alone and never touch the
// system clock.
std::atomic<bool> g_fakeClock{false};
std::atomic<ULONGLONG> g_fakeNow{0};

// Uses the monotonic clock, so setting the system's date does not make ticks jump. Fractions of a
// millisecond are dropped: 2 s and 1,999,999 ns give 2001.
ULONGLONG monotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}
}  // namespace

ULONGLONG GetTickCount64() {
  if (g_fakeClock.load(std::memory_order_acquire)) return g_fakeNow.load(std::memory_order_acquire);
  return monotonicMs();
}

// Keeps the low 32 bits. Differences taken in DWORD arithmetic stay right across one wrap: from
// 0xFFFFFFF0 to 0x00000010 is 32 ms.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64() & 0xFFFFFFFFu); }

void Sleep(DWORD ms) {
  if (g_fakeClock.load(std::memory_order_acquire)) {
    // Under the fake clock a sleep does not wait; it moves the shared time forward by ms and
    // yields so that other threads can run. Sleeps in several threads therefore add up instead of
    // overlapping.
    g_fakeNow.fetch_add(ms, std::memory_order_acq_rel);
    sched_yield();
    return;
  }
  if (ms == 0) {
    sched_yield();
    return;
  }
  struct timespec req;
  // Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and
  // 500,000,000 ns.
  req.tv_sec = ms / 1000u;
  req.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
  // An interrupting signal makes nanosleep write the remaining time back into req, so each retry
  // waits only for the rest, not for the full time again.
  while (nanosleep(&req, &req) != 0 && errno == EINTR) {
  }
}

namespace zvseam {
void setFakeClock(ULONGLONG startMs) {
  // The time is stored before the flag is raised. A thread that sees the flag through its acquire
  // load then also sees this start value, not an older one.
  g_fakeNow.store(startMs, std::memory_order_release);
  g_fakeClock.store(true, std::memory_order_release);
}
// Adds to the fake time even while the real clock is in use, but a later setFakeClock overwrites
// the sum.
void advanceClock(ULONGLONG ms) { g_fakeNow.fetch_add(ms, std::memory_order_acq_rel); }
void useRealClock() { g_fakeClock.store(false, std::memory_order_release); }
bool fakeClockActive() { return g_fakeClock.load(std::memory_order_acquire); }
}  // namespace zvseam

// ---------------- critical sections ----------------

static_assert(sizeof(pthread_mutex_t) <= sizeof(CRITICAL_SECTION::opaque), "critical section storage");

namespace {
// The mutex lives inside the opaque bytes, whose size is checked by the assertion above. The
// structure must therefore stay at its address and not be copied between initialization and
// deletion.
pthread_mutex_t* mutexOf(LPCRITICAL_SECTION cs) { return reinterpret_cast<pthread_mutex_t*>(cs->opaque); }
}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Win32 critical sections may be entered again by the thread that owns them; a default mutex
  // could deadlock there. Each entry needs its own leave before another thread gets in.
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(mutexOf(cs), &attr);
  pthread_mutexattr_destroy(&attr);
}
void DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(mutexOf(cs)); }
void EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(mutexOf(cs)); }
// Does not wait. It also succeeds for the thread that already owns the section, and that success
// needs a matching leave too.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) { return pthread_mutex_trylock(mutexOf(cs)) == 0; }
void LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(mutexOf(cs)); }

// ---------------- interlocked ----------------

LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
// Returns the value after the change, so with a reference count exactly one thread sees it reach
// 0.
LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(volatile LONG* p, LONG value) { return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST); }
// Unlike the increment and decrement, this returns the value before the addition: adding 5 to 10
// returns 10 and leaves 15.
LONG InterlockedExchangeAdd(volatile LONG* p, LONG value) { return __atomic_fetch_add(p, value, __ATOMIC_SEQ_CST); }
LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  // On a mismatch the builtin has overwritten comparand with the value it found; on a match
  // comparand already equals the old value. Either way this is the old value, and the caller
  // detects success by comparing it with what it passed.
  return comparand;
}

// ---------------- code pages ----------------

namespace {
// Reads the environment anew on each call, so a changed variable takes effect at the next GetACP
// or GetOEMCP.
UINT codePageSetting(const char* name, UINT fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  // The whole string must be a decimal number from 1 to 65535. "65001" is taken, while "1252x",
  // "0" and "70000" give the fallback.
  if (end == v || *end != '\0' || n == 0 || n > 65535) return fallback;
  return static_cast<UINT>(n);
}
}  // namespace

UINT GetACP() { return codePageSetting("ZORVANE_ACP", 1252); }
UINT GetOEMCP() { return codePageSetting("ZORVANE_OEMCP", 437); }

// ---------------- environment ----------------

DWORD GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
  const char* v = name != nullptr ? std::getenv(name) : nullptr;
  if (v == nullptr) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  const size_t n = std::strlen(v);
  // The two results differ by the NUL: for the value "abc" a 4-byte buffer is filled and 3 is
  // returned, while a 3-byte buffer stays untouched and 4 is returned. An empty value that fits
  // also returns 0, but without setting the last error.
  if (buffer == nullptr || n + 1 > size) return static_cast<DWORD>(n + 1);
  std::memcpy(buffer, v, n + 1);
  return static_cast<DWORD>(n);
}

BOOL SetEnvironmentVariableA(LPCSTR name, LPCSTR value) {
  // An empty name or one with '=' is refused here, before setenv and unsetenv, which would reject
  // it with EINVAL. What is left for them to report is lack of memory, hence the single error code
  // below.
  if (name == nullptr || *name == '\0' || std::strchr(name, '=') != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const int rc = value != nullptr ? setenv(name, value, 1) : unsetenv(name);
  if (rc != 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  return TRUE;
}

// ---------------- heap ----------------

namespace {
// The number of heap allocations that may still succeed; -1 means no limit.
std::atomic<long long> g_allocBudget{-1};

// True when the allocation may go ahead under the failure seam.
bool allocationAllowed() {
  long long b = g_allocBudget.load(std::memory_order_relaxed);
  // Takes one unit from the budget. A failed exchange reloads b, so the checks run again on the
  // current value and two threads cannot spend the same unit. With a budget of 2, two calls pass
  // and later ones fail, as 0 is never decremented.
  while (b >= 0) {
    if (b == 0) return false;
    if (g_allocBudget.compare_exchange_weak(b, b - 1, std::memory_order_relaxed)) return true;
  }
  return true;
}
// Only its address is used, as a non-null handle; the heap calls ignore the handle they are given.
int g_processHeap;
}  // namespace

namespace zvseam {
// Any negative count is stored as -1 and lifts the limit. Both HeapAlloc and HeapReAlloc spend
// from the budget, so one GlobalAlloc can use two units.
void failAllocationsAfter(long long okCount) { g_allocBudget.store(okCount < 0 ? -1 : okCount); }
}  // namespace zvseam

HANDLE GetProcessHeap() { return &g_processHeap; }

namespace {

// Large blocks (an inflated answer, the array a property read hands out) ask for
// transparent huge pages: filling them then costs 2 MiB faults instead of 4 KiB ones,
// which are most of the time spent touching fresh memory. Only advice; refused is fine.
void adviseHugePages(void* p, SIZE_T bytes) {
  const uintptr_t kHuge = 2u << 20;
  // Blocks under 8 MiB are left alone, as is a failed allocation.
  if (p == nullptr || bytes < 4 * kHuge) return;
  // The start is rounded up and the end down to 2 MiB, so the advice covers only whole huge pages
  // inside the block. A 9 MiB block at address 3 MiB ends at 12 MiB, and the range from 4 to 12
  // MiB is advised.
  const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace

LPVOID HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  (void)heap;
  if (!allocationAllowed()) return nullptr;
  // malloc(0) may return null, which callers would take for exhaustion, so at least one byte is
  // requested.
  if (bytes == 0) bytes = 1;
  void* p = (flags & HEAP_ZERO_MEMORY) ? std::calloc(1, bytes) : std::malloc(bytes);
  adviseHugePages(p, bytes);
  return p;
}

LPVOID HeapReAlloc(HANDLE heap, DWORD flags, LPVOID mem, SIZE_T bytes) {
  (void)heap;
  (void)flags;
  if (!allocationAllowed()) return nullptr;
  // realloc with size 0 may free the block and return null, which would look like a failure that
  // left it intact. With at least one byte, null does mean that the old block is still valid and
  // still owned by the caller.
  if (bytes == 0) bytes = 1;
  void* p = std::realloc(mem, bytes);
  adviseHugePages(p, bytes);
  return p;
}

BOOL HeapFree(HANDLE heap, DWORD flags, LPVOID mem) {
  (void)heap;
  (void)flags;
  std::free(mem);
  return TRUE;
}

PVOID SecureZeroMemory(PVOID ptr, SIZE_T count) {
  // explicit_bzero is used because a plain memset just before the memory is released may be
  // optimized away.
  if (ptr != nullptr && count != 0) explicit_bzero(ptr, count);
  return ptr;
}

// ---------------- C run-time rand ----------------

namespace {
// Each thread starts from 1 and has its own sequence, so crt_srand affects only the calling
// thread.
thread_local unsigned int t_randSeed = 1;
}

int crt_rand() {
  // Unsigned arithmetic wraps modulo 2^32, which the generator relies on. From seed 1 the new
  // state is 2745024, and its bits 16 to 30 give 41 as the first result.
  t_randSeed = t_randSeed * 214013u + 2531011u;
  return static_cast<int>((t_randSeed >> 16) & 0x7FFFu);
}

void crt_srand(unsigned int seed) { t_randSeed = seed; }
