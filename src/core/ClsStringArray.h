// Owned, ordered list of strings, each normalised as it is stored (optional
// trimming; line ends made CR LF or LF), with optional counting of how often
// each distinct string was added and optional refusal of repeats.
#pragma once

#include "core/ExtPtrArray.h"
#include "core/StringConsumer.h"
#include "core/ZorvaneObject.h"

class HashMap;
class StringBuffer;
class XString;

class ClsStringArray : public StringConsumer, public ZorvaneObject {
 public:
  ClsStringArray();
  ~ClsStringArray() override;

  ClsStringArray(const ClsStringArray&) = delete;
  ClsStringArray& operator=(const ClsStringArray&) = delete;

  int getCount() const;
  // Stores ANSI text: with counting off as it is (tagged ANSI), with counting on
  // converted to UTF-8 and counted. False when nothing was stored.
  bool appendString(const char* ansiText);
  // Stores a copy of UTF-8 text, counted (used while counting is on). False when nothing was stored.
  bool appendCounted(const char* utf8Text);
  // Clears out; false for a bad index. Otherwise normalises the stored string
  // under the current options and copies it, with its encoding tag, into out.
  bool getStringSb(int index, StringBuffer& out);
  // The same into an XString, read as UTF-8 or ANSI by the stored tag; a bad
  // index leaves out empty and gives false.
  bool getString(int index, XString& out);

  // Deletes every string and the counts; counting restarts from zero.
  bool clear();
  // Turning it on also turns counting on; earlier strings are not de-duplicated.
  bool setUnique(bool on);
  // A change re-normalises every stored string.
  bool setTrim(bool on);
  bool setCrlf(bool on);
  // A change discards the counts; they are not rebuilt for earlier strings.
  void setCounting(bool on);

  void applyOptions(StringBuffer& sb) const;
  void reapplyOptions();
  void ensureHash();

 private:
  StringBuffer* stringAt(int index) const;
  void deleteCounts();

  bool counting;
  bool unique;
  bool trim;
  bool crlf;
  ExtPtrArray strings;
  HashMap* counts;
};
