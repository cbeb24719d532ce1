// The upload control's progress sink: the engine's PercentDone and Heartbeat
// callbacks become the control's PercentDone and Heartbeat events, and the
// handlers' abort answer comes back to the engine.
#pragma once

#include "core/ProgressEvent.h"

class ZorvaneUploadCtl;

class UploadEventSink : public ProgressEvent {
 public:
  explicit UploadEventSink(ZorvaneUploadCtl* control) : m_control(control) {}
  ~UploadEventSink() override;

  void PercentDone(int32_t percent, bool* abort) override;
  void Heartbeat(DWORD reserved, bool* abort) override;
  // The control never reports an abort of its own.
  bool queryFlag() override { return false; }

 private:
  ZorvaneUploadCtl* m_control;
};
