/*
 * Encrypts data into PKCS #7 messages for a list of certificates and opens such messages again,
 * through the Windows CryptoAPI. Encryption takes a provider, kept in the object or acquired on
 * demand, chooses the cipher and its parameters, and calls the system once for the size and once
 * for the bytes. Decryption first tries the message as an enveloped one and then as a message of
 * any type, both times searching the stores that buildStoreSet gathers. The object owns its
 * provider, algorithms and signer certificate, and messageType records what a successful decrypt
 * found. The remaining functions open lookup stores and describe certificates.
 */
#include "crypto/ZV_Crypt.h"

#include <cstring>
#include <new>
#include <vector>

#include "core/DataBuffer.h"
#include "core/LogBase.h"
#include "core/WinHelpers.h"
#include "core/XString.h"
#include "crypto/CryptStore.h"
#include "crypto/CryptStoreLocation.h"
#include "crypto/CryptoAlg.h"
#include "crypto/CryptoSP.h"
#include "crypto/CryptoSettings2.h"
#include "platform/WinCryptMsg.h"
#include "platform/WinKernel.h"

namespace {

const DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

void lastErrorText(const char* prefix, StringBuffer& out) {
  out.setString(prefix);
  out.appendLastError();
}

}  // namespace

// The user name decides machineKeysets, and through it which stores fillLookupStoreLocations
// lists, so the name must be read first.
ZV_Crypt::ZV_Crypt()
    : machineKeysets(false),
      signerCert(nullptr),
      csp(nullptr),
      hashAlg(nullptr),
      encryptionAlg(nullptr),
      lookupStoresOnly(false),
      messageType(0) {
  getUserName(userName);
  // Web server accounts keep their keys in the machine's key sets.
  machineKeysets = userName.beginsWith("IWAM_") || userName.beginsWith("IUSR_");
}

ZV_Crypt::~ZV_Crypt() {
  if (signerCert != nullptr) CertFreeCertificateContext(signerCert);
  delete csp;
  delete hashAlg;
  delete encryptionAlg;
}

// Takes ownership of sp and deletes the provider held before. Passing the held one again must
// change nothing, or it would be deleted while still in use; null just drops the current provider.
void ZV_Crypt::setCsp(CryptoSP* sp) {
  if (sp == csp) return;
  delete csp;
  csp = sp;
}

// Takes ownership as setCsp does, but null is ignored, so a failed lookup cannot clear the
// algorithm in use.
void ZV_Crypt::setHashAlg(CryptoAlg* alg) {
  if (alg == nullptr || alg == hashAlg) return;
  delete hashAlg;
  hashAlg = alg;
}

void ZV_Crypt::setEncryptionAlg(CryptoAlg* alg) {
  if (alg == nullptr || alg == encryptionAlg) return;
  delete encryptionAlg;
  encryptionAlg = alg;
}

// Hands out a new reference, which the receiver frees with CertFreeCertificateContext; the
// object's own reference stays until the destructor.
PCCERT_CONTEXT ZV_Crypt::getSignerCertificate() {
  return signerCert != nullptr ? CertDuplicateCertificateContext(signerCert) : nullptr;
}

// CryptoAPI calls this to get the certificate for checking a signature and frees what it returns,
// hence the duplicate from getSignerCertificate. arg is the ZV_Crypt that decodeMessage sets as
// pvGetArg.
PCCERT_CONTEXT ZV_Crypt::signerCertCallback(void* arg, DWORD encoding, PCERT_INFO signerId, HCERTSTORE msgStore) {
  (void)encoding;
  (void)signerId;
  (void)msgStore;
  if (arg == nullptr) return nullptr;
  return static_cast<ZV_Crypt*>(arg)->getSignerCertificate();
}

