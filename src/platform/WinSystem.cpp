/*
 * These functions answer Win32 identity and version queries from the POSIX user database, the host
 * name and fixed constants. The two name functions build the whole result first and compare its
 * size with the caller's buffer, so a short buffer gets only the needed size and an error, never a
 * partial name.
 */
#include "platform/WinSystem.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/WinKernel.h"
#include "platform/ZvConvert.h"

namespace {

std::string effectiveUserName() {
  uid_t uid = geteuid();
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; 1024 bytes are then the first try.
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == 0 && found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') return found->pw_name;
    // Only ERANGE is worth a retry. From 1024 the buffer doubles up to 1048576 bytes, and a
    // failure at that size ends the loop.
    if (rc != ERANGE || buf.size() >= (1u << 20)) break;
    buf.resize(buf.size() * 2);
  }
  // No passwd entry (containers): the login variables, else the number.
  for (const char* var : {"USER", "LOGNAME"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') return v;
  }
  return std::to_string(static_cast<unsigned long>(uid));
}

}  // namespace

BOOL GetUserNameA(LPSTR buffer, LPDWORD size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string ansi;
  zvplat::utf8ToAnsi(effectiveUserName(), ansi, true);
  if (ansi.size() > UNLEN) ansi.resize(UNLEN);
  // The count includes the NUL: "root" needs 5, and 5 is also reported on success.
  DWORD needed = static_cast<DWORD>(ansi.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, ansi.c_str(), needed);
  *size = needed;
  return TRUE;
}

BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char host[256];
  if (gethostname(host, sizeof host) != 0) {
    ZvSetLastErrorFromErrno(errno);
    return FALSE;
  }
  // POSIX lets gethostname leave out the NUL when it truncates, and strcspn below needs one.
  host[sizeof host - 1] = '\0';
  std::string name(host, std::strcspn(host, "."));
  if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
  for (char& c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) c = '?';
    else if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  // "build-01.example" has become "BUILD-01" here: 9 characters are needed, but success reports 8.
  DWORD needed = static_cast<DWORD>(name.size() + 1);
  if (buffer == nullptr || *size < needed) {
    *size = needed;
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), needed);
  *size = needed - 1;
  return TRUE;
}

BOOL GetVersionExA(LPOSVERSIONINFOA info) {
  // The size must match exactly, so a larger structure is refused too.
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  info->dwMajorVersion = 6;
  info->dwMinorVersion = 1;
  info->dwBuildNumber = 7601;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  std::strcpy(info->szCSDVersion, "Service Pack 1");
  return TRUE;
}
