// Receiver of strings; the base does nothing with what it is given.
#pragma once

class StringConsumer {
 public:
  StringConsumer() = default;
  virtual ~StringConsumer();
  virtual void consumeString(const char* text);
};