// Failure to get a provider shows only in the log: the provider and algorithms held before then
// stay in place.
void ZV_Crypt::acquireCsp(const CryptoSettings2& prefs, bool verifyContext, LogBase& log) {
  CryptoSP* sp = CryptoSP::SmartAcquireCSP(prefs.providerName.getString(), prefs.keyContainer.getString(),
                                           verifyContext, prefs.machineKeyset, log, false);
  if (sp == nullptr) {
    StringBuffer text;
    text.appendLastError();
    log.logError(text.getString());
    log.logError("Cannot create CSP according to preferences.");
    log.logData("provider", prefs.providerName.getString());
    log.logData("keyContainer", prefs.keyContainer.getString());
    log.logDataLong("machineKeyset", prefs.machineKeyset ? 1 : 0);
    log.logDataHex("providerType", prefs.providerType);
    log.logError("No CSP created.");
    return;
  }
  setCsp(sp);
  if (prefs.hashAlgorithm.getSize() != 0) {
    CryptoAlg* h = csp->findHashAlg(prefs.hashAlgorithm.getString());
    if (h == nullptr) h = csp->chooseHashAlg();
    if (h == nullptr)
      log.logInfo("No hash algorithm found in requested CSP");
    else
      setHashAlg(h);
  }
  if (prefs.encryptionAlgorithm.getSize() != 0) {
    CryptoAlg* e = csp->findEncryptionAlg(prefs.encryptionAlgorithm.getString(), log);
    if (e == nullptr) {
      log.logError("Failed to get requested encryption algorithm");
      log.logData("requested_algorithm", prefs.encryptionAlgorithm.getString());
      e = csp->firstEncryptionAlg();
      if (e == nullptr) {
        log.logInfo("No encryption algorithm found in requested CSP");
        return;
      }
    }
    log.logData("using_algorithm", e->name.getString());
    setEncryptionAlg(e);
  }
}

HCRYPTPROV ZV_Crypt::getProviderHandle(const char* containerName, bool verifyContext, bool machineKeyset,
                                       LogBase& log) {
  // The arguments count only when no provider is held; one set earlier is used whatever container
  // or key set is asked for. The acquired provider is kept for later calls.
  if (csp == nullptr) setCsp(CryptoSP::AcquireCSP(nullptr, containerName, verifyContext, machineKeyset, log));
  return csp != nullptr ? csp->getHandle() : 0;
}

