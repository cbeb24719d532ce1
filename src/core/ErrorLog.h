// The tree behind Logger: a root context "ZorvaneLog" that owns every entry,
// and a stack of the contexts still open (root first, innermost last). New
// entries go into the innermost open context. No lock: Logger holds one.
#pragma once

#include "core/ExtPtrArray.h"
#include "platform/WinTypes.h"

class LogEntry2;
class StringBuffer;

class ErrorLog {
 public:
  ErrorLog();
  virtual ~ErrorLog();

  ErrorLog(const ErrorLog&) = delete;
  ErrorLog& operator=(const ErrorLog&) = delete;

  // Deletes the whole tree and starts a fresh root.
  void clearLog();
  // The tag is kept as given.
  void enterContext(const char* tag);
  // Closes the innermost context (never the root); a nested context left with
  // nothing in it is removed.
  void leaveContext();
  void logError(const char* text);
  void logInfo(const char* text);
  void logRawLine(const char* text);
  void logData(const char* tag, const char* value);
  void logDataLong(const char* tag, int32_t value);

  // Append the rendering of the whole tree to out.
  void getLogText(StringBuffer& out) const;
  void getLogXml(StringBuffer& out) const;
  void getLogHtml(StringBuffer& out) const;

  // Contexts open, the root included (0 only when no root could be made).
  int numOpenContexts() const { return contextStack.getSize(); }
  const LogEntry2* getRoot() const;

 private:
  LogEntry2* top() const;
  bool ensureRoot();
  void deleteTree();
  // Adds the node under the innermost context, or deletes it.
  bool addEntry(LogEntry2* node, bool complete);

  ExtPtrArray contextStack;
  // Contexts entered while memory ran out: their leaves must not close a real one.
  int lostContexts;
};
