// One header field: a name and a value held in UTF-8, unfolded, with encoded words
// decoded. Rendered again for a target charset with RFC 2047 words and folding.
#pragma once

#include "core/StringBuffer.h"
#include "core/ZorvaneObject.h"

class Charset;
class ContentCoding;

class MimeField : public ZorvaneObject {
 public:
  MimeField();
  ~MimeField() override;

  MimeField(const MimeField&) = delete;
  MimeField& operator=(const MimeField&) = delete;

  // Parses one unfolded "name: value" line (UTF-8). False when it holds no ':'.
  bool loadFromLine(const StringBuffer& line);
  // The value may still hold encoded words and folds.
  void setNameValue(const char* fieldName, const char* fieldValue);
  const char* getName() const { return name.getString(); }
  void getValue(StringBuffer& out) const { out.appendSb(value); }
  // Name equality without regard to ASCII case.
  bool nameIs(const char* s) const { return name.equalsIgnoreCase(s); }

  // Appends "name: value" rendered for the charset, then trims out's ends; the caller
  // passes an empty buffer.
  void emitField(StringBuffer& out, const Charset& charset) const;

  // The rendering steps behind emitField.
  void encodeValue(StringBuffer& out, const Charset& charset, const StringBuffer& text) const;
  void encodeWithParams(bool useQ, ContentCoding& coder, const uint8_t* bytes, int n, const Charset& charset,
                        StringBuffer& out) const;
  void encodeParams(bool useQ, ContentCoding& coder, const uint8_t* bytes, int n, const Charset& charset,
                    StringBuffer& out, StringBuffer& line, StringBuffer& param) const;
  void encodeWords(bool useQ, bool inParams, ContentCoding& coder, const uint8_t* bytes, int n,
                   const Charset& charset, StringBuffer& out) const;
  void foldPlainText(StringBuffer& out, const uint8_t* text, int n) const;

  // Plain values of this field are never folded.
  bool noFold;
  StringBuffer name;
  StringBuffer value;

 private:
  bool isAddressField() const { return nameIs("to") || nameIs("cc") || nameIs("from"); }
  void rebuildAddressList();
  void encodeAsWords(bool useQ, bool escapeCommas, ContentCoding& coder, const uint8_t* bytes, int n,
                     const Charset& charset, StringBuffer& out) const;
};

// The bytes hold "(B" or "$)" (traces of ISO-2022 escape sequences).
bool hasIso2022Escapes(const uint8_t* bytes, int n);
