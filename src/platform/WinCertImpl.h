// Inside the certificate services only: the records behind contexts and stores, shared by
// the files that hold the contexts, the stores, the names and the chains.
#pragma once

#include <openssl/x509.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/WinCert.h"
#include "platform/WinRegistry.h"

namespace zvplat::wincert {

struct StoreImpl;

// What a context carries besides its public record.
struct CertData {
  X509* x509 = nullptr;
  // Outside references (a store's own list does not count).
  std::atomic<int> refs{1};
  StoreImpl* store = nullptr;
  bool inStore = false;
  std::vector<BYTE> der;
  std::vector<BYTE> issuer;
  std::vector<BYTE> subject;
  std::vector<BYTE> serial;
  std::vector<BYTE> publicKey;
  std::deque<std::string> oids;
  std::vector<std::vector<BYTE>> extValues;
  std::vector<CERT_EXTENSION> extensions;
  std::map<DWORD, std::vector<BYTE>> properties;
  std::mutex lock;
};

// Standard layout, so a context pointer is also a pointer to this.
struct CertImpl {
  CERT_CONTEXT ctx;
  CERT_INFO info;
  CertData* d;
};

// A store lives while its handle is open or any of its certificates is referenced
// from outside: every outside reference on one of its contexts is also a reference on
// the store, so a context keeps its hCertStore (and the certificates beside it) valid
// after CertCloseStore.
struct StoreImpl {
  std::atomic<int> refs{1};
  std::mutex lock;
  std::vector<CertImpl*> certs;
  // Where a persistent store writes through to.
  enum Backing { kMemory, kDirectory, kRegistry, kFile } backing = kMemory;
  bool readOnly = false;
  std::string directory;
  HKEY key = nullptr;     // the store's Certificates key, owned
  HANDLE file = nullptr;  // the caller's
};

void destroyContext(CertImpl* c);
void releaseStore(StoreImpl* s);

inline CertImpl* impl(PCCERT_CONTEXT c) { return reinterpret_cast<CertImpl*>(const_cast<CERT_CONTEXT*>(c)); }

std::string oidText(const ASN1_OBJECT* obj);

// A context for the certificate (which it takes over), added to the store when given.
CertImpl* makeContext(X509* x, StoreImpl* store);
void addRef(CertImpl* c);
void releaseContext(CertImpl* c);

StoreImpl* newStore();
CertImpl* storeAdd(StoreImpl* s, X509* x, PCCERT_CONTEXT* added);
// Keeps (or, with no bytes, drops) a certificate's private-key link where it lives.
bool persistKeyProv(StoreImpl* s, CertImpl* c, const std::vector<BYTE>* bytes);

}  // namespace zvplat::wincert
