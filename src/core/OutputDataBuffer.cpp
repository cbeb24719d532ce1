/*
 * Writes into a DataBuffer it does not own, overwriting at its own position and growing the buffer
 * as needed. write does the work: it checks the 32-bit limit, makes room, zero-fills a gap,
 * copies, then moves position and size. The position is taken from the buffer once, in the
 * constructor, so bytes added to the buffer by other means are overwritten unless seekToEnd is
 * called first.
 */
#include "core/OutputDataBuffer.h"

#include <cstring>

#include "core/DataBuffer.h"
#include "core/StringBuffer.h"

namespace {
constexpr ULONGLONG kMax32 = 0xFFFFFFFFull;
}  // namespace

OutputDataBuffer::OutputDataBuffer(DataBuffer* buffer)
    : m_buffer(buffer), m_position(buffer != nullptr ? buffer->getSize() : 0) {}

OutputDataBuffer::~OutputDataBuffer() { m_buffer = nullptr; }

DWORD OutputDataBuffer::write(const void* data, DWORD elemSize, DWORD count, ProgressMonitor*, LogBase*) {
  if (data == nullptr || elemSize == 0 || count == 0 || m_buffer == nullptr) return 0;

  // 64-bit arithmetic keeps the product from wrapping: 65536 elements of 65536 bytes give 2^32,
  // which is refused, where a DWORD would hold 0.
  const ULONGLONG n = static_cast<ULONGLONG>(elemSize) * count;
  const ULONGLONG end = static_cast<ULONGLONG>(m_position) + n;
  const ULONGLONG need = end + 8;
  if (need > kMax32) return 0;

  const DWORD capacity = m_buffer->getCapacity();
  // A borrowed block may be read-only memory of the caller: never write into it.
  if (capacity < need || m_buffer->isBorrowed()) {
    // The bytes may be the buffer's own: find them again after the block moves.
    const auto* src = static_cast<const uint8_t*>(data);
    const uint8_t* oldBlock = m_buffer->getData();
    const bool own = oldBlock != nullptr && src >= oldBlock && src < oldBlock + capacity;
    const size_t offset = own ? static_cast<size_t>(src - oldBlock) : 0;
    // Asking for half as much again spares a run of small writes from growing the block each time:
    // a need of 108 asks for 162.
    ULONGLONG grown = need + need / 2;
    if (grown > kMax32) grown = kMax32;
    // This happens when a borrowed block is already larger than the request: with capacity 1000
    // and a need of 108, 162 becomes 1001, so the request still exceeds what the buffer holds.
    if (grown <= capacity) grown = static_cast<ULONGLONG>(capacity) + 1;
    if (grown > kMax32) return 0;
    if (!m_buffer->ensureCapacity(static_cast<DWORD>(grown))) return 0;
    if (own) data = m_buffer->getData() + offset;
  }

  uint8_t* block = m_buffer->getData();
  const DWORD size = m_buffer->getSize();
  // A position beyond the old end leaves a gap of zero bytes.
  if (m_position > size) std::memset(block + size, 0, m_position - size);
  // The source may be part of this same block and overlap the target, which memcpy does not allow.
  std::memmove(block + m_position, data, static_cast<size_t>(n));

  m_position = static_cast<DWORD>(end);
  // Overwriting never shortens the buffer: 10 bytes written at position 0 of 100 leave the size at
  // 100.
  if (m_position > size) m_buffer->setSize(m_position);
  return count;
}

DWORD OutputDataBuffer::write64(const void* data, ULONGLONG elemSize, DWORD count, ProgressMonitor* callMonitor,
                                LogBase* log) {
  return write(data, static_cast<DWORD>(elemSize), count, callMonitor, log);
}

bool OutputDataBuffer::seekToEnd() {
  if (m_buffer == nullptr) return false;
  m_position = m_buffer->getSize();
  return true;
}

bool OutputDataBuffer::seek(ULONGLONG position) {
  if (position > kMax32 || m_buffer == nullptr) return false;
  // 2^32 - 1 is a valid position, but room for one byte past it is not.
  if (position >= m_buffer->getSize()) {
    if (position + 1 > kMax32) return false;
    // Only room is reserved here; the size stays as it is until a write fills the gap.
    if (!m_buffer->ensureCapacity(static_cast<DWORD>(position + 1))) return false;
  }
  m_position = static_cast<DWORD>(position);
  return true;
}

ULONGLONG OutputDataBuffer::tell() { return m_buffer != nullptr ? m_position : 0; }

void OutputDataBuffer::getDescription(StringBuffer& out) { out.setString("memory"); }

void OutputDataBuffer::rewind() {
  m_position = 0;
  if (m_buffer != nullptr) m_buffer->clear();
}

void OutputDataBuffer::copyTo(DataBuffer& dest) {
  if (m_buffer == nullptr || m_buffer->getSize() == 0) return;
  dest.append(m_buffer->getData(), m_buffer->getSize());
}

DataBuffer* OutputDataBuffer::getDataBuffer() { return m_buffer; }
