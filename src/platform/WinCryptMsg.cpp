#include "platform/WinCryptMsg.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/CertBridge.h"
#include "platform/WinKernel.h"

namespace {

using Bytes = std::vector<uint8_t>;

// DES and RC2 live in OpenSSL's legacy provider; loading a provider stops the default
// one from loading by itself, so both are loaded, once.
// The providers stay loaded for the process.
OSSL_PROVIDER* g_defaultProvider = nullptr;
OSSL_PROVIDER* g_legacyProvider = nullptr;

void loadProviders() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_defaultProvider = OSSL_PROVIDER_load(nullptr, "default");
    g_legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
  });
}

// Fails the call with the code; OpenSSL's error queue is left empty for other users.
BOOL fail(DWORD code) {
  ERR_clear_error();
  SetLastError(code);
  return FALSE;
}

BOOL copyOut(const Bytes& value, BYTE* out, DWORD* outSize) {
  if (value.size() > 0xFFFFFFFFu) return fail(CRYPT_E_MSG_ERROR);
  const DWORD n = static_cast<DWORD>(value.size());
  if (out == nullptr) {
    *outSize = n;
    return TRUE;
  }
  if (*outSize < n) {
    *outSize = n;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  if (n != 0) memcpy(out, value.data(), n);
  *outSize = n;
  return TRUE;
}

// ---- DER writing ----

void putLength(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t digits[8];
  int count = 0;
  for (size_t v = n; v != 0; v >>= 8) digits[count++] = static_cast<uint8_t>(v & 0xFF);
  out.push_back(static_cast<uint8_t>(0x80 | count));
  while (count > 0) out.push_back(digits[--count]);
}

Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out;
  out.reserve(content.size() + 6);
  out.push_back(tag);
  putLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes tlv(uint8_t tag, const uint8_t* p, size_t n) { return tlv(tag, Bytes(p, p + n)); }

Bytes cat(std::initializer_list<const Bytes*> parts) {
  Bytes out;
  for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}

Bytes derInteger(uint32_t v) {
  Bytes content;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const uint8_t b = static_cast<uint8_t>(v >> shift);
    if (content.empty() && b == 0 && shift != 0) continue;
    if (content.empty() && (b & 0x80) != 0) content.push_back(0);
    content.push_back(b);
  }
  return tlv(0x02, content);
}

bool derOid(const char* text, Bytes& out) {
  ASN1_OBJECT* obj = OBJ_txt2obj(text, 1);
  if (obj == nullptr) return false;
  unsigned char* der = nullptr;
  const int n = i2d_ASN1_OBJECT(obj, &der);
  ASN1_OBJECT_free(obj);
  if (n <= 0) return false;
  out.assign(der, der + n);
  OPENSSL_free(der);
  return true;
}

template <typename T, typename F>
bool derOf(T* value, F encode, Bytes& out) {
  unsigned char* der = nullptr;
  const int n = encode(value, &der);
  if (n <= 0) return false;
  out.assign(der, der + n);
  OPENSSL_free(der);
  return true;
}

// ---- DER reading of the small parameter structures ----

struct Reader {
  const uint8_t* p;
  size_t left;
  // One element of the tag; its content in (at, n).
  bool take(uint8_t tag, const uint8_t*& at, size_t& n) {
    if (left < 2 || p[0] != tag) return false;
    size_t len = p[1];
    size_t head = 2;
    if (len & 0x80) {
      const size_t digits = len & 0x7F;
      if (digits == 0 || digits > 4 || left < 2 + digits) return false;
      len = 0;
      for (size_t i = 0; i < digits; ++i) len = (len << 8) | p[2 + i];
      head += digits;
    }
    if (len > left - head) return false;
    at = p + head;
    n = len;
    p += head + len;
    left -= head + len;
    return true;
  }
};

// ---- ciphers ----

struct CipherChoice {
  const char* evpName = nullptr;
  int keyBytes = 0;
  int ivBytes = 8;
  int rc2Bits = 0;  // RC2 only
  bool des = false;
};

