#include "core/LogBase.h"

#include <cstring>

#include "platform/WinKernel.h"

LogBase::~LogBase() {}

void LogBase::getXml(StringBuffer& out) { (void)out; }
void LogBase::getHtml(StringBuffer& out) { (void)out; }
void LogBase::getText(StringBuffer& out) { (void)out; }
bool LogBase::logError(const char* text) { return true; }
bool LogBase::logInfo(const char* text) { return true; }
bool LogBase::logRawLine(const char* text) { return true; }
bool LogBase::clearLog() { return true; }
bool LogBase::enterContext(const char* tag, bool flag) { return true; }
bool LogBase::leaveContext() { return true; }
bool LogBase::logData(const char* tag, const char* value) { return true; }
bool LogBase::logDataLong(const char* tag, int32_t value) { return true; }
bool LogBase::logDataInt64(const char* tag, int64_t value) { return true; }
bool LogBase::logDataHex(const char* tag, uint32_t value) { return true; }
void LogBase::logTickCount(const char* tag) { (void)tag; }
bool LogBase::saveXml(DWORD reserved, const char* path) { return true; }

void LogBase::logWindowsError(DWORD code) {
  if (code == 0) return;
  char* msg = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                           nullptr, code, 0x400, reinterpret_cast<LPSTR>(&msg), 0,
                           nullptr);
  if (n == 0 || msg == nullptr) {
    // No system text: the value is empty.
    logData("WindowsError", "");
    return;
  }
  // Trim blanks and line ends at both ends, as the string buffer's trim does.
  const char* b = msg;
  const char* e = msg + std::strlen(msg);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (b < e && blank(*b)) ++b;
  while (e > b && blank(e[-1])) --e;
  msg[e - msg] = '\0';
  logData("WindowsError", b);
  LocalFree(msg);
}

LogNull::~LogNull() {}
