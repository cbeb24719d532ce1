// A data source over a Win32 file handle. The first empty read closes it (an
// owned handle is closed, a borrowed one forgotten); a failed read is an error,
// not the end. Reads feed the CRC.
#pragma once

#include "core/DataSource.h"
#include "core/StringBuffer.h"

class FileDataSource : public DataSource {
 public:
  FileDataSource();
  ~FileDataSource() override;

  bool readChunk(void* buf, DWORD max, DWORD* nRead, LogBase* log) override;
  bool peek(void* buf, DWORD max, DWORD* nRead, LogBase* log) override;
  bool endOfStream() override;
  bool seekAbsolute(ULONGLONG position, LogBase* log) override;
  // Only for a source that owns its handle. A source opened by path reopens the
  // file there; a failed reopen leaves it closed.
  bool seekRelative(LONGLONG delta, LogBase* log) override;
  bool scanForSignature(DWORD signature, ULONGLONG* offset, LogBase* log) override;
  // The file's size; after the source closed, the size it had when it closed.
  ULONGLONG getSourceSize() override;

  // Both close the current handle first when it is owned, open and not h.
  void setBorrowedHandle(HANDLE h);
  void setOwnedHandle(HANDLE h);

  HANDLE getHandle() const { return m_handle; }
  bool ownsHandle() const { return m_ownsHandle; }
  const StringBuffer& getPath() const { return m_path; }

 private:
  friend FileDataSource* openFileDataSource(const char* utf8Path, LogBase* log);
  bool isOpen() const;
  void takeHandle(HANDLE h, bool owned);
  // Remembers the size, closes an owned handle and marks the source closed.
  void closeSource();
  void rememberSize();
  bool filePosition(ULONGLONG* position);
  bool moveTo(ULONGLONG position);
  bool reopenAt(ULONGLONG position, LogBase* log);

  bool m_ownsHandle;
  HANDLE m_handle;
  StringBuffer m_path;
  ULONGLONG m_knownSize;
};

// A new source owning a handle opened for reading; null when the file can't be
// opened (the open logs why) or the object can't be made.
FileDataSource* openFileDataSource(const char* utf8Path, LogBase* log);
