// The byte source streams are read from (files, memory). It keeps a running
// CRC-32 and a count of the bytes its reads delivered, and reports reads to an
// optional progress monitor so that reading can be aborted.
#pragma once

#include "core/ZipCRC.h"
#include "platform/WinTypes.h"

class LogBase;
class Output;
class ProgressMonitor;

class DataSource {
 public:
  DataSource();
  virtual ~DataSource();

  // nRead, when given, always receives the number of bytes placed in buf. A read
  // advances the source; peek does not.
  virtual bool readChunk(void* buf, DWORD max, DWORD* nRead, LogBase* log);
  virtual bool peek(void* buf, DWORD max, DWORD* nRead, LogBase* log);
  virtual bool endOfStream();
  virtual bool seekAbsolute(ULONGLONG position, LogBase* log);
  virtual bool seekRelative(LONGLONG delta, LogBase* log);
  // Finds the next 32-bit little-endian value; *offset is its distance from where the scan began.
  virtual bool scanForSignature(DWORD signature, ULONGLONG* offset, LogBase* log);
  // Total size of what the source holds, read or not.
  virtual ULONGLONG getSourceSize();

  ULONGLONG getByteCount() const { return m_byteCount; }
  ProgressMonitor* getProgressMonitor() const { return m_monitor; }
  void setProgressMonitor(ProgressMonitor* monitor) { m_monitor = monitor; }

  // Copies the rest of the source into out. True only when the source was read
  // to its real end, everything read was written, and no abort was asked for.
  bool copyToOutput(Output* out, ProgressMonitor* copyMonitor, LogBase* log);

  DataSource(const DataSource&) = delete;
  DataSource& operator=(const DataSource&) = delete;

  // The CRC-32 of what the source delivered (see each source for what feeds it).
  ZipCRC crc;
  // A reader that never looks at crc (the upload's request writer) turns it off; keeping
  // it costs a quarter of the time of a loopback upload.
  bool crcOn = true;

 protected:
  // Reports bytes delivered by a read to the monitor; false when the application
  // asked to abort (logged as info when a log is given).
  bool reportRead(ULONGLONG n, bool wide, LogBase* log);
  void countBytes(ULONGLONG n) { m_byteCount += n; }

 private:
  ULONGLONG m_byteCount;
  ProgressMonitor* m_monitor;
};
