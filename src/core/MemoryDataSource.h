// A data source over a borrowed block of memory. Its end shows as a read that
// answers false with nothing delivered.
#pragma once

#include "core/DataSource.h"

class MemoryDataSource : public DataSource {
 public:
  MemoryDataSource();
  ~MemoryDataSource() override;

  // A read into the source's own block with max equal to its size delivers the
  // whole block without copying (only from position 0).
  bool readChunk(void* buf, DWORD max, DWORD* nRead, LogBase* log) override;
  bool peek(void* buf, DWORD max, DWORD* nRead, LogBase* log) override;
  bool endOfStream() override;
  // Positions are clamped to 0 .. size; always true.
  bool seekAbsolute(ULONGLONG position, LogBase* log) override;
  bool seekRelative(LONGLONG delta, LogBase* log) override;
  bool scanForSignature(DWORD signature, ULONGLONG* offset, LogBase* log) override;
  ULONGLONG getSourceSize() override;

  // Points the source at the block, position 0; feedCrc adds the whole block to
  // the CRC now (reads never feed it). The byte count is kept.
  void setData(const void* data, DWORD size, bool feedCrc);
  ULONGLONG getPosition() const { return m_position; }

 private:
  bool isWholeBlockRead(const void* buf, DWORD max) const;
  void clampPosition(LONGLONG position);

  const uint8_t* m_data;
  ULONGLONG m_size;
  ULONGLONG m_position;
};
