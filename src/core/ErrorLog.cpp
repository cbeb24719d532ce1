#include "core/ErrorLog.h"

#include <cstdio>
#include <new>

#include "core/LogEntry2.h"
#include "core/StringBuffer.h"

namespace {
const char kRootTag[] = "ZorvaneLog";
}  // namespace

ErrorLog::ErrorLog() : lostContexts(0) { ensureRoot(); }

ErrorLog::~ErrorLog() { deleteTree(); }

void ErrorLog::deleteTree() {
  // The root owns the tree; the other slots only point into it.
  LogEntry2* root = static_cast<LogEntry2*>(static_cast<ZorvaneObject*>(contextStack.elementAt(0)));
  contextStack.removeAll();
  delete root;
  lostContexts = 0;
}

bool ErrorLog::ensureRoot() {
  if (contextStack.getSize() > 0) return true;
  LogEntry2* root = new (std::nothrow) LogEntry2();
  if (!root) return false;
  if (!root->setContext(kRootTag) || !contextStack.appendPtr(static_cast<ZorvaneObject*>(root))) {
    delete root;
    return false;
  }
  return true;
}

const LogEntry2* ErrorLog::getRoot() const {
  return static_cast<LogEntry2*>(static_cast<ZorvaneObject*>(contextStack.elementAt(0)));
}

LogEntry2* ErrorLog::top() const {
  return static_cast<LogEntry2*>(static_cast<ZorvaneObject*>(contextStack.lastElement()));
}

void ErrorLog::clearLog() {
  deleteTree();
  ensureRoot();
}

bool ErrorLog::addEntry(LogEntry2* node, bool complete) {
  if (!node) return false;
  if (!complete || !ensureRoot() || !top()->addChild(node)) {
    delete node;
    return false;
  }
  return true;
}

void ErrorLog::enterContext(const char* tag) {
  LogEntry2* node = new (std::nothrow) LogEntry2();
  bool ok = node && node->setContext(tag);
  if (!addEntry(node, ok)) {
    ++lostContexts;
    return;
  }
  if (!contextStack.appendPtr(static_cast<ZorvaneObject*>(node))) {
    // The node stays in the tree; later entries go to its parent instead.
    ++lostContexts;
  }
}

void ErrorLog::leaveContext() {
  if (lostContexts > 0) {
    --lostContexts;
    return;
  }
  if (contextStack.getSize() > 1) contextStack.pop();
  if (contextStack.getSize() > 1) top()->pruneEmptyLastContext();
}

void ErrorLog::logError(const char* text) {
  LogEntry2* node = new (std::nothrow) LogEntry2();
  addEntry(node, node && node->setError(text));
}

void ErrorLog::logInfo(const char* text) {
  LogEntry2* node = new (std::nothrow) LogEntry2();
  addEntry(node, node && node->setInfo(text));
}

void ErrorLog::logRawLine(const char* text) {
  LogEntry2* node = new (std::nothrow) LogEntry2();
  addEntry(node, node && node->setRawLine(text));
}

void ErrorLog::logData(const char* tag, const char* value) {
  LogEntry2* node = new (std::nothrow) LogEntry2();
  addEntry(node, node && node->setTagValue(tag, value));
}

void ErrorLog::logDataLong(const char* tag, int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
  logData(tag, text);
}

void ErrorLog::getLogText(StringBuffer& out) const {
  if (const LogEntry2* root = getRoot()) root->toText(out, 0);
}

void ErrorLog::getLogXml(StringBuffer& out) const {
  if (const LogEntry2* root = getRoot()) root->toXml(out);
}

void ErrorLog::getLogHtml(StringBuffer& out) const {
  if (const LogEntry2* root = getRoot()) root->toHtml(out);
}
