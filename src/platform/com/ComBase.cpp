/*
 * Backs the task allocator with the C heap, raising zero-byte requests to one byte so that null
 * means failure and a zero-byte realloc is not taken as a free.
 */
#include "platform/com/ComBase.h"

#include <cstdlib>
#include <cstring>

#include "platform/ZvConvert.h"

LPVOID CoTaskMemAlloc(SIZE_T bytes) { return std::malloc(bytes == 0 ? 1 : bytes); }

LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T bytes) { return std::realloc(block, bytes == 0 ? 1 : bytes); }

void CoTaskMemFree(LPVOID block) { std::free(block); }

LPOLESTR ZvCoTaskStrDup(LPCOLESTR text) {
  if (text == nullptr) return nullptr;
  size_t n = zvplat::utf16Length(text);
  LPOLESTR copy = static_cast<LPOLESTR>(CoTaskMemAlloc((n + 1) * sizeof(OLECHAR)));
  if (copy != nullptr) std::memcpy(copy, text, (n + 1) * sizeof(OLECHAR));
  return copy;
}
