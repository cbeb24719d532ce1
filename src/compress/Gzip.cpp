#include "compress/Gzip.h"

#include <initializer_list>

#include "compress/CappedOutput.h"
#include "compress/ZipPipeline.h"
#include "core/DataBuffer.h"
#include "core/LogBase.h"
#include "core/OutputDataBuffer.h"
#include "core/StringBuffer.h"

namespace {

const uint8_t kFlagHcrc = 0x02;
const uint8_t kFlagExtra = 0x04;
const uint8_t kFlagName = 0x08;
const uint8_t kFlagComment = 0x10;

// A trailer's ISIZE is only a hint; the reservation made from it stays below this
// (the largest response body that is inflated), so that a plausible size is reserved
// once and the output never moves.
const uint64_t kMaxReservation = 1ull << 30;

uint32_t readLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Parses the member header at pos. On success pos is the first byte after it,
// with at least 8 bytes (a trailer) left behind it.
bool parseMemberHeader(const uint8_t* data, uint64_t n, uint64_t& pos, LogBase& log) {
  const uint64_t start = pos;
  if (n - start < 10) {
    log.logError("Gzip data too small");
    return false;
  }
  const uint8_t* h = data + start;
  if (h[0] != 0x1F || h[1] != 0x8B) {
    log.logError("Invalid GZip ID");
    return false;
  }
  if (h[2] != 8) {
    log.logError("Invalid GZip compression method");
    return false;
  }
  const uint8_t flags = h[3];
  uint64_t p = start + 10;
  // Each field must leave at least one byte behind it.
  auto overrun = [&]() {
    log.logError("Buffer would have been overrun");
    return false;
  };
  if (flags & kFlagExtra) {
    if (p + 2 >= n) return overrun();
    const uint64_t xlen = static_cast<uint64_t>(data[p]) | static_cast<uint64_t>(data[p + 1]) << 8;
    p += 2 + xlen;
    if (p >= n) return overrun();
  }
  // The stored name and comment are walked over; nothing keeps them.
  for (uint8_t field : {kFlagName, kFlagComment}) {
    if (!(flags & field)) continue;
    if (p >= n) return overrun();
    while (data[p] != 0) {
      if (++p >= n) return overrun();
    }
    if (++p >= n) return overrun();
  }
  if (flags & kFlagHcrc) {
    p += 2;
    if (p >= n) return overrun();
  }
  if (n - p < 8) {
    log.logError("Not enough data for trailing CRC32 or ISIZE");
    return false;
  }
  pos = p;
  return true;
}

// Inflates the deflate data that starts at pos into out; pos moves past it.
bool inflateMember(const uint8_t* data, uint64_t n, uint64_t& pos, CappedOutput& output, uint32_t& crc,
                   LogBase& log) {
  ZipPipeline pipeline;
  pipeline.setCompressionLevel(6);
  pipeline.setOriginallyWinZipAesEncrypted(false);
  pipeline.setOutput(&output);
  // Everything up to the end: where this member's deflate data stops is known
  // only once it has been inflated.
  pipeline.setSourceBytesBorrowed(data + pos, static_cast<uint32_t>(n - pos));
  pipeline.setSrcIsCompressed(true);
  pipeline.setDestIsCompressed(false);
  crc = 0;
  if (!pipeline.transferEntryData(&crc, log, 18920, false)) return false;
  if (!pipeline.inflateFinished) {
    log.logError("Gzip member truncated: its deflate data ends before its last block");
    return false;
  }
  pos += pipeline.inflateInputUsed;
  return true;
}

}  // namespace

Gzip::Gzip() = default;

Gzip::~Gzip() = default;

bool Gzip::inflateGzipBuffer(const DataBuffer& in, DataBuffer& out, LogBase* log) {
  return inflateGzipBufferLimited(in, out, 0xFFFFFFFFull, nullptr, log);
}

bool Gzip::inflateGzipBufferLimited(const DataBuffer& in, DataBuffer& out, uint64_t maxOut, bool* tooLarge,
                                    LogBase* logIn) {
  LogNull nullLog;
  LogBase& log = logIn ? *logIn : nullLog;
  if (tooLarge) *tooLarge = false;
  out.clear();
  const uint8_t* data = in.getData();
  const uint64_t n = in.getSize();
  if (data == nullptr || n < 10) {
    log.logError("Gzip data too small");
    return false;
  }

  uint64_t pos = 0;
  if (!parseMemberHeader(data, n, pos, log)) return false;
  const uint64_t firstCompressedLen = n - pos - 8;
  if (firstCompressedLen == 0) {
    // A member without deflate data: only an empty member's trailer fits it.
    if (readLe32(data + pos) != 0 || readLe32(data + pos + 4) != 0) {
      log.logError("Gzip trailer does not match the empty data before it");
      return false;
    }
    return true;
  }
  log.logDataLong("CompressedSize", static_cast<int32_t>(firstCompressedLen));
  const uint32_t lastIsize = readLe32(data + n - 4);
  log.logDataLong("UncompressedSize", static_cast<int32_t>(lastIsize));

  // The reservation trusts ISIZE only as far as deflate's ratio allows, and
  // never past a cap; the buffer grows as data arrives beyond it.
  uint64_t reserve = static_cast<uint64_t>(lastIsize) + 200;
  if (reserve > 1032 * n + 200) reserve = 1032 * n + 200;
  if (reserve > kMaxReservation) reserve = kMaxReservation;
  if (reserve > maxOut + 200) reserve = maxOut + 200;
  out.ensureCapacity(static_cast<uint32_t>(reserve));

  OutputDataBuffer sink(&out);
  CappedOutput capped(&sink, maxOut);
  bool ok = true;
  for (int member = 0; ok; ++member) {
    if (member > 0) {
      if (data[pos] != 0x1F || (n - pos >= 2 && data[pos + 1] != 0x8B)) {
        log.logError("Data after the gzip member is not another gzip member");
        log.logDataInt64("trailingBytes", static_cast<int64_t>(n - pos));
        ok = false;
        break;
      }
      if (!parseMemberHeader(data, n, pos, log)) {
        log.logError("Invalid gzip member after the first");
        ok = false;
        break;
      }
    }
    const uint64_t sizeBefore = out.getSize();
    uint32_t crc = 0;
    if (!inflateMember(data, n, pos, capped, crc, log)) {
      ok = false;
      break;
    }
    if (n - pos < 8) {
      log.logError("Gzip member truncated: no room for its CRC32 and ISIZE");
      ok = false;
      break;
    }
    const uint32_t wantCrc = readLe32(data + pos);
    const uint32_t wantSize = readLe32(data + pos + 4);
    const uint32_t gotSize = static_cast<uint32_t>(out.getSize() - sizeBefore);
    if (wantCrc != crc) {
      log.logError("Gzip CRC32 mismatch");
      log.logDataHex("expectedCrc", wantCrc);
      log.logDataHex("computedCrc", crc);
      ok = false;
      break;
    }
    if (wantSize != gotSize) {
      log.logError("Gzip ISIZE mismatch");
      log.logDataInt64("expectedSize", wantSize);
      log.logDataInt64("inflatedSize", gotSize);
      ok = false;
      break;
    }
    pos += 8;
    if (pos == n) break;
  }
  if (!ok) {
    if (capped.limitReached()) {
      log.logError("Decompressed data exceeds the limit");
      log.logDataInt64("limit", static_cast<int64_t>(maxOut));
      if (tooLarge) *tooLarge = true;
    }
    out.clear();
  }
  return ok;
}
