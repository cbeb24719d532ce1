// The process's random numbers: an R250 shift-register generator filled from
// the system's cryptographic source (the C run-time's rand() only when that
// fails), and a rand()-based range function. The generator state is shared by
// the whole process and guarded, so threads may draw at the same time.
#pragma once

#include "platform/WinTypes.h"

class DataBuffer;

class ZorvaneRand {
 public:
  // Seeds the generator the first time one is made (and srand's the thread).
  ZorvaneRand();
  virtual ~ZorvaneRand();

  // Refills the 250 words and resets both indices.
  static void initState();
  // srand(seed) for the calling thread, then initState.
  static void reseed(uint32_t seed);
  static uint32_t randomWord();
  // A value from lo to hi - 1 (lo when hi equals lo).
  static uint32_t randomInRange(uint32_t lo, uint32_t hi);
  static void appendRandomBytes(uint32_t count, DataBuffer& out);
  // count bytes none of which is 0.
  static void appendRandomNonZeroBytes(int32_t count, DataBuffer& out);
  // Fills buf from the system's cryptographic source; false when it is unavailable.
  static bool cryptGenRandomBytes(int32_t count, uint8_t* buf);
};
