#include "upload/ReplacingFile.h"

#include "core/DataBuffer.h"
#include "core/FileFunctions.h"
#include "core/LogBase.h"
#include "platform/WinFile.h"
#include "platform/WinKernel.h"

namespace {

// The temporary name keeps the start of the file's own name (so that it is known
// which upload it is), cut where a UTF-8 character begins.
const int kTempLeafBytes = 200;

}  // namespace

ReplacingFile::ReplacingFile() : handle(INVALID_HANDLE_VALUE), tempExists(false), written(0) { hash.init(Sha2::kSha256); }

ReplacingFile::~ReplacingFile() { abandon(); }

bool ReplacingFile::open(const StringBuffer& dir, const StringBuffer& leaf, const StringBuffer& target,
                         LogBase& log) {
  abandon();
  targetName.setFromUtf8(target.getString());
  int cut = leaf.getSize();
  if (cut > kTempLeafBytes) {
    cut = kTempLeafBytes;
    while (cut > 0 && (static_cast<unsigned char>(leaf.getString()[cut]) & 0xC0) == 0x80) --cut;
  }
  DWORD err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    StringBuffer name(dir);
    name.appendChar('.');
    name.appendN(leaf.getString(), cut);
    name.appendChar('.');
    appendRandomChars(name);
    appendRandomChars(name);
    name.append(".part");
    tempName.setFromUtf8(name.getString());
    handle = CreateFileW(tempName.getUnicode(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
      tempExists = true;
      return true;
    }
    err = GetLastError();
    if (err != ERROR_FILE_EXISTS) break;
  }
  log.logData("tempFile", tempName.getUtf8());
  log.logDataLong("lastError", static_cast<int32_t>(err));
  log.logError("Failed to create the temporary file in the upload directory.");
  return false;
}

bool ReplacingFile::write(const void* p, uint32_t n) {
  if (handle == INVALID_HANDLE_VALUE) return false;
  if (n == 0) return true;
  DWORD put = 0;
  if (!WriteFile(handle, p, n, &put, nullptr) || put != n) return false;
  hash.sha2Update(p, n);
  written += n;
  return true;
}

bool ReplacingFile::commit(LogBase& log) {
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool closed = CloseHandle(handle) != 0;
  handle = INVALID_HANDLE_VALUE;
  if (!closed) {
    log.logError("Failed to close the file.");
    abandon();
    return false;
  }
  if (!MoveFileExW(tempName.getUnicode(), targetName.getUnicode(), MOVEFILE_REPLACE_EXISTING)) {
    log.logData("tempFile", tempName.getUtf8());
    log.logDataLong("lastError", static_cast<int32_t>(GetLastError()));
    log.logError("Failed to put the complete file in place.");
    abandon();
    return false;
  }
  tempExists = false;
  uint8_t digest[32];
  hash.sha2Final(digest);
  digestHex.clear();
  bytesToHexUpper(digest, sizeof digest, digestHex);
  digestHex.toLowerCase();
  return true;
}

void ReplacingFile::abandon() {
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  handle = INVALID_HANDLE_VALUE;
  if (tempExists) DeleteFileW(tempName.getUnicode());
  tempExists = false;
}
