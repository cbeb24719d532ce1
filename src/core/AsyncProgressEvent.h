// Progress sink that answers every callback from a flag another thread may set
// (the background upload's abort request).
#pragma once

#include <atomic>

#include "core/ProgressEvent.h"

class AsyncProgressEvent : public ProgressEvent {
 public:
  AsyncProgressEvent() = default;
  ~AsyncProgressEvent() override;

  void PercentDone(int32_t percent, bool* abort) override;
  void AbortCheck(bool* abort) override;
  void Heartbeat(DWORD reserved, bool* abort) override;

  // May be called from any thread.
  void setAbortFlag(bool value) { m_abort.store(value, std::memory_order_relaxed); }
  bool getAbortFlag() const { return m_abort.load(std::memory_order_relaxed); }
  int32_t getLastPercent() const { return m_lastPercent; }

 private:
  std::atomic<bool> m_abort{false};
  int32_t m_lastPercent = 0;
};
