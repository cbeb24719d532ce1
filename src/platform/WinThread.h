// Win32 threads over POSIX threads.
#pragma once

#include "platform/WinHandle.h"
#include "platform/WinTypes.h"

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

// Starts `start(parameter)` on a new thread (flags must be 0; a stack size of
// 0 takes the default). The handle may be closed at once: the thread runs on
// by itself. An exception escaping `start` is caught and ends the thread.
// *threadId (when given) receives the id GetCurrentThreadId reports inside it.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                    LPVOID parameter, DWORD flags, LPDWORD threadId);
// Waits for a thread handle to end: WAIT_OBJECT_0, WAIT_TIMEOUT after `ms`
// (INFINITE waits for ever), WAIT_FAILED for a handle that is no thread.
DWORD WaitForSingleObject(HANDLE handle, DWORD ms);
DWORD GetCurrentThreadId();
