/*
 * Implements Win32-style file, directory and path calls on top of POSIX system calls. A name
 * arrives in ANSI or UTF-16, is turned into UTF-8, and is then mapped to a POSIX path before the
 * file system is touched. An open file lives in a FileObject behind a HANDLE; the handle calls
 * look it up, check the rights stored at open time, and then use its descriptor. Failures come
 * back as a return value plus the last error, so errno has to be translated before another call
 * can change it. One mutex-guarded Seams object, shared by the whole process, lets tests inject
 * errors, cap the bytes written and record opens.
 */
#include "platform/WinFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/HandleTable.h"
#include "platform/PathMap.h"
#include "platform/TestSeams.h"
#include "platform/WinKernel.h"
#include "platform/ZvConvert.h"

namespace {

// ---------------- test seams ----------------

struct InjectedError {
  // An error of 0 cannot be injected, because takeInjectedError returns 0 to mean "carry on".
  DWORD error = 0;
  int count = 0;  // -1: unlimited
  // Matched as a substring of the UTF-8 name the caller passed, not of the mapped POSIX path;
  // empty matches every name.
  std::string nameContains;
};

// Everything below is read and written under `lock`. `errors` is indexed by the numeric value of
// zvseam::FileCall, so a new enumerator with a value of 6 or more needs a larger array.
struct Seams {
  std::mutex lock;
  InjectedError errors[6];
  // Bytes that may still be written across all files together; negative means no limit.
  long long diskBudget = -1;
  bool recording = false;
  std::vector<zvseam::CreateFileCall> calls;
};

// Allocated once and never freed, so file calls made while static objects are being destroyed
// still find a live mutex.
Seams& seams() {
  static Seams* s = new Seams;
  return *s;
}

// The injected error for a call on `name`, or 0.
DWORD takeInjectedError(zvseam::FileCall call, const std::string& name) {
  Seams& s = seams();
  std::lock_guard<std::mutex> g(s.lock);
  InjectedError& e = s.errors[static_cast<int>(call)];
  if (e.count == 0) return 0;
  // A name that does not match leaves the count alone: with count 2 and "log", only calls on names
  // containing "log" use up the two failures.
  if (!e.nameContains.empty() && name.find(e.nameContains) == std::string::npos) return 0;
  if (e.count > 0) --e.count;
  return e.error;
}

// Used for failed opens as well as successful ones, with the outcome already in `call.error`.
void recordCall(const zvseam::CreateFileCall& call) {
  Seams& s = seams();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.recording) s.calls.push_back(call);
}

// How many of `want` bytes the short-write seam lets through.
size_t allowedWriteBytes(size_t want) {
  Seams& s = seams();
  std::lock_guard<std::mutex> g(s.lock);
  // With a budget of 10, a write of 8 gets 8 and leaves 2, the next write of 8 gets 2, and later
  // writes get 0. The budget is charged here, before any byte reaches the file.
  if (s.diskBudget < 0) return want;
  size_t allowed = std::min<unsigned long long>(want, static_cast<unsigned long long>(s.diskBudget));
  s.diskBudget -= static_cast<long long>(allowed);
  return allowed;
}

// ---------------- handles ----------------

struct FileObject : zvplat::KernelObject {
  // Owned by this object and closed in the destructor. A call that holds the shared_ptr from
  // fileOf keeps the descriptor open until it returns, even if the handle is closed meanwhile on
  // another thread.
  int fd = -1;
  // The rights are fixed at open time from the requested access and checked by the handle calls,
  // which gives ERROR_ACCESS_DENIED without asking the system.
  bool canRead = false;
  bool canWrite = false;
  bool canWriteAttributes = false;
  bool isDirectory = false;
  std::string name;  // as opened, UTF-8, for the seams
  ~FileObject() override {
    if (fd >= 0) ::close(fd);
  }
};

// Sets the last error itself when the handle is unknown or is not a file, so callers just return
// their failure value on null.
std::shared_ptr<FileObject> fileOf(HANDLE h) {
  std::shared_ptr<FileObject> f = zvplat::lookupHandleAs<FileObject>(h);
  if (!f) SetLastError(ERROR_INVALID_HANDLE);
  return f;
}

// Only the owner's write bit counts, whoever runs the process: mode 0444 is read-only, 0644 is
// not. Directories are never reported as read-only.
bool isReadOnly(const struct stat& st) { return !S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) == 0; }

// A signal can interrupt a blocking open (EINTR); that is not a failure of the file, so the call
// is repeated. On return errno belongs to the last attempt.
int openRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// ---------------- names ----------------

