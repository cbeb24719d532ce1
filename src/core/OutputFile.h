// An output over a Win32 file handle. Positions are tracked here, not asked of
// the system, except where a seek reports where it landed.
#pragma once

#include "core/Output.h"
#include "core/StringBuffer.h"
#include "platform/WinTypes.h"

class OutputFile : public Output {
 public:
  // Over a caller's handle, which stays the caller's to close. The 32-bit
  // argument is not used; path (may be null) only names the output.
  OutputFile(HANDLE handle, DWORD unused, const char* path);
  ~OutputFile() override;

  // The output's monitor counts the bytes before they are written and can abort
  // the write (0 returned). A short write counts what the system wrote.
  DWORD write(const void* data, DWORD elemSize, DWORD count, ProgressMonitor* callMonitor, LogBase* log) override;
  // An element size of 2^32 or more writes nothing.
  DWORD write64(const void* data, ULONGLONG elemSize, DWORD count, ProgressMonitor* callMonitor,
                LogBase* log) override;
  bool seekToEnd() override;
  bool seek(ULONGLONG position) override;
  ULONGLONG tell() override;
  // "file", or "file: <path>".
  void getDescription(StringBuffer& out) override;
  // Moves to 0; the file keeps its contents.
  void rewind() override;

  HANDLE getHandle() const { return m_handle; }
  ULONGLONG getEndPosition() const { return m_endPosition; }

 private:
  friend OutputFile* openOutputFile(const char* utf8Path, LogBase* log);
  // Moves the file pointer; false (positions kept) when the system refuses.
  bool moveFilePointer(ULONGLONG distance, DWORD method, ULONGLONG* newPosition);

  bool m_ownsHandle;
  HANDLE m_handle;
  ULONGLONG m_endPosition;
  ULONGLONG m_position;
  StringBuffer m_path;
};

// Deletes any file of that name, then opens it for reading and writing,
// creating it; *ok tells whether the handle is valid. Old contents never
// survive: a file that could not be deleted is emptied.
HANDLE createOutputFileHandle(const char* utf8Path, bool* ok, LogBase* log);

// A new output owning a fresh handle from createOutputFileHandle; null on failure.
OutputFile* openOutputFile(const char* utf8Path, LogBase* log);