uint32_t rc2VersionOf(int bits) {
  switch (bits) {
    case 40: return CRYPT_RC2_40BIT_VERSION;
    case 64: return CRYPT_RC2_64BIT_VERSION;
    case 128: return CRYPT_RC2_128BIT_VERSION;
    default: return 0;
  }
}

// The cipher of the identifier with the IV from its parameters (a fresh one without).
DWORD chooseCipher(const CRYPT_ALGORITHM_IDENTIFIER& alg, CipherChoice& c, Bytes& iv) {
  if (alg.pszObjId == nullptr) return E_INVALIDARG;
  const std::string oid = alg.pszObjId;
  const uint8_t* params = alg.Parameters.pbData;
  const size_t paramSize = params != nullptr ? alg.Parameters.cbData : 0;
  if (oid == szOID_OIWSEC_desCBC) {
    c.evpName = "DES-CBC", c.keyBytes = 8, c.des = true;
  } else if (oid == szOID_RSA_DES_EDE3_CBC) {
    c.evpName = "DES-EDE3-CBC", c.keyBytes = 24, c.des = true;
  } else if (oid == szOID_NIST_AES128_CBC) {
    c.evpName = "AES-128-CBC", c.keyBytes = 16, c.ivBytes = 16;
  } else if (oid == szOID_NIST_AES192_CBC) {
    c.evpName = "AES-192-CBC", c.keyBytes = 24, c.ivBytes = 16;
  } else if (oid == szOID_NIST_AES256_CBC) {
    c.evpName = "AES-256-CBC", c.keyBytes = 32, c.ivBytes = 16;
  } else if (oid == szOID_RSA_RC2CBC) {
    c.evpName = "RC2-CBC", c.rc2Bits = 128;
    if (paramSize != 0) {
      Reader r{params, paramSize};
      const uint8_t* seq;
      size_t seqLen;
      if (!r.take(0x30, seq, seqLen)) return CRYPT_E_BAD_ENCODE;
      Reader in{seq, seqLen};
      const uint8_t* num;
      size_t numLen;
      if (!in.take(0x02, num, numLen) || numLen == 0 || numLen > 4) return CRYPT_E_BAD_ENCODE;
      uint32_t version = 0;
      for (size_t i = 0; i < numLen; ++i) version = (version << 8) | num[i];
      // Only the versions OpenSSL's CMS code reads back.
      if (version == CRYPT_RC2_40BIT_VERSION)
        c.rc2Bits = 40;
      else if (version == CRYPT_RC2_64BIT_VERSION)
        c.rc2Bits = 64;
      else if (version == CRYPT_RC2_128BIT_VERSION)
        c.rc2Bits = 128;
      else
        return CRYPT_E_UNKNOWN_ALGO;
      const uint8_t* ivp;
      size_t ivLen;
      if (in.left != 0) {
        if (!in.take(0x04, ivp, ivLen) || ivLen != 8) return CRYPT_E_BAD_ENCODE;
        iv.assign(ivp, ivp + 8);
      }
    }
    c.keyBytes = c.rc2Bits / 8;
  } else {
    return CRYPT_E_UNKNOWN_ALGO;  // RC4 among them: no CMS support to read it back
  }
  if (c.evpName != nullptr && c.rc2Bits == 0 && paramSize != 0) {
    Reader r{params, paramSize};
    const uint8_t* ivp;
    size_t ivLen;
    if (!r.take(0x04, ivp, ivLen) || ivLen != static_cast<size_t>(c.ivBytes)) return CRYPT_E_BAD_ENCODE;
    iv.assign(ivp, ivp + ivLen);
  }
  if (iv.empty()) {
    iv.resize(static_cast<size_t>(c.ivBytes));
    if (RAND_bytes(iv.data(), c.ivBytes) != 1) return NTE_FAIL;
  }
  return 0;
}

