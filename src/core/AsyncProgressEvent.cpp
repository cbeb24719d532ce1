/*
 * Each callback copies the current abort flag into the caller's bool, if given; PercentDone first
 * stores the percentage for getLastPercent.
 */
#include "core/AsyncProgressEvent.h"

AsyncProgressEvent::~AsyncProgressEvent() = default;

void AsyncProgressEvent::PercentDone(int32_t percent, bool* abort) {
  m_lastPercent = percent;
  if (abort != nullptr) *abort = getAbortFlag();
}

void AsyncProgressEvent::AbortCheck(bool* abort) {
  if (abort != nullptr) *abort = getAbortFlag();
}

void AsyncProgressEvent::Heartbeat(DWORD, bool* abort) {
  if (abort != nullptr) *abort = getAbortFlag();
}
