#include "mime/ClsMime.h"

#include <cstring>
#include <new>

#include "core/FileFunctions.h"
#include "core/XString.h"
#include "core/encoding/Charset.h"
#include "core/encoding/EncodingConvert.h"
#include "mime/SharedMime.h"

namespace {

// Holds the tree's lock for one scope.
class TreeLock {
 public:
  explicit TreeLock(SharedMime* s) : shared(s) {
    if (shared) shared->lock();
  }
  ~TreeLock() {
    if (shared) shared->unlock();
  }
  TreeLock(const TreeLock&) = delete;
  TreeLock& operator=(const TreeLock&) = delete;

 private:
  SharedMime* shared;
};

}  // namespace

ClsMime::ClsMime() : sharedMime(nullptr), current(nullptr) { newSharedMime(); }

void ClsMime::enterMethod(const char* name) {
  m_log.clearLog();
  m_log.enterContext(name, true);
  m_log.logData("DllDate", buildDate());
}

ClsMime::~ClsMime() { releaseMime(); }

void ClsMime::newSharedMime() {
  if (sharedMime) releaseMime();
  SharedMime* s = new (std::nothrow) SharedMime();
  if (!s) return;
  s->addRef();
  sharedMime = s;
  current = &s->getMessage();
}

void ClsMime::releaseMime() {
  if (sharedMime) sharedMime->releaseLocked();
  sharedMime = nullptr;
  current = nullptr;
}

void ClsMime::attachShared(SharedMime* shared, MimeMessage2* entity) {
  releaseMime();
  if (!shared) {
    newSharedMime();
    return;
  }
  shared->lock();
  shared->addRef();
  sharedMime = shared;
  current = entity;
  shared->unlock();
}

ClsMime* ClsMime::makePartObject(MimeMessage2* entity) {
  ClsMime* part = new (std::nothrow) ClsMime();
  if (!part) return nullptr;
  part->attachShared(sharedMime, entity);
  return part;
}