void setOddParity(Bytes& key) {
  for (uint8_t& b : key) {
    uint8_t ones = 0;
    for (int i = 1; i < 8; ++i) ones ^= static_cast<uint8_t>((b >> i) & 1);
    b = static_cast<uint8_t>((b & 0xFE) | (ones ^ 1));
  }
}

DWORD runCipher(const CipherChoice& c, const Bytes& key, const Bytes& iv, const BYTE* data, DWORD size,
                Bytes& out) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, c.evpName, nullptr);
  if (cipher == nullptr) return CRYPT_E_UNKNOWN_ALGO;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ok = ctx != nullptr && EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, 1, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_key_length(ctx, static_cast<int>(key.size())) == 1;
  if (ok && c.rc2Bits != 0) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, c.rc2Bits, nullptr) == 1;
  ok = ok && EVP_CipherInit_ex2(ctx, nullptr, key.data(), iv.data(), 1, nullptr) == 1;
  out.assign(static_cast<size_t>(size) + 32, 0);
  int n1 = 0, n2 = 0;
  ok = ok && EVP_CipherUpdate(ctx, out.data(), &n1, data, static_cast<int>(size)) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  out.resize(ok ? static_cast<size_t>(n1 + n2) : 0);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return ok ? 0 : NTE_FAIL;
}

// One KeyTransRecipientInfo: the key encrypted to the certificate's RSA key.
DWORD recipientInfo(PCCERT_CONTEXT cert, const Bytes& key, Bytes& out) {
  X509* x = zvplat::certX509(cert);
  if (x == nullptr) return E_INVALIDARG;
  EVP_PKEY* pub = X509_get0_pubkey(x);
  if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) return CRYPT_E_UNKNOWN_ALGO;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pub, nullptr);
  size_t n = 0;
  Bytes wrapped;
  bool ok = ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            EVP_PKEY_encrypt(ctx, nullptr, &n, key.data(), key.size()) == 1;
  if (ok) {
    wrapped.resize(n);
    ok = EVP_PKEY_encrypt(ctx, wrapped.data(), &n, key.data(), key.size()) == 1;
    wrapped.resize(ok ? n : 0);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return NTE_FAIL;
  Bytes issuer, serial, rsaOid;
  if (!derOf(X509_get_issuer_name(x), i2d_X509_NAME, issuer) ||
      !derOf(X509_get0_serialNumber(x), i2d_ASN1_INTEGER, serial) || !derOid(szOID_RSA_RSA, rsaOid))
    return CRYPT_E_BAD_ENCODE;
  const Bytes version = derInteger(0);
  const Bytes ias = tlv(0x30, cat({&issuer, &serial}));
  const Bytes null = {0x05, 0x00};
  const Bytes keyAlg = tlv(0x30, cat({&rsaOid, &null}));
  const Bytes ek = tlv(0x04, wrapped);
  out = tlv(0x30, cat({&version, &ias, &keyAlg, &ek}));
  return 0;
}

// ---- reading messages ----

CMS_ContentInfo* parseMessage(const BYTE* blob, DWORD size, DWORD& error) {
  if (blob == nullptr || size == 0) {
    error = CRYPT_E_ASN1_EOD;
    return nullptr;
  }
  const unsigned char* p = blob;
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(size));
  if (cms == nullptr) error = CRYPT_E_ASN1_BADTAG;
  return cms;
}

bool bioBytes(BIO* bio, Bytes& out) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  if (n < 0) return false;
  out.assign(data, data + n);
  return true;
}

bool validDecryptPara(const CRYPT_DECRYPT_MESSAGE_PARA* para) {
  return para != nullptr && para->cbSize >= sizeof(CRYPT_DECRYPT_MESSAGE_PARA) &&
         (para->cCertStore == 0 || para->rghCertStore != nullptr);
}

