// NUL-terminated byte buffer that a socket keeps as its look-ahead buffer.
#pragma once

#include "platform/WinTypes.h"

class ParseBuffer {
 public:
  ParseBuffer();
  virtual ~ParseBuffer();

  ParseBuffer(const ParseBuffer&) = delete;
  ParseBuffer& operator=(const ParseBuffer&) = delete;

  // Removes the first n bytes; n at least the length empties the buffer.
  void dropFront(DWORD n);
  void clear();
  // Appends n bytes, growing the block; false (buffer unchanged) when it cannot grow.
  bool append(const void* bytes, DWORD n);

  // Null only when no block could be allocated.
  const BYTE* getData() const { return data; }
  DWORD getSize() const { return length; }
  DWORD getCapacity() const { return capacity; }

 private:
  BYTE* data = nullptr;
  DWORD length = 0;
  DWORD capacity = 0;
  DWORD secondSize = 100000;
};