bool nameFromAnsi(LPCSTR name, std::string& utf8) {
  // A null name and a name that cannot be converted give different codes; in both cases the last
  // error is set and the caller only has to return its failure value.
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!zvplat::ansiToUtf8(name, utf8)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return true;
}

bool nameFromWide(LPCWSTR name, std::string& utf8) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!zvplat::utf16ToUtf8(name, utf8)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return true;
}

// For the name calls that simply fail on a bad path. createFile calls posixPathFromWindows
// directly instead, because its failures must also be recorded.
bool mapName(const std::string& utf8, std::string& posix) {
  DWORD err = zvplat::posixPathFromWindows(utf8, posix);
  if (err != ERROR_SUCCESS) {
    SetLastError(err);
    return false;
  }
  return true;
}

// ---------------- CreateFile ----------------

HANDLE createFile(const std::string& name, bool wide, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
  // Filled in before any check, so that every way out can be recorded. `share` is used only for
  // this record; it places no lock and does not limit other opens.
  zvseam::CreateFileCall call{name, wide, access, share, disposition, flags, GetTickCount64(), 0};
  // The system's own reason is kept beside the Win32 code (ZvLastErrorReason): the
  // errno of a failed open, or what the checks before it found.
  int openErrno = 0;
  // The single way out for failures: it records the call, sets both error codes and yields
  // INVALID_HANDLE_VALUE. An explicit posixErr wins over openErrno, which stays 0 until the open
  // itself has failed.
  auto fail = [&](DWORD err, int posixErr = 0) {
    call.error = err;
    recordCall(call);
    ZvSetLastErrorWithErrno(err, posixErr != 0 ? posixErr : openErrno);
    return INVALID_HANDLE_VALUE;
  };
  // Comes before the path is mapped, so an injected error also applies to names that have no valid
  // mapping, and nothing on disk is touched.
  if (DWORD injected = takeInjectedError(zvseam::FileCall::Open, name)) return fail(injected);
  std::string path;
  if (DWORD err = zvplat::posixPathFromWindows(name, path)) return fail(err);
  if (disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) return fail(ERROR_INVALID_PARAMETER);

  const bool read = (access & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA)) != 0;
  const bool write = (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
  const bool truncates = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
  // Truncating an existing file demands write access in the request; CREATE_ALWAYS carries no such
  // condition.
  if (disposition == TRUNCATE_EXISTING && !write) return fail(ERROR_INVALID_PARAMETER);
  const bool backup = (flags & FILE_FLAG_BACKUP_SEMANTICS) != 0;
  const bool noFollow = (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0;

  struct stat st;
  // `stat` below follows links, so a link has to be caught with `lstat` first. When the link
  // cannot be examined the code goes on and lets the open report the reason.
  if (noFollow && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(ERROR_CANT_ACCESS_FILE);
  // These checks enforce rules that the open alone would not: POSIX lets a directory be opened for
  // reading, and a privileged user can write to a file of mode 0444. If `stat` fails, the open
  // decides.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      if (disposition == CREATE_NEW) return fail(ERROR_FILE_EXISTS);
      // A directory can be opened only with FILE_FLAG_BACKUP_SEMANTICS, without data write access
      // and without truncation. No system call has failed here, so EISDIR is supplied as the
      // reason.
      if (!backup || write || truncates) return fail(ERROR_ACCESS_DENIED, EISDIR);
    } else if (isReadOnly(st) && (write || truncates) && disposition != CREATE_NEW) {
      return fail(ERROR_ACCESS_DENIED, EACCES);
    }
  }

  // O_CLOEXEC keeps the descriptor out of programs started with exec. O_NOFOLLOW repeats the link
  // check inside the open, in case the path became a link after `lstat`. Access that asks for
  // neither reading nor writing data still opens O_RDONLY, since POSIX needs some mode.
  int base = O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0) | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
  // A temporary file may hold what nobody else should read: owner only.
  mode_t mode = (flags & FILE_ATTRIBUTE_READONLY) ? 0444 : (flags & FILE_ATTRIBUTE_TEMPORARY) ? 0600 : 0666;
  bool existed = false;
  int fd = -1;
  switch (disposition) {
    case CREATE_NEW:
      // O_EXCL makes the test for existence and the creation one atomic step, so two callers
      // cannot both create the file.
      fd = openRetrying(path.c_str(), base | O_CREAT | O_EXCL, mode);
      break;
    case OPEN_EXISTING:
      fd = openRetrying(path.c_str(), base, 0);
      existed = true;
      break;
    case TRUNCATE_EXISTING:
      fd = openRetrying(path.c_str(), base | O_TRUNC, 0);
      existed = true;
      break;
    default:  // CREATE_ALWAYS, OPEN_ALWAYS: tell "opened" from "created" without a race
      // Each round first opens without O_CREAT, which proves the file existed, then creates with
      // O_EXCL, which proves it did not. The limit matters: a dangling link gives ENOENT to the
      // first and EEXIST to the second every time, and would loop forever.
      for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        fd = openRetrying(path.c_str(), base | (truncates ? O_TRUNC : 0), 0);
        if (fd >= 0) {
          existed = true;
          break;
        }
        // Any other reason, such as missing permission, will not be cured by creating the file, so
        // errno is kept for the report below.
        if (errno != ENOENT) break;
        fd = openRetrying(path.c_str(), base | O_CREAT | O_EXCL, mode);
        // EEXIST means another process created the file between the two opens; the next round
        // should then open it as existing.
        if (fd < 0 && errno != EEXIST) break;
      }
      break;
  }
  if (fd < 0) {
    // errno is saved at once, since the calls below may overwrite it; storing it in openErrno also
    // makes `fail` pass it on as the system's reason.
    int err = openErrno = errno;
    if (disposition == CREATE_NEW && err == EEXIST) return fail(ERROR_FILE_EXISTS);
    // O_NOFOLLOW reports a link as ELOOP, which gets the same code as the `lstat` check above.
    if (noFollow && err == ELOOP) return fail(ERROR_CANT_ACCESS_FILE);
    return fail(zvplat::win32ErrorForPath(err, path));
  }

  // From here the object owns the descriptor, so every later return closes it unless the handle
  // table has taken a reference.
  auto file = std::make_shared<FileObject>();
  file->fd = fd;
  // Asks the opened descriptor rather than the path, because the path may have come to name a
  // directory after the earlier `stat`.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    if (!backup) return fail(ERROR_ACCESS_DENIED, EISDIR);  // fd closes with `file`
    file->isDirectory = true;
  }
  file->canRead = read;
  file->canWrite = write;
  // FILE_WRITE_ATTRIBUTES alone allows SetFileTime on a descriptor opened O_RDONLY, since futimens
  // does not need a writable one.
  file->canWriteAttributes = write || (access & FILE_WRITE_ATTRIBUTES) != 0;
  file->name = name;
  HANDLE h = zvplat::registerHandle(file);
  if (h == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
  recordCall(call);
  // A successful open also sets the last error: for CREATE_ALWAYS and OPEN_ALWAYS it is how the
  // caller learns whether the file was already there.
  SetLastError((existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)) ? ERROR_ALREADY_EXISTS
                                                                                          : ERROR_SUCCESS);
  return h;
}