// The content of an enveloped message, decrypted with the first certificate of the
// stores (in order) that is one of its recipients and has its private key.
DWORD decryptEnveloped(const CRYPT_DECRYPT_MESSAGE_PARA& para, const BYTE* blob, DWORD size, Bytes& content,
                       PCCERT_CONTEXT* used) {
  DWORD error = 0;
  CMS_ContentInfo* cms = parseMessage(blob, size, error);
  if (cms == nullptr) return error;
  if (OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_enveloped) {
    CMS_ContentInfo_free(cms);
    return CRYPT_E_UNEXPECTED_MSG_TYPE;
  }
  STACK_OF(CMS_RecipientInfo)* infos = CMS_get0_RecipientInfos(cms);
  DWORD result = CRYPT_E_NO_DECRYPT_CERT;
  // A recipient whose key was there but did not open the message is not a missing key.
  // OpenSSL does not tell a key that failed to unwrap from content that failed to
  // decrypt under it (a padding oracle otherwise), and neither do we.
  bool keyTried = false;
  for (DWORD s = 0; s < para.cCertStore && result == CRYPT_E_NO_DECRYPT_CERT; ++s) {
    HCERTSTORE store = para.rghCertStore[s];
    if (store == nullptr) continue;
    PCCERT_CONTEXT cert = nullptr;
    while (result == CRYPT_E_NO_DECRYPT_CERT && (cert = CertEnumCertificatesInStore(store, cert)) != nullptr) {
      X509* x = zvplat::certX509(cert);
      bool recipient = false;
      for (int i = 0; x != nullptr && i < sk_CMS_RecipientInfo_num(infos); ++i) {
        CMS_RecipientInfo* ri = sk_CMS_RecipientInfo_value(infos, i);
        if (CMS_RecipientInfo_type(ri) == CMS_RECIPINFO_TRANS && CMS_RecipientInfo_ktri_cert_cmp(ri, x) == 0)
          recipient = true;
      }
      if (!recipient) continue;
      EVP_PKEY* key = zvplat::linkedPrivateKey(cert);
      if (key == nullptr) continue;
      keyTried = true;
      // A fresh parse per attempt: a failed attempt leaves state in the structure.
      DWORD ignored = 0;
      CMS_ContentInfo* attempt = parseMessage(blob, size, ignored);
      BIO* out = BIO_new(BIO_s_mem());
      if (attempt != nullptr && out != nullptr && CMS_decrypt(attempt, key, x, nullptr, out, CMS_BINARY) == 1 &&
          bioBytes(out, content)) {
        result = 0;
        if (used != nullptr) *used = CertDuplicateCertificateContext(cert);
      }
      BIO_free(out);
      CMS_ContentInfo_free(attempt);
      EVP_PKEY_free(key);
      ERR_clear_error();
    }
    if (cert != nullptr) CertFreeCertificateContext(cert);
  }
  CMS_ContentInfo_free(cms);
  if (result == CRYPT_E_NO_DECRYPT_CERT && keyTried) result = NTE_BAD_DATA;
  return result;
}

}  // namespace

BOOL CryptEncodeObject(DWORD encoding, LPCSTR structType, const void* structInfo, BYTE* encoded,
                       DWORD* encodedSize) {
  if (structType == nullptr || structInfo == nullptr || encodedSize == nullptr ||
      (encoding & X509_ASN_ENCODING) == 0)
    return fail(E_INVALIDARG);
  const uintptr_t id = reinterpret_cast<uintptr_t>(structType);
  const bool small = id <= 0xFFFF;  // a number, not a text
  Bytes out;
  if (structType == X509_OCTET_STRING) {
    const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(structInfo);
    if (blob->cbData != 0 && blob->pbData == nullptr) return fail(E_INVALIDARG);
    out = tlv(0x04, blob->pbData, blob->cbData);
  } else if (structType == PKCS_RC2_CBC_PARAMETERS || (!small && strcmp(structType, szOID_RSA_RC2CBC) == 0)) {
    const auto* rc2 = static_cast<const CRYPT_RC2_CBC_PARAMETERS*>(structInfo);
    Bytes body = derInteger(rc2->dwVersion);
    if (rc2->fIV) {
      const Bytes iv = tlv(0x04, rc2->rgbIV, sizeof rc2->rgbIV);
      body.insert(body.end(), iv.begin(), iv.end());
    }
    out = tlv(0x30, body);
  } else {
    return fail(CRYPT_E_BAD_ENCODE);  // no other structure is asked for
  }
  return copyOut(out, encoded, encodedSize);
}

