/*
 * Manages one contiguous block described by data, size and capacity, with a flag telling whether
 * the block is borrowed and so must not be freed here. Growth goes through reallocate, which turns
 * a borrowed block into an owned copy, while in-place edits write into whichever block is held.
 * Owned blocks belong to the process heap, so one handed in or taken out has to be a HeapAlloc
 * block. Appending and prepending return nothing, so a caller learns of a failure only from the
 * size. File loading drops the old block before it opens the file.
 */
#include "core/DataBuffer.h"

#include <cstring>

#include "core/FileFunctions.h"
#include "core/LogBase.h"
#include "core/StringBuffer.h"
#include "core/XString.h"
#include "core/encoding/EncodingConvert.h"
#include "platform/WinFile.h"
#include "platform/WinHandle.h"
#include "platform/WinKernel.h"

namespace {
// Marks a live object: the constructors set it, the destructor clears it, and checkValid calls
// crashOnBadObject when it is missing.
constexpr uint8_t kValid = 0xDB;
constexpr uint64_t kMaxSize = 0xFFFFFFFFull;

bool pointsInto(const void* p, const uint8_t* block, uint32_t len) {
  if (p == nullptr || block == nullptr) return false;
  // The addresses are compared as integers because ordering pointers into unrelated blocks is
  // unspecified in C++. The address just past the block does not count as inside.
  auto a = reinterpret_cast<uintptr_t>(p);
  auto b = reinterpret_cast<uintptr_t>(block);
  return a >= b && a < b + len;
}

char16_t loadUnit(const uint8_t* p) {
  char16_t u;
  // memcpy allows for a block that starts at an odd address, as a borrowed one may.
  std::memcpy(&u, p, 2);
  return u;
}

void storeUnit(uint8_t* p, char16_t u) { std::memcpy(p, &u, 2); }
}  // namespace

DataBuffer::DataBuffer() : validity(kValid), borrowed(false), data(nullptr), size(0), capacity(0) {}

DataBuffer::DataBuffer(void* ptr, uint32_t len)
    : validity(kValid), borrowed(false), data(static_cast<uint8_t*>(ptr)), size(len), capacity(len) {
  // A null pointer with a nonzero length would otherwise leave a size with no bytes behind it.
  if (data == nullptr) size = capacity = 0;
}

DataBuffer::DataBuffer(uint32_t cap) : validity(kValid), borrowed(false), data(nullptr), size(0), capacity(0) {
  data = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, cap));
  if (data != nullptr) capacity = cap;
}

DataBuffer::~DataBuffer() {
  validity = 0;
  dropBlock();
}

void DataBuffer::checkValid() const {
  if (validity != kValid) crashOnBadObject("DataBuffer");
}

void DataBuffer::dropBlock() {
  if (data != nullptr && !borrowed) HeapFree(GetProcessHeap(), 0, data);
  data = nullptr;
  size = capacity = 0;
  borrowed = false;
}

bool DataBuffer::reallocate(uint64_t n) {
  if (n > kMaxSize) return false;
  HANDLE heap = GetProcessHeap();
  uint8_t* block;
  if (data == nullptr || borrowed) {
    block = static_cast<uint8_t*>(HeapAlloc(heap, 0, static_cast<SIZE_T>(n)));
    // Callers ask only for more than the present capacity, so n covers the size bytes copied here.
    // A borrowed source is left untouched.
    if (block != nullptr && size > 0) std::memcpy(block, data, size);
  } else {
    // realloc keeps big buffers from being copied on every growth.
    block = static_cast<uint8_t*>(HeapReAlloc(heap, 0, data, static_cast<SIZE_T>(n)));
  }
  // HeapReAlloc keeps the old block allocated when it fails, so dropBlock still has to free it,
  // and the content is lost with it.
  if (block == nullptr) {
    dropBlock();
    return false;
  }
  data = block;
  borrowed = false;
  capacity = static_cast<uint32_t>(n);
  if (size > capacity) size = capacity;
  return true;
}

// ---- ownership ----

void DataBuffer::takeOwnership(void* ptr, uint32_t len) {
  checkValid();
  // Going on to dropBlock would free the very block being handed over.
  if (ptr != nullptr && ptr == data) {
    // Already our block: only the ownership and the length change.
    borrowed = false;
    size = capacity = len;
    return;
  }
  dropBlock();
  if (ptr == nullptr) return;
  data = static_cast<uint8_t*>(ptr);
  size = capacity = len;
}

