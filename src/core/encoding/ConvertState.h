// Per-loop state handed to every decode and encode call of one conversion.
#pragma once

#include "platform/WinTypes.h"

class ConvertState {
 public:
  ConvertState() = default;
  virtual ~ConvertState();

  uint32_t value = 0;
};
