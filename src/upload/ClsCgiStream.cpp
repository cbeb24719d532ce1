// The receiver engine's streaming road: a request read as a CGI program gets it, the
// body taken from the input stream part by part into memory or straight to files.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/FileFunctions.h"
#include "core/TextFunctions.h"
#include "mime/MimeHeader.h"
#include "mime/MimeMessage2.h"
#include "upload/ClsCgi.h"
#include "upload/ReplacingFile.h"
#include "upload/UploadedFile.h"

// Where the bytes of one part go on the standard-input road.
struct ClsCgi::PartSink {
  virtual ~PartSink() = default;
  // Called several times for one part, with pieces in order. The pointer lies inside lookahead and
  // those bytes are removed right after the call, so an implementation has to use them before it
  // returns. False stops the reading of the part.
  virtual bool write(const uint8_t* p, uint32_t n) = 0;
};

namespace {

struct DiscardSink : ClsCgi::PartSink {
  bool write(const uint8_t*, uint32_t) override { return true; }
};

// Holds a reference, so the buffer it fills has to outlive the sink.
struct MemorySink : ClsCgi::PartSink {
  explicit MemorySink(DataBuffer& d) : db(d) {}
  bool write(const uint8_t* p, uint32_t n) override {
    uint32_t before = db.getSize();
    db.append(p, n);
    // The append's success is judged by the growth in size: a buffer that could not grow makes the
    // write fail instead of losing bytes silently.
    return db.getSize() == before + n;
  }
  DataBuffer& db;
};

// A file written under a temporary name and put in place when complete.
struct FileSink : ClsCgi::PartSink {
  explicit FileSink(ReplacingFile& f) : file(f) {}
  bool write(const uint8_t* p, uint32_t n) override { return file.write(p, n); }
  ReplacingFile& file;
};

}  // namespace

// ---------------- the CGI road ----------------

int64_t ClsCgi::getContentLength() {
  const char* t = std::getenv("CONTENT_LENGTH");
  if (!t) return 0;
  while (*t == ' ' || *t == '\t') ++t;
  // Needs a digit at once after the blanks, so "", "+5" and "-5" all give -1.
  if (*t < '0' || *t > '9') return -1;
  int64_t v = 0;
  for (; *t >= '0' && *t <= '9'; ++t) {
    v = v * 10 + (*t - '0');
    // Tested after each digit, so v stays below about 43 billion and cannot overflow, however long
    // the text is. 4294967295 passes, 4294967296 gives -1.
    if (v > 0xFFFFFFFFll) return -1;
  }
  while (*t == ' ' || *t == '\t') ++t;
  // Only blanks may follow the digits: "12 " gives 12, "12abc" gives -1.
  if (*t != '\0') return -1;
  return v;
}

// The result is lower-cased for comparing types. A boundary is case-sensitive, so getBoundary
// reads the variable again itself and must not be fed from here.
bool ClsCgi::getContentType(StringBuffer& out) {
  out.clear();
  const char* t = std::getenv("CONTENT_TYPE");
  if (!t) return false;
  out.append(t);
  out.toLowerCase();
  out.trim2();
  return true;
}

bool ClsCgi::getBoundary(StringBuffer& out) {
  out.clear();
  const char* t = std::getenv("CONTENT_TYPE");
  if (!t) return false;
  MimeHeader h;
  // The value is dressed up as a complete header, blank line included, so that MimeHeader does the
  // parameter parsing. A boundary of AB gives "--AB" in out; on failure out stays empty.
  StringBuffer text("Content-Type: ");
  text.append(t);
  text.append("\r\n\r\n");
  h.loadMimeHeader(text.getString());
  StringBuffer b;
  if (!h.getFieldAttribute("content-type", "boundary", b) || b.getSize() == 0) return false;
  out.append("--");
  out.appendSb(b);
  return true;
}


const uint8_t* ClsCgi::findBytes(const uint8_t* data, uint32_t length, const uint8_t* pattern,
                                 uint32_t patternLength) {
  return reinterpret_cast<const uint8_t*>(MimeMessage2::findBytes(reinterpret_cast<const char*>(data), length,
                                                                 reinterpret_cast<const char*>(pattern),
                                                                 patternLength));
}

