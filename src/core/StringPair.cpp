/*
 * Copies a name and a value into owned buffers; an absent part is a null pointer and reads as "".
 */
#include "core/StringPair.h"

#include <new>

#include "core/StringBuffer.h"

namespace {
StringBuffer* copyOrNull(const char* s) {
  if (!s || !*s) return nullptr;
  // A failed allocation also gives null, so the part then reads as empty.
  return new (std::nothrow) StringBuffer(s);
}
}  // namespace

StringPair::StringPair(const char* n, const char* v) : name(copyOrNull(n)), value(copyOrNull(v)) {}

StringPair::~StringPair() {
  delete name;
  name = nullptr;
  delete value;
  value = nullptr;
}

const char* StringPair::getName() const { return name ? name->getString() : ""; }

const char* StringPair::getValue() const { return value ? value->getString() : ""; }
