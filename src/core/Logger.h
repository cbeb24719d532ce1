// The real log behind every API object: a tree of entries (ErrorLog) guarded
// by a critical section, so that the host's thread and a background upload
// thread can write one log. Rendered as text, XML or HTML.
#pragma once

#include "core/ErrorLog.h"
#include "core/LogBase.h"
#include "platform/WinKernel.h"

class Logger : public LogBase {
 public:
  Logger();
  ~Logger() override;

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Clear out, then put the rendering into it.
  void getXml(StringBuffer& out) override;
  void getHtml(StringBuffer& out) override;
  void getText(StringBuffer& out) override;
  // A null text records nothing; always true.
  bool logError(const char* text) override;
  bool logInfo(const char* text) override;
  bool logRawLine(const char* text) override;
  bool clearLog() override;
  bool enterContext(const char* tag, bool flag) override;
  bool leaveContext() override;
  // Tags are trimmed and their blanks become '_'; an empty tag records nothing
  // and gives false. A null value is recorded as "(NULL)".
  bool logData(const char* tag, const char* value) override;
  bool logDataLong(const char* tag, int32_t value) override;
  bool logDataInt64(const char* tag, int64_t value) override;
  bool logDataHex(const char* tag, uint32_t value) override;
  void logTickCount(const char* tag) override;
  // Writes the XML rendering as the whole file named by the UTF-8 path; false
  // when it could not be created or fully written. The first argument is not used.
  bool saveXml(DWORD reserved, const char* path) override;

 private:
  CRITICAL_SECTION lock;
  ErrorLog errorLog;
};