// The one place that reads the stream. Bytes are added behind those already in lookahead, and that
// may move the buffer, so callers have to fetch their data pointer again after a call.
bool ClsCgi::fillLookahead(uint32_t* bytesLeft, uint32_t want) {
  if (*bytesLeft == 0 || abortRequested || (stdinClosed && !inputStream)) return false;
  uint32_t chunk = readChunkSize ? readChunkSize : 1024;
  if (want > chunk) chunk = want;
  // The cap keeps the read inside the declared body: without it fread could wait on a standard
  // input that stays open after the request. With 300 bytes left and a chunk of 1024, 300 are
  // asked for.
  if (chunk > *bytesLeft) chunk = *bytesLeft;
  uint32_t before = lookahead.getSize();
  if (!lookahead.ensureCapacity(before + chunk)) return false;
  size_t got = std::fread(lookahead.getData() + before, 1, chunk, input());
  if (got == 0) return false;
  // Only what really arrived is counted. A short read still succeeds; a later call that gets
  // nothing returns false.
  lookahead.setSize(before + static_cast<uint32_t>(got));
  *bytesLeft -= static_cast<uint32_t>(got);
  return true;
}

bool ClsCgi::readStdinBytes(uint32_t* bytesLeft, uint8_t* dest, uint32_t n) {
  if (n < 1) return false;
  // When the request ends too early, dest is left untouched and the bytes gathered so far stay in
  // lookahead.
  while (lookahead.getSize() < n)
    if (!fillLookahead(bytesLeft, n - lookahead.getSize())) return false;
  std::memcpy(dest, lookahead.getData(), n);
  lookahead.removeChunk(0, static_cast<int>(n));
  return true;
}

// Moves one part's header lines into head and removes them from lookahead together with the blank
// line, which is not put into head. Lookahead then starts at the part's first body byte, where
// readUntilBoundary goes on.
bool ClsCgi::readPartHeader(uint32_t* bytesLeft, StringBuffer& head) {
  const uint32_t kMaxHeader = 1u << 20;
  uint32_t from = 0;
  for (;;) {
    const char* t = reinterpret_cast<const char*>(lookahead.getData());
    uint32_t size = lookahead.getSize();
    const char* blank = streamLf ? "\n\n" : "\r\n\r\n";
    const uint32_t blankLen = streamLf ? 2 : 4;
    if (size > from) {
      // A part that starts with its blank line has no header.
      if (size >= blankLen / 2 && std::memcmp(t, blank, blankLen / 2) == 0) {
        lookahead.removeChunk(0, static_cast<int>(blankLen / 2));
        return true;
      }
      if (const char* e = MimeMessage2::findBytes(t + from, size - from, blank, blankLen)) {
        uint32_t len = static_cast<uint32_t>(e - t);
        head.appendN(t, static_cast<int>(len));
        lookahead.removeChunk(0, static_cast<int>(len + blankLen));
        return true;
      }
      // The last blankLen - 1 bytes may begin a blank line that the next read completes, so the
      // search resumes there. With CR LF and 100 bytes searched, it goes on from 97.
      from = size >= blankLen ? size - (blankLen - 1) : 0;
    }
    // Checked only after the search failed, so body bytes that were read along with a complete
    // header do not count against the limit.
    if (size > kMaxHeader) {
      m_log.logError("A part header is longer than 1 MB.");
      return false;
    }
    if (!fillLookahead(bytesLeft, 0)) return false;
  }
}