// ---------------- positions ----------------

// The new absolute position for a move, or false with the last error set.
bool targetPosition(const FileObject& f, long long distance, DWORD method, long long& target) {
  // Only computes; nothing moves until moveTo. In a file of 100 bytes, FILE_END with -10 gives 90,
  // and with -101 gives ERROR_NEGATIVE_SEEK. A target past the end is accepted.
  long long base;
  switch (method) {
    case FILE_BEGIN:
      base = 0;
      break;
    case FILE_CURRENT:
      base = ::lseek(f.fd, 0, SEEK_CUR);
      if (base < 0) {
        ZvSetLastErrorFromErrno(errno);
        return false;
      }
      break;
    case FILE_END: {
      struct stat st;
      if (::fstat(f.fd, &st) != 0) {
        ZvSetLastErrorFromErrno(errno);
        return false;
      }
      base = st.st_size;
      break;
    }
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
  }
  // Signed overflow is undefined in C++, so the sum is checked by the builtin before the sign of
  // the result is tested.
  if (__builtin_add_overflow(base, distance, &target)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (target < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return false;
  }
  return true;
}

bool moveTo(const FileObject& f, long long target) {
  if (::lseek(f.fd, target, SEEK_SET) < 0) {
    // A pipe or socket has no position (ESPIPE); it is reported through the mapping for EINVAL.
    ZvSetLastErrorFromErrno(errno == ESPIPE ? EINVAL : errno);
    return false;
  }
  return true;
}

bool fileSizeOf(const FileObject& f, unsigned long long& size) {
  struct stat st;
  if (::fstat(f.fd, &st) != 0) {
    ZvSetLastErrorFromErrno(errno);
    return false;
  }
  // The st_size of a directory depends on the file system and is no content length, so directories
  // count as 0.
  size = S_ISDIR(st.st_mode) ? 0 : static_cast<unsigned long long>(st.st_size);
  return true;
}

// ---------------- times ----------------

FILETIME fromTimespec(const struct timespec& ts) {
  return zvplat::makeFileTime(zvplat::fileTimeFromUnix(ts.tv_sec, ts.tv_nsec));
}

// Returns false only for values that do not fit a signed 64-bit number, and sets no error itself;
// SetFileTime does that.
bool toTimespec(const FILETIME* ft, struct timespec& ts) {
  ULONGLONG v = ft == nullptr ? 0 : zvplat::fileTimeValue(*ft);
  // A null pointer, zero and all ones mean "leave this time alone", which futimens expresses as
  // UTIME_OMIT.
  if (v == 0 || v == 0xFFFFFFFFFFFFFFFFull) {
    ts.tv_sec = 0;
    ts.tv_nsec = UTIME_OMIT;
    return true;
  }
  if (v >= 0x8000000000000000ull) return false;
  long long ticks = static_cast<long long>(v) - static_cast<long long>(zvplat::kUnixEpochTicks);
  long long sec = ticks / 10000000;
  long long rem = ticks % 10000000;
  // C++ division rounds toward zero, but tv_nsec must not be negative. One tick before the Unix
  // epoch gives sec 0 and rem -1, corrected here to sec -1 and rem 9999999, that is 999999900 ns.
  if (rem < 0) {
    rem += 10000000;
    --sec;
  }
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem * 100);
  return true;
}