void DataBuffer::borrowData(const void* ptr, uint32_t len) {
  checkValid();
  // The call then changes nothing: the buffer keeps its whole content instead of narrowing to the
  // given range.
  if (!borrowed && pointsInto(ptr, data, capacity)) {
    // Borrowing from our own block would leave us pointing at freed memory.
    return;
  }
  dropBlock();
  if (ptr == nullptr) return;
  data = static_cast<uint8_t*>(const_cast<void*>(ptr));
  size = capacity = len;
  borrowed = true;
}

void DataBuffer::moveFrom(DataBuffer& other) {
  checkValid();
  other.checkValid();
  // For a move onto itself, dropBlock would destroy the content about to be taken.
  if (&other == this) return;
  dropBlock();
  data = other.data;
  size = other.size;
  capacity = other.capacity;
  borrowed = other.borrowed;
  // Without this both buffers would hold the same block and free it twice.
  other.releaseData();
}

void DataBuffer::takeData(DataBuffer* other) {
  if (other != nullptr)
    moveFrom(*other);
  else
    clear();
}

void DataBuffer::releaseData() {
  data = nullptr;
  size = capacity = 0;
  borrowed = false;
}

// ---- access and size ----

uint8_t* DataBuffer::getDataAt(int index) {
  if (data == nullptr || index < 0 || static_cast<uint32_t>(index) >= size) return nullptr;
  return data + index;
}

const uint8_t* DataBuffer::getDataAt(int index) const { return const_cast<DataBuffer*>(this)->getDataAt(index); }

uint32_t DataBuffer::shorten(uint32_t n) {
  // Capping the amount keeps the unsigned size from wrapping: shorten(10) on 4 bytes gives 0.
  size -= (n < size ? n : size);
  return size;
}

// This can also raise the size, exposing whatever the block already holds there; it never
// allocates.
void DataBuffer::setSize(uint32_t n) { size = n < capacity ? n : capacity; }

bool DataBuffer::ensureCapacity(uint32_t n) {
  checkValid();
  if (capacity < n) reallocate(n);
  // A failed allocation drops the block, so data is null then. ensureCapacity(0) on a buffer
  // without a block allocates nothing and also gives false.
  return data != nullptr;
}

// ---- appending ----

void DataBuffer::appendGrowing(const void* bytes, uint32_t n, uint32_t minGrowth) {
  checkValid();
  if (bytes == nullptr || n == 0) return;
  // The sum is taken in 64 bits so that a total beyond the 32-bit size is refused rather than
  // wrapped.
  uint64_t need = static_cast<uint64_t>(size) + n;
  if (need > kMaxSize) return;
  if (need > capacity) {
    // Our own bytes may be the source: find them again after the block moves.
    bool own = !borrowed && pointsInto(bytes, data, capacity);
    // A source inside a borrowed block needs no offset, because reallocate copies that block and
    // leaves it where it was.
    uint64_t offset = own ? static_cast<uint64_t>(static_cast<const uint8_t*>(bytes) - data) : 0;
    // With a full block of 100 bytes and minGrowth 20000, adding 50 bytes gives a capacity of
    // 20100, and adding 30000 gives 30100. A minGrowth of 0 leaves no spare room.
    if (!reallocate(static_cast<uint64_t>(size) + (n > minGrowth ? n : minGrowth))) return;
    if (own) bytes = data + offset;
  }
  // memmove is needed because a source in the same block may overlap the target.
  std::memmove(data + size, bytes, n);
  size += n;
}

void DataBuffer::append(const void* bytes, uint32_t n) { appendGrowing(bytes, n, 20000); }

void DataBuffer::appendByte(uint8_t b) {
  checkValid();
  if (size >= capacity) {
    if (!reallocate(static_cast<uint64_t>(size) + 10000)) return;
  }
  data[size++] = b;
}

void DataBuffer::appendExact(const void* bytes, uint32_t n) { appendGrowing(bytes, n, 0); }

void DataBuffer::appendSb(const StringBuffer& sb) {
  if (sb.getSize() <= 0) return;
  append(sb.getString(), static_cast<uint32_t>(sb.getSize()));
}

void DataBuffer::appendDb(const DataBuffer& other) {
  if (other.size == 0) return;
  append(other.data, other.size);
}

