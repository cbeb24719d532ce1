#include "core/FileDataSource.h"

#include <cstring>
#include <new>

#include "core/FileFunctions.h"
#include "core/LogBase.h"
#include "core/XString.h"
#include "platform/WinFile.h"
#include "platform/WinKernel.h"

namespace {
constexpr DWORD kScanBlock = 20000;

// Moves the file pointer; the new position in *out. False when the system refuses.
bool movePointer(HANDLE h, LONGLONG distance, DWORD method, ULONGLONG* out) {
  LONG high = static_cast<LONG>(static_cast<ULONGLONG>(distance) >> 32);
  SetLastError(ERROR_SUCCESS);
  const DWORD low = SetFilePointer(h, static_cast<LONG>(static_cast<ULONGLONG>(distance) & 0xFFFFFFFFu), &high, method);
  if (low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS) return false;
  if (out != nullptr) *out = (static_cast<ULONGLONG>(static_cast<DWORD>(high)) << 32) | low;
  return true;
}

void logReadFailure(LogBase* log, DWORD code) {
  if (log == nullptr) return;
  log->logError("Failed to read from file.");
  log->logWindowsError(code);
}
}  // namespace

FileDataSource::FileDataSource() : m_ownsHandle(false), m_handle(INVALID_HANDLE_VALUE), m_path(), m_knownSize(0) {}

FileDataSource::~FileDataSource() {
  if (m_ownsHandle && isOpen()) CloseHandle(m_handle);
  m_handle = INVALID_HANDLE_VALUE;
}

bool FileDataSource::isOpen() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }

void FileDataSource::rememberSize() {
  if (!isOpen()) return;
  DWORD high = 0;
  SetLastError(ERROR_SUCCESS);
  const DWORD low = GetFileSize(m_handle, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != ERROR_SUCCESS) return;
  m_knownSize = (static_cast<ULONGLONG>(high) << 32) | low;
}

void FileDataSource::closeSource() {
  rememberSize();
  if (m_ownsHandle && isOpen()) CloseHandle(m_handle);
  m_handle = INVALID_HANDLE_VALUE;
}

void FileDataSource::takeHandle(HANDLE h, bool owned) {
  if (m_ownsHandle && isOpen() && m_handle != h) CloseHandle(m_handle);
  m_handle = h;
  m_ownsHandle = owned;
  m_knownSize = 0;
  rememberSize();
}

void FileDataSource::setBorrowedHandle(HANDLE h) { takeHandle(h, false); }

void FileDataSource::setOwnedHandle(HANDLE h) { takeHandle(h, true); }

bool FileDataSource::filePosition(ULONGLONG* position) { return movePointer(m_handle, 0, FILE_CURRENT, position); }

bool FileDataSource::moveTo(ULONGLONG position) {
  return movePointer(m_handle, static_cast<LONGLONG>(position), FILE_BEGIN, nullptr);
}

bool FileDataSource::readChunk(void* buf, DWORD max, DWORD* nRead, LogBase* log) {
  DWORD local = 0;
  if (nRead == nullptr) nRead = &local;
  *nRead = 0;
  if (max == 0 || buf == nullptr) return false;
  if (!isOpen()) return true;

  DWORD got = 0;
  if (!ReadFile(m_handle, buf, max, &got, nullptr)) {
    // A failed read is not the end of the file: the source stays open and the
    // caller sees the failure.
    logReadFailure(log, GetLastError());
    return false;
  }
  if (got == 0) {
    closeSource();
    return true;
  }
  if (crcOn) crc.updateCrc(static_cast<const uint8_t*>(buf), got);
  *nRead = got;
  countBytes(got);
  return reportRead(got, false, log);
}