bool ClsMime::detectBoundaryNoHeader(const uint8_t* bytes, uint32_t n, StringBuffer& b, uint32_t* delimiterAt) {
  b.clear();
  if (!bytes || n == 0) return false;
  uint32_t i = 0;
  while (i < n && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  if (i + 2 > n || bytes[i] != '-' || bytes[i + 1] != '-') return false;
  if (delimiterAt) *delimiterAt = i;
  i += 2;
  uint32_t start = i;
  while (i < n && bytes[i] != '\r' && bytes[i] != '\n') ++i;
  if (i >= n) return false;
  // Transport padding after the boundary is not part of it.
  uint32_t end = i;
  while (end > start && (bytes[end - 1] == ' ' || bytes[end - 1] == '\t')) --end;
  b.appendN(reinterpret_cast<const char*>(bytes + start), static_cast<int>(end - start));
  return true;
}

bool ClsMime::loadFromBytes(const DataBuffer& data, bool borrow) {
  newSharedMime();
  if (!sharedMime) return false;
  sharedMime->getMessage().setBorrowBodies(borrow);
  const char* bytes = reinterpret_cast<const char*>(data.getData());
  const uint32_t n = data.getSize();
  StringBuffer b;
  TreeLock guard(sharedMime);
  MimeMessage2& root = sharedMime->getMessage();
  bool ok;
  uint32_t at = 0;
  if (detectBoundaryNoHeader(data.getData(), n, b, &at)) {
    m_log.logInfo("MIME has no header.  Auto-detecting boundary string...");
    m_log.logData("boundary", b.getString());
    // The header is made up beside the bytes, which are parsed where they lie.
    ok = root.loadWithHeader("Content-Type: multipart/mixed\r\n\r\n", bytes, 0, m_log);
    root.rebuildContentTypeWithBoundary(b.getString());
    // The blanks before the first delimiter are not a line of their own: the parser
    // starts at the delimiter, which then begins a line.
    root.parseMimeBody("", bytes + at, n - at, false, m_log, false, 0);
  } else {
    ok = root.loadMimeText(bytes ? bytes : "", n, false, m_log, false);
  }
  if (ok && (root.isTruncated() || root.hasTooManyParts())) ok = false;
  return ok;
}

bool ClsMime::LoadMimeBinary(DataBuffer& bytes) { return loadLogged(bytes, false); }

bool ClsMime::loadMimeBorrowed(const DataBuffer& bytes) { return loadLogged(bytes, true); }

bool ClsMime::loadLogged(const DataBuffer& bytes, bool borrow) {
  enterMethod("LoadMimeBinary");
  if (bytes.getSize() != 0) {
    // A message this size is worth parsing only with room to spare.
    DataBuffer probe;
    if (!probe.ensureCapacity(bytes.getSize() > 64000 ? bytes.getSize() : 64000)) {
      m_log.logError("Too low on memory...");
      m_log.leaveContext();
      return false;
    }
  }
  bool ok = loadFromBytes(bytes, borrow);
  logMethodExit(ok);
  return ok;
}

int ClsMime::NumParts() {
  if (!current) return 0;
  TreeLock guard(sharedMime);
  return current->getNumParts();
}

ClsMime* ClsMime::GetPart(int index) {
  enterMethod("GetPart");
  ClsMime* part = nullptr;
  int count = 0;
  {
    TreeLock guard(sharedMime);
    if (current) {
      count = current->getNumParts();
      MimeMessage2* entity = current->getPart(index);
      if (entity) part = makePartObject(entity);
    }
  }
  if (!part) {
    m_log.logError("Failed to get MIME message part");
    m_log.logDataLong("num_parts", count);
    m_log.logDataLong("requested_part_index", index);
  }
  m_log.leaveContext();
  return part;
}

bool ClsMime::GetBodyDecoded(StringBuffer& out) {
  enterMethod("GetBodyDecoded");
  {
    TreeLock guard(sharedMime);
    if (current) {
      DataBuffer copy;
      copy.appendDb(current->getBody());
      if (std::strncmp(current->getContentTypeStr(), "text/", 5) == 0) copy.replaceByte(0, ' ');
      out.appendDb(copy);
    }
  }
  m_log.leaveContext();
  return true;
}

bool ClsMime::GetBodyBinary(DataBuffer& out) {
  enterMethod("GetBodyBinary");
  out.clear();
  {
    TreeLock guard(sharedMime);
    if (current) out.appendDb(current->getBody());
  }
  m_log.leaveContext();
  return true;
}

bool ClsMime::takeBodyBinary(DataBuffer& out) {
  out.clear();
  TreeLock guard(sharedMime);
  if (!current) return false;
  DataBuffer& body = current->getBody();
  if (body.isBorrowed()) {
    const uint32_t n = body.getSize();
    if (n && !out.ensureCapacity(n)) return false;
    out.append(body.getData(), n);
    body.clear();
    return out.getSize() == n;
  }
  out.moveFrom(body);
  return true;
}

bool ClsMime::takeBodyKeepBorrowed(DataBuffer& out) {
  out.clear();
  TreeLock guard(sharedMime);
  if (!current) return false;
  out.moveFrom(current->getBody());
  return true;
}

void ClsMime::dropBody() {
  TreeLock guard(sharedMime);
  if (!current) return;
  DataBuffer none;
  current->getBody().moveFrom(none);
}

bool ClsMime::isTruncated() {
  TreeLock guard(sharedMime);
  return current && current->isTruncated();
}

bool ClsMime::GetEntireHead(StringBuffer& out) {
  enterMethod("GetEntireHead");
  {
    TreeLock guard(sharedMime);
    if (current) current->getHeaderText(out);
  }
  m_log.leaveContext();
  return true;
}

bool ClsMime::hasTooManyParts() {
  TreeLock guard(sharedMime);
  return current && current->hasTooManyParts();
}

bool ClsMime::isTextBody() {
  TreeLock guard(sharedMime);
  if (!current) return false;
  const char* ct = current->getContentTypeStr();
  static const char kText[] = "text/";
  for (int i = 0; i < 5; ++i) {
    char c = ct[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kText[i]) return false;
  }
  return true;
}

bool ClsMime::SaveBody(const char* utf8Path) {
  enterMethod("SaveBody");
  bool ok = false;
  {
    TreeLock guard(sharedMime);
    if (current) {
      const DataBuffer& body = current->getBody();
      StringBuffer csName;
      current->getCharsetName(csName);
      csName.toLowerCase();
      int cp = charsetNameToCodePage(csName.getString());
      // A file part is stored as sent and written as stored.
      StringBuffer fname;
      current->getFilename(fname);
      if (fname.getSize() == 0 && isTextBody() && cp != 0 && cp != 65001) {
        EncodingConvert conv;
        DataBuffer converted;
        conv.convert(65001, cp, body.getData(), body.getSize(), converted);
        ok = writeWholeFileNoFollow(utf8Path, converted.getData(), converted.getSize(), &m_log);
      } else {
        ok = writeWholeFileNoFollow(utf8Path, body.getData(), body.getSize(), &m_log);
      }
    }
  }
  m_log.leaveContext();
  return ok;
}

bool ClsMime::GetHeaderSubField(XString& field, XString& attribute, XString& out) {
  enterMethod("GetHeaderSubField");
  out.clear();
  bool ok = false;
  if (!current) {
    m_log.logError("No internal pointer");
  } else {
    StringBuffer value;
    {
      TreeLock guard(sharedMime);
      ok = current->getHeaderAttribute(field.getUtf8(), attribute.getUtf8(), value);
    }
    out.setFromUtf8(value.getString());
  }
  m_log.leaveContext();
  return ok;
}

void ClsMime::ContentType(StringBuffer& out) {
  TreeLock guard(sharedMime);
  if (current) current->getContentType(out);
  out.toLowerCase();
}

void ClsMime::Charset(StringBuffer& out) {
  TreeLock guard(sharedMime);
  out.clear();
  if (current) current->getCharsetName(out);
  out.toLowerCase();
}

void ClsMime::Filename(StringBuffer& out) {
  TreeLock guard(sharedMime);
  if (current) current->getFilename(out);
}

void ClsMime::Name(StringBuffer& out) {
  TreeLock guard(sharedMime);
  if (current) current->getName(out);
}
