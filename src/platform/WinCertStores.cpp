// Certificate stores: memory stores, and the persistent ones (system stores as
// directories, registry and file stores) that every change writes through to.
#include <dirent.h>
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/WinCert.h"
#include "platform/WinCertImpl.h"
#include "platform/WinFile.h"
#include "platform/WinKernel.h"
#include "platform/WinRegistry.h"
#include "platform/ZvConvert.h"

using namespace zvplat::wincert;

namespace zvplat::wincert {

// fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
// Outside references on contexts also count on the store, so none of its listed certificates can
// still be in use here. The registry key is closed with the store; a file handle stays open, since
// it is the caller's.
void releaseStore(StoreImpl* s) {
  if (s == nullptr || s->refs.fetch_sub(1) != 1) return;
  for (CertImpl* c : s->certs) destroyContext(c);
  if (s->key != nullptr) RegCloseKey(s->key);
  delete s;
}

CertImpl* storeAdd(StoreImpl* s, X509* x, PCCERT_CONTEXT* added) {
  CertImpl* c = makeContext(x, s);
  if (c == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (added != nullptr) {
    // The caller gets a reference of its own and must release it. Without this, the context is
    // held by the store's list alone.
    addRef(c);
    *added = &c->ctx;
  }
  return c;
}

}  // namespace zvplat::wincert

namespace {

// ---- persistent stores ----

std::string sha1Hex(const CertImpl* c) {
  // The digest names the certificate's file or registry key: 40 uppercase hex digits, with byte
  // 0x3A giving "3A". The same certificate always gets the same name, so storing it again
  // overwrites its entry and makes no second one.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(c->d->x509, EVP_sha1(), md, &n);
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

bool writeWholeFile(const std::string& path, const std::vector<BYTE>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Buffered data may only reach the disk in fclose, so its result counts too. It stands first so
  // that the file is closed even when the write failed.
  return fclose(f) == 0 && ok;
}

bool readWholeFile(const std::string& path, std::vector<BYTE>& bytes) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  // The vector is cleared only after the file has opened, so a missing file leaves the caller's
  // bytes as they were.
  bytes.clear();
  BYTE buf[8192];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  fclose(f);
  return true;
}

// Writes the store's certificates (all of them for a file store) where it lives.
bool persistCerts(StoreImpl* s, CertImpl* c) {
  // The caller holds the store's lock, because the file case walks the whole list. Directory and
  // registry stores write only the given certificate.
  switch (s->backing) {
    case StoreImpl::kMemory:
      return true;
    case StoreImpl::kDirectory:
      return writeWholeFile(s->directory + "/" + sha1Hex(c) + ".cer", c->d->der);
    case StoreImpl::kRegistry: {
      HKEY sub = nullptr;
      // This opens the key if it already exists and creates it otherwise.
      if (RegCreateKeyExA(s->key, sha1Hex(c).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr) != 0)
        return false;
      const LONG rc = RegSetValueExA(sub, "Blob", 0, REG_BINARY, c->d->der.data(), static_cast<DWORD>(c->d->der.size()));
      RegCloseKey(sub);
      return rc == 0;
    }
    case StoreImpl::kFile: {
      // SetFilePointer returns the new position, so zero is the success value here.
      if (SetFilePointer(s->file, 0, nullptr, FILE_BEGIN) != 0) return false;
      // The file is plain DER, one certificate after another with no separators, which is the form
      // openFileStore reads back.
      for (CertImpl* each : s->certs) {
        DWORD written = 0;
        if (!WriteFile(s->file, each->d->der.data(), static_cast<DWORD>(each->d->der.size()), &written, nullptr) ||
            written != each->d->der.size())
          return false;
      }
      // The file is cut at the current position, or the tail of a longer earlier version would
      // remain and be parsed on the next open.
      return SetEndOfFile(s->file) != 0;
    }
  }
  return false;
}

}  // namespace

namespace zvplat::wincert {

// Null bytes mean that the link is to be removed. It is kept beside the certificate under the same
// digest, where the open functions look for it.
bool persistKeyProv(StoreImpl* s, CertImpl* c, const std::vector<BYTE>* bytes) {
  if (s->backing == StoreImpl::kDirectory) {
    const std::string path = s->directory + "/" + sha1Hex(c) + ".keyprov";
    // A file that is already gone counts as removed.
    if (bytes == nullptr) return remove(path.c_str()) == 0 || errno == ENOENT;
    return writeWholeFile(path, *bytes);
  }
  if (s->backing == StoreImpl::kRegistry) {
    HKEY sub = nullptr;
    if (RegCreateKeyExA(s->key, sha1Hex(c).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr) != 0)
      return false;
    const LONG rc = bytes == nullptr ? RegDeleteValueA(sub, "KeyProvInfo")
                                     : RegSetValueExA(sub, "KeyProvInfo", 0, REG_BINARY, bytes->data(),
                                                      static_cast<DWORD>(bytes->size()));
    RegCloseKey(sub);
    // Deleting a value that was never there is no failure, so the result matters only when
    // writing.
    return rc == 0 || bytes == nullptr;
  }
  // Memory and file stores have no place for the link, so there is nothing to write and the call
  // succeeds.
  return true;
}

}  // namespace zvplat::wincert

namespace {

CertImpl* loadEncoded(StoreImpl* s, const std::vector<BYTE>& der) {
  // The decoder moves the pointer it is given, so it gets a copy.
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  return x != nullptr ? storeAdd(s, x, nullptr) : nullptr;
}

bool mkdirs(const std::string& path) {
  // Each prefix that ends before a slash or at the end of the path is created in turn: "/a/b"
  // makes "/a" at position 2 and "/a/b" at 4. Starting at 1 skips the leading slash.
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string part = path.substr(0, at);
    // A directory that exists already is fine. New ones are open to their owner only.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// The environment variable for the scope wins. After that, machine stores have a fixed path, while
// user stores try XDG_CONFIG_HOME, then HOME, then the current directory.
std::string systemStoreRoot(bool machine) {
  const char* set = getenv(machine ? "ZORVANE_CERT_STORE_MACHINE" : "ZORVANE_CERT_STORE_USER");
  if (set != nullptr && *set != '\0') return set;
  if (machine) return "/var/lib/zorvane/certstores";
  const char* xdg = getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/zorvane/certstores";
  const char* home = getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.config/zorvane/certstores";
}

bool openSystemStore(StoreImpl* s, DWORD flags, const void* para) {
  std::string name;
  // The name becomes one path component below the root, so slashes, "." and ".." are refused; they
  // would lead to another directory.
  if (para == nullptr || !zvplat::utf16ToUtf8(static_cast<const char16_t*>(para), name) || name.empty() ||
      name.find('/') != std::string::npos || name == "." || name == "..") {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const bool machine = (flags & CERT_SYSTEM_STORE_LOCAL_MACHINE) != 0;
  s->backing = StoreImpl::kDirectory;
  s->directory = systemStoreRoot(machine) + "/" + name;
  // Opening read-only creates nothing on disk.
  if (!s->readOnly && !mkdirs(s->directory)) {
    ZvSetLastErrorFromErrno(errno);
    return false;
  }
  DIR* dir = opendir(s->directory.c_str());
  if (dir == nullptr) return s->readOnly;  // a store nobody has written to yet is empty
  std::vector<std::string> names;
  while (dirent* e = readdir(dir)) {
    const std::string file = e->d_name;
    // The size test leaves out a file called just ".cer", which has no digest in front.
    if (file.size() > 4 && file.compare(file.size() - 4, 4, ".cer") == 0) names.push_back(file);
  }
  closedir(dir);
  for (const std::string& file : names) {
    std::vector<BYTE> der, prov;
    // A file that cannot be read or decoded is passed over, so one bad entry does not keep the
    // rest of the store from loading.
    if (!readWholeFile(s->directory + "/" + file, der)) continue;
    CertImpl* c = loadEncoded(s, der);
    // The link for "AB.cer" is read from "AB.keyprov". It goes straight into the properties and
    // not through persistKeyProv, as it is already on disk.
    if (c != nullptr && readWholeFile(s->directory + "/" + file.substr(0, file.size() - 4) + ".keyprov", prov))
      c->d->properties[CERT_KEY_PROV_INFO_PROP_ID] = prov;
  }
  return true;
}

bool readValue(HKEY key, const char* name, std::vector<BYTE>& out) {
  DWORD type = 0, size = 0;
  // The first query asks only for type and size, the second fetches the data. Values that are not
  // binary are rejected before anything is allocated.
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != 0 || type != REG_BINARY) return false;
  out.resize(size);
  return RegQueryValueExA(key, name, nullptr, &type, out.data(), &size) == 0;
}

bool openRegistryStore(StoreImpl* s, const void* para) {
  HKEY parent = static_cast<HKEY>(const_cast<void*>(para));
  if (parent == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  s->backing = StoreImpl::kRegistry;
  LONG rc = s->readOnly ? RegOpenKeyExA(parent, "Certificates", 0, KEY_READ, &s->key)
                        : RegCreateKeyExA(parent, "Certificates", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &s->key,
                                          nullptr);
  if (rc != 0) {
    // releaseStore closes any key that is not null, so the field is reset after a failed open.
    s->key = nullptr;
    // For a read-only open, a missing key means a store with nothing in it yet, just as a missing
    // directory does.
    if (s->readOnly && rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) return true;
    SetLastError(static_cast<DWORD>(rc));
    return false;
  }
  for (DWORD i = 0;; ++i) {
    char sub[256];
    // The length is both input and output, so it is set again for each subkey.
    DWORD length = sizeof sub;
    if (RegEnumKeyExA(s->key, i, sub, &length, nullptr, nullptr, nullptr, nullptr) != 0) break;
    HKEY k = nullptr;
    if (RegOpenKeyExA(s->key, sub, 0, KEY_READ, &k) != 0) continue;
    std::vector<BYTE> der, prov;
    // A subkey without a usable certificate is skipped, and its key link is then not read either.
    CertImpl* c = readValue(k, "Blob", der) ? loadEncoded(s, der) : nullptr;
    if (c != nullptr && readValue(k, "KeyProvInfo", prov)) c->d->properties[CERT_KEY_PROV_INFO_PROP_ID] = prov;
    RegCloseKey(k);
  }
  return true;
}

bool openFileStore(StoreImpl* s, const void* para) {
  HANDLE file = const_cast<HANDLE>(para);
  if (file == nullptr || file == INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  s->backing = StoreImpl::kFile;
  // The handle is kept for later writes, so the caller must leave it open for as long as
  // certificates are added to the store.
  s->file = file;
  std::vector<BYTE> bytes;
  BYTE buf[65536];
  DWORD got = 0;
  if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) != 0) return false;
  while (ReadFile(file, buf, sizeof buf, &got, nullptr) && got > 0) bytes.insert(bytes.end(), buf, buf + got);
  const unsigned char* p = bytes.data();
  const unsigned char* end = p + bytes.size();
  // d2i_X509 moves p past each certificate it decodes. With certificates of 800 and 900 bytes, p
  // goes from 0 to 800 to 1700, which is the end. An empty file gives an empty store.
  while (p < end) {
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(end - p));
    // Unlike the directory and registry stores, a file has no boundary to resume from after bad
    // data, so the whole open fails. CertOpenStore then releases the certificates already added.
    if (x == nullptr) {
      SetLastError(CRYPT_E_ASN1_BADTAG);
      return false;
    }
    storeAdd(s, x, nullptr);
  }
  return true;
}

}  // namespace

// ---------------- stores ----------------

HCERTSTORE CertOpenStore(LPCSTR provider, DWORD encoding, HCRYPTPROV_LEGACY prov, DWORD flags, const void* para) {
  (void)encoding;
  (void)prov;
  if (provider != CERT_STORE_PROV_MEMORY && provider != CERT_STORE_PROV_SYSTEM && provider != CERT_STORE_PROV_REG &&
      provider != CERT_STORE_PROV_FILE) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  StoreImpl* s = newStore();
  if (s == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // This has to be set before the open functions run, because they decide by it whether to create
  // a missing directory or key.
  s->readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
  bool ok = true;
  if (provider == CERT_STORE_PROV_SYSTEM)
    ok = openSystemStore(s, flags, para);
  else if (provider == CERT_STORE_PROV_REG)
    ok = openRegistryStore(s, para);
  else if (provider == CERT_STORE_PROV_FILE)
    ok = openFileStore(s, para);
  if (!ok) {
    // The error is saved first, since releasing the store makes calls that can change it. If none
    // was set, a general code stands in, so that a failed open does not report zero.
    const DWORD code = GetLastError();
    releaseStore(s);
    SetLastError(code != 0 ? code : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return s;
}

BOOL CertCloseStore(HCERTSTORE store, DWORD flags) {
  (void)flags;
  // Only the handle's own reference is dropped. The store stays alive while contexts from it are
  // still held.
  releaseStore(static_cast<StoreImpl*>(store));
  return TRUE;
}

BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT context, DWORD disposition,
                                      PCCERT_CONTEXT* added) {
  if (context == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The certificate is decoded again from its encoded bytes, so the target store gets a context of
  // its own and the source context is unaffected.
  return CertAddEncodedCertificateToStore(store, context->dwCertEncodingType, context->pbCertEncoded,
                                          context->cbCertEncoded, disposition, added);
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encoding, const BYTE* encoded, DWORD length,
                                      DWORD disposition, PCCERT_CONTEXT* added) {
  (void)encoding;
  auto* s = static_cast<StoreImpl*>(store);
  if (s == nullptr || encoded == nullptr || length == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Cleared before the later checks, so that those failures leave null and not an old pointer.
  if (added != nullptr) *added = nullptr;
  if (s->readOnly) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  const unsigned char* p = encoded;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(length));
  if (x == nullptr) {
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return FALSE;
  }
  // CERT_STORE_ADD_ALWAYS skips the search and so permits duplicates. The other dispositions look
  // for an equal certificate first.
  if (disposition != CERT_STORE_ADD_ALWAYS) {
    std::lock_guard<std::mutex> g(s->lock);
    for (auto it = s->certs.begin(); it != s->certs.end(); ++it) {
      if (X509_cmp((*it)->d->x509, x) != 0) continue;
      if (disposition == CERT_STORE_ADD_NEW) {
        X509_free(x);
        SetLastError(CRYPT_E_EXISTS);
        return FALSE;
      }
      if (disposition == CERT_STORE_ADD_USE_EXISTING) {
        // The decoded copy has not been handed to the store yet, so the early returns free it
        // themselves.
        X509_free(x);
        // The caller receives the context already in the store with a new reference, and nothing
        // is written.
        if (added != nullptr) *added = CertDuplicateCertificateContext(&(*it)->ctx);
        return TRUE;
      }
      // The remaining dispositions replace the old entry. Its pointer is saved because erase
      // invalidates the iterator, which is also why the loop must stop afterwards.
      CertImpl* old = *it;
      s->certs.erase(it);
      old->d->inStore = false;
      // With no outside references, nobody else would free the old context. Otherwise it lives on,
      // marked as no longer in the store, for those who hold it.
      if (old->d->refs.load() == 0) destroyContext(old);
      break;
    }
  }
  CertImpl* c = storeAdd(s, x, added);
  if (c == nullptr) return FALSE;
  // The earlier guard ended with its block, so the lock is taken again for persistCerts.
  std::lock_guard<std::mutex> g(s->lock);
  if (!persistCerts(s, c)) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  return TRUE;
}

// The reference on previous is consumed and the result carries a new one, so a loop that passes
// each result back releases them all. A caller who stops early must free the last context.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous) {
  auto* s = static_cast<StoreImpl*>(store);
  PCCERT_CONTEXT next = nullptr;
  if (s != nullptr) {
    std::lock_guard<std::mutex> g(s->lock);
    size_t i = 0;
    if (previous != nullptr) {
      while (i < s->certs.size() && &s->certs[i]->ctx != previous) ++i;
      // With certificates A, B and C and previous at B, i stops at 1 and moves to 2, which is C.
      // If previous is no longer listed, i ends past the size and the enumeration finishes.
      ++i;
    }
    if (i < s->certs.size()) next = CertDuplicateCertificateContext(&s->certs[i]->ctx);
  }
  // Released only after the search and outside the lock: this may be the last reference on the
  // store, and freeing the store would destroy a mutex that is still held.
  if (previous != nullptr) CertFreeCertificateContext(previous);
  if (next == nullptr) SetLastError(CRYPT_E_NOT_FOUND);
  return next;
}
