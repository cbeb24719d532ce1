// Growable array of unsigned 32-bit integers; users read count and items directly.
#pragma once

#include "platform/WinTypes.h"

class ExtIntArray {
 public:
  ExtIntArray();
  virtual ~ExtIntArray();

  ExtIntArray(const ExtIntArray&) = delete;
  ExtIntArray& operator=(const ExtIntArray&) = delete;

  // Stores the value last. False when the array could not grow; nothing is stored then.
  bool append(uint32_t value);

  int32_t growBy;
  int32_t capacity;
  int32_t count;
  uint32_t* items;

 private:
  bool growByOne();
};
