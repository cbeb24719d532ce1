// The few console calls a command-line host makes: whether a standard handle is a
// terminal, its size, and Ctrl-C.
#pragma once

#include "platform/WinTypes.h"

#define STD_INPUT_HANDLE (static_cast<DWORD>(-10))
#define STD_OUTPUT_HANDLE (static_cast<DWORD>(-11))
#define STD_ERROR_HANDLE (static_cast<DWORD>(-12))

#define CTRL_C_EVENT 0u

// Pseudo handles of the three standard streams; only the console calls below take them.
HANDLE GetStdHandle(DWORD which);
// TRUE (mode 3: processed and line input) when the handle is a terminal.
BOOL GetConsoleMode(HANDLE console, LPDWORD mode);

struct COORD {
  SHORT X;
  SHORT Y;
};
struct SMALL_RECT {
  SHORT Left;
  SHORT Top;
  SHORT Right;
  SHORT Bottom;
};
struct CONSOLE_SCREEN_BUFFER_INFO {
  COORD dwSize;
  COORD dwCursorPosition;
  WORD wAttributes;
  SMALL_RECT srWindow;
  COORD dwMaximumWindowSize;
};
typedef CONSOLE_SCREEN_BUFFER_INFO* PCONSOLE_SCREEN_BUFFER_INFO;
// The terminal's columns and rows as the window and the buffer (the cursor is not
// known: 0,0). FALSE when the handle is not a terminal or the terminal tells no size.
BOOL GetConsoleScreenBufferInfo(HANDLE console, PCONSOLE_SCREEN_BUFFER_INFO info);

// Called with CTRL_C_EVENT on Ctrl-C. It runs inside the signal handler, so it may only
// set flags (or end the process with _Exit); returning TRUE keeps the process alive.
typedef BOOL (*PHANDLER_ROUTINE)(DWORD ctrlType);
// One routine at a time; add FALSE removes it and restores the default action.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE routine, BOOL add);
