// Growable byte buffer that owns its block or borrows one belonging to someone else.
#pragma once

#include "core/ZorvaneObject.h"
#include "platform/WinTypes.h"

class StringBuffer;
class LogBase;

class DataBuffer : public ZorvaneObject {
 public:
  DataBuffer();
  // Adopts a block from the process heap (HeapAlloc) as owned data: size = capacity = len.
  DataBuffer(void* ptr, uint32_t len);
  // A block of `capacity` zero bytes, size 0; no block when the allocation fails.
  explicit DataBuffer(uint32_t capacity);
  ~DataBuffer() override;

  DataBuffer(const DataBuffer&) = delete;
  DataBuffer& operator=(const DataBuffer&) = delete;

  // ---- ownership ----
  // Drops the old block (freed unless borrowed) and owns the given heap block.
  void takeOwnership(void* ptr, uint32_t len);
  void adoptBlock(void* ptr, uint32_t len) { takeOwnership(ptr, len); }
  // Drops the old block and points at caller memory without owning it. Appends copy it
  // into an owned block first; the in-place operations (replaceByte, byteSwap4, the
  // UTF-16 operations) write into it.
  void borrowData(const void* ptr, uint32_t len);
  // Takes the other's block, size, capacity and borrowed flag; the other holds no block.
  void moveFrom(DataBuffer& other);
  // moveFrom when other is given; clear() with null.
  void takeData(DataBuffer* other);
  // Forgets the block without freeing it (the caller has taken it).
  void releaseData();

  // ---- access ----
  uint8_t* getData() { return data; }
  const uint8_t* getData() const { return data; }
  uint32_t getSize() const { return size; }
  uint32_t getCapacity() const { return capacity; }
  bool isBorrowed() const { return borrowed; }
  // Pointer to byte `index`; null without a block, for a negative index or one >= size.
  uint8_t* getDataAt(int index);
  const uint8_t* getDataAt(int index) const;

  // ---- size control ----
  void clear() { size = 0; }
  // size -= min(n, size); returns the new size.
  uint32_t shorten(uint32_t n);
  // size := min(n, capacity), after writing directly into the block.
  void setSize(uint32_t n);
  // Grows to exactly n when the capacity is smaller; true when a block is held afterwards.
  bool ensureCapacity(uint32_t n);

  // ---- appending (a buffer's own bytes may be appended to itself) ----
  void append(const void* bytes, uint32_t n);
  void appendByte(uint8_t b);
  // Grows to exactly size + n (the padding path).
  void appendExact(const void* bytes, uint32_t n);
  // The string's bytes without its terminator.
  void appendSb(const StringBuffer& sb);
  void appendDb(const DataBuffer& other);
  // count bytes of other from offset, clipped; nothing when offset >= other's size.
  void appendRange(const DataBuffer& other, uint32_t offset, uint32_t count);
  // The code units and a two-byte terminator; null appends just the terminator.
  void appendWideStr(const char16_t* s);
  // Inserts n bytes at the front, growing to exactly size + n.
  void prepend(const void* bytes, uint32_t n);

  // ---- changing in place ----
  // Removes count bytes at offset (clipped to the end); nothing for offset < 0, count <= 0
  // or offset >= size.
  void removeChunk(int offset, int count);
  void replaceByte(uint8_t a, uint8_t b);
  // Reverses every whole 4-byte group; a trailing pair is swapped, of a trailing three the
  // first and third are swapped.
  void byteSwap4();
  // Content as UTF-16 units: at the first unit c (c != 0) a zero unit is written and the
  // size ends after it.
  void truncateAtWideChar(char16_t c);
  // Every UTF-16 unit a becomes b; nothing when a or b is 0.
  void replaceWideChar(char16_t a, char16_t b);
  // Every UTF-16 unit through toLowerWide.
  void toLowerWide();

  // ---- queries ----
  bool containsByte(uint8_t c) const;
  bool is7bit() const;
  // True when a byte 0xC2 or 0xC3 is followed by one of 0x80 or more and the content does
  // not convert cleanly from codePage to UTF-8: likely UTF-8 labelled with another charset.
  bool hasUtf8Pairs(int codePage) const;
  // Appends two upper-case hex digits per byte to out.
  void toHex(StringBuffer& out) const;

  // ---- cipher padding ----
  // Scheme 0 PKCS, 1 random bytes then the count, 2 random, 3 zeros, 4 spaces; the block
  // is 8 bytes when blockSize is 8, else 16.
  void padForCipher(int scheme, int blockSize);
  // Schemes 0 and 1 remove the padding after checking it (0: count in 1..block and every
  // pad byte equal to it; 1: count in 1..block); false with the data left when it is bad.
  // Other schemes remove nothing.
  bool unpadCipher(int scheme, int blockSize, LogBase& log);

  // ---- file loading: the whole file replaces the content (null log: no messages) ----
  // Through the ANSI name when the name converts to it exactly, else the UTF-16 one.
  // Files too large for the 32-bit size fail with a logged error. A short or
  // failed read keeps what arrived and fails.
  bool loadFile(const char* utf8Path, LogBase* log);
  bool loadFileA(const char* ansiPath, LogBase* log);
  bool loadFileW(const char16_t* widePath, LogBase* log);

 private:
  void checkValid() const;
  // Moves the content into an owned block of exactly n bytes. Refused (false, unchanged)
  // when n does not fit 32 bits; on allocation failure the buffer ends empty (false).
  bool reallocate(uint64_t n);
  // Frees the block unless borrowed; no block afterwards.
  void dropBlock();
  // Appends n bytes; when they do not fit the block grows to size + max(n, minGrowth).
  void appendGrowing(const void* bytes, uint32_t n, uint32_t minGrowth);
  // Reads fileSize bytes of an open file into a fresh block with four zero bytes after them.
  bool readWholeFile(HANDLE h, uint64_t fileSize, bool wide, const char* pathForLog, LogBase* log);

  uint8_t validity;
  bool borrowed;
  uint8_t* data;
  uint32_t size;
  uint32_t capacity;
};

// Two upper-case hex digits per byte, appended to out in pieces of up to 500 characters.
void bytesToHexUpper(const uint8_t* bytes, uint32_t n, StringBuffer& out);
