#include "platform/WinCrypt.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

#include "platform/TestSeams.h"
#include "platform/WinKernel.h"

namespace {

struct Provider {
  DWORD type;
};

struct Providers {
  std::mutex lock;
  std::unordered_set<Provider*> live;
};

Providers& providers() {
  static Providers* p = new Providers;
  return *p;
}

std::atomic<bool> g_failRandom{false};

bool isLive(HCRYPTPROV h) {
  Providers& p = providers();
  std::lock_guard<std::mutex> g(p.lock);
  return p.live.count(reinterpret_cast<Provider*>(h)) != 0;
}

bool knownProvider(LPCSTR name, DWORD type) {
  if (name == nullptr) return true;
  if (type == PROV_RSA_FULL)
    return std::strcmp(name, MS_DEF_PROV_A) == 0 || std::strcmp(name, MS_ENHANCED_PROV_A) == 0 ||
           std::strcmp(name, MS_STRONG_PROV_A) == 0;
  return std::strcmp(name, MS_ENH_RSA_AES_PROV_A) == 0;
}

}  // namespace

namespace zvseam {
void failCryptGenRandom(bool fail) { g_failRandom.store(fail); }
}  // namespace zvseam

BOOL CryptAcquireContextA(HCRYPTPROV* provider, LPCSTR container, LPCSTR providerName, DWORD providerType,
                          DWORD flags) {
  if (provider == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *provider = 0;
  const DWORD known = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
  if ((flags & ~known) != 0) {
    SetLastError(NTE_BAD_FLAGS);
    return FALSE;
  }
  if (providerType != PROV_RSA_FULL && providerType != PROV_RSA_AES) {
    SetLastError(NTE_PROV_TYPE_NOT_DEF);
    return FALSE;
  }
  if (!knownProvider(providerName, providerType)) {
    SetLastError(NTE_KEYSET_NOT_DEF);
    return FALSE;
  }
  if ((flags & CRYPT_VERIFYCONTEXT) != CRYPT_VERIFYCONTEXT || (container != nullptr && container[0] != '\0')) {
    SetLastError(NTE_BAD_KEYSET);  // no persistent key containers here
    return FALSE;
  }
  Provider* p = new (std::nothrow) Provider{providerType};
  if (p == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  Providers& all = providers();
  {
    std::lock_guard<std::mutex> g(all.lock);
    try {
      all.live.insert(p);
    } catch (...) {
      delete p;
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return FALSE;
    }
  }
  *provider = reinterpret_cast<HCRYPTPROV>(p);
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
  if (flags != 0) {
    SetLastError(NTE_BAD_FLAGS);
    return FALSE;
  }
  Provider* p = reinterpret_cast<Provider*>(provider);
  Providers& all = providers();
  {
    std::lock_guard<std::mutex> g(all.lock);
    if (all.live.erase(p) == 0) {
      SetLastError(NTE_BAD_UID);
      return FALSE;
    }
  }
  delete p;
  return TRUE;
}

BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer) {
  if (!isLive(provider)) {
    SetLastError(NTE_BAD_UID);
    return FALSE;
  }
  if (buffer == nullptr && length > 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (g_failRandom.load()) {
    SetLastError(NTE_FAIL);
    return FALSE;
  }
  DWORD done = 0;
  while (done < length) {
    ssize_t n = getrandom(buffer + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      SetLastError(NTE_FAIL);
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  return TRUE;
}
