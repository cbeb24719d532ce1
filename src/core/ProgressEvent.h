// Callback interface for long operations: percent done, heartbeat and abort
// polling, and rate reports. Callbacks that may stop the work carry a bool*
// abort answer that the callee sets to true to ask for a stop.
#pragma once

#include "platform/WinTypes.h"

class ProgressEvent {
 public:
  ProgressEvent() = default;
  virtual ~ProgressEvent();

  // The order of these operations is part of the interface: implementations
  // keep every slot, the reserved ones included.
  virtual void PercentDone(int32_t percent, bool* abort);
  virtual void AbortCheck(bool* abort);
  virtual void Heartbeat(DWORD reserved, bool* abort);
  virtual bool queryFlag();

  virtual void reserved6(DWORD a, DWORD b);
  virtual void reserved7(DWORD a, DWORD b);
  virtual void reserved8(DWORD a, DWORD b, DWORD c, DWORD d);
  virtual void reserved9(DWORD a, DWORD b, DWORD c, DWORD d);
  virtual void reserved10(DWORD a, DWORD b, DWORD c, DWORD d);
  virtual void reserved11(DWORD a, DWORD b, DWORD c, DWORD d);
  virtual void reserved12(DWORD a, DWORD b, DWORD c);
  virtual void reserved13(DWORD a, DWORD b, DWORD c);
  virtual void reserved14(DWORD a, DWORD b, DWORD c);
  virtual void reserved15(DWORD a, bool* abort);
  virtual void reserved16(DWORD a, DWORD b);
  virtual void reserved17(DWORD a, bool* abort);
  virtual void reserved18(DWORD a, bool* abort);
  virtual void reserved19(DWORD a, DWORD b);
  virtual void reserved20(DWORD a, bool* abort);
  virtual void reserved21(DWORD a, bool* abort);
  virtual void reserved22(DWORD a, bool* abort);

  // Called by the network rate monitor at most every 300 ms.
  virtual void TransferRate(DWORD bytes, DWORD bytesPerSec);
  virtual void SendRate(DWORD bytesSent, DWORD bytesPerSec);
  virtual void ReceiveRate(DWORD bytesReceived, DWORD bytesPerSec);

  virtual void reserved26();
  virtual void reserved27();
  virtual void reserved28(DWORD a);
  virtual void reserved29();
  virtual void reserved30(DWORD a);
  virtual void reserved31(DWORD a, DWORD b, bool* abort);
  virtual void reserved32(DWORD a, DWORD b, DWORD c, DWORD d, DWORD e, DWORD f, DWORD g);

  ProgressEvent(const ProgressEvent&) = delete;
  ProgressEvent& operator=(const ProgressEvent&) = delete;
};
