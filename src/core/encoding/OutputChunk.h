// A small stack buffer in front of a DataBuffer: transforms write byte by byte
// here and the bytes reach the output in blocks of N (and once more at the end).
#pragma once

#include "core/DataBuffer.h"
#include "platform/WinTypes.h"

template <uint32_t N>
class OutputChunk {
 public:
  explicit OutputChunk(DataBuffer& out) : out_(out) {}
  ~OutputChunk() { flush(); }
  OutputChunk(const OutputChunk&) = delete;
  OutputChunk& operator=(const OutputChunk&) = delete;

  void put(uint8_t b) {
    if (used_ == N) flush();
    buf_[used_++] = b;
  }
  void put(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) put(p[i]);
  }
  // Room for at least n more bytes at the returned pointer; commit(n) keeps them.
  uint8_t* reserve(uint32_t n) {
    if (N - used_ < n) flush();
    return buf_ + used_;
  }
  void commit(uint32_t n) { used_ += n; }
  void flush() {
    if (used_ != 0) out_.append(buf_, used_);
    used_ = 0;
  }

 private:
  DataBuffer& out_;
  uint32_t used_ = 0;
  uint8_t buf_[N];
};
