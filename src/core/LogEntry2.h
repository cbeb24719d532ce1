// One node of the log tree: a context with children, a tag and value, an
// error, an info line or a raw line. A node renders itself (and, for a
// context, its subtree) as text, XML or HTML.
#pragma once

#include "core/ZorvaneObject.h"
#include "platform/WinTypes.h"

class ExtPtrArray;
class StringBuffer;

// Kinds of log entry.
enum LogEntryKind : char {
  kLogContext = 'C',
  kLogTagValue = 'T',
  kLogError = 'E',
  kLogInfo = 'I',
  kLogRawLine = 'X',
};

class LogEntry2 : public ZorvaneObject {
 public:
  LogEntry2();
  ~LogEntry2() override;

  LogEntry2(const LogEntry2&) = delete;
  LogEntry2& operator=(const LogEntry2&) = delete;

  // Each setter replaces whatever the node held. False when a copy could not be
  // allocated; the node is then incomplete and renders nothing.
  bool setContext(const char* tag);
  bool setTagValue(const char* tag, const char* value);
  bool setError(const char* text);
  bool setInfo(const char* text);
  bool setRawLine(const char* text);

  // Appends to the children; false (node not taken) without a children array or
  // when the array cannot grow.
  bool addChild(LogEntry2* node);
  bool isContext() const;
  int numChildren() const;
  LogEntry2* childAt(int i) const;
  // Deletes the last child when it is a context with no children.
  void pruneEmptyLastContext();

  char getKind() const { return kind; }
  // Null when the node kind has none.
  const StringBuffer* getTag() const { return tag; }
  const StringBuffer* getValue() const { return value; }

  void toText(StringBuffer& out, int depth) const;
  void toXml(StringBuffer& out) const;
  void toHtml(StringBuffer& out) const;

  // A value holding LF, TAB, '&', '<' or '>' goes into CDATA in XML.
  static bool needsCdata(const char* value);

 private:
  void reset();
  bool setTextKind(char k, const char* text);

  ExtPtrArray* children;
  char kind;
  StringBuffer* tag;
  StringBuffer* value;
};
