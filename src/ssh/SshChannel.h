// One channel inside an SSH tunnel, as the connection object sets it up before asking the
// tunnel to open it.
#pragma once

#include "core/StringBuffer.h"
#include "core/ZorvaneObject.h"
#include "platform/WinTypes.h"

class SshChannel : public ZorvaneObject {
 public:
  SshChannel();
  ~SshChannel() override;

  SshChannel(const SshChannel&) = delete;
  SshChannel& operator=(const SshChannel&) = delete;

  uint32_t channelNum = 0;
  StringBuffer channelType;
  uint32_t initialWindowSize = 0x50000;
  uint32_t maxPacketSize = 32768;
  StringBuffer targetHost;  // ANSI text
  uint32_t targetPort = 0;
  bool closed = false;
};
