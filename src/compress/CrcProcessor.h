// A pipeline stage that passes bytes on unchanged and computes their CRC-32: the
// zip CRC stage that never encrypts, whatever password its parameters carry.
#pragma once

#include "compress/ZipCrcProcessor.h"

class CrcProcessor : public ZipCrcProcessor {
 public:
  CrcProcessor();
  ~CrcProcessor() override;
};
