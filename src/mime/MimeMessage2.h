// One MIME entity. For now only the parameter decoding its parser needs.
#pragma once

#include "core/StringBuffer.h"
#include "core/ZorvaneObject.h"

class MimeMessage2 : public ZorvaneObject {
 public:
  MimeMessage2();
  ~MimeMessage2() override;

  // Decodes an RFC 2231 extended parameter value (charset'language'percent-text,
  // the language usually empty) and appends it to out in UTF-8; charsetOut gets the
  // charset named in the value (lower case), or stays empty. A value without that
  // prefix (a continuation) is percent-decoded and taken from defaultCharset (null:
  // "utf-8").
  static void decodeRfc2231Value(const StringBuffer& value, const char* defaultCharset, StringBuffer& out,
                                 StringBuffer& charsetOut);
};
