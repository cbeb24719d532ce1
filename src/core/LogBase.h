// The log interface every core operation receives. A plain LogBase discards everything.
#pragma once

#include "platform/WinTypes.h"

class StringBuffer;

class LogBase {
 public:
  LogBase() = default;
  virtual ~LogBase();

  virtual void getXml(StringBuffer& out);
  virtual void getHtml(StringBuffer& out);
  virtual void getText(StringBuffer& out);
  virtual bool logError(const char* text);
  virtual bool logInfo(const char* text);
  virtual bool logRawLine(const char* text);
  virtual bool clearLog();
  // The flag is read by no log class: true for an API method's context, false when nested.
  virtual bool enterContext(const char* tag, bool flag);
  virtual bool leaveContext();
  virtual bool logData(const char* tag, const char* value);
  virtual bool logDataLong(const char* tag, int32_t value);
  virtual bool logDataInt64(const char* tag, int64_t value);
  virtual bool logDataHex(const char* tag, uint32_t value);
  // Logs the system's text for the code under "WindowsError"; nothing for 0.
  virtual void logWindowsError(DWORD code);
  virtual void logTickCount(const char* tag);
  virtual bool saveXml(DWORD reserved, const char* path);

  // Logs the bytes as an upper-case hex dump (StringBuffer::appendHexDump) through logData.
  void logDataBytes(const char* tag, const uint8_t* data, uint32_t length);
  // Logs the quoted-printable form of the text through logData; a null text
  // is passed on as a null value.
  void logDataQP(const char* tag, const char* text);
  // Logs a text of the ANSI code page through logData, converted to UTF-8.
  void logDataX(const char* tag, const char* ansiText);
};

// The log nobody reads: made on the stack where an operation needs a log.
class LogNull : public LogBase {
 public:
  LogNull() = default;
  ~LogNull() override;
};
