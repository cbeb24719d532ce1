// Certificate contexts and their properties, and the hand-over to the security package.
#include "platform/WinCert.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/CertBridge.h"
#include "platform/WinCertImpl.h"
#include "platform/WinKernel.h"
#include "platform/ZvConvert.h"

using namespace zvplat::wincert;

namespace {

void copyBytes(std::vector<BYTE>& into, const unsigned char* p, int n) {
  into.assign(p, p + (n > 0 ? n : 0));
}

template <typename T, typename F>
void encodeTo(std::vector<BYTE>& out, T* value, F encoder) {
  unsigned char* p = nullptr;
  const int n = encoder(value, &p);
  if (n > 0) out.assign(p, p + n);
  OPENSSL_free(p);
}

}  // namespace

namespace zvplat::wincert {

void destroyContext(CertImpl* c) {
  X509_free(c->d->x509);
  delete c->d;
  delete c;
}

std::string oidText(const ASN1_OBJECT* obj) {
  char buf[128];
  const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1)
               : std::string();
}

// A context for the certificate (which it takes over), added to the store when given.
CertImpl* makeContext(X509* x, StoreImpl* store) {
  auto* c = new (std::nothrow) CertImpl();
  if (c == nullptr) {
    X509_free(x);
    return nullptr;
  }
  c->d = new (std::nothrow) CertData();
  if (c->d == nullptr) {
    delete c;
    X509_free(x);
    return nullptr;
  }
  CertData& d = *c->d;
  d.x509 = x;
  encodeTo(d.der, x, i2d_X509);
  encodeTo(d.issuer, X509_get_issuer_name(x), i2d_X509_NAME);
  encodeTo(d.subject, X509_get_subject_name(x), i2d_X509_NAME);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(x);
  // CryptoAPI keeps the serial number least significant byte first.
  d.serial.assign(serial->data, serial->data + serial->length);
  std::vector<BYTE> reversed(d.serial.rbegin(), d.serial.rend());
  d.serial.swap(reversed);

  X509_PUBKEY* pub = X509_get_X509_PUBKEY(x);
  ASN1_OBJECT* keyAlg = nullptr;
  const unsigned char* keyBytes = nullptr;
  int keyLen = 0;
  X509_PUBKEY_get0_param(&keyAlg, &keyBytes, &keyLen, nullptr, pub);
  copyBytes(d.publicKey, keyBytes, keyLen);
  d.oids.push_back(keyAlg != nullptr ? oidText(keyAlg) : std::string());
  const X509_ALGOR* sigAlg = nullptr;
  X509_get0_signature(nullptr, &sigAlg, x);
  const ASN1_OBJECT* sigObj = nullptr;
  X509_ALGOR_get0(&sigObj, nullptr, nullptr, sigAlg);
  d.oids.push_back(sigObj != nullptr ? oidText(sigObj) : std::string());

  const int extCount = X509_get_ext_count(x);
  d.extValues.resize(static_cast<size_t>(extCount > 0 ? extCount : 0));
  for (int i = 0; i < extCount; ++i) {
    X509_EXTENSION* e = X509_get_ext(x, i);
    d.oids.push_back(oidText(X509_EXTENSION_get_object(e)));
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
    copyBytes(d.extValues[static_cast<size_t>(i)], ASN1_STRING_get0_data(v), ASN1_STRING_length(v));
  }
  for (int i = 0; i < extCount; ++i) {
    CERT_EXTENSION ext{};
    ext.pszObjId = d.oids[static_cast<size_t>(i) + 2].data();
    ext.fCritical = X509_EXTENSION_get_critical(X509_get_ext(x, i)) ? TRUE : FALSE;
    ext.Value.cbData = static_cast<DWORD>(d.extValues[static_cast<size_t>(i)].size());
    ext.Value.pbData = d.extValues[static_cast<size_t>(i)].data();
    d.extensions.push_back(ext);
  }

  CERT_INFO& info = c->info;
  info.dwVersion = static_cast<DWORD>(X509_get_version(x));
  info.SerialNumber = {static_cast<DWORD>(d.serial.size()), d.serial.data()};
  info.SignatureAlgorithm.pszObjId = d.oids[1].data();
  info.Issuer = {static_cast<DWORD>(d.issuer.size()), d.issuer.data()};
  info.Subject = {static_cast<DWORD>(d.subject.size()), d.subject.data()};
  info.SubjectPublicKeyInfo.Algorithm.pszObjId = d.oids[0].data();
  info.SubjectPublicKeyInfo.PublicKey = {static_cast<DWORD>(d.publicKey.size()), d.publicKey.data(), 0};
  info.cExtension = static_cast<DWORD>(d.extensions.size());
  info.rgExtension = d.extensions.empty() ? nullptr : d.extensions.data();

  c->ctx.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  c->ctx.pbCertEncoded = d.der.data();
  c->ctx.cbCertEncoded = static_cast<DWORD>(d.der.size());
  c->ctx.pCertInfo = &c->info;
  if (store != nullptr) {
    d.store = store;
    d.inStore = true;
    d.refs.store(0);
    c->ctx.hCertStore = store;
    std::lock_guard<std::mutex> g(store->lock);
    store->certs.push_back(c);
  }
  return c;
}

