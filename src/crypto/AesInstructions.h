// AES on the CPU's AES instructions, for the engines that keep table code for CPUs
// without them, and (vperm below) on byte shuffles for CPUs with SSSE3 but without them.
// Which to use is asked per call (available(), vectorPermuteAvailable()), so that a test
// can force a slower path through the seam below.
//
// Round keys are the FIPS-197 key schedule as bytes, 16 per round: `enc` for the
// cipher, `dec` for the equivalent inverse cipher (reversed, InvMixColumns applied to
// the inner keys), as the instructions take them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aesni {

struct Schedule {
  uint8_t enc[15][16];
  uint8_t dec[15][16];
  int rounds;  // 10, 12 or 14; 0 without a schedule
};

// True when the CPU has the AES instructions and the seam below allows them.
bool available();
// True when the byte-shuffle code is to be used: the CPU has SSSE3, the seam allows it
// and available() is false. It pays where several blocks go at once (CBC decryption,
// ECB, counter mode); a single block or the serial CBC encryption is quicker on tables.
bool vectorPermuteAvailable();
// True when that code may also take two blocks per register (the CPU has AVX2).
bool vectorPermuteAvx2();

// Test seam: the fastest code every AES engine may take, where the CPU has it: the AES
// instructions, the byte-shuffle code two blocks per register, one block per register,
// or the tables every CPU runs.
enum class AesPath { kInstructions = 0, kVectorPermuteAvx2 = 1, kVectorPermute = 2, kTables = 3 };
void limitAesPathForTesting(AesPath path);
// limitAesPathForTesting(kTables) when on, else no limit.
void forceTablesForTesting(bool on);

// The schedules as bytes from the expanded key words of the table code (big-endian,
// 4 * (rounds + 1) each; decWords those of the equivalent inverse cipher, or null).
void scheduleFromWords(const uint32_t* encWords, const uint32_t* decWords, int rounds, Schedule& s);

// The block functions run the instructions: call them only when available() says so.
// Whole blocks; in and out may be the same buffer. chain is the 16-byte CBC chaining
// value, updated to the last ciphertext block.
void ecbEncrypt(const Schedule& s, const uint8_t* in, uint8_t* out, size_t blocks);
void ecbDecrypt(const Schedule& s, const uint8_t* in, uint8_t* out, size_t blocks);
void cbcEncrypt(const Schedule& s, uint8_t chain[16], const uint8_t* in, uint8_t* out, size_t blocks);
void cbcDecrypt(const Schedule& s, uint8_t chain[16], const uint8_t* in, uint8_t* out, size_t blocks);

// Counter mode of the zip AES entries over whole blocks of data, in place: before each
// block the counter's first eight bytes are incremented as a little-endian number,
// the keystream is the counter encrypted. encKeys are the cipher's round keys as bytes.
void ctrLe64Xor(const uint8_t* encKeys, int rounds, uint8_t counter[16], uint8_t* data, size_t blocks);

// The same functions on byte shuffles: call them only when vectorPermuteAvailable().
// The round keys are the same schedules.
namespace vperm {
void ecbEncrypt(const Schedule& s, const uint8_t* in, uint8_t* out, size_t blocks);
void ecbDecrypt(const Schedule& s, const uint8_t* in, uint8_t* out, size_t blocks);
void cbcDecrypt(const Schedule& s, uint8_t chain[16], const uint8_t* in, uint8_t* out, size_t blocks);
void ctrLe64Xor(const uint8_t* encKeys, int rounds, uint8_t counter[16], uint8_t* data, size_t blocks);
}  // namespace vperm

}  // namespace aesni

// The round count chooses the instantiation of a kernel templated on it (CALL(R)); other
// counts do nothing (the schedule holds only 10, 12 or 14).
#define ZV_AES_ROUNDS_DISPATCH(rounds, CALL) \
  switch (rounds) {                         \
    case 10: CALL(10); break;               \
    case 12: CALL(12); break;               \
    case 14: CALL(14); break;               \
    default: break;                         \
  }
