// A name and a value, each an owned StringBuffer (absent when given null or empty).
#pragma once

#include "core/ZorvaneObject.h"

class StringBuffer;

class StringPair : public ZorvaneObject {
 public:
  StringPair(const char* name, const char* value);
  ~StringPair() override;

  StringPair(const StringPair&) = delete;
  StringPair& operator=(const StringPair&) = delete;

  // The texts; empty when that part is absent.
  const char* getName() const;
  const char* getValue() const;

 private:
  StringBuffer* name;
  StringBuffer* value;
};
