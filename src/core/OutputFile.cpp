#include "core/OutputFile.h"

#include <new>

#include "core/FileFunctions.h"
#include "core/LogBase.h"
#include "core/ProgressMonitor.h"
#include "core/XString.h"
#include "platform/WinFile.h"
#include "platform/WinKernel.h"

namespace {
constexpr ULONGLONG kMax32 = 0xFFFFFFFFull;
}  // namespace

OutputFile::OutputFile(HANDLE handle, DWORD, const char* path)
    : m_ownsHandle(false), m_handle(handle), m_endPosition(0), m_position(0), m_path() {
  if (path != nullptr) m_path.setString(path);
}

OutputFile::~OutputFile() {
  if (m_ownsHandle && m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr) CloseHandle(m_handle);
  m_handle = INVALID_HANDLE_VALUE;
  m_endPosition = 0;
  m_position = 0;
}

DWORD OutputFile::write(const void* data, DWORD elemSize, DWORD count, ProgressMonitor*, LogBase* log) {
  if (data == nullptr || elemSize == 0 || count == 0) return 0;
  // One WriteFile takes at most 4 GiB - 1; a larger product must not wrap.
  const ULONGLONG n = static_cast<ULONGLONG>(elemSize) * count;
  if (n > kMax32) return 0;

  if (monitor != nullptr) {
    bool abort = false;
    monitor->consumeBytes(n, &abort);
    if (abort) {
      if (log != nullptr) log->logInfo("Aborted by application.");
      return 0;
    }
  }
  if (m_handle == INVALID_HANDLE_VALUE || m_handle == nullptr) return 0;

  DWORD written = 0;
  WriteFile(m_handle, data, static_cast<DWORD>(n), &written, nullptr);
  // Even a failed write may have stored part of the bytes: the positions follow
  // the file pointer, and the caller sees the short count.
  m_position += written;
  if (m_position > m_endPosition) m_endPosition = m_position;
  return written / elemSize;
}

DWORD OutputFile::write64(const void* data, ULONGLONG elemSize, DWORD count, ProgressMonitor* callMonitor,
                          LogBase* log) {
  if (elemSize == 0 || elemSize > kMax32) return 0;
  return write(data, static_cast<DWORD>(elemSize), count, callMonitor, log);
}

bool OutputFile::moveFilePointer(ULONGLONG distance, DWORD method, ULONGLONG* newPosition) {
  if (m_handle == INVALID_HANDLE_VALUE || m_handle == nullptr) return false;
  LONG high = static_cast<LONG>(distance >> 32);
  SetLastError(ERROR_SUCCESS);
  const DWORD low = SetFilePointer(m_handle, static_cast<LONG>(distance & kMax32), &high, method);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return false;
  *newPosition = (static_cast<ULONGLONG>(static_cast<DWORD>(high)) << 32) | low;
  return true;
}

bool OutputFile::seekToEnd() {
  m_position = m_endPosition;
  ULONGLONG end = 0;
  if (!moveFilePointer(0, FILE_END, &end)) return false;
  // The file may be longer than what this object wrote (a caller's handle over
  // an existing file): the position is where the pointer now stands.
  m_position = end;
  return true;
}

bool OutputFile::seek(ULONGLONG position) {
  ULONGLONG now = 0;
  if (!moveFilePointer(position, FILE_BEGIN, &now)) return false;
  m_position = now;
  return true;
}

ULONGLONG OutputFile::tell() {
  if (m_handle == INVALID_HANDLE_VALUE || m_handle == nullptr) return 0;
  return m_position;
}

void OutputFile::getDescription(StringBuffer& out) {
  out.setString("file");
  if (m_path.getSize() > 0) {
    out.append(": ");
    out.appendSb(m_path);
  }
}

void OutputFile::rewind() { seek(0); }

HANDLE createOutputFileHandle(const char* utf8Path, bool* ok, LogBase* log) {
  bool localOk = false;
  if (ok == nullptr) ok = &localOk;
  *ok = false;
  deleteFile(utf8Path);
  XString name;
  name.setFromUtf8(utf8Path);
  HANDLE h = openFileForReadWrite(name, nullptr, log);
  if (h == INVALID_HANDLE_VALUE) return h;
  // The delete can fail (the file held open elsewhere); the open then finds
  // the old file, whose tail must not survive behind the new data.
  DWORD high = 0;
  SetLastError(ERROR_SUCCESS);
  const DWORD low = GetFileSize(h, &high);
  const bool sizeKnown = !(low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS);
  if (!sizeKnown || low != 0 || high != 0) {
    if (!SetEndOfFile(h)) {
      if (log != nullptr) {
        log->logError("Failed to empty the existing output file.");
        log->logData("filename", utf8Path);
        log->logWindowsError(GetLastError());
      }
      CloseHandle(h);
      return INVALID_HANDLE_VALUE;
    }
  }
  *ok = true;
  return h;
}

OutputFile* openOutputFile(const char* utf8Path, LogBase* log) {
  bool ok = false;
  HANDLE h = createOutputFileHandle(utf8Path, &ok, log);
  if (!ok) return nullptr;
  auto* out = new (std::nothrow) OutputFile(h, 0, utf8Path);
  if (out == nullptr) {
    CloseHandle(h);
    return nullptr;
  }
  out->m_ownsHandle = true;
  return out;
}