// ---------------- name calls shared by the A and W forms ----------------

DWORD getAttributes(const std::string& name) {
  if (DWORD injected = takeInjectedError(zvseam::FileCall::GetAttributes, name)) {
    SetLastError(injected);
    return INVALID_FILE_ATTRIBUTES;
  }
  std::string path;
  if (!mapName(name, path)) return INVALID_FILE_ATTRIBUTES;
  struct stat st;
  // Follows links, so a link reports the attributes of its target and a dangling link fails.
  if (::stat(path.c_str(), &st) != 0) {
    SetLastError(zvplat::win32ErrorForPath(errno, path));
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  return FILE_ATTRIBUTE_ARCHIVE | (isReadOnly(st) ? FILE_ATTRIBUTE_READONLY : 0u);
}

BOOL setAttributes(const std::string& name, DWORD attributes) {
  if (DWORD injected = takeInjectedError(zvseam::FileCall::SetAttributes, name)) {
    SetLastError(injected);
    return FALSE;
  }
  std::string path;
  if (!mapName(name, path)) return FALSE;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    SetLastError(zvplat::win32ErrorForPath(errno, path));
    return FALSE;
  }
  // Success without any change: the read-only attribute is not mapped to a directory's mode, where
  // removing write permission would stop files being created in it.
  if (S_ISDIR(st.st_mode)) return TRUE;
  mode_t mode = st.st_mode & 07777;
  // Only FILE_ATTRIBUTE_READONLY has an effect. Setting it takes write permission from everyone
  // (0664 becomes 0444); clearing it gives it back to the owner alone (0444 becomes 0644).
  mode_t wanted = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
  // chmod is skipped when nothing would change, so a caller who does not own the file can still
  // ask for the state it already has.
  if (wanted != mode && ::chmod(path.c_str(), wanted) != 0) {
    ZvSetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL deleteFile(const std::string& name) {
  if (DWORD injected = takeInjectedError(zvseam::FileCall::Delete, name)) {
    SetLastError(injected);
    return FALSE;
  }
  std::string path;
  if (!mapName(name, path)) return FALSE;
  struct stat st;
  // `lstat` looks at the link itself, because `unlink` removes the link and not its target.
  if (::lstat(path.c_str(), &st) != 0) {
    SetLastError(zvplat::win32ErrorForPath(errno, path));
    return FALSE;
  }
  // `unlink` depends on the permissions of the directory, not of the file, so the refusal to
  // delete a read-only file has to be made here.
  if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && isReadOnly(st))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (::unlink(path.c_str()) != 0) {
    SetLastError(zvplat::win32ErrorForPath(errno, path));
    return FALSE;
  }
  return TRUE;
}

BOOL moveFile(const std::string& from, const std::string& to, DWORD flags) {
  std::string a, b;
  if (!mapName(from, a) || !mapName(to, b)) return FALSE;
  struct stat st;
  // An existing directory as the target is refused whatever the flags say; `rename` could
  // otherwise replace an empty one.
  if (::lstat(b.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // RENAME_NOREPLACE makes the kernel refuse an existing target in the same step as the move, with
  // no gap between test and rename. Of the flags only MOVEFILE_REPLACE_EXISTING is looked at, and
  // there is no fallback to copying.
  const int r = (flags & MOVEFILE_REPLACE_EXISTING) ? ::rename(a.c_str(), b.c_str())
                                                    : ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE);
  if (r != 0) {
    const int err = errno;
    SetLastError(err == EEXIST ? ERROR_ALREADY_EXISTS : zvplat::win32ErrorForPath(err, a));
    return FALSE;
  }
  return TRUE;
}

BOOL createDirectory(const std::string& name) {
  std::string path;
  if (!mapName(name, path)) return FALSE;
  // The mode is reduced by the process umask. Missing parents are not created: mkdir then gives
  // ENOENT, reported as ERROR_PATH_NOT_FOUND.
  if (::mkdir(path.c_str(), 0777) != 0) {
    int err = errno;
    SetLastError(err == EEXIST ? ERROR_ALREADY_EXISTS : err == ENOENT ? ERROR_PATH_NOT_FOUND : ZvWin32FromErrno(err));
    return FALSE;
  }
  return TRUE;
}

// Copies a result into a caller's buffer with the Win32 length rules.
template <class Ch>
DWORD deliver(const std::basic_string<Ch>& text, DWORD bufferLength, Ch* buffer) {
  // Too small a buffer returns the size needed with the terminator and writes nothing; success
  // returns the length without it. For three characters, a buffer of 3 returns 4 and a buffer of 4
  // returns 3, so a result below bufferLength means the text was delivered.
  if (buffer == nullptr || text.size() + 1 > bufferLength) return static_cast<DWORD>(text.size() + 1);
  std::memcpy(buffer, text.data(), text.size() * sizeof(Ch));
  buffer[text.size()] = 0;
  return static_cast<DWORD>(text.size());
}

DWORD deliverAnsi(const std::string& utf8, DWORD bufferLength, LPSTR buffer) {
  std::string ansi;
  // Text that cannot be expressed in the ANSI code page fails with 0, which deliver never returns
  // as a needed size.
  if (!zvplat::utf8ToAnsi(utf8, ansi, false)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return deliver(ansi, bufferLength, buffer);
}

DWORD deliverWide(const std::string& utf8, DWORD bufferLength, LPWSTR buffer) {
  std::u16string wide;
  if (!zvplat::utf8ToUtf16(utf8, wide)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return deliver(wide, bufferLength, buffer);
}

}  // namespace

// ---------------- seams ----------------

namespace zvseam {

// Each kind of call holds one rule, and a new one replaces the old. A negative count never runs
// out; an error of 0 switches the rule off.
void injectFileError(FileCall call, DWORD error, int count, const char* nameContains) {
  Seams& s = seams();
  std::lock_guard<std::mutex> g(s.lock);
  InjectedError& e = s.errors[static_cast<int>(call)];
  e.error = error;
  e.count = error == 0 ? 0 : count;
  e.nameContains = nameContains != nullptr ? nameContains : "";
}

void diskFullAfter(long long okBytes) {
  Seams& s = seams();
  std::lock_guard<std::mutex> g(s.lock);
  s.diskBudget = okBytes < 0 ? -1 : okBytes;
}

// Ends the injected errors and the write limit but leaves recording and the recorded calls as they
// are.
void clearFileFaults() {
  Seams& s = seams();
  std::lock_guard<std::mutex> g(s.lock);
  for (InjectedError& e : s.errors) e = InjectedError();
  s.diskBudget = -1;
}

// Clears the list when switching off as well as on, so the calls must be fetched with
// createFileCalls before recording is stopped.
void recordCreateFileCalls(bool on) {
  Seams& s = seams();
  std::lock_guard<std::mutex> g(s.lock);
  s.recording = on;
  s.calls.clear();
}

std::vector<CreateFileCall> createFileCalls() {
  Seams& s = seams();
  std::lock_guard<std::mutex> g(s.lock);
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // opening files.
  return s.calls;
}

}  // namespace zvseam

// ---------------- opening ----------------

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
  (void)security;
  (void)templateFile;
  std::string utf8;
  if (!nameFromAnsi(name, utf8)) return INVALID_HANDLE_VALUE;
  return createFile(utf8, false, access, share, disposition, flagsAndAttributes);
}

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                   DWORD flagsAndAttributes, HANDLE templateFile) {
  (void)security;
  (void)templateFile;
  std::string utf8;
  if (!nameFromWide(name, utf8)) return INVALID_HANDLE_VALUE;
  return createFile(utf8, true, access, share, disposition, flagsAndAttributes);
}

// ---------------- reading and writing ----------------

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
  // The count is zeroed before any check, so a caller that ignores the return value does not act
  // on an old number.
  if (read != nullptr) *read = 0;
  // Only synchronous reads are handled: an OVERLAPPED is refused, which makes the count the sole
  // way to report the result and therefore required.
  if (overlapped != nullptr || read == nullptr || (buffer == nullptr && toRead > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<FileObject> f = fileOf(file);
  if (!f) return FALSE;
  if (!f->canRead) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (DWORD injected = takeInjectedError(zvseam::FileCall::Read, f->name)) {
    SetLastError(injected);
    return FALSE;
  }
  char* p = static_cast<char*>(buffer);
  DWORD got = 0;
  // `read` may return less than asked for, so the loop goes on until the request is met, the data
  // ends or an error occurs.
  while (got < toRead) {
    // At most 1 GiB per call, which stays below the limit Linux sets on a single read.
    size_t chunk = std::min<DWORD>(toRead - got, 1u << 30);
    ssize_t n = ::read(f->fd, p + got, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (got > 0) break;  // hand over what arrived; the error comes back on the next call
      int err = errno;
      SetLastError(err == EISDIR ? ERROR_INVALID_FUNCTION : err == EIO ? ERROR_READ_FAULT : ZvWin32FromErrno(err));
      return FALSE;
    }
    // End of file is a success with fewer bytes than asked for; a count of 0 tells the caller that
    // nothing is left.
    if (n == 0) break;
    got += static_cast<DWORD>(n);
  }
  *read = got;
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) {
  if (written != nullptr) *written = 0;
  if (overlapped != nullptr || written == nullptr || (buffer == nullptr && toWrite > 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<FileObject> f = fileOf(file);
  if (!f) return FALSE;
  if (!f->canWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (DWORD injected = takeInjectedError(zvseam::FileCall::Write, f->name)) {
    SetLastError(injected);
    return FALSE;
  }
  const char* p = static_cast<const char*>(buffer);
  // Without a disk limit this is toWrite; with one, the loop writes just the permitted part and
  // the check after it reports the rest as a full disk.
  size_t allowed = allowedWriteBytes(toWrite);
  DWORD put = 0;
  while (put < allowed) {
    size_t chunk = std::min<size_t>(allowed - put, 1u << 30);
    ssize_t n = ::write(f->fd, p + put, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already written stay in the file, so the count is handed over together with the
      // failure.
      int err = errno;
      *written = put;
      SetLastError(err == EIO ? ERROR_WRITE_FAULT : err == EFBIG ? ERROR_DISK_FULL : ZvWin32FromErrno(err));
      return FALSE;
    }
    put += static_cast<DWORD>(n);
  }
  *written = put;
  // Reached only when the disk limit cut the request short, since the loop otherwise ends with
  // everything written or returns an error.
  if (put < toWrite) {
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
  }
  return TRUE;
}

// ---------------- positions, sizes, times ----------------

DWORD SetFilePointer(HANDLE file, LONG distanceLow, PLONG distanceHigh, DWORD method) {
  std::shared_ptr<FileObject> f = fileOf(file);
  if (!f) return INVALID_SET_FILE_POINTER;
  // Without a high part the low part is a signed 32-bit distance. With one, both halves are joined
  // as raw bits: high 1 and low 0 give 4294967296, high -1 and low -16 give -16. Casting the low
  // half to DWORD keeps its sign from spreading into the high half.
  long long distance =
      distanceHigh == nullptr
          ? static_cast<long long>(distanceLow)
          : static_cast<long long>((static_cast<unsigned long long>(static_cast<DWORD>(*distanceHigh)) << 32) |
                                   static_cast<DWORD>(distanceLow));
  long long target;
  if (!targetPosition(*f, distance, method, target)) return INVALID_SET_FILE_POINTER;
  // 0xFFFFFFFF is excluded too, because it equals INVALID_SET_FILE_POINTER. The test comes before
  // moveTo, so a refused call leaves the position where it was.
  if (distanceHigh == nullptr && target > 0xFFFFFFFELL) {
    SetLastError(ERROR_INVALID_PARAMETER);  // the position would not fit the 32-bit answer
    return INVALID_SET_FILE_POINTER;
  }
  if (!moveTo(*f, target)) return INVALID_SET_FILE_POINTER;
  if (distanceHigh != nullptr) *distanceHigh = static_cast<LONG>(static_cast<unsigned long long>(target) >> 32);
  // With a high part, a valid low half can equal INVALID_SET_FILE_POINTER; the cleared last error
  // is then what tells success from failure.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(static_cast<unsigned long long>(target) & 0xFFFFFFFFu);
}

BOOL SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, PLARGE_INTEGER newPosition, DWORD method) {
  std::shared_ptr<FileObject> f = fileOf(file);
  if (!f) return FALSE;
  long long target;
  // newPosition is written only after the move has succeeded.
  if (!targetPosition(*f, distance.QuadPart, method, target) || !moveTo(*f, target)) return FALSE;
  if (newPosition != nullptr) newPosition->QuadPart = target;
  return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD sizeHigh) {
  std::shared_ptr<FileObject> f = fileOf(file);
  unsigned long long size;
  if (!f || !fileSizeOf(*f, size)) return INVALID_FILE_SIZE;
  if (sizeHigh != nullptr) *sizeHigh = static_cast<DWORD>(size >> 32);
  // A size whose low half is 0xFFFFFFFF looks like INVALID_FILE_SIZE, so the last error is cleared
  // to mark success. A 5 GiB file gives high 1 and low 0x40000000.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size & 0xFFFFFFFFu);
}

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<FileObject> f = fileOf(file);
  unsigned long long n;
  if (!f || !fileSizeOf(*f, n)) return FALSE;
  size->QuadPart = static_cast<LONGLONG>(n);
  return TRUE;
}

BOOL SetEndOfFile(HANDLE file) {
  std::shared_ptr<FileObject> f = fileOf(file);
  if (!f) return FALSE;
  if (!f->canWrite) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // The current position becomes the new length, so callers move there first. A position past the
  // end lengthens the file with zero bytes; the position itself does not change.
  const off_t end = ::lseek(f->fd, 0, SEEK_CUR);
  if (end < 0) {
    ZvSetLastErrorFromErrno(errno);
    return FALSE;
  }
  int rc;
  do {
    rc = ::ftruncate(f->fd, end);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ZvSetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL GetFileTime(HANDLE file, LPFILETIME creation, LPFILETIME lastAccess, LPFILETIME lastWrite) {
  std::shared_ptr<FileObject> f = fileOf(file);
  if (!f) return FALSE;
  struct statx sx;
  // The empty path with AT_EMPTY_PATH makes statx examine the descriptor itself, so a renamed or
  // deleted file still answers.
  if (::statx(f->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    ZvSetLastErrorFromErrno(errno);
    return FALSE;
  }
  auto ts = [](const struct statx_timestamp& t) {
    struct timespec v;
    v.tv_sec = static_cast<time_t>(t.tv_sec);
    v.tv_nsec = static_cast<long>(t.tv_nsec);
    return v;
  };
  struct timespec born;
  // The mask says what the file system really supplied; asking for STATX_BTIME does not guarantee
  // it.
  if (sx.stx_mask & STATX_BTIME) {
    born = ts(sx.stx_btime);
  } else {
    // No birth time on this file system: the earlier of change and write.
    struct timespec m = ts(sx.stx_mtime), c = ts(sx.stx_ctime);
    // Seconds are compared first and nanoseconds only on a tie. A file whose write time was set
    // into the future thus gets its change time as creation time.
    born = (c.tv_sec < m.tv_sec || (c.tv_sec == m.tv_sec && c.tv_nsec < m.tv_nsec)) ? c : m;
  }
  if (creation != nullptr) *creation = fromTimespec(born);
  if (lastAccess != nullptr) *lastAccess = fromTimespec(ts(sx.stx_atime));
  if (lastWrite != nullptr) *lastWrite = fromTimespec(ts(sx.stx_mtime));
  return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* lastAccess, const FILETIME* lastWrite) {
  (void)creation;
  std::shared_ptr<FileObject> f = fileOf(file);
  if (!f) return FALSE;
  // The creation time is ignored without an error, as futimens can set only the access and write
  // times.
  if (!f->canWriteAttributes) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  struct timespec times[2];
  // Both times are converted before futimens runs, so one bad value leaves both unchanged. The
  // order is fixed by futimens: access first, then write.
  if (!toTimespec(lastAccess, times[0]) || !toTimespec(lastWrite, times[1])) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (::futimens(f->fd, times) != 0) {
    ZvSetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

// ---------------- names ----------------

DWORD GetFileAttributesA(LPCSTR name) {
  std::string utf8;
  return nameFromAnsi(name, utf8) ? getAttributes(utf8) : INVALID_FILE_ATTRIBUTES;
}

DWORD GetFileAttributesW(LPCWSTR name) {
  std::string utf8;
  return nameFromWide(name, utf8) ? getAttributes(utf8) : INVALID_FILE_ATTRIBUTES;
}

BOOL SetFileAttributesA(LPCSTR name, DWORD attributes) {
  std::string utf8;
  return nameFromAnsi(name, utf8) ? setAttributes(utf8, attributes) : FALSE;
}

BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes) {
  std::string utf8;
  return nameFromWide(name, utf8) ? setAttributes(utf8, attributes) : FALSE;
}

BOOL DeleteFileA(LPCSTR name) {
  std::string utf8;
  return nameFromAnsi(name, utf8) ? deleteFile(utf8) : FALSE;
}

BOOL DeleteFileW(LPCWSTR name) {
  std::string utf8;
  return nameFromWide(name, utf8) ? deleteFile(utf8) : FALSE;
}

BOOL MoveFileExW(LPCWSTR existing, LPCWSTR newName, DWORD flags) {
  std::string from, to;
  // The second name is converted only if the first succeeded, so the last error belongs to the
  // first bad name.
  return nameFromWide(existing, from) && nameFromWide(newName, to) ? moveFile(from, to, flags) : FALSE;
}

BOOL CreateDirectoryA(LPCSTR name, LPSECURITY_ATTRIBUTES security) {
  (void)security;
  std::string utf8;
  return nameFromAnsi(name, utf8) ? createDirectory(utf8) : FALSE;
}

BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES security) {
  (void)security;
  std::string utf8;
  return nameFromWide(name, utf8) ? createDirectory(utf8) : FALSE;
}

// ---------------- paths ----------------

DWORD GetFullPathNameA(LPCSTR name, DWORD bufferLength, LPSTR buffer, LPSTR* filePart) {
  std::string utf8, full;
  size_t fileStart;
  if (!nameFromAnsi(name, utf8)) return 0;
  if (DWORD err = zvplat::windowsFullPath(utf8, full, fileStart)) {
    SetLastError(err);
    return 0;
  }
  std::string ansi, ansiDir;
  // fileStart counts UTF-8 bytes, which need not match positions in the ANSI text. The part before
  // the file name is therefore converted separately, and its length gives the offset for filePart.
  if (!zvplat::utf8ToAnsi(full, ansi, false) ||
      (fileStart != std::string::npos && !zvplat::utf8ToAnsi(full.substr(0, fileStart), ansiDir, false))) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  DWORD n = deliver(ansi, bufferLength, buffer);
  // filePart is set only when the text was really delivered, since it points into the caller's
  // buffer; it becomes null when the path has no file part.
  if (buffer != nullptr && n < bufferLength && filePart != nullptr) *filePart = fileStart == std::string::npos ? nullptr : buffer + ansiDir.size();
  return n;
}

DWORD GetFullPathNameW(LPCWSTR name, DWORD bufferLength, LPWSTR buffer, LPWSTR* filePart) {
  std::string utf8, full;
  size_t fileStart;
  if (!nameFromWide(name, utf8)) return 0;
  if (DWORD err = zvplat::windowsFullPath(utf8, full, fileStart)) {
    SetLastError(err);
    return 0;
  }
  std::u16string wide, wideDir;
  // The same measuring of the prefix in UTF-16 units: in C:\é\a.txt the file name starts at byte 6
  // in UTF-8 but at unit 5 here.
  if (!zvplat::utf8ToUtf16(full, wide) ||
      (fileStart != std::string::npos && !zvplat::utf8ToUtf16(full.substr(0, fileStart), wideDir))) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  DWORD n = deliver(wide, bufferLength, buffer);
  if (buffer != nullptr && n < bufferLength && filePart != nullptr) *filePart = fileStart == std::string::npos ? nullptr : buffer + wideDir.size();
  return n;
}

DWORD GetCurrentDirectoryA(DWORD bufferLength, LPSTR buffer) {
  std::string dir;
  if (DWORD err = zvplat::windowsCurrentDirectory(dir)) {
    SetLastError(err);
    return 0;
  }
  // The length rules come from deliver: a null buffer asks for the size, and 0 means failure with
  // the last error set.
  return deliverAnsi(dir, bufferLength, buffer);
}

DWORD GetCurrentDirectoryW(DWORD bufferLength, LPWSTR buffer) {
  std::string dir;
  if (DWORD err = zvplat::windowsCurrentDirectory(dir)) {
    SetLastError(err);
    return 0;
  }
  return deliverWide(dir, bufferLength, buffer);
}

DWORD GetTempPathA(DWORD bufferLength, LPSTR buffer) {
  std::string dir;
  if (DWORD err = zvplat::windowsTempDirectory(dir)) {
    SetLastError(err);
    return 0;
  }
  return deliverAnsi(dir, bufferLength, buffer);
}

DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
  std::string dir;
  if (DWORD err = zvplat::windowsTempDirectory(dir)) {
    SetLastError(err);
    return 0;
  }
  return deliverWide(dir, bufferLength, buffer);
}
