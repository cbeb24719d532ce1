// A header value with its double-quoted runs taken out and replaced by numbered
// placeholders "<[[n]]>", so that the rest can be split at ";" and "=" and
// stripped of white space without touching quoted text.
#pragma once

#include "core/ExtPtrArray.h"
#include "core/StringBuffer.h"

class ParamString {
 public:
  ParamString();
  virtual ~ParamString();

  ParamString(const ParamString&) = delete;
  ParamString& operator=(const ParamString&) = delete;

  // Replaces the content by text with its quoted runs protected. With escapes a
  // backslash inside quotes takes the next character literally (\" gives ").
  // A run that is still open at the end is dropped.
  void protectQuotedParams(const char* text, bool escapes);
  const char* getProtectedString() const { return protectedText.getString(); }
  // The inner text of run n; null out of range.
  const char* getParam(int n) const;

 private:
  void clearRuns();

  StringBuffer protectedText;
  ExtPtrArray runs;
};
