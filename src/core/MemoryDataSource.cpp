/*
 * Serves a caller's memory block through the data source interface by moving one position between
 * 0 and the block's size. setData takes the block and rewinds; readChunk copies from the position
 * and advances it, peek copies without advancing, and the seeks and the signature scan only move
 * it. Just the pointer is kept, so the block has to outlive the reads. Delivered bytes go through
 * countBytes and reportRead, which peek leaves alone.
 */
#include "core/MemoryDataSource.h"

#include <cstdint>
#include <cstring>

MemoryDataSource::MemoryDataSource() : m_data(nullptr), m_size(0), m_position(0) {}

MemoryDataSource::~MemoryDataSource() {
  m_data = nullptr;
  m_size = 0;
  m_position = 0;
}

void MemoryDataSource::setData(const void* data, DWORD size, bool feedCrc) {
  m_data = static_cast<const uint8_t*>(data);
  // A null block counts as empty whatever size was passed, so later reads and scans find no bytes.
  m_size = data != nullptr ? size : 0;
  m_position = 0;
  if (feedCrc && m_data != nullptr) crc.updateCrc(m_data, size);
}

bool MemoryDataSource::isWholeBlockRead(const void* buf, DWORD max) const {
  return m_data != nullptr && buf == m_data && max == m_size && m_size <= 0xFFFFFFFFull;
}

bool MemoryDataSource::readChunk(void* buf, DWORD max, DWORD* nRead, LogBase* log) {
  DWORD local = 0;
  if (nRead == nullptr) nRead = &local;
  *nRead = 0;
  if (buf == nullptr) return false;

  if (isWholeBlockRead(buf, max)) {
    // In-place delivery is all or nothing: after 10 of 100 bytes were read, the other 90 would
    // belong at the start of buf, not where they lie.
    if (m_position != 0) return false;
    *nRead = max;
    m_position = m_size;
    countBytes(m_size);
    return reportRead(m_size, true, log);
  }

  // position <= size always holds, so this never underflows.
  const ULONGLONG left = m_size - m_position;
  // With size 10, position 8 and max 4, left is 2 and so is n; the next call finds left 0 and
  // returns false. The cast cannot truncate, as it is taken when left is below a DWORD.
  const DWORD n = left < max ? static_cast<DWORD>(left) : max;
  if (n == 0) return false;
  std::memcpy(buf, m_data + m_position, n);
  *nRead = n;
  m_position += n;
  countBytes(n);
  return reportRead(n, false, log);
}

bool MemoryDataSource::peek(void* buf, DWORD max, DWORD* nRead, LogBase*) {
  DWORD local = 0;
  if (nRead == nullptr) nRead = &local;
  *nRead = 0;
  if (buf == nullptr) return false;

  if (isWholeBlockRead(buf, max)) {
    if (m_position != 0) return false;
    *nRead = max;
    return true;
  }
  const ULONGLONG left = m_size - m_position;
  const DWORD n = left < max ? static_cast<DWORD>(left) : max;
  if (n == 0) return false;
  std::memcpy(buf, m_data + m_position, n);
  *nRead = n;
  return true;
}

bool MemoryDataSource::endOfStream() { return m_position >= m_size; }

void MemoryDataSource::clampPosition(LONGLONG position) {
  if (position < 0) position = 0;
  m_position = static_cast<ULONGLONG>(position) > m_size ? m_size : static_cast<ULONGLONG>(position);
}

bool MemoryDataSource::seekAbsolute(ULONGLONG position, LogBase*) {
  clampPosition(static_cast<LONGLONG>(position));
  return true;
}

bool MemoryDataSource::seekRelative(LONGLONG delta, LogBase*) {
  // The size fits 32 bits, so position + delta only overflows for deltas near the
  // 64-bit limits; those clamp like any other position outside the block.
  const auto pos = static_cast<LONGLONG>(m_position);
  LONGLONG target;
  if (delta > 0 && pos > INT64_MAX - delta)
    target = INT64_MAX;
  else if (delta < 0 && pos < INT64_MIN - delta)
    target = 0;
  else
    target = pos + delta;
  clampPosition(target);
  return true;
}

bool MemoryDataSource::scanForSignature(DWORD signature, ULONGLONG* offset, LogBase*) {
  ULONGLONG local = 0;
  if (offset == nullptr) offset = &local;
  *offset = 0;
  if (m_data == nullptr) return false;
  // position + 4 <= size, written so that a block of fewer than 4 bytes cannot underflow.
  while (m_position + 4 <= m_size) {
    const uint8_t* p = m_data + m_position;
    // The lowest byte comes first: bytes 01 02 03 04 match the signature 0x04030201.
    const DWORD v = static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) | (static_cast<DWORD>(p[2]) << 16) |
                    (static_cast<DWORD>(p[3]) << 24);
    if (v == signature) {
      m_position += 4;
      return true;
    }
    // Stepping by one byte finds a signature at any alignment. From position 5 with a match at 9,
    // the offset becomes 4 and the position ends at 13, behind the signature.
    ++m_position;
    ++*offset;
  }
  return false;
}

ULONGLONG MemoryDataSource::getSourceSize() { return m_size; }
