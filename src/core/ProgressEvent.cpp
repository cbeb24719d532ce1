/*
 * Gives the callback interface default bodies that do nothing and let the work go on, so a
 * subclass overrides just the calls it cares about. Where a callback carries an abort answer, the
 * body writes false through a shared helper; AbortCheck is the exception and writes nothing. Rate
 * reports and the remaining slots are empty, and no state is kept between calls.
 */
#include "core/ProgressEvent.h"

namespace {
// The null test lets a caller that wants no answer pass null; otherwise false replaces whatever
// the variable held, so a stale true cannot stop the work.
inline void answerNoAbort(bool* abort) {
  if (abort != nullptr) *abort = false;
}
}  // namespace

ProgressEvent::~ProgressEvent() = default;

void ProgressEvent::PercentDone(int32_t, bool* abort) { answerNoAbort(abort); }
// Leaves the caller's answer as it was.
void ProgressEvent::AbortCheck(bool*) {}
void ProgressEvent::Heartbeat(DWORD, bool* abort) { answerNoAbort(abort); }
bool ProgressEvent::queryFlag() { return false; }

void ProgressEvent::reserved6(DWORD, DWORD) {}
void ProgressEvent::reserved7(DWORD, DWORD) {}
void ProgressEvent::reserved8(DWORD, DWORD, DWORD, DWORD) {}
void ProgressEvent::reserved9(DWORD, DWORD, DWORD, DWORD) {}
void ProgressEvent::reserved10(DWORD, DWORD, DWORD, DWORD) {}
void ProgressEvent::reserved11(DWORD, DWORD, DWORD, DWORD) {}
void ProgressEvent::reserved12(DWORD, DWORD, DWORD) {}
void ProgressEvent::reserved13(DWORD, DWORD, DWORD) {}
void ProgressEvent::reserved14(DWORD, DWORD, DWORD) {}
void ProgressEvent::reserved15(DWORD, bool* abort) { answerNoAbort(abort); }
void ProgressEvent::reserved16(DWORD, DWORD) {}
void ProgressEvent::reserved17(DWORD, bool* abort) { answerNoAbort(abort); }
void ProgressEvent::reserved18(DWORD, bool* abort) { answerNoAbort(abort); }
void ProgressEvent::reserved19(DWORD, DWORD) {}
void ProgressEvent::reserved20(DWORD, bool* abort) { answerNoAbort(abort); }
void ProgressEvent::reserved21(DWORD, bool* abort) { answerNoAbort(abort); }
void ProgressEvent::reserved22(DWORD, bool* abort) { answerNoAbort(abort); }

void ProgressEvent::TransferRate(DWORD, DWORD) {}
void ProgressEvent::SendRate(DWORD, DWORD) {}
void ProgressEvent::ReceiveRate(DWORD, DWORD) {}

void ProgressEvent::reserved26() {}
void ProgressEvent::reserved27() {}
void ProgressEvent::reserved28(DWORD) {}
void ProgressEvent::reserved29() {}
void ProgressEvent::reserved30(DWORD) {}
void ProgressEvent::reserved31(DWORD, DWORD, bool* abort) { answerNoAbort(abort); }
void ProgressEvent::reserved32(DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD) {}
