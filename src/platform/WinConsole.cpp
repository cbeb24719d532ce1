#include "platform/WinConsole.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

#include "platform/WinKernel.h"

namespace {

std::atomic<PHANDLER_ROUTINE> g_routine{nullptr};

void onSigint(int) {
  PHANDLER_ROUTINE routine = g_routine.load();
  if (routine == nullptr || !routine(CTRL_C_EVENT)) {
    signal(SIGINT, SIG_DFL);
    raise(SIGINT);
  }
}

int fdOf(HANDLE h) {
  const intptr_t v = reinterpret_cast<intptr_t>(h);
  if (v == static_cast<intptr_t>(static_cast<int32_t>(STD_INPUT_HANDLE))) return 0;
  if (v == static_cast<intptr_t>(static_cast<int32_t>(STD_OUTPUT_HANDLE))) return 1;
  if (v == static_cast<intptr_t>(static_cast<int32_t>(STD_ERROR_HANDLE))) return 2;
  return -1;
}

}  // namespace

HANDLE GetStdHandle(DWORD which) {
  if (which != STD_INPUT_HANDLE && which != STD_OUTPUT_HANDLE && which != STD_ERROR_HANDLE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(static_cast<int32_t>(which)));
}

BOOL GetConsoleMode(HANDLE console, LPDWORD mode) {
  const int fd = fdOf(console);
  if (fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!isatty(fd)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (mode != nullptr) *mode = 3;
  return TRUE;
}

BOOL GetConsoleScreenBufferInfo(HANDLE console, PCONSOLE_SCREEN_BUFFER_INFO info) {
  const int fd = fdOf(console);
  struct winsize ws = {};
  if (fd < 0 || info == nullptr || ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const SHORT cols = static_cast<SHORT>(ws.ws_col > 32767 ? 32767 : ws.ws_col);
  const SHORT rows = static_cast<SHORT>(ws.ws_row > 32767 ? 32767 : ws.ws_row);
  *info = CONSOLE_SCREEN_BUFFER_INFO{};
  info->dwSize = {cols, rows};
  info->srWindow = {0, 0, static_cast<SHORT>(cols - 1), static_cast<SHORT>(rows - 1)};
  info->dwMaximumWindowSize = {cols, rows};
  return TRUE;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add) {
  struct sigaction sa = {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (add && routine != nullptr) {
    g_routine.store(routine);
    sa.sa_handler = onSigint;
  } else {
    g_routine.store(nullptr);
    sa.sa_handler = SIG_DFL;
  }
  return sigaction(SIGINT, &sa, nullptr) == 0 ? TRUE : FALSE;
}
