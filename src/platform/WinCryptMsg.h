// CryptoAPI message functions over OpenSSL: PKCS #7 enveloped-data messages written by
// hand (RSA key transport to each recipient by issuer and serial number, the content
// cipher and its parameters as the caller names them) and read through OpenSSL's CMS
// code, signed-data messages verified without a chain check, and the DER encoding of
// the two structures the message callers need.
//
// Ciphers: DES-CBC, DES-EDE3-CBC, RC2-CBC (effective key bits from the parameter
// version: 160 = 40, 120 = 64, 58 = 128, 52 = 56, 256 and more as themselves) and
// AES-128/192/256-CBC. RC4 and every other algorithm give CRYPT_E_UNKNOWN_ALGO: OpenSSL's
// CMS code cannot read them back here.
//
// Every output uses the size protocol: a null buffer asks for the size; a buffer shorter
// than the result gives ERROR_MORE_DATA with the size needed and writes nothing.
#pragma once

#include "platform/WinCert.h"
#include "platform/WinCrypt.h"

#define CRYPT_E_MSG_ERROR 0x80091001u
#define CRYPT_E_UNKNOWN_ALGO 0x80091002u
#define CRYPT_E_INVALID_MSG_TYPE 0x80091004u
#define CRYPT_E_SIGNER_NOT_FOUND 0x8009100Eu
#define CRYPT_E_BAD_ENCODE 0x80092002u
#define CRYPT_E_UNEXPECTED_MSG_TYPE 0x8009200Au
#define CRYPT_E_NO_DECRYPT_CERT 0x8009200Cu
#define CRYPT_E_NO_SIGNER 0x8009200Eu
#define CRYPT_E_ASN1_EOD 0x80093102u
#define NTE_BAD_DATA 0x80090005u
#define NTE_BAD_SIGNATURE 0x80090006u

#define CMSG_DATA 1u
#define CMSG_SIGNED 2u
#define CMSG_ENVELOPED 3u
#define CMSG_DATA_FLAG (1u << CMSG_DATA)
#define CMSG_SIGNED_FLAG (1u << CMSG_SIGNED)
#define CMSG_ENVELOPED_FLAG (1u << CMSG_ENVELOPED)

#define szOID_RSA_data "1.2.840.113549.1.7.1"
#define szOID_RSA_signedData "1.2.840.113549.1.7.2"
#define szOID_RSA_envelopedData "1.2.840.113549.1.7.3"
#define szOID_OIWSEC_desCBC "1.3.14.3.2.7"
#define szOID_RSA_DES_EDE3_CBC "1.2.840.113549.3.7"
#define szOID_RSA_RC2CBC "1.2.840.113549.3.2"
#define szOID_RSA_RC4 "1.2.840.113549.3.4"
#define szOID_NIST_AES128_CBC "2.16.840.1.101.3.4.1.2"
#define szOID_NIST_AES192_CBC "2.16.840.1.101.3.4.1.22"
#define szOID_NIST_AES256_CBC "2.16.840.1.101.3.4.1.42"

#define X509_OCTET_STRING reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(25))
#define PKCS_RC2_CBC_PARAMETERS reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(41))

#define CRYPT_RC2_40BIT_VERSION 160u
#define CRYPT_RC2_56BIT_VERSION 52u
#define CRYPT_RC2_64BIT_VERSION 120u
#define CRYPT_RC2_128BIT_VERSION 58u

struct CRYPT_RC2_CBC_PARAMETERS {
  DWORD dwVersion;
  BOOL fIV;
  BYTE rgbIV[8];
};

struct CMSG_RC4_AUX_INFO {
  DWORD cbSize;
  DWORD dwBitLen;
};

struct CRYPT_ENCRYPT_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgEncodingType;
  HCRYPTPROV_LEGACY hCryptProv;
  CRYPT_ALGORITHM_IDENTIFIER ContentEncryptionAlgorithm;
  void* pvEncryptionAuxInfo;
  DWORD dwFlags;
  DWORD dwInnerContentType;
};

struct CRYPT_DECRYPT_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgAndCertEncodingType;
  DWORD cCertStore;
  HCERTSTORE* rghCertStore;
};

typedef PCCERT_CONTEXT (*PFN_CRYPT_GET_SIGNER_CERTIFICATE)(void* getArg, DWORD certEncodingType, PCERT_INFO signerId,
                                                           HCERTSTORE msgCertStore);

struct CRYPT_VERIFY_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgAndCertEncodingType;
  HCRYPTPROV_LEGACY hCryptProv;
  PFN_CRYPT_GET_SIGNER_CERTIFICATE pfnGetSignerCertificate;
  void* pvGetArg;
};

// X509_OCTET_STRING takes a CRYPT_DATA_BLOB; PKCS_RC2_CBC_PARAMETERS (or the RC2-CBC
// object identifier as text) a CRYPT_RC2_CBC_PARAMETERS (the IV only when fIV is set).
BOOL CryptEncodeObject(DWORD encoding, LPCSTR structType, const void* structInfo, BYTE* encoded, DWORD* encodedSize);

// The content encrypted under a fresh key, the key encrypted to each recipient's RSA
// key. The algorithm's parameters are its IV (an OCTET STRING; DES and AES) or the
// RC2-CBC parameters; without parameters a random IV is made (RC2: 128 effective bits).
// dwInnerContentType must be 0 (data).
BOOL CryptEncryptMessage(CRYPT_ENCRYPT_MESSAGE_PARA* para, DWORD recipientCount, PCCERT_CONTEXT* recipients,
                         const BYTE* data, DWORD dataSize, BYTE* encrypted, DWORD* encryptedSize);

// The recipient is found by issuer and serial number among the certificates of the
// given stores, in order, that have a linked private key (WinCert.h key containers);
// CRYPT_E_NO_DECRYPT_CERT when no recipient has its key there, NTE_BAD_DATA when one
// has but the message does not decrypt with it (an altered content-encryption key). exchangeCert (optional) receives a new
// reference on that certificate.
BOOL CryptDecryptMessage(CRYPT_DECRYPT_MESSAGE_PARA* para, const BYTE* blob, DWORD blobSize, BYTE* decrypted,
                         DWORD* decryptedSize, PCCERT_CONTEXT* exchangeCert);

// Data, signed (every signature checked against its signer's key, no chain check; the
// signer's certificate from the callback when one is given, else from the message) or
// enveloped (as CryptDecryptMessage), as msgTypeFlags allows (CRYPT_E_UNEXPECTED_MSG_TYPE
// otherwise). signerCert receives the signerIndex-th signer's certificate, in a memory
// store with the message's other certificates.
BOOL CryptDecodeMessage(DWORD msgTypeFlags, CRYPT_DECRYPT_MESSAGE_PARA* decryptPara,
                        CRYPT_VERIFY_MESSAGE_PARA* verifyPara, DWORD signerIndex, const BYTE* blob, DWORD blobSize,
                        DWORD prevInnerContentType, DWORD* msgType, DWORD* innerContentType, BYTE* decoded,
                        DWORD* decodedSize, PCCERT_CONTEXT* exchangeCert, PCCERT_CONTEXT* signerCert);
