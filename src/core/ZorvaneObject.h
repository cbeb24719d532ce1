// Root of most core classes: a virtual destructor and a process-wide serial number.
#pragma once

#include "platform/WinTypes.h"

class ZorvaneObject {
 public:
  ZorvaneObject();
  virtual ~ZorvaneObject();

  ZorvaneObject(const ZorvaneObject&) : ZorvaneObject() {}
  ZorvaneObject& operator=(const ZorvaneObject&) { return *this; }

  uint32_t getSerial() const { return serial; }

 private:
  uint32_t serial;
};

// A 32-bit integer boxed as an object, so that a number can be a container value.
class ZorvaneInt : public ZorvaneObject {
 public:
  explicit ZorvaneInt(int v) : value(v) {}
  ~ZorvaneInt() override;

  int value;
};

// A buffer whose validity marker is wrong was destroyed or overwritten: a
// programming error that no input can cause, so the process stops at once.
[[noreturn]] void crashOnBadObject(const char* className);
