// CryptoAPI: provider contexts and random bytes from the system's source.
#pragma once

#include "platform/WinTypes.h"

typedef ULONG_PTR HCRYPTPROV;

#define PROV_RSA_FULL 1u
#define PROV_RSA_AES 24u

#define CRYPT_VERIFYCONTEXT 0xF0000000u
#define CRYPT_NEWKEYSET 0x00000008u
#define CRYPT_DELETEKEYSET 0x00000010u
#define CRYPT_MACHINE_KEYSET 0x00000020u
#define CRYPT_SILENT 0x00000040u

#define MS_DEF_PROV_A "Microsoft Base Cryptographic Provider v1.0"
#define MS_ENHANCED_PROV_A "Microsoft Enhanced Cryptographic Provider v1.0"
#define MS_STRONG_PROV_A "Microsoft Strong Cryptographic Provider"
#define MS_ENH_RSA_AES_PROV_A "Microsoft Enhanced RSA and AES Cryptographic Provider"

// Status codes left in the last error.
#define NTE_BAD_UID 0x80090001u
#define NTE_BAD_FLAGS 0x80090009u
#define NTE_BAD_PROV_TYPE 0x80090014u
#define NTE_BAD_KEYSET 0x80090016u
#define NTE_PROV_TYPE_NOT_DEF 0x80090017u
#define NTE_KEYSET_NOT_DEF 0x80090019u
#define NTE_FAIL 0x80090020u

// Only ephemeral contexts exist: CRYPT_VERIFYCONTEXT is required (other
// flags: NEWKEYSET, MACHINE_KEYSET, SILENT are accepted with it), no key
// container may be named (NTE_BAD_KEYSET). The provider name is null or one
// of the names above matching the type (NTE_KEYSET_NOT_DEF otherwise).
BOOL CryptAcquireContextA(HCRYPTPROV* provider, LPCSTR container, LPCSTR providerName, DWORD providerType,
                          DWORD flags);
// flags must be 0.
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);
// Fills the buffer from getrandom(); NTE_FAIL when the source fails.
BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE* buffer);