void DataBuffer::appendRange(const DataBuffer& other, uint32_t offset, uint32_t count) {
  if (offset >= other.size || other.data == nullptr) return;
  // With 10 bytes in other, offset 7 and count 5, left is 3 and three bytes are appended.
  uint32_t left = other.size - offset;
  append(other.data + offset, count < left ? count : left);
}

void DataBuffer::appendWideStr(const char16_t* s) {
  static const char16_t zero = 0;
  if (s == nullptr) {
    append(&zero, 2);
    return;
  }
  uint64_t units = 0;
  while (s[units] != 0) ++units;
  // "ab" has two units, so six bytes are appended, terminator included.
  uint64_t bytes = (units + 1) * 2;
  if (bytes > kMaxSize) return;
  append(s, static_cast<uint32_t>(bytes));
}

void DataBuffer::prepend(const void* bytes, uint32_t n) {
  checkValid();
  if (bytes == nullptr || n == 0) return;
  uint64_t need = static_cast<uint64_t>(size) + n;
  if (need > kMaxSize) return;
  bool own = pointsInto(bytes, data, size);
  uint64_t offset = own ? static_cast<uint64_t>(static_cast<const uint8_t*>(bytes) - data) : 0;
  // The flag is read before reallocate, which clears it. After such a copy the source still sits
  // unmoved in the old borrowed block, so its pointer needs no adjusting.
  bool ownBorrowed = own && borrowed;
  if (capacity < need) {
    if (!reallocate(need)) return;
  }
  // The content has to move up before the front is overwritten. With size 4, n 2 and an owned
  // source at offset 1, the source begins at offset 3 after the move, and the last copy fills
  // offsets 0 and 1.
  std::memmove(data + n, data, size);
  if (own && !ownBorrowed) {
    // Our own bytes moved up by n along with the rest.
    bytes = data + n + offset;
  }
  std::memmove(data, bytes, n);
  size = static_cast<uint32_t>(need);
}

// ---- changing in place ----

void DataBuffer::removeChunk(int offset, int count) {
  if (offset < 0 || count <= 0 || data == nullptr) return;
  uint32_t off = static_cast<uint32_t>(offset);
  if (off >= size) return;
  uint32_t n = static_cast<uint32_t>(count);
  // Comparing with the bytes left avoids an overflow in off + n. With size 10, offset 6 and count
  // 4 the size just becomes 6 and nothing is moved.
  if (n >= size - off) {
    size = off;
    return;
  }
  std::memmove(data + off, data + off + n, size - off - n);
  size -= n;
}

void DataBuffer::replaceByte(uint8_t a, uint8_t b) {
  checkValid();
  for (uint32_t i = 0; i < size; ++i)
    if (data[i] == a) data[i] = b;
}

void DataBuffer::byteSwap4() {
  uint32_t i = 0;
  for (; i + 4 <= size; i += 4) {
    uint8_t t = data[i];
    data[i] = data[i + 3];
    data[i + 3] = t;
    t = data[i + 1];
    data[i + 1] = data[i + 2];
    data[i + 2] = t;
  }
  // Bytes 1 2 3 4 5 6 7 become 4 3 2 1 7 6 5; a single leftover byte stays as it is.
  uint32_t rest = size - i;
  if (rest == 2 || rest == 3) {
    uint8_t t = data[i];
    data[i] = data[i + rest - 1];
    data[i + rest - 1] = t;
  }
}

void DataBuffer::truncateAtWideChar(char16_t c) {
  if (c == 0 || data == nullptr) return;
  // An odd last byte is not part of a unit and is not examined. For "a;b" and the character ';'
  // the second unit becomes zero and the size drops from 6 to 4; without a match nothing changes.
  uint32_t units = size / 2;
  for (uint32_t i = 0; i < units; ++i) {
    if (loadUnit(data + 2 * i) == c) {
      storeUnit(data + 2 * i, 0);
      size = 2 * (i + 1);
      return;
    }
  }
}

void DataBuffer::replaceWideChar(char16_t a, char16_t b) {
  // Refusing 0 on either side means terminators are neither replaced nor created.
  if (a == 0 || b == 0 || data == nullptr) return;
  uint32_t units = size / 2;
  for (uint32_t i = 0; i < units; ++i)
    if (loadUnit(data + 2 * i) == a) storeUnit(data + 2 * i, b);
}