BOOL CryptEncryptMessage(CRYPT_ENCRYPT_MESSAGE_PARA* para, DWORD recipientCount, PCCERT_CONTEXT* recipients,
                         const BYTE* data, DWORD dataSize, BYTE* encrypted, DWORD* encryptedSize) {
  if (para == nullptr || para->cbSize < sizeof(CRYPT_ENCRYPT_MESSAGE_PARA) || encryptedSize == nullptr ||
      (para->dwMsgEncodingType & PKCS_7_ASN_ENCODING) == 0 || recipientCount == 0 || recipients == nullptr ||
      (data == nullptr && dataSize != 0))
    return fail(E_INVALIDARG);
  if (para->dwInnerContentType != 0 && para->dwInnerContentType != CMSG_DATA) return fail(CRYPT_E_INVALID_MSG_TYPE);
  for (DWORD i = 0; i < recipientCount; ++i)
    if (recipients[i] == nullptr) return fail(E_INVALIDARG);
  loadProviders();
  CipherChoice c;
  Bytes iv;
  DWORD error = chooseCipher(para->ContentEncryptionAlgorithm, c, iv);
  if (error != 0) return fail(error);
  Bytes key(static_cast<size_t>(c.keyBytes));
  if (RAND_bytes(key.data(), c.keyBytes) != 1) return fail(NTE_FAIL);
  if (c.des) setOddParity(key);
  Bytes body;
  error = runCipher(c, key, iv, data != nullptr ? data : reinterpret_cast<const BYTE*>(""), dataSize, body);
  if (error != 0) return fail(error);
  std::vector<Bytes> infos;
  for (DWORD i = 0; i < recipientCount; ++i) {
    Bytes ri;
    error = recipientInfo(recipients[i], key, ri);
    if (error != 0) {
      OPENSSL_cleanse(key.data(), key.size());
      return fail(error);
    }
    infos.push_back(std::move(ri));
  }
  OPENSSL_cleanse(key.data(), key.size());
  // DER orders the members of a SET OF by their encodings.
  std::sort(infos.begin(), infos.end());
  Bytes set;
  for (const Bytes& ri : infos) set.insert(set.end(), ri.begin(), ri.end());
  Bytes dataOid, algOid, envOid;
  if (!derOid(szOID_RSA_data, dataOid) || !derOid(para->ContentEncryptionAlgorithm.pszObjId, algOid) ||
      !derOid(szOID_RSA_envelopedData, envOid))
    return fail(CRYPT_E_BAD_ENCODE);
  Bytes params;
  if (c.rc2Bits != 0) {
    const Bytes version = derInteger(rc2VersionOf(c.rc2Bits));
    const Bytes ivOctets = tlv(0x04, iv);
    params = tlv(0x30, cat({&version, &ivOctets}));
  } else {
    params = tlv(0x04, iv);
  }
  const Bytes alg = tlv(0x30, cat({&algOid, &params}));
  const Bytes content = tlv(0x80, body);
  const Bytes eci = tlv(0x30, cat({&dataOid, &alg, &content}));
  const Bytes version = derInteger(0);
  const Bytes ris = tlv(0x31, set);
  const Bytes env = tlv(0x30, cat({&version, &ris, &eci}));
  const Bytes wrapped = tlv(0xA0, env);
  const Bytes message = tlv(0x30, cat({&envOid, &wrapped}));
  ERR_clear_error();
  return copyOut(message, encrypted, encryptedSize);
}

