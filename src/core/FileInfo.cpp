/*
 * Fills the object from a path in two stages: attributes are read by name, then the file is opened
 * for its times and size. loadFileInfo picks the ANSI or the wide loader, and both finish in
 * readOpenedFields. The notFound flag belongs to the first stage and accessDenied to the second.
 */
#include "core/FileInfo.h"

#include <cstring>

#include "core/FileFunctions.h"
#include "core/LogBase.h"
#include "core/XString.h"
#include "platform/WinFile.h"
#include "platform/WinHandle.h"
#include "platform/WinKernel.h"

FileInfo::FileInfo() { clearFields(); }

FileInfo::~FileInfo() {}

void FileInfo::clearFields() {
  notFound = false;
  accessDenied = false;
  name.clear();
  isDirectory = false;
  sizeLow = 0;
  size = 0;
  attributes = 0;
  std::memset(&lastWriteTime, 0, sizeof(lastWriteTime));
  std::memset(&creationTime, 0, sizeof(creationTime));
  std::memset(&lastAccessTime, 0, sizeof(lastAccessTime));
}

int FileInfo::readOpenedFields(XString& path, LogBase* log) {
  // The opener reports why it failed only to a log; give it one that
  // discards, so that refused access is noticed without a caller's log too.
  LogNull quiet;
  LogBase* openLog = log ? log : &quiet;
  uint32_t errorKind = 0;
  // The opener is chosen by isDirectory, so a loader must set that field from the attributes
  // before calling here.
  HANDLE h = isDirectory ? openFileOrDirectoryForRead(path, &errorKind, openLog)
                         : openFileForRead(path, &errorKind, openLog);
  if (h == INVALID_HANDLE_VALUE) {
    if (errorKind == kFileErrorAccessDenied) accessDenied = true;
    return 1;
  }
  FILETIME created, accessed, written;
  if (!GetFileTime(h, &created, &accessed, &written)) {
    CloseHandle(h);
    return 2;
  }
  FileTimeToLocalFileTime(&created, &creationTime);
  FileTimeToLocalFileTime(&accessed, &lastAccessTime);
  FileTimeToLocalFileTime(&written, &lastWriteTime);
  DWORD high = 0;
  // 0xFFFFFFFF is both the failure value and a possible low half of a real size, so the last error
  // is cleared first and then decides. With high 1 and low 5, size becomes 4294967301. If the size
  // cannot be read it stays 0 and the call still succeeds.
  SetLastError(0);
  const DWORD low = GetFileSize(h, &high);
  if (!(low == INVALID_FILE_SIZE && GetLastError() != 0)) {
    size = (static_cast<uint64_t>(high) << 32) | low;
    sizeLow = low;
  }
  CloseHandle(h);
  return 0;
}

bool FileInfo::loadFileInfo(const char* utf8Name, LogBase* log) {
  notFound = false;
  accessDenied = false;
  // A null name resets just the two flags; the other fields keep their earlier values.
  if (utf8Name == nullptr) return false;
  XString path;
  path.setFromUtf8(utf8Name);
  // The ANSI route takes names that convert exactly and count at most 259 characters; one of 260
  // goes wide.
  if (path.isAnsiExact() && path.getNumChars() < 260) {
    StringBuffer ansi(path.getAnsi());
    return loadFileInfoAnsi(ansi.getString(), log);
  }
  return loadFileInfoWide(path, log);
}

bool FileInfo::loadFileInfoAnsi(const char* ansiName, LogBase* log) {
  clearFields();
  if (ansiName == nullptr) {
    if (log) log->logError("loadFileInfoAnsi failed: no filename");
    return false;
  }
  const DWORD attrs = GetFileAttributesA(ansiName);
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    attributes = attrs;
    isDirectory = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    XString path;
    path.setFromAnsi(ansiName);
    name.setString(path.getUtf8());
    const int rc = readOpenedFields(path, log);
    if (rc == 0) return true;
    if (log) {
      log->logError(rc == 1 ? "loadFileInfoAnsi failed: cannot open for reading"
                            : "loadFileInfoAnsi failed: cannot get file time");
      log->logData("filename", ansiName);
    }
    return false;
  }
  // Saved at once, because the directory query and the logging below can overwrite the thread's
  // last error.
  const DWORD attrError = GetLastError();
  if (log) {
    char dir[800];
    if (GetCurrentDirectoryA(sizeof(dir), dir) == 0) dir[0] = '\0';
    dir[sizeof(dir) - 1] = '\0';
    log->logData("curDir", dir);
    log->logError("loadFileInfoAnsi failed: cannot get attributes");
  }
  uint32_t lastError = attrError;
  // Failing to read attributes does not prove absence, so notFound waits for this second check.
  if (!fileExistsAnsi(ansiName, &lastError)) {
    notFound = true;
    if (log) {
      log->logWindowsError(lastError);
      log->logError("File does not exist.");
    }
  }
  if (log) log->logData("filename", ansiName);
  return false;
}

bool FileInfo::loadFileInfoWide(XString& path, LogBase* log) {
  clearFields();
  uint32_t attrs = 0;
  uint32_t lastError = 0;
  if (getAttributesByName(path, &attrs, &lastError, log)) {
    attributes = attrs;
    isDirectory = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    name.setString(path.getUtf8());
    // On a failed open the attributes, isDirectory and name stay filled in, though the result is
    // false.
    return readOpenedFields(path, log) == 0;
  }
  if (!fileExists(path.getUtf8(), &lastError)) {
    notFound = true;
    if (log) {
      log->logWindowsError(lastError);
      log->logError("File does not exist.");
    }
  }
  return false;
}