bool FileDataSource::peek(void* buf, DWORD max, DWORD* nRead, LogBase* log) {
  DWORD local = 0;
  if (nRead == nullptr) nRead = &local;
  *nRead = 0;
  if (max == 0 || buf == nullptr) return false;
  if (!isOpen()) return true;

  ULONGLONG here = 0;
  if (!filePosition(&here)) return false;
  DWORD got = 0;
  const BOOL ok = ReadFile(m_handle, buf, max, &got, nullptr);
  const DWORD err = ok ? ERROR_SUCCESS : GetLastError();
  if (!moveTo(here)) return false;
  if (!ok) {
    logReadFailure(log, err);
    return false;
  }
  if (got == 0) {
    closeSource();
    return false;
  }
  *nRead = got;
  return true;
}

bool FileDataSource::endOfStream() { return !isOpen(); }

bool FileDataSource::seekAbsolute(ULONGLONG position, LogBase*) {
  if (!isOpen()) return true;
  return moveTo(position);
}

bool FileDataSource::seekRelative(LONGLONG delta, LogBase* log) {
  if (!m_ownsHandle) {
    if (log != nullptr) log->logError("Cannot seek relative on non-owned file handle");
    return false;
  }
  if (!isOpen()) {
    if (log != nullptr) log->logError("Cannot fseek relative, file already closed.");
    return false;
  }
  ULONGLONG target = 0;
  if (!movePointer(m_handle, delta, FILE_CURRENT, &target)) {
    if (log != nullptr) log->logError("Failed to fseek relative");
    return false;
  }
  return reopenAt(target, log);
}


bool FileDataSource::reopenAt(ULONGLONG position, LogBase* log) {
  // A handle given without a name can't be reopened; it already stands at the
  // new position, so it stays.
  if (m_path.getSize() == 0) return true;
  closeSource();
  XString name;
  name.setFromUtf8(m_path.getString());
  HANDLE h = openFileForRead(name, nullptr, log);
  if (h == INVALID_HANDLE_VALUE) return false;
  m_handle = h;
  m_ownsHandle = true;
  rememberSize();
  return seekAbsolute(position, log);
}

bool FileDataSource::scanForSignature(DWORD signature, ULONGLONG* offset, LogBase*) {
  ULONGLONG local = 0;
  if (offset == nullptr) offset = &local;
  *offset = 0;
  if (!isOpen()) return false;

  ULONGLONG start = 0;
  if (!filePosition(&start)) return false;
  HANDLE heap = GetProcessHeap();
  auto* block = static_cast<uint8_t*>(HeapAlloc(heap, 0, kScanBlock));
  if (block == nullptr) return false;

  bool found = false;
  ULONGLONG passed = 0;
  DWORD have = 0;
  if (ReadFile(m_handle, block, kScanBlock, &have, nullptr) && have >= 4) {
    for (;;) {
      DWORD i = 0;
      // i + 4 <= have: written so that fewer than 4 bytes cannot underflow.
      for (; i + 4 <= have; ++i) {
        const DWORD v = static_cast<DWORD>(block[i]) | (static_cast<DWORD>(block[i + 1]) << 8) |
                        (static_cast<DWORD>(block[i + 2]) << 16) | (static_cast<DWORD>(block[i + 3]) << 24);
        if (v == signature) {
          found = true;
          break;
        }
        ++passed;
      }
      if (found) break;
      // Keep the tail that may begin a signature and read on behind it.
      const DWORD tail = have - i;
      std::memmove(block, block + i, tail);
      DWORD more = 0;
      if (!ReadFile(m_handle, block + tail, kScanBlock - tail, &more, nullptr) || more == 0) break;
      have = tail + more;
    }
  }
  HeapFree(heap, 0, block);
  if (!found) return false;
  *offset = passed;
  return moveTo(start + passed + 4);
}

ULONGLONG FileDataSource::getSourceSize() {
  rememberSize();
  return m_knownSize;
}

FileDataSource* openFileDataSource(const char* utf8Path, LogBase* log) {
  XString name;
  name.setFromUtf8(utf8Path);
  HANDLE h = openFileForRead(name, nullptr, log);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  auto* source = new (std::nothrow) FileDataSource();
  if (source == nullptr) {
    CloseHandle(h);
    return nullptr;
  }
  source->setOwnedHandle(h);
  source->m_path.setString(utf8Path);
  return source;
}
