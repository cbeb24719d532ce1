// An output into a borrowed DataBuffer, from the buffer's size at construction on.
#pragma once

#include "core/Output.h"

class OutputDataBuffer : public Output {
 public:
  explicit OutputDataBuffer(DataBuffer* buffer);
  ~OutputDataBuffer() override;

  // A write that would take the buffer past 4 GiB writes nothing and returns 0.
  DWORD write(const void* data, DWORD elemSize, DWORD count, ProgressMonitor* callMonitor, LogBase* log) override;
  DWORD write64(const void* data, ULONGLONG elemSize, DWORD count, ProgressMonitor* callMonitor,
                LogBase* log) override;
  bool seekToEnd() override;
  // Positions of 2^32 and more are refused.
  bool seek(ULONGLONG position) override;
  ULONGLONG tell() override;
  void getDescription(StringBuffer& out) override;
  // Back to 0 with the buffer emptied (its memory kept).
  void rewind() override;
  void copyTo(DataBuffer& dest) override;
  DataBuffer* getDataBuffer() override;

 private:
  DataBuffer* m_buffer;
  DWORD m_position;
};