bool ZV_Crypt::encryptData(const uint8_t* data, uint32_t size, DataBuffer& out, const ExtPtrArray& recipients,
                           LogBase& log) {
  // Empty content is enveloped like any other, so that it decrypts to nothing; only a
  // size without its bytes is refused.
  if (data == nullptr && size != 0) {
    log.logError("Nothing to encrypt");
    return false;
  }
  const int count = recipients.getSize();
  for (int i = 0; i < count; ++i) {
    if (recipients.elementAt(i) == nullptr) {
      log.logError("Internal error with certificate array.");
      return false;
    }
  }
  StringBuffer user;
  getUserName(user);
  log.logData("logged_on_user", user.getString());
  const HCRYPTPROV prov = getProviderHandle(user.getString(), true, false, log);
  if (prov == 0) {
    log.logError("Failed to get Cryptographic Service Provider");
    return false;
  }
  log.logData("csp", csp->getName());
  log.logDataLong("numCerts", count);
  // CryptEncryptMessage wants a plain array. The entries are borrowed from recipients, so nothing
  // is freed here.
  std::vector<PCCERT_CONTEXT> contexts;
  for (int i = 0; i < count; ++i) {
    auto cert = static_cast<PCCERT_CONTEXT>(recipients.elementAt(i));
    StringBuffer subject;
    certSubjectX500(cert, subject);
    log.logData("cert_subject", subject.getString());
    contexts.push_back(cert);
  }
  if (contexts.empty()) {
    log.logError("No encryption certificates were specified.");
    return false;
  }
  // The provider's first cipher becomes the object's own choice here, so later calls use it too.
  if (encryptionAlg == nullptr) setEncryptionAlg(csp->firstEncryptionAlg());

  StringBuffer oid;
  DWORD bits = 128;
  if (encryptionAlg != nullptr) {
    if (!encryptionAlg->algNameToOid(oid))
      log.logError("Unsupported encryption algorithm.  Please contact Zorvane Software for support.");
    log.logData("alg_name", encryptionAlg->name.getString());
    log.logDataLong("alg_bits", static_cast<int32_t>(encryptionAlg->keyBits));
    bits = encryptionAlg->keyBits;
  } else {
    // A provider without ciphers: RC2 at 128 bits.
    log.logError("No encryption algorithm was specified.");
    log.logInfo("Adding RC2CBC parameter (2)");
    oid.setString(szOID_RSA_RC2CBC);
  }

  // para keeps pointers to params, rc4Aux and the text in oid, so all three must stay in place and
  // unchanged until the second CryptEncryptMessage call has returned.
  BYTE params[500];
  DWORD paramSize = 0;
  CMSG_RC4_AUX_INFO rc4Aux{};
  void* aux = nullptr;
  if (oid.equals(szOID_RSA_RC4)) {
    BYTE salt[11] = {0};
    CRYPT_DATA_BLOB blob{sizeof salt, salt};
    paramSize = sizeof params;
    if (!CryptEncodeObject(kEncoding, X509_OCTET_STRING, &blob, params, &paramSize)) paramSize = 0;
    rc4Aux.cbSize = 8;
    rc4Aux.dwBitLen = 88;
    aux = &rc4Aux;
  } else if (oid.equals(szOID_RSA_RC2CBC)) {
    if (encryptionAlg != nullptr) log.logInfo("Adding RC2CBC parameter (1)");
    log.logDataLong("numBits", static_cast<int32_t>(bits));
    CRYPT_RC2_CBC_PARAMETERS rc2{};
    // The RC2 parameters carry the effective key size as a version code, not as a bit count. A
    // keyBits of 64 selects CRYPT_RC2_64BIT_VERSION; a size not listed selects the 40-bit code.
    rc2.dwVersion = bits == 128  ? CRYPT_RC2_128BIT_VERSION
                    : bits == 64 ? CRYPT_RC2_64BIT_VERSION
                    : bits == 56 ? CRYPT_RC2_56BIT_VERSION
                                 : CRYPT_RC2_40BIT_VERSION;
    rc2.fIV = TRUE;  // eight zero bytes
    paramSize = sizeof params;
    if (!CryptEncodeObject(kEncoding, szOID_RSA_RC2CBC, &rc2, params, &paramSize)) paramSize = 0;
    log.logDataLong("sizeofParams", static_cast<int32_t>(paramSize));
  }
  log.logData("encryptOid", oid.getString());

  CRYPT_ENCRYPT_MESSAGE_PARA para{};
  para.cbSize = sizeof para;
  para.dwMsgEncodingType = kEncoding;
  para.hCryptProv = prov;
  para.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(oid.getString());
  para.ContentEncryptionAlgorithm.Parameters.cbData = paramSize;
  para.ContentEncryptionAlgorithm.Parameters.pbData = paramSize != 0 ? params : nullptr;
  para.pvEncryptionAuxInfo = aux;
  para.dwFlags = 0;
  para.dwInnerContentType = 0;

  DWORD needed = 0;
  if (!CryptEncryptMessage(&para, static_cast<DWORD>(contexts.size()), contexts.data(), data, size, nullptr,
                           &needed)) {
    // Read at once, before logging can replace it.
    const DWORD code = GetLastError();
    log.logDataHex("dwLastError", code);
    StringBuffer text("encryptData.1: ");
    text.appendWindowsError(code);
    log.logError(text.getString());
    if (code == CRYPT_E_UNKNOWN_ALGO) {
      log.logError("This content-encryption algorithm cannot be used in this build");
      log.logData("unusableOid", oid.getString());
    }
    return false;
  }
  DataBuffer encoded;
  if (!encoded.ensureCapacity(needed)) {
    log.logError("Out of memory for the encrypted message");
    return false;
  }
  // Goes in as the buffer's size and comes back as the bytes written, which may be fewer than the
  // first call announced.
  DWORD got = needed;
  if (!CryptEncryptMessage(&para, static_cast<DWORD>(contexts.size()), contexts.data(), data, size,
                           const_cast<BYTE*>(encoded.getData()), &got)) {
    StringBuffer text;
    lastErrorText("encryptData.2: ", text);
    log.logError(text.getString());
    return false;
  }
  if (got > needed) {
    log.logError("encryptData.2: the message grew between the two calls");
    return false;
  }
  encoded.setSize(got);
  // out is replaced only now, so a failed encryption leaves the caller's content as it was.
  out.clear();
  out.appendDb(encoded);
  return true;
}