// The pattern includes the line end before the dashes, so that line end belongs to the delimiter
// and is not written to the sink. On success lookahead starts just after the delimiter. On failure
// the sink may already hold part of the data, which the caller has to discard.
bool ClsCgi::readUntilBoundary(uint32_t* bytesLeft, const StringBuffer& pattern, PartSink& sink, bool* done,
                               bool* writeFailed) {
  *done = false;
  *writeFailed = false;
  const uint32_t p = static_cast<uint32_t>(pattern.getSize());
  const char* pat = pattern.getString();
  const uint32_t kMaxPadding = 1024;
  uint32_t from = 0;
  for (;;) {
    const char* t = reinterpret_cast<const char*>(lookahead.getData());
    uint32_t size = lookahead.getSize();
    const char* f = size > from ? MimeMessage2::findBytes(t + from, size - from, pat, p) : nullptr;
    if (f) {
      uint32_t at = static_cast<uint32_t>(f - t);
      uint32_t r = at + p;
      // What follows tells a delimiter from data: "--", or padding and CR LF.
      if (size < r + 2) {
        // Nothing is removed and from stays put, so the next round finds the same match again with
        // more bytes behind it.
        if (!fillLookahead(bytesLeft, r + 2 - size)) return false;
        continue;
      }
      bool isDelimiter = false;
      uint32_t end = 0;
      if (t[r] == '-' && t[r + 1] == '-') {
        isDelimiter = true;
        *done = true;
        end = r + 2;
      } else {
        uint32_t k = r;
        while (k < size && k - r < kMaxPadding && (t[k] == ' ' || t[k] == '\t')) ++k;
        // The padding runs to the end of what was read, or only one byte follows it, so CR LF
        // cannot be judged yet. The padding limit keeps a long run of blanks from being buffered
        // without end.
        if (k + 2 > size && k - r < kMaxPadding) {
          if (!fillLookahead(bytesLeft, k + 2 - size)) return false;
          continue;
        }
        if (k + 1 < size && t[k] == '\r' && t[k + 1] == '\n') {
          isDelimiter = true;
          end = k + 2;
        } else if (streamLf && k < size && t[k] == '\n') {
          isDelimiter = true;
          end = k + 1;
        }
      }
      if (isDelimiter) {
        if (at > 0 && !sink.write(lookahead.getData(), at)) {
          *writeFailed = true;
          return false;
        }
        lookahead.removeChunk(0, static_cast<int>(end));
        return true;
      }
      // The match was data, such as "--ABC" when the boundary is AB. It stays in lookahead, and
      // the search goes on one byte further.
      from = at + 1;
      continue;
    }
    // Everything but a possible start of the pattern goes to the sink.
    uint32_t keep = p - 1;
    if (size > keep) {
      uint32_t flush = size - keep;
      if (!sink.write(lookahead.getData(), flush)) {
        *writeFailed = true;
        return false;
      }
      lookahead.removeChunk(0, static_cast<int>(flush));
    }
    // Starting over at 0 is right even after a rejected match: a full match is longer than what is
    // kept, so its first byte has been flushed and it cannot be found again.
    from = 0;
    if (!fillLookahead(bytesLeft, 0)) return false;
  }
}

bool ClsCgi::skipPreamble(uint32_t* bytesLeft, const StringBuffer& dashed) {
  const uint32_t bl = static_cast<uint32_t>(dashed.getSize());
  const char* pat = dashed.getString();
  const uint32_t kMaxPadding = 1024;
  // Whether lookahead starts at the body's first byte (a line start of its own).
  bool atBodyStart = true;
  uint32_t from = 0;
  for (;;) {
    const char* t = reinterpret_cast<const char*>(lookahead.getData());
    uint32_t size = lookahead.getSize();
    const char* f = size > from ? MimeMessage2::findBytes(t + from, size - from, pat, bl) : nullptr;
    if (f) {
      uint32_t at = static_cast<uint32_t>(f - t);
      // Dashes in the middle of a line are preamble text. A match at offset 0 counts only while
      // nothing has been dropped, because afterwards the byte before it is unknown.
      if ((at == 0 && atBodyStart) || (at > 0 && t[at - 1] == '\n')) {
        uint32_t r = at + bl;
        uint32_t k = r;
        while (k < size && k - r < kMaxPadding && (t[k] == ' ' || t[k] == '\t')) ++k;
        if (k + 2 > size && k - r < kMaxPadding) {
          // The line end may be in bytes not read yet; a body ending here has none.
          if (fillLookahead(bytesLeft, k + 2 - size)) continue;
          // No more bytes came. With one byte after the padding it may still be a lone LF, so the
          // checks below get to see it.
          if (k + 1 > size) return false;
          // The failed fill may still have enlarged the buffer, so the old pointer cannot be
          // relied on.
          t = reinterpret_cast<const char*>(lookahead.getData());
        }
        if (k + 1 < size && t[k] == '\r' && t[k + 1] == '\n') {
          streamLf = false;
          lookahead.removeChunk(0, static_cast<int>(k + 2));
          return true;
        }
        if (k < size && t[k] == '\n') {
          // The first delimiter line decides the line end for the whole request: readPartHeader,
          // readUntilBoundary and the separator all follow it.
          streamLf = true;
          lookahead.removeChunk(0, static_cast<int>(k + 1));
          return true;
        }
      }
      from = at + 1;
      continue;
    }
    // The preamble is dropped as it streams by; only a possible start of the
    // delimiter and the byte before it are kept.
    if (size > bl) {
      uint32_t drop = size - bl;
      lookahead.removeChunk(0, static_cast<int>(drop));
      atBodyStart = false;
      // from is an offset into lookahead, so it moves back by what was dropped.
      from = from > drop ? from - drop : 0;
    }
    if (!fillLookahead(bytesLeft, 0)) return false;
  }
}

