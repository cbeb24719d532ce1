#include "core/ZorvaneObject.h"

#include <cstdio>
#include <cstdlib>

#include "platform/WinKernel.h"

namespace {
// Objects are made on several threads at once; the counter is interlocked.
volatile LONG g_nextSerial = 100;
}  // namespace

ZorvaneObject::ZorvaneObject() : serial(static_cast<uint32_t>(InterlockedIncrement(&g_nextSerial) - 1)) {}

ZorvaneObject::~ZorvaneObject() {}

ZorvaneInt::~ZorvaneInt() {}

void crashOnBadObject(const char* className) {
  std::fprintf(stderr, "fatal: %s used after destruction or overwritten (bad validity marker)\n",
               className ? className : "object");
  std::fflush(stderr);
  std::abort();
}
