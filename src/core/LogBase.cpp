/*
 * Supplies do-nothing defaults for the virtual log calls, plus helpers that turn errors, bytes and
 * encoded text into strings. The helpers all end in the virtual logData, so a derived log that
 * overrides it receives their output without overriding them.
 */
#include "core/LogBase.h"

#include <cstring>

#include "core/StringBuffer.h"
#include "core/XString.h"
#include "core/encoding/ContentCoding.h"

LogBase::~LogBase() {}

void LogBase::getXml(StringBuffer& out) { (void)out; }
void LogBase::getHtml(StringBuffer& out) { (void)out; }
void LogBase::getText(StringBuffer& out) { (void)out; }
// Discarding counts as success: the defaults that return a bool return true.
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
  StringBuffer text;
  text.appendWindowsError(code);
  logData("WindowsError", text.getString());
}

void LogBase::logDataBytes(const char* tag, const uint8_t* data, uint32_t length) {
  StringBuffer dump;
  // The dump takes an int length, so an empty or larger block is logged as the tag with an empty
  // value.
  if (length > 0 && length <= 0x7FFFFFFFu) dump.appendHexDump(data, static_cast<int>(length));
  logData(tag, dump.getString());
}

void LogBase::logDataQP(const char* tag, const char* text) {
  if (!text) {
    logData(tag, nullptr);
    return;
  }
  size_t n = std::strlen(text);
  StringBuffer qp;
  // The same int limit applies here; an empty or oversized text still yields a log line, with an
  // empty value.
  if (n > 0 && n <= 0x7FFFFFFFu) ContentCoding().encodeQuotedPrintable(text, static_cast<int>(n), qp);
  logData(tag, qp.getString());
}

void LogBase::logDataX(const char* tag, const char* ansiText) {
  XString text;
  text.setFromAnsi(ansiText);
  logData(tag, text.getUtf8());
}

LogNull::~LogNull() {}