// Collects the store handles to search for decryption keys. Those from stores still belong to
// their CryptStore objects; extra, if not null, was opened here and the caller must close it once
// the handles are no longer used.
bool ZV_Crypt::buildStoreSet(const ExtPtrArray* stores, std::vector<HCERTSTORE>& handles, HCERTSTORE& extra,
                             LogBase& log) {
  extra = nullptr;
  const int count = stores != nullptr ? stores->getSize() : 0;
  log.logDataLong("NumLookupCertStores", count);
  bool hasCurrentUser = false;
  for (int i = 0; i < count; ++i) {
    auto* s = static_cast<CryptStore*>(stores->elementAt(i));
    if (s != nullptr && s->isCurrentUserStore()) hasCurrentUser = true;
  }
  // The user's MY store is added when the list is empty, whatever lookupStoresOnly says, or when
  // the list lacks a current-user store and lookupStoresOnly is off. A list with one machine store
  // thus gives two handles if both open, or one with lookupStoresOnly set.
  if (count == 0 || (!lookupStoresOnly && !hasCurrentUser)) {
    extra = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG,
                          u"MY");
    if (extra == nullptr && count == 0) {
      StringBuffer text;
      text.appendLastError();
      log.logError(text.getString());
      return false;
    }
  }
  for (int i = 0; i < count; ++i) {
    auto* s = static_cast<CryptStore*>(stores->elementAt(i));
    if (s != nullptr && s->getStoreHandle() != nullptr) handles.push_back(s->getStoreHandle());
  }
  if (extra != nullptr) handles.push_back(extra);
  log.logDataLong("NumCertStores", static_cast<int32_t>(handles.size()));
  return true;
}

// Opens an enveloped message with a private key found through the stores. On success cert, if
// wanted, receives the certificate whose key was used, and the caller frees it.
bool ZV_Crypt::decryptMessage(const uint8_t* data, uint32_t size, DataBuffer& out, const ExtPtrArray* stores,
                              PCCERT_CONTEXT* cert, LogBase& log) {
  log.logInfo("Decrypting message...");
  if (cert != nullptr) *cert = nullptr;
  std::vector<HCERTSTORE> handles;
  HCERTSTORE extra = nullptr;
  if (!buildStoreSet(stores, handles, extra, log)) return false;
  CRYPT_DECRYPT_MESSAGE_PARA para{};
  para.cbSize = sizeof para;
  para.dwMsgAndCertEncodingType = kEncoding;
  para.cCertStore = static_cast<DWORD>(handles.size());
  para.rghCertStore = handles.data();
  bool ok = false;
  DWORD needed = 0;
  // The first failure is silent: the decoding that follows logs its own lines.
  if (CryptDecryptMessage(&para, data, size, nullptr, &needed, nullptr)) {
    DataBuffer plain;
    // Empty content has needed = 0. One byte is reserved then, because a null buffer would turn
    // the second call into another size query.
    if (plain.ensureCapacity(needed != 0 ? needed : 1)) {
      DWORD got = needed;
      PCCERT_CONTEXT exchange = nullptr;
      ok = CryptDecryptMessage(&para, data, size, const_cast<BYTE*>(plain.getData()), &got, &exchange) != FALSE;
      if (exchange != nullptr) {
        if (cert != nullptr)
          *cert = exchange;
        else
          CertFreeCertificateContext(exchange);
      }
      if (ok && got > needed) {
        log.logError("decryptMessage: the content grew between the two calls");
        ok = false;
      }
      if (ok) {
        plain.setSize(got);
        out.clear();
        out.appendDb(plain);
        messageType = CMSG_ENVELOPED;
      }
    }
  }
  // Closing with flag 0 leaves a certificate handed out from this store usable: the system keeps
  // the store's memory until its contexts are freed.
  if (extra != nullptr) CertCloseStore(extra, 0);
  return ok;
}

