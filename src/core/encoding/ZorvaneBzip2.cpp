/*
 * Checks the eight-byte header of a stored block and runs the bzip2 stream behind it through
 * libbzip2 in a single call. decompressBlock sizes the output from the header, then bufferToBuffer
 * registers allocWork and freeWork as the library's allocator, with this object as the opaque
 * pointer. The work-area slots are unsynchronised members, so one object must not decompress on
 * two threads at once.
 */
#include "core/encoding/ZorvaneBzip2.h"

#include <bzlib.h>

#include "core/DataBuffer.h"
#include "platform/WinKernel.h"

namespace {

uint32_t readLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

constexpr uint32_t kHeaderSize = 8;
constexpr uint32_t kSlack = 20;

}  // namespace

ZorvaneBzip2::ZorvaneBzip2() : workAreas{nullptr, nullptr, nullptr} {}

// Frees what libbzip2 did not hand back; freeWork empties the slot of each block it releases, so
// nothing is freed twice.
ZorvaneBzip2::~ZorvaneBzip2() {
  for (void*& area : workAreas) {
    if (area != nullptr) HeapFree(GetProcessHeap(), 0, area);
    area = nullptr;
  }
}

void* ZorvaneBzip2::allocWork(void* self, int items, int size) {
  auto* z = static_cast<ZorvaneBzip2*>(self);
  if (items <= 0 || size <= 0) return nullptr;
  uint64_t bytes = static_cast<uint64_t>(items) * static_cast<uint64_t>(size);
  for (void*& area : z->workAreas) {
    if (area == nullptr) {
      area = HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(bytes));
      return area;
    }
  }
  return nullptr;  // the decompressor never holds more than three areas
}

void ZorvaneBzip2::freeWork(void* self, void* block) {
  auto* z = static_cast<ZorvaneBzip2*>(self);
  if (block == nullptr) return;
  for (void*& area : z->workAreas) {
    if (area == block) area = nullptr;
  }
  HeapFree(GetProcessHeap(), 0, block);
}

// As BZ2_bzBuffToBuffDecompress with default memory use: success only when the
// stream ends within the capacity; *destLength becomes the bytes produced.
bool ZorvaneBzip2::bufferToBuffer(uint8_t* dest, uint32_t* destLength, const uint8_t* source,
                                  uint32_t sourceLength) {
  bz_stream strm = {};
  strm.bzalloc = &ZorvaneBzip2::allocWork;
  strm.bzfree = &ZorvaneBzip2::freeWork;
  strm.opaque = this;
  uint32_t capacity = *destLength;
  *destLength = 0;
  if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) return false;
  strm.next_in = const_cast<char*>(reinterpret_cast<const char*>(source));
  strm.avail_in = sourceLength;
  strm.next_out = reinterpret_cast<char*>(dest);
  strm.avail_out = capacity;
  int rc = BZ2_bzDecompress(&strm);
  *destLength = capacity - strm.avail_out;
  BZ2_bzDecompressEnd(&strm);
  // BZ_OK would mean that input or output space ran out before the end of the stream, so it counts
  // as failure.
  return rc == BZ_STREAM_END;
}

bool ZorvaneBzip2::decompressBlock(DataBuffer& in, DataBuffer& out) {
  if (in.getSize() == 0) {
    out.clear();
    return true;
  }
  if (in.getSize() < kHeaderSize || readLe32(in.getData()) != kMagic) return false;
  // Added in 64 bits so that a huge stated size cannot wrap: 0xFFFFFFF0 + 20 gives 0x100000004,
  // which is refused below.
  uint64_t room = static_cast<uint64_t>(readLe32(in.getData() + 4)) + kSlack;
  out.clear();
  if (room > 0xFFFFFFFFull || !out.ensureCapacity(static_cast<uint32_t>(room))) return false;
  uint32_t produced = static_cast<uint32_t>(room);
  bool ok = bufferToBuffer(out.getData(), &produced, in.getData() + kHeaderSize, in.getSize() - kHeaderSize);
  // Set on failure too, so out then holds the bytes decoded before the error.
  out.setSize(produced);
  return ok;
}