void DataBuffer::toLowerWide() {
  if (data == nullptr) return;
  uint32_t units = size / 2;
  for (uint32_t i = 0; i < units; ++i) {
    const char16_t u = loadUnit(data + 2 * i);
    // The leading :: selects the free function, which the member of the same name would otherwise
    // hide.
    const char16_t lower = ::toLowerWide(u);
    if (lower != u) storeUnit(data + 2 * i, lower);
  }
}

// ---- queries ----

bool DataBuffer::hasUtf8Pairs(int codePage) const {
  checkValid();
  if (data == nullptr || size < 2) return false;
  bool pair = false;
  // A cheap scan comes first so that the conversion runs only when a pair exists. In UTF-8, 0xC2
  // and 0xC3 lead the two-byte forms of U+0080 to U+00FF, for example C3 A9 for U+00E9.
  for (uint32_t i = 0; i + 1 < size && !pair; ++i)
    pair = (data[i] == 0xC2 || data[i] == 0xC3) && data[i + 1] >= 0x80;
  if (!pair) return false;
  EncodingConvert converter;
  DataBuffer utf8;
  // A clean conversion means the bytes also make sense in codePage, so the pair alone does not
  // count as UTF-8.
  return !converter.convert(codePage, 65001, data, size, utf8);
}

bool DataBuffer::containsByte(uint8_t c) const {
  checkValid();
  if (data == nullptr) return false;
  return std::memchr(data, c, size) != nullptr;
}

bool DataBuffer::is7bit() const {
  checkValid();
  // An empty buffer passes as 7-bit.
  for (uint32_t i = 0; i < size; ++i)
    if (data[i] >= 0x80) return false;
  return true;
}

void DataBuffer::toHex(StringBuffer& out) const {
  checkValid();
  if (data == nullptr) return;
  bytesToHexUpper(data, size, out);
}

void bytesToHexUpper(const uint8_t* bytes, uint32_t n, StringBuffer& out) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (bytes == nullptr) return;
  char piece[501];
  int used = 0;
  for (uint32_t i = 0; i < n; ++i) {
    piece[used++] = kDigits[bytes[i] >> 4];
    piece[used++] = kDigits[bytes[i] & 0x0F];
    // Digits are added in pairs, so used reaches exactly 500 and piece is never overrun. For 300
    // input bytes, one piece of 500 digits is followed by one of 100.
    if (used >= 500) {
      out.appendN(piece, used);
      used = 0;
    }
  }
  if (used > 0) out.appendN(piece, used);
}

// ---- cipher padding ----

void DataBuffer::padForCipher(int scheme, int blockSize) {
  checkValid();
  uint32_t block = blockSize == 8 ? 8 : 16;
  // k runs from 1 to block, so it fits pad. With 16-byte blocks, size 13 gives 3, and size 16
  // gives 16: schemes 0 and 1 then add a whole block, so that the last byte is always a count for
  // unpadCipher to read.
  uint32_t k = block - size % block;
  uint8_t pad[16];
  switch (scheme) {
    case 0:
      std::memset(pad, static_cast<int>(k), k);
      break;
    case 1:
      for (uint32_t i = 0; i + 1 < k; ++i) pad[i] = static_cast<uint8_t>(crt_rand() & 0xFF);
      pad[k - 1] = static_cast<uint8_t>(k);
      break;
    case 2:
    case 3:
    case 4:
      // Without a count, aligned data gets no padding.
      if (k == block) return;
      if (scheme == 2)
        for (uint32_t i = 0; i < k; ++i) pad[i] = static_cast<uint8_t>(crt_rand() & 0xFF);
      else
        std::memset(pad, scheme == 3 ? 0x00 : 0x20, k);
      break;
    default:
      // An unknown scheme adds nothing.
      return;
  }
  appendExact(pad, k);
}

bool DataBuffer::unpadCipher(int scheme, int blockSize, LogBase& log) {
  checkValid();
  // An empty buffer and the schemes without a count succeed unchanged.
  if (size == 0 || (scheme != 0 && scheme != 1)) return true;
  uint32_t block = blockSize == 8 ? 8 : 16;
  uint32_t count = data[size - 1];
  // The test against size keeps size - count below from wrapping when the buffer is shorter than
  // the count it claims.
  bool ok = count >= 1 && count <= block && count <= size;
  if (ok && scheme == 0) {
    // With a last byte of 3, the last three bytes must all be 3, and then three bytes are removed.
    for (uint32_t i = size - count; i < size; ++i)
      if (data[i] != count) ok = false;
  }
  if (!ok) {
    log.logError("Invalid padding");
    log.logDataLong("padCount", static_cast<int32_t>(count));
    return false;
  }
  shorten(count);
  return true;
}