// The fallback for what decryptMessage cannot open: signed messages and other types go through
// CryptDecodeMessage, which decrypts or verifies as the type requires. wasSigned tells the type
// found; whether the decoding succeeded is the return value.
bool ZV_Crypt::decodeMessage(const uint8_t* data, uint32_t size, DataBuffer& out, const ExtPtrArray* stores,
                             PCCERT_CONTEXT* cert, LogBase& log, bool& wasSigned) {
  log.logInfo("Decoding message...");
  wasSigned = false;
  if (cert != nullptr) *cert = nullptr;
  std::vector<HCERTSTORE> handles;
  HCERTSTORE extra = nullptr;
  if (!buildStoreSet(stores, handles, extra, log)) return false;
  CRYPT_DECRYPT_MESSAGE_PARA decryptPara{};
  decryptPara.cbSize = sizeof decryptPara;
  decryptPara.dwMsgAndCertEncodingType = kEncoding;
  decryptPara.cCertStore = static_cast<DWORD>(handles.size());
  decryptPara.rghCertStore = handles.data();
  CRYPT_VERIFY_MESSAGE_PARA verifyPara{};
  verifyPara.cbSize = sizeof verifyPara;
  verifyPara.dwMsgAndCertEncodingType = kEncoding;
  verifyPara.hCryptProv = 0;
  // Without a signer certificate the callback stays null and CryptoAPI looks for the signer among
  // the certificates in the message itself.
  if (signerCert != nullptr) {
    verifyPara.pfnGetSignerCertificate = &ZV_Crypt::signerCertCallback;
    verifyPara.pvGetArg = this;
  }
  DWORD type = 0, inner = 0, needed = 0;
  bool ok = false;
  // The type mask has all bits set, so no message type is ruled out; type reports the one found.
  if (!CryptDecodeMessage(0xFFFFFFFFu, &decryptPara, &verifyPara, 0, data, size, 0, &type, &inner, nullptr, &needed,
                          nullptr, nullptr)) {
    StringBuffer text;
    lastErrorText("decodeMessage.1: ", text);
    log.logError(text.getString());
  } else {
    DataBuffer decoded;
    if (decoded.ensureCapacity(needed != 0 ? needed : 1)) {
      DWORD got = needed;
      PCCERT_CONTEXT exchange = nullptr, signer = nullptr;
      ok = CryptDecodeMessage(0xFFFFFFFFu, &decryptPara, &verifyPara, 0, data, size, 0, &type, &inner,
                              const_cast<BYTE*>(decoded.getData()), &got, &exchange, &signer) != FALSE;
      if (!ok) {
        StringBuffer text;
        lastErrorText("decodeMessage.2: ", text);
        log.logError(text.getString());
      }
      if (type == CMSG_SIGNED) {
        log.logInfo("decoded signed message.");
        wasSigned = true;
      }
      if (exchange != nullptr) {
        if (cert != nullptr)
          *cert = exchange;
        else
          CertFreeCertificateContext(exchange);
      }
      // cert has room for one certificate: the recipient's comes first, and the signer's is handed
      // out only when there is none. One not handed out is freed here.
      if (signer != nullptr) {
        if (cert != nullptr && *cert == nullptr)
          *cert = signer;
        else
          CertFreeCertificateContext(signer);
      }
      if (ok && got > needed) {
        log.logError("decodeMessage.2: the content grew between the two calls");
        ok = false;
      }
      if (ok) {
        decoded.setSize(got);
        out.clear();
        out.appendDb(decoded);
        messageType = type;
        log.logDataLong("DecodedMessageSize", static_cast<int32_t>(got));
      }
    }
  }
  if (extra != nullptr) CertCloseStore(extra, 0);
  return ok;
}

bool ZV_Crypt::decrypt(const uint8_t* data, uint32_t size, DataBuffer& out, const ExtPtrArray* stores,
                       PCCERT_CONTEXT* cert, LogBase& log, bool& wasSigned) {
  wasSigned = false;
  messageType = 0;
  if (data == nullptr || size == 0) {
    log.logError("No data to decrypt");
    return false;
  }
  // A message that is only signed fails here and is then opened by decodeMessage.
  if (decryptMessage(data, size, out, stores, cert, log)) return true;
  return decodeMessage(data, size, out, stores, cert, log, wasSigned);
}

