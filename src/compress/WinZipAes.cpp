#include "compress/WinZipAes.h"

#include <cstring>

#include "core/DataBuffer.h"
#include "core/DataSource.h"
#include "core/FileDataSource.h"
#include "core/FileFunctions.h"
#include "core/LogBase.h"
#include "core/Output.h"
#include "core/StringBuffer.h"
#include "core/XString.h"
#include "platform/WinKernel.h"

namespace {

constexpr uint32_t kIterations = 1000;
constexpr uint32_t kSliceSize = 8096;

uint32_t keyLengthOf(int32_t strength) { return strength == 2 ? 24u : strength == 3 ? 32u : 16u; }

bool writeAll(Output& output, const uint8_t* data, uint32_t n, LogBase& log) {
  if (n == 0) return true;
  if (output.writeBytes(data, 1, n, &log) == n) return true;
  log.logError("Failed to write WinZip AES entry data");
  return false;
}

const uint8_t* passwordBytes(const StringBuffer& password) {
  return reinterpret_cast<const uint8_t*>(password.getString());
}

uint32_t passwordLength(const StringBuffer& password) {
  return password.getSize() > 0 ? static_cast<uint32_t>(password.getSize()) : 0u;
}

}  // namespace

WinZipAes::WinZipAes() = default;
WinZipAes::~WinZipAes() = default;

int32_t WinZipAes::normalStrength(int32_t keyBitsOrStrength) {
  switch (keyBitsOrStrength) {
    case 128: return 1;
    case 192: return 2;
    case 256: return 3;
    default: return keyBitsOrStrength;
  }
}

uint32_t WinZipAes::saltLength(int32_t strength) {
  strength = normalStrength(strength);
  return strength == 2 ? 12u : strength == 3 ? 16u : 8u;
}

uint32_t WinZipAes::overhead(int32_t strength) { return saltLength(strength) + 2 + kCodeLength; }

void WinZipAes::wipe(WinZipAesContext* context) { SecureZeroMemory(context, sizeof *context); }

int WinZipAes::init(int32_t keyBitsOrStrength, const uint8_t* password, uint32_t passwordLength,
                    const uint8_t* salt, uint16_t* verifier, WinZipAesContext* context) {
  const int32_t strength = normalStrength(keyBitsOrStrength);
  if (passwordLength > kMaxPasswordLength) return kPasswordTooLong;
  if (strength < 1 || strength > 3) return kBadStrength;
  std::memset(context, 0, sizeof *context);
  context->strength = strength;
  context->passwordLength = passwordLength;

  const uint32_t k = keyLengthOf(strength);
  uint8_t derived[2 * 32 + 2];
  static const uint8_t kEmpty = 0;
  deriveKeyPbkdf2(password ? password : &kEmpty, password ? passwordLength : 0, salt, saltLength(strength),
                  kIterations, derived, 2 * k + 2);
  context->position = 16;
  aesEncryptKey(derived, k, &context->aes);
  hmacSha1Begin(&context->hmac);
  hmacSha1Key(derived + k, k, &context->hmac);
  if (verifier) *verifier = static_cast<uint16_t>(derived[2 * k] | (derived[2 * k + 1] << 8));
  SecureZeroMemory(derived, sizeof derived);
  return kInitOk;
}

void WinZipAes::ctrXor(uint8_t* data, uint32_t length, WinZipAesContext* context) {
  uint32_t i = 0;
  // What is left of the last keystream block, then whole blocks at once.
  while (i < length && context->position < 16) data[i++] ^= context->keystream[context->position++];
  const uint32_t whole = (length - i) / 16;
  if (whole != 0) {
    aesCtrXorBlocks(context->counter, data + i, whole, &context->aes);
    i += 16 * whole;
  }
  for (; i < length; ++i) {
    if (context->position == 16) {
      // Little-endian increment over the first eight bytes only.
      for (int b = 0; b < 8; ++b)
        if (++context->counter[b] != 0) break;
      aesEncryptBlock(context->counter, context->keystream, &context->aes);
      context->position = 0;
    }
    data[i] ^= context->keystream[context->position++];
  }
}

void WinZipAes::encryptAndMac(uint8_t* data, uint32_t length, WinZipAesContext* context) {
  ctrXor(data, length, context);
  hmacSha1Data(data, length, &context->hmac);
}

void WinZipAes::macAndDecrypt(uint8_t* data, uint32_t length, WinZipAesContext* context) {
  hmacSha1Data(data, length, &context->hmac);
  ctrXor(data, length, context);
}

uint32_t WinZipAes::macFinal(uint8_t* code, WinZipAesContext* context) {
  hmacSha1End(code, kCodeLength, &context->hmac);
  return kCodeLength;
}

// ---------------- decryption ----------------