// ---- file loading ----

namespace {
// The buffer's block must hold the file and four zero bytes in a 32-bit size.
constexpr uint64_t kMaxLoadSize = 0xFFFFFFFFull - 4;
}  // namespace

bool DataBuffer::loadFile(const char* utf8Path, LogBase* log) {
  checkValid();
  XString path;
  path.setFromUtf8(utf8Path);
  if (path.isAnsiExact()) {
    StringBuffer ansi(path.getAnsi());
    return loadFileA(ansi.getString(), log);
  }
  return loadFileW(path.getUnicode(), log);
}

bool DataBuffer::loadFileA(const char* ansiPath, LogBase* log) {
  checkValid();
  // The old content goes before the open, so a file that cannot be opened leaves the buffer empty.
  dropBlock();
  XString path;
  path.setFromAnsi(ansiPath);
  HANDLE h = openFileForRead(path, nullptr, log);
  if (h == INVALID_HANDLE_VALUE) return false;
  const int64_t fileSize = fileSize64OfHandle(h, log);
  if (fileSize <= 0) {
    CloseHandle(h);
    // An empty file succeeds without a block, so getData returns null; a negative size means the
    // query failed.
    return fileSize == 0;
  }
  const bool ok = readWholeFile(h, static_cast<uint64_t>(fileSize), false, ansiPath, log);
  CloseHandle(h);
  return ok;
}

bool DataBuffer::loadFileW(const char16_t* widePath, LogBase* log) {
  checkValid();
  dropBlock();
  XString path;
  path.setFromUnicode(widePath);
  HANDLE h = openFileForRead(path, nullptr, log);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD high = 0;
  // INVALID_FILE_SIZE can also be the genuine low half of a large size, for example with
  // 0x1FFFFFFFF bytes, so only the error code tells failure apart. It is reset first to rule out a
  // leftover value.
  SetLastError(0);
  const DWORD low = GetFileSize(h, &high);
  if (low == INVALID_FILE_SIZE && GetLastError() != 0) {
    if (log) {
      StringBuffer text;
      // The error text is fetched before CloseHandle, which may replace the thread's last error.
      text.appendLastError();
      log->logError(text.getString());
    }
    CloseHandle(h);
    return false;
  }
  const uint64_t fileSize = (static_cast<uint64_t>(high) << 32) | low;
  bool ok = true;
  if (fileSize > 0) ok = readWholeFile(h, fileSize, true, path.getUtf8(), log);
  CloseHandle(h);
  return ok;
}

bool DataBuffer::readWholeFile(HANDLE h, uint64_t fileSize, bool wide, const char* pathForLog, LogBase* log) {
  if (fileSize > kMaxLoadSize) {
    if (log) {
      log->logError("Out of memory for data buffer");
      log->logDataInt64("fileSize", static_cast<int64_t>(fileSize));
    }
    return false;
  }
  const uint32_t n = static_cast<uint32_t>(fileSize);
  uint8_t* block = static_cast<uint8_t*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, static_cast<SIZE_T>(n) + 4));
  if (block == nullptr) {
    if (log) {
      log->logError(wide ? "Out of memory when loading Unicode file into data buffer." : "Out of memory");
      log->logDataLong("fileSize", static_cast<int32_t>(n));
    }
    return false;
  }
  // Both callers have already dropped the old block, so overwriting the pointer leaks nothing; a
  // new caller must do the same.
  data = block;
  borrowed = false;
  // The four zero bytes count as capacity but not as size, so a later append overwrites them.
  capacity = n + 4;
  size = n;

  DWORD got = 0;
  bool ok = true;
  if (!ReadFile(h, data, n, &got, nullptr)) {
    ok = false;
    if (log) {
      StringBuffer text;
      text.appendLastError();
      log->logError(text.getString());
      if (!wide) {
        XString dir;
        getCurrentDirectory(dir);
        log->logData("filename", pathForLog);
        log->logData("current_dir", dir.getUtf8());
      }
    }
  }
  if (got > n) got = n;
  // A read can succeed and still deliver fewer bytes than asked, so the count is checked
  // separately from ReadFile's result.
  if (got < n) {
    ok = false;
    if (log) log->logError("Failed to read the entire file");
  }
  size = got;
  return ok;
}