// Lists the store locations in a fixed order and reports where the two system ones landed. From an
// empty list that is 0 and 3; with machineKeysets the two presets are left out and it is 0 and 1.
// A position is -1 if its location could not be added.
void ZV_Crypt::fillLookupStoreLocations(ExtPtrArray& locations, int& localMachinePos, int& currentUserPos) {
  auto add = [&locations](void (CryptStoreLocation::*set)()) -> int {
    CryptStoreLocation* s = new (std::nothrow) CryptStoreLocation();
    if (s == nullptr) return -1;
    (s->*set)();
    if (!locations.appendPtr(s)) {
      delete s;
      return -1;
    }
    return locations.getSize() - 1;
  };
  localMachinePos = add(&CryptStoreLocation::setLocalMachineSystem);
  if (!machineKeysets) {
    add(&CryptStoreLocation::setMakerStorePreset);
    add(&CryptStoreLocation::setAddressBookPreset);
  }
  currentUserPos = add(&CryptStoreLocation::setCurrentUserSystem);
}

void buildLookupStores(ExtPtrArray& stores, bool readOnly, int& localMachinePos, int& currentUserPos, LogBase& log) {
  localMachinePos = -1;
  currentUserPos = -1;
  ZV_Crypt probe;
  ExtPtrArray locations;
  int lm = -1, cu = -1;
  probe.fillLookupStoreLocations(locations, lm, cu);
  for (int i = 0; i < locations.getSize(); ++i) {
    auto* where = static_cast<CryptStoreLocation*>(locations.elementAt(i));
    CryptStore* store = where != nullptr ? where->openStore(readOnly, log) : nullptr;
    if (store == nullptr) continue;
    if (!stores.appendPtr(store)) {
      delete store;
      continue;
    }
    // Positions must be translated, as locations that fail to open leave no gap: with stores empty
    // at the start, if the second of four fails, the current-user store moves from 3 to 2. A
    // location that was not listed has -1, which never equals i.
    if (i == lm) localMachinePos = stores.getSize() - 1;
    if (i == cu) currentUserPos = stores.getSize() - 1;
  }
  locations.removeAllObjects();
}

void ZV_Crypt::certSubjectX500(PCCERT_CONTEXT cert, StringBuffer& out) {
  out.clear();
  if (cert == nullptr || cert->pCertInfo == nullptr) return;
  // The count includes the terminating null, so a result of 1 is an empty name.
  const DWORD n = CertNameToStrA(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, nullptr, 0);
  if (n < 2) return;
  std::vector<char> text(n);
  if (CertNameToStrA(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_X500_NAME_STR, text.data(), n) >= 2)
    out.append(text.data());
}

void ZV_Crypt::certSubjectSimpleName(PCCERT_CONTEXT cert, XString& out) {
  out.clear();
  if (cert == nullptr || cert->pCertInfo == nullptr) return;
  const DWORD n = CertNameToStrA(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_SIMPLE_NAME_STR, nullptr, 0);
  if (n < 2) return;
  std::vector<char> text(n);
  if (CertNameToStrA(X509_ASN_ENCODING, &cert->pCertInfo->Subject, CERT_SIMPLE_NAME_STR, text.data(), n) >= 2)
    out.appendAnsi(text.data());
}

void ZV_Crypt::certKeyAlgorithmName(PCCERT_CONTEXT cert, StringBuffer& out) {
  out.clear();
  if (cert == nullptr || cert->pCertInfo == nullptr) return;
  const char* oid = cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  // Key types other than RSA come back as their dotted OID, such as 1.2.840.10045.2.1 for elliptic
  // curves.
  if (oid != nullptr) out.append(strcmp(oid, szOID_RSA_RSA) == 0 ? "RSA" : oid);
}

bool ZV_Crypt::certSha1Hex(PCCERT_CONTEXT cert, StringBuffer& out) {
  out.clear();
  BYTE hash[20];
  DWORD size = sizeof hash;
  // size goes in as the buffer's room and comes back as the bytes stored; a SHA-1 hash is exactly
  // 20. On success out holds 40 hex digits, and on failure here it stays empty.
  if (cert == nullptr || !CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size) ||
      size != sizeof hash)
    return false;
  bytesToHexUpper(hash, size, out);
  return true;
}
