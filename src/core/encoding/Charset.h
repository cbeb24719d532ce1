// A charset name together with its Windows code page. Names and aliases resolve
// through the fixed name table; "ansi" and "oem" follow the system's code pages
// at the moment of the lookup.
#pragma once

#include "core/StringBuffer.h"

// The code page of a charset name or alias, 0 when unknown or null. The name is
// trimmed of blanks, lower-cased and '_' read as '-'; "ansi" gives GetACP().
int charsetNameToCodePage(const char* name);
bool isKnownCharsetName(const char* name);
// Clears out; appends the canonical lower-case name of the code page and returns
// true, or returns false with out empty when the code page has none.
bool codePageToCharsetName(int codePage, StringBuffer& out);

class Charset {
 public:
  Charset();
  Charset(const Charset& other);
  Charset& operator=(const Charset& other);
  virtual ~Charset();

  void copy(const Charset& other);
  int getCodePage() const { return codePage; }
  void clear();
  // Unknown code pages leave the charset empty.
  void setByCodePage(int cp);
  // Null changes nothing; "default" and "x-user-defined" (exactly) empty it;
  // an unknown name empties it. A code page the name table knows but that has
  // no canonical name is kept with an empty name.
  void setByName(const char* charsetName);

  // The canonical name of the code page, or empty. Kept shrunk to its text.
  StringBuffer name;

 private:
  int codePage = 0;
};
