/*
 * Forwards the engine's progress callbacks to the control's events; a non-zero handler answer
 * becomes abort, unless the engine passed no pointer.
 */
#include "com/UploadEventSink.h"

#include "com/ZorvaneUploadCtl.h"

UploadEventSink::~UploadEventSink() = default;

void UploadEventSink::PercentDone(int32_t percent, bool* abort) {
  const LONG answer = m_control->Fire_PercentDone(percent);
  if (abort != nullptr) *abort = answer != 0;
}

void UploadEventSink::Heartbeat(DWORD, bool* abort) {
  const LONG answer = m_control->Fire_Heartbeat();
  if (abort != nullptr) *abort = answer != 0;
}
