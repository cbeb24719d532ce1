// What the system reports about one file or directory: attributes, size and
// its three times in local time.
#pragma once

#include "core/StringBuffer.h"
#include "core/ZorvaneObject.h"
#include "platform/WinTime.h"

class LogBase;
class XString;

class FileInfo : public ZorvaneObject {
 public:
  FileInfo();
  ~FileInfo() override;

  // A null log logs nothing.
  bool loadFileInfo(const char* utf8Name, LogBase* log);
  bool loadFileInfoAnsi(const char* ansiName, LogBase* log);
  bool loadFileInfoWide(XString& name, LogBase* log);

  bool notFound;      // the file does not exist
  bool accessDenied;  // it exists but could not be opened
  StringBuffer name;  // UTF-8
  bool isDirectory;
  uint32_t sizeLow;  // the low 32 bits of size
  uint64_t size;
  uint32_t attributes;
  FILETIME lastWriteTime;
  FILETIME creationTime;
  FILETIME lastAccessTime;

 private:
  void clearFields();
  // Opens the file found with these attributes and reads its times and size.
  // Returns 0 on success, 1 when the open failed, 2 when the times failed.
  int readOpenedFields(XString& path, LogBase* log);
};