// Runs in a fixed order: skipPreamble, then for each part readPartHeader and readUntilBoundary,
// all passing on the same bytesLeft and lookahead. A failure returns at once, and parts added
// before it stay in the lists.
bool ClsCgi::consumeMultipartStream(uint32_t contentLength) {
  StringBuffer b;
  bool haveBoundary = getBoundary(b);
  m_log.logData("boundary", b.getString());
  trace("boundary: [%s]\n", haveBoundary ? b.getString() : "NO BOUNDARY");
  auto fail = [&](const char* traceLine, const char* error) {
    trace("%s", traceLine);
    m_log.logError(error);
    return false;
  };
  if (!haveBoundary) return fail("no boundary\n", "Failed to get boundary string");
  trace("content length: [%u]\n", contentLength);
  if (contentLength == 0) return fail("no content length\n", "Failed to get content length");
  if (!saveTargetUsable()) return false;
  savedThisRequest.clear();
  nextNumber.clear();

  uint32_t bytesLeft = contentLength;
  // Bytes after the closing delimiter of an earlier request may still be here and would be taken
  // for the start of this body.
  lookahead.clear();
  if (!skipPreamble(&bytesLeft, b))
    return fail("boundary string does not match\n", "Boundary string does not match");

  // Can be built only after skipPreamble has set streamLf. A boundary of AB gives CR LF "--AB", or
  // LF "--AB".
  StringBuffer separator(streamLf ? "\n" : "\r\n");
  separator.appendSb(b);
  bool done = false;
  int partsRead = 0;
  while (!done) {
    // Counted before the part is read. Exactly kMaxParts parts pass, since the closing delimiter
    // ends the loop before the next count.
    if (partsRead++ >= MimeMessage2::kMaxParts) {
      trace("too many parts\n");
      m_log.logError("Too many parts in multipart body");
      m_log.logDataLong("maxParts", MimeMessage2::kMaxParts);
      return false;
    }
    StringBuffer headText;
    if (!readPartHeader(&bytesLeft, headText))
      return fail("failed to read HTTP request header\n", "Failed to read HTTP request header.");
    trace("header: [%s]\n", headText.getString());
    MimeMessage2 head;
    // readPartHeader took the blank line away, so it is put back for the parser.
    headText.append(streamLf ? "\n\n" : "\r\n\r\n");
    head.loadMimeText(headText.getString(), static_cast<uint32_t>(headText.getSize()), false, m_log, false);
    StringBuffer filename;
    StringBuffer name;
    head.getFilename(filename);
    head.getHeaderAttribute("content-disposition", "name", name);
    StringBuffer extended;
    // An extended name that held "%2522" is already decoded to "%22"; decoding it again would turn
    // it into a quote.
    if (!head.getHeaderAttribute("content-disposition", "filename*", extended) || extended.getSize() == 0)
      decodeFormDataEscapes(filename);
    extended.clear();
    if (!head.getHeaderAttribute("content-disposition", "name*", extended) || extended.getSize() == 0)
      decodeFormDataEscapes(name);
    filename.stripDirectory();
    bool writeFailed = false;

    if (filename.getSize() != 0) {
      UploadedFile* rec = new (std::nothrow) UploadedFile();
      if (!rec) return fail("out of memory\n", "Out of memory.");
      rec->name.setSb(name);
      rec->filename.setSb(filename);
      head.getHeader().getFieldValue("content-type", rec->contentType);
      m_log.enterContext("part", false);
      m_log.logData("name", name.getString());
      m_log.logData("filename", filename.getString());
      StringBuffer dir(UploadDir.getUtf8());
      dir.trim2();
      if (SaveToUploadDir && dir.equalsIgnoreCase("<null>")) {
        // Configured to take files and throw them away.
        StringBuffer windowsPath;
        StringBuffer leaf;
        buildSavePath(filename, windowsPath, leaf);
        DiscardSink sink;
        // The bytes still have to be read, because the next part begins only after this delimiter.
        // No size or hash is taken on this path.
        if (!readUntilBoundary(&bytesLeft, separator, sink, &done, &writeFailed)) {
          m_log.leaveContext();
          delete rec;
          return fail("failed to stream output to file\n", "Failed to stream to output file.");
        }
        rec->savedPath.setSb(windowsPath);
        m_log.leaveContext();
        addFile(rec);
        continue;
      }
      if (SaveToUploadDir) {
        StringBuffer windowsPath;
        StringBuffer leaf;
        StringBuffer saveDir;
        ReplacingFile file;
        if (!buildSavePath(filename, windowsPath, leaf) || !saveDirectory(saveDir) ||
            !file.open(saveDir, leaf, windowsPath, m_log)) {
          m_log.leaveContext();
          delete rec;
          trace("failed to create output file [%s]\n", windowsPath.getString());
          m_log.logData("saveToFilePath", windowsPath.getString());
          m_log.logError("Failed to create output file.");
          return false;
        }
        m_log.logData("saveToFilePath", windowsPath.getString());
        trace("upload dir: [%s]\n", dir.getString());
        trace("streaming to file: [%s]\n", windowsPath.getString());
        trace("streaming file to boundary [%s]\n", b.getString());
        FileSink sink(file);
        bool ok = readUntilBoundary(&bytesLeft, separator, sink, &done, &writeFailed);
        // Committed only once the delimiter was seen, so an upload that breaks off does not get
        // its final name. A failed commit is reported as a write failure.
        if (ok && !file.commit(m_log)) {
          ok = false;
          writeFailed = true;
        }
        if (!ok) {
          file.abandon();
          m_log.leaveContext();
          delete rec;
          if (writeFailed) m_log.logError("Writing the file failed; the partial file was removed.");
          return fail("failed to stream output to file\n", "Failed to stream to output file.");
        }
        rec->savedPath.setSb(windowsPath);
        rec->sha256.setSb(file.sha256Hex());
        rec->size = file.bytesWritten();
      } else {
        MemorySink sink(rec->data);
        if (!readUntilBoundary(&bytesLeft, separator, sink, &done, &writeFailed)) {
          m_log.leaveContext();
          delete rec;
          return fail("failed to read file data\n", "Failed to read file data.");
        }
        sha256Hex(rec->data.getData(), rec->data.getSize(), rec->sha256);
        rec->size = rec->data.getSize();
      }
      logFileRecord(*rec);
      m_log.leaveContext();
      // Up to here each failing path deletes rec; after this call the function no longer touches
      // it.
      addFile(rec);
    } else {
      DataBuffer valueBytes;
      MemorySink sink(valueBytes);
      if (!readUntilBoundary(&bytesLeft, separator, sink, &done, &writeFailed))
        return fail("failed to query parameter data\n", "Failed to read query parameter data.");
      // A part with neither file name nor name is read to its end and dropped.
      if (name.getSize() != 0) {
        StringBuffer value;
        value.appendDb(valueBytes);
        addParam(name, value);
      }
    }
  }
  trace("upload consumed successfully.\n");
  return true;
}