BOOL CryptDecryptMessage(CRYPT_DECRYPT_MESSAGE_PARA* para, const BYTE* blob, DWORD blobSize, BYTE* decrypted,
                         DWORD* decryptedSize, PCCERT_CONTEXT* exchangeCert) {
  if (exchangeCert != nullptr) *exchangeCert = nullptr;
  if (!validDecryptPara(para) || decryptedSize == nullptr) return fail(E_INVALIDARG);
  loadProviders();
  Bytes content;
  PCCERT_CONTEXT used = nullptr;
  const DWORD error = decryptEnveloped(*para, blob, blobSize, content, &used);
  if (error != 0) return fail(error);
  const BOOL ok = copyOut(content, decrypted, decryptedSize);
  OPENSSL_cleanse(content.data(), content.size());
  if (ok && exchangeCert != nullptr)
    *exchangeCert = used;
  else
    CertFreeCertificateContext(used);
  return ok;
}

BOOL CryptDecodeMessage(DWORD msgTypeFlags, CRYPT_DECRYPT_MESSAGE_PARA* decryptPara,
                        CRYPT_VERIFY_MESSAGE_PARA* verifyPara, DWORD signerIndex, const BYTE* blob, DWORD blobSize,
                        DWORD prevInnerContentType, DWORD* msgType, DWORD* innerContentType, BYTE* decoded,
                        DWORD* decodedSize, PCCERT_CONTEXT* exchangeCert, PCCERT_CONTEXT* signerCert) {
  (void)prevInnerContentType;
  if (exchangeCert != nullptr) *exchangeCert = nullptr;
  if (signerCert != nullptr) *signerCert = nullptr;
  if (msgType != nullptr) *msgType = 0;
  if (innerContentType != nullptr) *innerContentType = 0;
  if (decodedSize == nullptr) return fail(E_INVALIDARG);
  loadProviders();
  DWORD error = 0;
  CMS_ContentInfo* cms = parseMessage(blob, blobSize, error);
  if (cms == nullptr) return fail(error);
  const int nid = OBJ_obj2nid(CMS_get0_type(cms));
  const DWORD type = nid == NID_pkcs7_data        ? CMSG_DATA
                     : nid == NID_pkcs7_signed    ? CMSG_SIGNED
                     : nid == NID_pkcs7_enveloped ? CMSG_ENVELOPED
                                                  : 0;
  if (msgType != nullptr) *msgType = type;
  if (type == 0) {
    CMS_ContentInfo_free(cms);
    return fail(CRYPT_E_INVALID_MSG_TYPE);
  }
  if ((msgTypeFlags & (1u << type)) == 0) {
    CMS_ContentInfo_free(cms);
    return fail(CRYPT_E_UNEXPECTED_MSG_TYPE);
  }
  Bytes content;
  PCCERT_CONTEXT exchange = nullptr;
  PCCERT_CONTEXT signer = nullptr;
  if (type == CMSG_DATA) {
    ASN1_OCTET_STRING** octets = CMS_get0_content(cms);
    if (octets == nullptr || *octets == nullptr) {
      error = CRYPT_E_MSG_ERROR;
    } else {
      const unsigned char* p = ASN1_STRING_get0_data(*octets);
      content.assign(p, p + ASN1_STRING_length(*octets));
      if (innerContentType != nullptr) *innerContentType = CMSG_DATA;
    }
  } else if (type == CMSG_ENVELOPED) {
    if (!validDecryptPara(decryptPara))
      error = E_INVALIDARG;
    else
      error = decryptEnveloped(*decryptPara, blob, blobSize, content, &exchange);
    if (error == 0 && innerContentType != nullptr) *innerContentType = CMSG_DATA;
  } else {
    STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(cms);
    ASN1_OCTET_STRING** inner = CMS_get0_content(cms);
    if (verifyPara == nullptr || verifyPara->cbSize < sizeof(CRYPT_VERIFY_MESSAGE_PARA)) {
      error = E_INVALIDARG;
    } else if (infos == nullptr || signerIndex >= static_cast<DWORD>(sk_CMS_SignerInfo_num(infos))) {
      error = CRYPT_E_NO_SIGNER;
    } else if (inner == nullptr || *inner == nullptr) {
      error = CRYPT_E_MSG_ERROR;  // detached content is not ours to find
    } else {
      CMS_SignerInfo* si = sk_CMS_SignerInfo_value(infos, static_cast<int>(signerIndex));
      STACK_OF(X509)* given = nullptr;
      PCCERT_CONTEXT fromCallback = nullptr;
      unsigned int flags = CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY;
      if (verifyPara->pfnGetSignerCertificate != nullptr) {
        ASN1_OCTET_STRING* keyId = nullptr;
        X509_NAME* issuer = nullptr;
        ASN1_INTEGER* serial = nullptr;
        Bytes issuerDer, serialDer;
        CERT_INFO id{};
        if (CMS_SignerInfo_get0_signer_id(si, &keyId, &issuer, &serial) == 1 && issuer != nullptr &&
            serial != nullptr && derOf(issuer, i2d_X509_NAME, issuerDer)) {
          id.Issuer.cbData = static_cast<DWORD>(issuerDer.size());
          id.Issuer.pbData = issuerDer.data();
          const unsigned char* sp = ASN1_STRING_get0_data(serial);
          serialDer.assign(sp, sp + ASN1_STRING_length(serial));
          std::reverse(serialDer.begin(), serialDer.end());  // CryptoAPI keeps it little-endian
          id.SerialNumber.cbData = static_cast<DWORD>(serialDer.size());
          id.SerialNumber.pbData = serialDer.data();
        }
        fromCallback = verifyPara->pfnGetSignerCertificate(verifyPara->pvGetArg, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                           &id, nullptr);
        X509* x = zvplat::certX509(fromCallback);
        given = sk_X509_new_null();
        if (x != nullptr && given != nullptr) sk_X509_push(given, x);
        flags |= CMS_NOINTERN;
      }
      BIO* out = BIO_new(BIO_s_mem());
      if (out != nullptr && CMS_verify(cms, given, nullptr, nullptr, out, flags) == 1 && bioBytes(out, content)) {
        X509* signerX509 = nullptr;
        CMS_SignerInfo_get0_algs(si, nullptr, &signerX509, nullptr, nullptr);
        if (signerX509 != nullptr && signerCert != nullptr) {
          STACK_OF(X509)* all = CMS_get1_certs(cms);
          signer = zvplat::certContextWithChain(signerX509, all);
          sk_X509_pop_free(all, X509_free);
        }
        if (innerContentType != nullptr)
          *innerContentType = OBJ_obj2nid(CMS_get0_eContentType(cms)) == NID_pkcs7_data ? CMSG_DATA : 0;
      } else {
        const unsigned long e = ERR_peek_last_error();
        error = ERR_GET_LIB(e) == ERR_LIB_CMS && ERR_GET_REASON(e) == CMS_R_SIGNER_CERTIFICATE_NOT_FOUND
                    ? CRYPT_E_SIGNER_NOT_FOUND
                    : NTE_BAD_SIGNATURE;
      }
      BIO_free(out);
      sk_X509_free(given);
      CertFreeCertificateContext(fromCallback);
    }
  }
  CMS_ContentInfo_free(cms);
  if (error != 0) {
    CertFreeCertificateContext(exchange);
    CertFreeCertificateContext(signer);
    return fail(error);
  }
  ERR_clear_error();
  const BOOL ok = copyOut(content, decoded, decodedSize);
  if (ok && exchangeCert != nullptr)
    *exchangeCert = exchange;
  else
    CertFreeCertificateContext(exchange);
  if (ok && signerCert != nullptr)
    *signerCert = signer;
  else
    CertFreeCertificateContext(signer);
  return ok;
}