bool WinZipAes::decryptEntry(const uint8_t* data, uint32_t length, const StringBuffer& password, int32_t strength,
                             DataBuffer& out, LogBase& log, bool* badPassword, bool* authFailed) {
  bool badLocal = false, authLocal = false;
  if (!badPassword) badPassword = &badLocal;
  if (!authFailed) authFailed = &authLocal;
  *badPassword = false;
  *authFailed = false;
  const uint32_t s = saltLength(strength);
  if (data == nullptr || length < s + 12) {
    log.logError("Not enough data for a WinZip AES entry");
    return false;
  }
  WinZipAesContext ctx;
  uint16_t verifier = 0;
  if (init(strength, passwordBytes(password), passwordLength(password), data, &verifier, &ctx) != kInitOk) {
    wipe(&ctx);
    log.logError("WinZip AES decrypt initialization failed");
    return false;
  }
  if (data[s] != (verifier & 0xFF) || data[s + 1] != (verifier >> 8)) {
    wipe(&ctx);
    log.logError("Invalid password for WinZip AES decryption");
    *badPassword = true;
    return false;
  }
  out.clear();
  const uint32_t n = length - s - 12;
  if (n > 0) {
    out.append(data + s + 2, n);
    if (out.getSize() != n) {
      wipe(&ctx);
      out.clear();
      log.logError("Out of memory for the WinZip AES entry");
      return false;
    }
    macAndDecrypt(out.getData(), n, &ctx);
  }
  uint8_t code[kCodeLength];
  macFinal(code, &ctx);
  wipe(&ctx);
  const bool same = winZipAesCodesEqual(code, data + length - kCodeLength, kCodeLength) == 1;
  SecureZeroMemory(code, sizeof code);
  if (!same) {
    // Unauthenticated plaintext is never handed out.
    if (out.getData() && out.getSize() > 0) SecureZeroMemory(out.getData(), out.getSize());
    out.clear();
    log.logError("WinZip AES authentication code mismatch-2");
    *authFailed = true;
    return false;
  }
  return true;
}

bool WinZipAes::decryptEntryBuffer(const DataBuffer& in, const StringBuffer& password, int32_t strength,
                                   DataBuffer& out, LogBase& log, bool* badPassword, bool* authFailed) {
  return decryptEntry(in.getData(), in.getSize(), password, strength, out, log, badPassword, authFailed);
}

// ---------------- encryption ----------------

bool WinZipAes::beginEncryption(const StringBuffer& password, int32_t strength, Output& output, LogBase& log,
                                WinZipAesContext* context) {
  const uint32_t s = saltLength(strength);
  uint8_t salt[16];
  if (winZipAesRandomSalt(salt, s) != 0) {
    log.logError("No random bytes for the WinZip AES salt");
    return false;
  }
  if (!writeAll(output, salt, s, log)) return false;
  uint16_t verifier = 0;
  if (init(strength, passwordBytes(password), passwordLength(password), salt, &verifier, context) != kInitOk) {
    log.logError("WinZip AES encrypt initialization failed");
    return false;
  }
  const uint8_t v[2] = {static_cast<uint8_t>(verifier & 0xFF), static_cast<uint8_t>(verifier >> 8)};
  return writeAll(output, v, 2, log);
}

bool WinZipAes::finishEncryption(Output& output, LogBase& log, WinZipAesContext* context) {
  uint8_t code[kCodeLength];
  macFinal(code, context);
  return writeAll(output, code, kCodeLength, log);
}

bool WinZipAes::encryptSource(DataSource& source, const StringBuffer& password, int32_t strength, Output& output,
                              LogBase& log, uint64_t* bytesRead) {
  uint64_t readLocal = 0;
  if (!bytesRead) bytesRead = &readLocal;
  *bytesRead = 0;
  WinZipAesContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  bool ok = beginEncryption(password, strength, output, log, &ctx);
  uint8_t slice[kSliceSize];
  while (ok) {
    DWORD n = 0;
    if (!source.readChunk(slice, kSliceSize, &n, &log)) {
      // A source with nothing left answers false with no bytes: that is its end
      // (an empty source gives an empty entry), not a failed read.
      if (n == 0 && source.endOfStream()) break;
      log.logError("Failed to read the data to WinZip AES encrypt");
      ok = false;
      break;
    }
    *bytesRead += n;
    encryptAndMac(slice, n, &ctx);
    ok = writeAll(output, slice, n, log);
    // A read that brings nothing ends the data, as the end of the source does.
    if (n == 0 || source.endOfStream()) break;
  }
  if (ok) ok = finishEncryption(output, log, &ctx);
  SecureZeroMemory(slice, sizeof slice);
  wipe(&ctx);
  return ok;
}

bool WinZipAes::encryptFile(const char* utf8Path, const StringBuffer& password, int32_t strength, Output& output,
                            LogBase& log, uint64_t* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  XString name;
  name.setFromUtf8(utf8Path ? utf8Path : "");
  HANDLE h = openFileForRead(name, nullptr, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    log.logError("Failed to open the file to WinZip AES encrypt");
    log.logData("path", utf8Path ? utf8Path : "");
    return false;
  }
  bool ok;
  {
    FileDataSource src;
    src.setBorrowedHandle(h);
    ok = encryptSource(src, password, strength, output, log, bytesRead);
  }
  CloseHandle(h);
  return ok;
}

bool WinZipAes::encryptMemory(const uint8_t* data, uint32_t length, const StringBuffer& password, int32_t strength,
                              Output& output, LogBase& log) {
  if (data == nullptr && length > 0) {
    log.logError("No data to WinZip AES encrypt");
    return false;
  }
  WinZipAesContext ctx;
  std::memset(&ctx, 0, sizeof ctx);
  bool ok = beginEncryption(password, strength, output, log, &ctx);
  uint8_t slice[kSliceSize];
  for (uint32_t done = 0; ok && done < length;) {
    const uint32_t n = length - done < kSliceSize ? length - done : kSliceSize;
    std::memcpy(slice, data + done, n);
    encryptAndMac(slice, n, &ctx);
    ok = writeAll(output, slice, n, log);
    done += n;
  }
  if (ok) ok = finishEncryption(output, log, &ctx);
  SecureZeroMemory(slice, sizeof slice);
  wipe(&ctx);
  return ok;
}