void addRef(CertImpl* c) {
  c->d->refs.fetch_add(1);
  if (c->d->store != nullptr) c->d->store->refs.fetch_add(1);
}

void releaseContext(CertImpl* c) {
  if (c == nullptr) return;
  StoreImpl* store = c->d->store;
  const bool last = c->d->refs.fetch_sub(1) == 1;
  // Taken out of its store: nothing else will free it.
  if (last && (store == nullptr || !c->d->inStore)) destroyContext(c);
  releaseStore(store);
}

StoreImpl* newStore() { return new (std::nothrow) StoreImpl(); }

}  // namespace zvplat::wincert

namespace zvplat {

PCCERT_CONTEXT certContextWithChain(X509* leaf, STACK_OF(X509)* chain) {
  StoreImpl* store = newStore();
  if (store == nullptr || leaf == nullptr) {
    releaseStore(store);
    return nullptr;
  }
  X509_up_ref(leaf);
  PCCERT_CONTEXT result = nullptr;
  storeAdd(store, leaf, &result);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    if (X509_cmp(c, leaf) == 0) continue;
    X509_up_ref(c);
    storeAdd(store, c, nullptr);
  }
  CertCloseStore(store, 0);
  return result;
}

X509* certX509(PCCERT_CONTEXT context) { return context != nullptr ? impl(context)->d->x509 : nullptr; }

EVP_PKEY* linkedPrivateKey(PCCERT_CONTEXT context) {
  DWORD size = 0;
  if (context == nullptr || !CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size))
    return nullptr;
  std::vector<BYTE> block(size);
  if (!CertGetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size)) return nullptr;
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
  std::string name;
  if (info->pwszContainerName == nullptr || !utf16ToUtf8(info->pwszContainerName, name) || name.empty() ||
      name.find('/') != std::string::npos || name == "." || name == "..")
    return nullptr;
  const bool machine = (info->dwFlags & 0x20u) != 0;
  const char* set = getenv(machine ? "ZORVANE_KEY_CONTAINERS_MACHINE" : "ZORVANE_KEY_CONTAINERS_USER");
  std::string root;
  if (set != nullptr && *set != '\0') {
    root = set;
  } else if (machine) {
    root = "/var/lib/zorvane/keys";
  } else {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    const char* home = getenv("HOME");
    root = xdg != nullptr && *xdg != '\0' ? std::string(xdg) + "/zorvane/keys"
                                          : std::string(home != nullptr ? home : ".") + "/.config/zorvane/keys";
  }
  FILE* f = fopen((root + "/" + name + ".key").c_str(), "rb");
  if (f == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  // The key must belong to the certificate.
  if (key != nullptr && X509_check_private_key(impl(context)->d->x509, key) != 1) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  return key;
}

}  // namespace zvplat

