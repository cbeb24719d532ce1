// Fault and clock injection for tests. Production code never calls these.
#pragma once

#include "platform/WinTypes.h"

namespace zvseam {

// Clock: once set, GetTickCount returns the fake value and Sleep advances it
// instead of sleeping. useRealClock() turns the fake clock off.
void setFakeClock(ULONGLONG startMs);
void advanceClock(ULONGLONG ms);
void useRealClock();
bool fakeClockActive();

// Allocation: the next `okCount` heap allocations succeed, every one after
// fails (returns null). -1 turns failing off.
void failAllocationsAfter(long long okCount);

}  // namespace zvseam
