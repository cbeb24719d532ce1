/*
 * Makes an in-memory error log usable from several threads: each public call takes the lock and
 * forwards to errorLog, which builds and renders the entries. Data calls first clean the tag and
 * give up, before locking, if nothing remains of it.
 */
#include "core/Logger.h"

#include <cstdio>

#include "core/FileFunctions.h"
#include "core/StringBuffer.h"
#include "core/WinHelpers.h"

namespace {

void normaliseTag(const char* tag, StringBuffer& out) {
  out.setString(tag);
  // Trimming comes before the replacement, or outer spaces would turn into underscores. " my tag "
  // becomes "my_tag", and a tag of spaces becomes empty, which callers reject.
  out.trim2();
  out.replaceChar(' ', '_');
}

// Holds the log's lock for one scope.
class LockHolder {
 public:
  // The destructor releases the lock on every return path. The holder keeps a reference, so the
  // critical section must outlive it.
  explicit LockHolder(CRITICAL_SECTION& cs) : cs_(cs) { EnterCriticalSection(&cs_); }
  ~LockHolder() { LeaveCriticalSection(&cs_); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  CRITICAL_SECTION& cs_;
};

}  // namespace

Logger::Logger() { InitializeCriticalSection(&lock); }

Logger::~Logger() { DeleteCriticalSection(&lock); }

void Logger::getXml(StringBuffer& out) {
  LockHolder hold(lock);
  // The caller's buffer is replaced, not appended to.
  out.clear();
  errorLog.getLogXml(out);
}

void Logger::getHtml(StringBuffer& out) {
  LockHolder hold(lock);
  out.clear();
  errorLog.getLogHtml(out);
}

void Logger::getText(StringBuffer& out) {
  LockHolder hold(lock);
  out.clear();
  errorLog.getLogText(out);
}

bool Logger::logError(const char* text) {
  // Null text is skipped without an entry and still counts as success.
  if (!text) return true;
  LockHolder hold(lock);
  errorLog.logError(text);
  return true;
}

bool Logger::logInfo(const char* text) {
  if (!text) return true;
  LockHolder hold(lock);
  errorLog.logInfo(text);
  return true;
}

bool Logger::logRawLine(const char* text) {
  if (!text) return true;
  LockHolder hold(lock);
  errorLog.logRawLine(text);
  return true;
}

bool Logger::clearLog() {
  LockHolder hold(lock);
  errorLog.clearLog();
  return true;
}

bool Logger::enterContext(const char* tag, bool flag) {
  (void)flag;
  LockHolder hold(lock);
  errorLog.enterContext(tag);
  return true;
}

bool Logger::leaveContext() {
  LockHolder hold(lock);
  errorLog.leaveContext();
  return true;
}

bool Logger::logData(const char* tag, const char* value) {
  StringBuffer t;
  normaliseTag(tag, t);
  if (t.getSize() == 0) return false;
  LockHolder hold(lock);
  // A null value is logged as visible text, which keeps it distinct from an empty one.
  errorLog.logData(t.getString(), value ? value : "(NULL)");
  return true;
}

bool Logger::logDataLong(const char* tag, int32_t value) {
  StringBuffer t;
  normaliseTag(tag, t);
  if (t.getSize() == 0) return false;
  LockHolder hold(lock);
  errorLog.logDataLong(t.getString(), value);
  return true;
}

bool Logger::logDataInt64(const char* tag, int64_t value) {
  StringBuffer t;
  normaliseTag(tag, t);
  if (t.getSize() == 0) return false;
  LockHolder hold(lock);
  StringBuffer v;
  appendInt64Decimal(value, v);
  errorLog.logData(t.getString(), v.getString());
  return true;
}

bool Logger::logDataHex(const char* tag, uint32_t value) {
  StringBuffer t;
  normaliseTag(tag, t);
  if (t.getSize() == 0) return false;
  LockHolder hold(lock);
  char v[16];
  // 255 gives "0xff"; the longest result is ten characters, so it fits with its terminator.
  std::snprintf(v, sizeof v, "0x%x", static_cast<unsigned>(value));
  errorLog.logData(t.getString(), v);
  return true;
}

void Logger::logTickCount(const char* tag) {
  StringBuffer t;
  normaliseTag(tag, t);
  if (t.getSize() == 0) return;
  char v[16];
  // Written in hex without a prefix, at most eight digits.
  std::snprintf(v, sizeof v, "%x", static_cast<unsigned>(GetTickCount()));
  LockHolder hold(lock);
  errorLog.logData(t.getString(), v);
}

bool Logger::saveXml(DWORD reserved, const char* path) {
  (void)reserved;
  // Held through rendering and the file write, so other threads' log calls wait until the file is
  // done.
  LockHolder hold(lock);
  StringBuffer xml;
  errorLog.getLogXml(xml);
  // The path is UTF-8 (SaveLastError passes the caller's text in that form); the
  // UTF-8 writer opens names that ANSI cannot hold through the wide call.
  return writeWholeFile(path, xml.getString(), static_cast<uint32_t>(xml.getSize()), nullptr);
}
