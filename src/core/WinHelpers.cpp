/*
 * Joins and splits 64-bit values, turns them into text and back, and forwards single Win32 calls
 * to their ANSI versions. Text passes through plain char arrays: appendInt64Decimal formats with
 * int64ToText and appends the result, and the user and computer name functions append a fixed
 * local array the same way. No state is kept between calls, and handles that come back belong to
 * the caller.
 */
#include "core/WinHelpers.h"

#include "core/StringBuffer.h"
#include "platform/WinFile.h"
#include "platform/WinKernel.h"
#include "platform/WinSystem.h"

// The cast comes before the shift because shifting a 32-bit value by 32 is undefined. Low 5 and
// high 1 give 4294967301.
uint64_t makeInt64(uint32_t low, uint32_t high) { return (static_cast<uint64_t>(high) << 32) | low; }

// Either pointer may be null; that half is then not written.
void splitInt64(uint64_t value, uint32_t* low, uint32_t* high) {
  if (low) *low = static_cast<uint32_t>(value);
  if (high) *high = static_cast<uint32_t>(value >> 32);
}

bool isAbove32Bits(uint64_t value) { return (value >> 32) != 0; }

uint32_t clampToU32(uint64_t value) { return isAbove32Bits(value) ? 0xFFFFFFFFu : static_cast<uint32_t>(value); }

int64_t textToInt64(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = (*p == '-');
    ++p;
  }
  // The magnitude is gathered unsigned and saturates, so no input overflows.
  const uint64_t limit = negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull;
  uint64_t magnitude = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Tests before multiplying, so the product cannot wrap. For a positive number,
    // 922337203685477580 followed by 7 passes, since (limit - 7) / 10 is that same value; followed
    // by 8 the quotient is one less and the result sticks at the limit.
    if (magnitude > (limit - digit) / 10) {
      magnitude = limit;
      break;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<int64_t>(magnitude);
  // 2^63 does not fit in a positive int64_t that could be negated, so INT64_MIN is returned
  // directly.
  return magnitude == 0x8000000000000000ull ? INT64_MIN : -static_cast<int64_t>(magnitude);
}

char* int64ToText(int64_t value, char* out, uint32_t radix) {
  if (!out) return out;
  char* p = out;
  if (radix < 2 || radix > 36) {
    *p = '\0';
    return out;
  }
  uint64_t magnitude = static_cast<uint64_t>(value);
  if (radix == 10 && value < 0) {
    *p++ = '-';
    magnitude = 0 - magnitude;  // also right for the most negative value
  }
  // Marks the first digit, behind a possible '-', so that the reversal below leaves the sign in
  // place.
  char* digits = p;
  // Digits come out lowest first and are reversed afterwards; testing at the end gives the value 0
  // its one digit.
  do {
    const uint32_t d = static_cast<uint32_t>(magnitude % radix);
    *p++ = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
    magnitude /= radix;
  } while (magnitude != 0);
  *p = '\0';
  for (char* q = p - 1; digits < q; ++digits, --q) {
    const char t = *digits;
    *digits = *q;
    *q = t;
  }
  return out;
}

void appendInt64Decimal(int64_t value, StringBuffer& out) {
  char text[68];
  out.append(int64ToText(value, text, 10));
}

LONG regOpenKey(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result) {
  return RegOpenKeyExA(key, subKey, options, access, result);
}

LONG regCreateKey(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR keyClass, DWORD options, REGSAM access,
                  LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition) {
  return RegCreateKeyExA(key, subKey, reserved, keyClass, options, access, security, result, disposition);
}

BOOL ansiDeleteFile(LPCSTR name) { return DeleteFileA(name); }

DWORD ansiGetFileAttributes(LPCSTR name) { return GetFileAttributesA(name); }

DWORD ansiFormatMessage(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer, DWORD size,
                        void* arguments) {
  return FormatMessageA(flags, source, messageId, languageId, buffer, size, arguments);
}

DWORD ansiGetTempPath(DWORD length, LPSTR buffer) { return GetTempPathA(length, buffer); }

BOOL ansiSetFileAttributes(LPCSTR name, DWORD attributes) { return SetFileAttributesA(name, attributes); }

BOOL ansiCryptAcquireContext(HCRYPTPROV* provider, LPCSTR container, LPCSTR providerName, DWORD providerType,
                             DWORD flags) {
  return CryptAcquireContextA(provider, container, providerName, providerType, flags);
}

HANDLE ansiCreateFile(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                      DWORD flagsAndAttributes, HANDLE templateFile) {
  return CreateFileA(name, access, share, security, disposition, flagsAndAttributes, templateFile);
}

void getUserName(StringBuffer& out) {
  char name[400];
  DWORD size = sizeof(name);
  if (!GetUserNameA(name, &size)) name[0] = '\0';
  // Ends the array whatever the call wrote, so append cannot read past it.
  name[sizeof(name) - 1] = '\0';
  out.append(name);
}

void getComputerName(StringBuffer& out) {
  char name[118];
  DWORD size = sizeof(name);
  if (!GetComputerNameA(name, &size)) name[0] = '\0';
  name[sizeof(name) - 1] = '\0';
  out.append(name);
}

HCRYPTPROV acquireCryptProvider() {
  static const DWORD kFlags[] = {
      CRYPT_VERIFYCONTEXT,
      CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET,
      CRYPT_VERIFYCONTEXT | CRYPT_MACHINE_KEYSET,
      CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET,
  };
  // Tries the flag sets in order and returns the first provider obtained; 0 comes back only after
  // the fourth failure.
  for (DWORD flags : kFlags) {
    HCRYPTPROV provider = 0;
    if (CryptAcquireContextA(&provider, nullptr, "Microsoft Base Cryptographic Provider v1.0", PROV_RSA_FULL, flags))
      return provider;
  }
  return 0;
}
