// The receiver engine's in-memory road: a body handed in whole, parsed into a MIME
// tree that borrows its bytes.
#include <cstdint>
#include <memory>
#include <new>

#include "core/XString.h"
#include "mime/ClsMime.h"
#include "mime/MimeMessage2.h"
#include "upload/ClsCgi.h"
#include "upload/UploadedFile.h"

namespace {

// Moves a part's bytes into its record. Bytes borrowed from a shared body stay where they
// lie and the record holds the body; any other borrowed bytes are copied before the tree goes.
bool takePartBytes(ClsMime& part, const std::shared_ptr<const DataBuffer>& shared, UploadedFile& rec) {
  if (!shared) return part.takeBodyBinary(rec.data);
  if (!part.takeBodyKeepBorrowed(rec.data)) return false;
  if (!rec.data.isBorrowed()) return true;
  const uintptr_t p = reinterpret_cast<uintptr_t>(rec.data.getData());
  const uintptr_t b = reinterpret_cast<uintptr_t>(shared->getData());
  const uint32_t n = rec.data.getSize();
  if (p >= b && n <= shared->getSize() && p - b <= shared->getSize() - n) {
    rec.body = shared;
    return true;
  }
  DataBuffer copy;
  if (n != 0 && !copy.ensureCapacity(n)) return false;
  copy.append(rec.data.getData(), n);
  rec.data.moveFrom(copy);
  return rec.data.getSize() == n;
}

bool hasDispositionParam(ClsMime& part, const char* param) {
  XString field;
  XString attr;
  XString value;
  field.setFromUtf8("content-disposition");
  attr.setFromUtf8(param);
  return part.GetHeaderSubField(field, attr, value) && value.getSizeUtf8() != 0;
}

}  // namespace

bool ClsCgi::parseMultipartInMemory(const DataBuffer& body, const std::shared_ptr<const DataBuffer>& shared) {
  if (!saveTargetUsable()) return false;
  // Blank lines and blanks may come before the first delimiter line, nothing else.
  StringBuffer detected;
  if (!ClsMime::detectBoundaryNoHeader(body.getData(), body.getSize(), detected) || detected.getSize() == 0) {
    m_log.logError("Boundary string does not match");
    return false;
  }
  // The body outlives the MIME object and its parts: files are not copied twice.
  ClsMime mime;
  mime.loadMimeBorrowed(body);
  const bool truncated = mime.isTruncated();
  const bool tooManyParts = mime.hasTooManyParts();
  const int n = mime.NumParts();
  m_log.logDataLong("numParts", n);
  savedThisRequest.clear();
  nextNumber.clear();
  for (int i = 0; i < n; ++i) {
    m_log.logDataLong("partNum", i);
    ClsMime* part = mime.GetPart(i);
    if (!part) continue;
    StringBuffer filename;
    StringBuffer name;
    part->Filename(filename);
    part->Name(name);
    filename.stripDirectory();
    filename.trim2();
    name.trim2();
    if (name.getSize() == 0) {
      XString field;
      XString attr;
      XString value;
      field.setFromUtf8("content-disposition");
      attr.setFromUtf8("name");
      part->GetHeaderSubField(field, attr, value);
      name.append(value.getUtf8());
      // Trimmed like the listed name, so that GetParam finds what GetParamName shows.
      name.trim2();
    }
    // Quotes and line ends come percent-encoded in the plain parameters (not in the
    // RFC 2231 forms, which are decoded already).
    if (!hasDispositionParam(*part, "filename*")) decodeFormDataEscapes(filename);
    if (!hasDispositionParam(*part, "name*")) decodeFormDataEscapes(name);
    m_log.enterContext("part", false);
    m_log.logData("name", name.getString());
    StringBuffer head;
    part->GetEntireHead(head);
    m_log.logData("PartHdr", head.getString());

    if (filename.getSize() != 0) {
      m_log.logData("filename", filename.getString());
      UploadedFile* rec = new (std::nothrow) UploadedFile();
      if (!rec) {
        m_log.logError("Out of memory.");
        m_log.leaveContext();
        delete part;
        return false;
      }
      rec->name.setSb(name);
      rec->filename.setSb(filename);
      part->ContentType(rec->contentType);
      bool ok;
      if (SaveToUploadDir) {
        // Written from where the bytes lie in the body, then let go.
        DataBuffer bytes;
        ok = part->takeBodyKeepBorrowed(bytes);
        if (ok) ok = saveFile(*rec, bytes.getData(), bytes.getSize());
        else m_log.logError("Out of memory for the file.");
      } else {
        m_log.logInfo("Uploading to memory.");
        ok = takePartBytes(*part, shared, *rec);
        if (ok) {
          sha256Hex(rec->data.getData(), rec->data.getSize(), rec->sha256);
          rec->size = rec->data.getSize();
        } else {
          m_log.logError("Out of memory for the file.");
        }
      }
      if (!ok) {
        m_log.leaveContext();
        delete rec;
        delete part;
        return false;
      }
      logFileRecord(*rec);
      addFile(rec);
    } else if (name.getSize() != 0) {
      // The value as sent, a NUL in it too.
      DataBuffer bytes;
      part->GetBodyBinary(bytes);
      StringBuffer value;
      value.appendDb(bytes);
      addParam(name, value);
      m_log.logData("paramName", name.getString());
      m_log.logData("paramValue", value.getString());
    }
    m_log.leaveContext();
    delete part;
  }
  if (tooManyParts) {
    m_log.logError("Too many parts in multipart body");
    m_log.logDataLong("maxParts", MimeMessage2::kMaxParts);
    return false;
  }
  if (truncated) {
    m_log.logError("The request body ends before its closing delimiter: the upload is incomplete.");
    return false;
  }
  return true;
}

