// The byte sink streams are written into: sockets, files, memory. The bodies
// here are the defaults of a sink that accepts everything and keeps nothing.
#pragma once

#include "platform/WinTypes.h"

class DataBuffer;
class LogBase;
class ProgressMonitor;
class StringBuffer;

class Output {
 public:
  Output();

  // Elements are elemSize bytes each; the result counts whole elements written.
  // callMonitor is for outputs that report per call (sockets); others ignore it.
  virtual DWORD write(const void* data, DWORD elemSize, DWORD count, ProgressMonitor* callMonitor, LogBase* log);
  virtual DWORD write64(const void* data, ULONGLONG elemSize, DWORD count, ProgressMonitor* callMonitor,
                        LogBase* log);
  virtual ~Output();
  virtual bool seekToEnd();
  virtual bool seek(ULONGLONG position);
  virtual ULONGLONG tell();
  virtual void getDescription(StringBuffer& out);
  virtual void rewind();
  virtual void copyTo(DataBuffer& dest);
  virtual DataBuffer* getDataBuffer();

  DWORD writeFull(const void* data, DWORD elemSize, DWORD count, ProgressMonitor* callMonitor, LogBase* log);
  DWORD writeBytes(const void* data, DWORD elemSize, DWORD count, LogBase* log);

  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Not owned. Set by the owner when writes should report progress (and can be aborted).
  ProgressMonitor* monitor;
};
