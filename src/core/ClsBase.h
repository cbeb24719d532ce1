// Base of the API classes. Owns the object's log and gives every working
// method the same discipline: clear the log, open a context named after the
// method, log the build date, the user and the host kind, do the work, end
// with "Success." or "Failed.". The host reads the result as LastErrorText,
// LastErrorXml or LastErrorHtml, or writes it to a file with SaveLastError.
#pragma once

#include "core/Logger.h"
#include "core/StringBuffer.h"
#include "core/ZorvaneObject.h"
#include "platform/WinTypes.h"

class XString;

// Host kinds logged as "Component".
enum : uint32_t {
  kComponentCore = 0,
  kComponentActiveX = 3,
};

class ClsBase : public ZorvaneObject {
 public:
  ClsBase();
  ~ClsBase() override;

  ClsBase(const ClsBase&) = delete;
  ClsBase& operator=(const ClsBase&) = delete;

  // The build date logged under "DllDate".
  static const char* buildDate();
  // The word logged under "Component" for a host kind.
  static const char* componentWord(uint32_t componentKind);

  // "Username" (the calling thread's user), then "Component".
  void logComponentInfo(uint32_t componentKind);
  // "Success." as info, or "Failed." as an error.
  void logSuccessFailure(bool ok);

  // Start of a working method: clear the log, enter the method's context,
  // "DllDate", "Username" and "Component".
  void logMethodEntry(const char* methodName, uint32_t componentKind);
  // End of one: "Success." or "Failed.", then leave the context.
  void logMethodExit(bool ok);

  // The rendering as UTF-8 text; with crlf every CR is dropped and every LF made CR LF.
  void get_LastErrorText(XString& out, bool crlf);
  void get_LastErrorXml(XString& out, bool crlf);
  void get_LastErrorHtml(XString& out, bool crlf);
  // The text rendering as it stands into out (cleared first).
  void copyLastErrorText(StringBuffer& out);
  // Writes the XML rendering as the whole file; false for a blank path or when
  // the file could not be created or fully written. The log is not changed.
  bool SaveLastError(const XString& path);
  bool saveLastErrorUtf8(const char* utf8Path);

  Logger& getLog() { return m_log; }

 protected:
  Logger m_log;

 private:
  StringBuffer m_reserved;  // kept for layout; nothing uses it
};