// ---------------- contexts ----------------

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD length) {
  (void)encoding;
  if (encoded == nullptr || length == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const unsigned char* p = encoded;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(length));
  if (x == nullptr) {
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return nullptr;
  }
  CertImpl* c = makeContext(x, nullptr);
  return c != nullptr ? &c->ctx : nullptr;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
  if (context != nullptr) addRef(impl(context));
  return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (context != nullptr) releaseContext(impl(context));
  return TRUE;
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, void* data, DWORD* size) {
  if (context == nullptr || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CertData& d = *impl(context)->d;
  std::vector<BYTE> value;
  if (propId == CERT_SHA1_HASH_PROP_ID || propId == CERT_MD5_HASH_PROP_ID) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (!X509_digest(d.x509, propId == CERT_SHA1_HASH_PROP_ID ? EVP_sha1() : EVP_md5(), md, &n)) {
      SetLastError(0x80090020u);
      return FALSE;
    }
    value.assign(md, md + n);
  } else {
    std::lock_guard<std::mutex> g(d.lock);
    auto it = d.properties.find(propId);
    if (it == d.properties.end()) {
      SetLastError(CRYPT_E_NOT_FOUND);
      return FALSE;
    }
    value = it->second;
  }
  if (propId == CERT_KEY_PROV_INFO_PROP_ID && data != nullptr && *size >= value.size()) {
    // Flat copy: the record's pointers are offsets into its own bytes.
    memcpy(data, value.data(), value.size());
    auto* rec = static_cast<CRYPT_KEY_PROV_INFO*>(data);
    auto* base = static_cast<BYTE*>(data);
    rec->pwszContainerName = rec->pwszContainerName != nullptr
                                 ? reinterpret_cast<LPWSTR>(base + reinterpret_cast<uintptr_t>(rec->pwszContainerName))
                                 : nullptr;
    rec->pwszProvName =
        rec->pwszProvName != nullptr ? reinterpret_cast<LPWSTR>(base + reinterpret_cast<uintptr_t>(rec->pwszProvName))
                                     : nullptr;
    rec->cProvParam = 0;
    rec->rgProvParam = nullptr;
    *size = static_cast<DWORD>(value.size());
    return TRUE;
  }
  if (data == nullptr) {
    *size = static_cast<DWORD>(value.size());
    return TRUE;
  }
  if (*size < value.size()) {
    *size = static_cast<DWORD>(value.size());
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  memcpy(data, value.data(), value.size());
  *size = static_cast<DWORD>(value.size());
  return TRUE;
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId, DWORD flags, const void* data) {
  (void)flags;
  if (context == nullptr || propId == CERT_SHA1_HASH_PROP_ID || propId == CERT_MD5_HASH_PROP_ID) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CertImpl* self = impl(context);
  CertData& d = *self->d;
  std::lock_guard<std::mutex> g(d.lock);
  StoreImpl* home = d.inStore ? d.store : nullptr;
  if (home != nullptr && home->readOnly && home->backing != StoreImpl::kMemory) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (data == nullptr) {
    d.properties.erase(propId);
    if (home != nullptr && propId == CERT_KEY_PROV_INFO_PROP_ID) persistKeyProv(home, self, nullptr);
    return TRUE;
  }
  std::vector<BYTE> value;
  if (propId == CERT_KEY_PROV_INFO_PROP_ID) {
    const auto* rec = static_cast<const CRYPT_KEY_PROV_INFO*>(data);
    const size_t head = (sizeof(CRYPT_KEY_PROV_INFO) + 7) & ~static_cast<size_t>(7);
    const size_t containerChars = rec->pwszContainerName != nullptr ? zvplat::utf16Length(rec->pwszContainerName) + 1 : 0;
    const size_t provChars = rec->pwszProvName != nullptr ? zvplat::utf16Length(rec->pwszProvName) + 1 : 0;
    value.resize(head + (containerChars + provChars) * sizeof(char16_t));
    CRYPT_KEY_PROV_INFO copy = *rec;
    copy.cProvParam = 0;
    copy.rgProvParam = nullptr;
    size_t at = head;
    if (containerChars != 0) {
      memcpy(value.data() + at, rec->pwszContainerName, containerChars * sizeof(char16_t));
      copy.pwszContainerName = reinterpret_cast<LPWSTR>(at);
      at += containerChars * sizeof(char16_t);
    }
    if (provChars != 0) {
      memcpy(value.data() + at, rec->pwszProvName, provChars * sizeof(char16_t));
      copy.pwszProvName = reinterpret_cast<LPWSTR>(at);
    }
    memcpy(value.data(), &copy, sizeof copy);
  } else {
    const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(data);
    value.assign(blob->pbData, blob->pbData + blob->cbData);
  }
  if (home != nullptr && propId == CERT_KEY_PROV_INFO_PROP_ID && !persistKeyProv(home, self, &value)) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  d.properties[propId] = std::move(value);
  return TRUE;
}
