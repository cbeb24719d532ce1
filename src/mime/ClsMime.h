// The MIME API object: loads a whole message from bytes (also a multipart body
// that arrives without a header, as an HTTP POST body does), hands out its parts
// as further objects sharing the same tree, and answers what the upload
// receiver asks of each part. Every access to the tree is made under the
// shared tree's lock.
#pragma once

#include "core/ClsBase.h"
#include "core/DataBuffer.h"
#include "core/StringBuffer.h"
#include "mime/CryptoSettings2.h"

class MimeMessage2;
class SharedMime;
class XString;

class ClsMime : public ClsBase {
 public:
  ClsMime();
  ~ClsMime() override;

  ClsMime(const ClsMime&) = delete;
  ClsMime& operator=(const ClsMime&) = delete;

  // A fresh tree from the bytes; "Success." or "Failed.". False also when a
  // multipart body ends before its closing delimiter or holds more parts than
  // the limit (the complete parts before either stay).
  bool LoadMimeBinary(DataBuffer& bytes);
  int NumParts();
  // A new object for sub-part index, owned by the caller; null when none.
  ClsMime* GetPart(int index);
  // The body as text (UTF-8), appended; NUL bytes of a text/ body become spaces.
  bool GetBodyDecoded(StringBuffer& out);
  // out := the body bytes exactly as stored.
  bool GetBodyBinary(DataBuffer& out);
  bool GetEntireHead(StringBuffer& out);
  // Writes the body to the file (a text body back in its own charset). A symbolic
  // link at the name is not followed; a failed write leaves no partial file.
  bool SaveBody(const char* utf8Path);
  bool GetHeaderSubField(XString& field, XString& attribute, XString& out);
  void ContentType(StringBuffer& out);
  void Charset(StringBuffer& out);
  void Filename(StringBuffer& out);
  void Name(StringBuffer& out);

  // ---- for the receiver engine ----
  // LoadMimeBinary over the caller's bytes in place: file bodies point into
  // them, so they must outlive this object and its parts and stay unchanged.
  bool loadMimeBorrowed(const DataBuffer& bytes);
  // Moves the body bytes out of the tree (the part's body is empty afterwards):
  // a large file is not held twice. A borrowed body is copied into out.
  bool takeBodyBinary(DataBuffer& out);
  // The same, but a borrowed body stays borrowed: out then points into the
  // loaded bytes, and whoever keeps out must keep those alive and unchanged.
  bool takeBodyKeepBorrowed(DataBuffer& out);
  // Frees the body (once it has been saved, say).
  void dropBody();
  // The loaded multipart body ended before its closing delimiter.
  bool isTruncated();
  // Parsing stopped at the tree's part limit; the parts before it are kept.
  bool hasTooManyParts();
  bool isTextBody();

  // A body without a header that opens (after blank lines and blanks) with a "--"
  // line: its boundary, and in delimiterAt (when given) where that line's "--" is.
  static bool detectBoundaryNoHeader(const uint8_t* bytes, uint32_t n, StringBuffer& boundaryOut,
                                     uint32_t* delimiterAt = nullptr);

 private:
  // Start of a working method: the log cleared, a context named after the
  // method, "DllDate".
  void enterMethod(const char* name);
  void newSharedMime();
  void releaseMime();
  void attachShared(SharedMime* shared, MimeMessage2* entity);
  ClsMime* makePartObject(MimeMessage2* entity);
  bool loadFromBytes(const DataBuffer& data, bool borrow);
  bool loadLogged(const DataBuffer& bytes, bool borrow);

  SharedMime* sharedMime;
  MimeMessage2* current;
  CryptoSettings2 cryptoSettings;
};
