// A file a request saves: written under a temporary name beside its target in the
// upload directory and renamed onto the target once it is complete, so that a reader
// never meets half a file and two requests saving one name never mix their bytes (the
// last to finish wins). It also takes the SHA-256 of what it writes. Names are UTF-8,
// Windows-form or '/'-separated.
#pragma once

#include <cstdint>

#include "core/StringBuffer.h"
#include "core/XString.h"
#include "crypto/Sha2.h"
#include "platform/WinHandle.h"

class LogBase;

class ReplacingFile {
 public:
  ReplacingFile();
  // An uncommitted temporary file is removed.
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Creates the temporary file in dir (ending in a separator) for target, the whole
  // path of leaf in dir; false, with the reason logged, when it cannot be made.
  bool open(const StringBuffer& dir, const StringBuffer& leaf, const StringBuffer& target, LogBase& log);
  bool isOpen() const { return handle != INVALID_HANDLE_VALUE; }
  // Every byte is written or the call fails.
  bool write(const void* p, uint32_t n);
  // Closes the file and renames it onto the target, replacing a file there; false
  // (logged, the temporary file removed) when either fails.
  bool commit(LogBase& log);
  // Closes and removes the temporary file.
  void abandon();
  // The SHA-256 of the bytes written, as 64 lower-case hex digits; after commit.
  const StringBuffer& sha256Hex() const { return digestHex; }
  uint64_t bytesWritten() const { return written; }

 private:
  XString tempName;
  XString targetName;
  HANDLE handle;
  bool tempExists;
  Sha2 hash;
  uint64_t written;
  StringBuffer digestHex;
};
