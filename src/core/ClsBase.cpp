/*
 * Brackets a method's work in the object's log and renders that log for the host. logMethodEntry
 * clears the log and opens a context, and logMethodExit records the outcome and closes it, so the
 * two must be called as a pair. The three LastError getters share one helper that works through a
 * temporary buffer, and both save functions end in the logger's saveXml.
 */
#include "core/ClsBase.h"

#include <string>

#include "core/WinHelpers.h"
#include "core/XString.h"

namespace {

enum class Rendering { kText, kXml, kHtml };

void render(Logger& log, Rendering which, XString& out, bool crlf) {
  StringBuffer sb;
  switch (which) {
    case Rendering::kText:
      log.getText(sb);
      break;
    case Rendering::kXml:
      log.getXml(sb);
      break;
    case Rendering::kHtml:
      log.getHtml(sb);
      break;
  }
  // Line ends are changed in the local copy, so the log itself keeps its own.
  if (crlf) sb.toCRLF();
  out.setFromUtf8(sb.getString());
}

}  // namespace

ClsBase::ClsBase() {}

ClsBase::~ClsBase() {}

const char* ClsBase::buildDate() { return "Mar 21 2009"; }

// kComponentCore (0), like any value without a case, gets the default word.
const char* ClsBase::componentWord(uint32_t componentKind) {
  switch (componentKind) {
    case 1:
      return ".NET 1.*";
    case 2:
      return ".NET 2.0";
    case kComponentActiveX:
      return "ActiveX";
    case 264:
      return ".NET 2.0 / x64";
    default:
      return "Visual C++ 6.0";
  }
}

void ClsBase::logComponentInfo(uint32_t componentKind) {
  // Every method call logs it; the system's lookup reads files, so it is made once.
  static const std::string user = [] {
    StringBuffer u;
    getUserName(u);
    // The name is copied out because u is destroyed when the lambda returns.
    return std::string(u.getString());
  }();
  m_log.logData("Username", user.c_str());
  m_log.logData("Component", componentWord(componentKind));
}

void ClsBase::logSuccessFailure(bool ok) {
  if (ok)
    m_log.logInfo("Success.");
  else
    m_log.logError("Failed.");
}

void ClsBase::logMethodEntry(const char* methodName, uint32_t componentKind) {
  // Clearing first means the log holds only the latest call's messages.
  m_log.clearLog();
  m_log.enterContext(methodName, true);
  m_log.logData("DllDate", buildDate());
  logComponentInfo(componentKind);
}

void ClsBase::logMethodExit(bool ok) {
  // The outcome is logged before leaving so that it lands inside the method's context.
  logSuccessFailure(ok);
  m_log.leaveContext();
}

void ClsBase::get_LastErrorText(XString& out, bool crlf) { render(m_log, Rendering::kText, out, crlf); }
void ClsBase::get_LastErrorXml(XString& out, bool crlf) { render(m_log, Rendering::kXml, out, crlf); }
void ClsBase::get_LastErrorHtml(XString& out, bool crlf) { render(m_log, Rendering::kHtml, out, crlf); }

void ClsBase::copyLastErrorText(StringBuffer& out) { m_log.getText(out); }

bool ClsBase::SaveLastError(const XString& path) {
  // getUtf8 may build the UTF-8 form on first use; the text itself is not changed.
  return saveLastErrorUtf8(const_cast<XString&>(path).getUtf8());
}

bool ClsBase::saveLastErrorUtf8(const char* utf8Path) {
  if (!utf8Path) return false;
  StringBuffer p(utf8Path);
  // Trimming a copy makes a path of blanks count as empty, so it fails before a file is touched.
  p.trim2();
  if (p.getSize() == 0) return false;
  return m_log.saveXml(0, p.getString());
}
