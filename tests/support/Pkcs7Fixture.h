// RSA certificates and keys made by the openssl command (the oracle of the message
// tests), with helpers that load them into memory stores with their private keys linked
// through key containers under a temporary root, and that run openssl on bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/WinCert.h"
#include "support/Subprocess.h"

namespace zvtest {

using Bytes = std::vector<uint8_t>;

inline Bytes readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline void writeText(const std::string& path, const std::string& s) { writeBytes(path, Bytes(s.begin(), s.end())); }

// openssl with the arguments; the exit code and standard output.
inline ProcessResult openssl(std::vector<std::string> args, const std::string& input = std::string()) {
  args.insert(args.begin(), "openssl");
  args.insert(args.begin(), "/usr/bin/env");
  return runProcess(args, input);
}

// In the text of openssl asn1parse of an enveloped message: where the first OCTET
// STRING of at least 128 bytes (the first recipient's RSA-encrypted content key) has
// its first byte, and its length; {0, 0} when there is none.
inline std::pair<size_t, size_t> encryptedKeyAt(const std::string& parsed) {
  std::istringstream lines(parsed);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned long offset = 0, header = 0, length = 0;
    if (line.find("prim: OCTET STRING") == std::string::npos) continue;
    if (std::sscanf(line.c_str(), " %lu:d=%*d hl=%lu l=%lu", &offset, &header, &length) == 3 && length >= 128)
      return {offset + header, length};
  }
  return {0, 0};
}

struct TestIdentity {
  std::string name;
  std::string certPem, keyPem;  // paths
  Bytes certDer;
  std::string sha1Hex;  // upper case, no separators, as openssl x509 -fingerprint gives it
};

// Made once per process; the folder is removed when the process ends.
class Pkcs7Keys {
 public:
  static Pkcs7Keys& get() {
    static Pkcs7Keys keys;
    return keys;
  }
  const std::string& dir() const { return dir_.path(); }
  const TestIdentity& alice() const { return ids_[0]; }
  const TestIdentity& bob() const { return ids_[1]; }
  std::string keyRoot() const { return dir_.file("keys"); }

  // Points the user's key containers, system stores and registry at this folder.
  void useOwnSettings() const {
    setenv("ZORVANE_KEY_CONTAINERS_USER", keyRoot().c_str(), 1);
    setenv("ZORVANE_KEY_CONTAINERS_MACHINE", dir_.file("machinekeys").c_str(), 1);
    setenv("ZORVANE_CERT_STORE_USER", dir_.file("userstores").c_str(), 1);
    setenv("ZORVANE_CERT_STORE_MACHINE", dir_.file("machinestores").c_str(), 1);
    setenv("ZORVANE_REGISTRY", dir_.file("registry").c_str(), 1);
  }

  // Copies the identity's key into the container of that name (user or machine root).
  void installKey(const TestIdentity& id, const std::string& container, bool machine = false) const {
    const std::string root = machine ? dir_.file("machinekeys") : keyRoot();
    runProcess({"/bin/mkdir", "-p", root});
    writeBytes(root + "/" + container + ".key", readBytes(id.keyPem));
  }

  // A new context over the identity's certificate, added to the store, its key linked
  // to the named container (none for an empty name). The caller frees the context.
  static PCCERT_CONTEXT addToStore(HCERTSTORE store, const TestIdentity& id, const std::u16string& container) {
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, id.certDer.data(),
                                                    static_cast<DWORD>(id.certDer.size()));
    EXPECT_NE(c, nullptr);
    PCCERT_CONTEXT added = nullptr;
    EXPECT_TRUE(CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_REPLACE_EXISTING, &added));
    CertFreeCertificateContext(c);
    if (!container.empty()) {
      CRYPT_KEY_PROV_INFO info{};
      std::u16string name = container;
      info.pwszContainerName = name.data();
      info.dwProvType = 1;
      info.dwKeySpec = AT_KEYEXCHANGE;
      EXPECT_TRUE(CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    }
    return added;
  }

 private:
  Pkcs7Keys() {
    for (const char* name : {"alice", "bob"}) {
      TestIdentity id;
      id.name = name;
      id.certPem = dir_.file(std::string(name) + ".pem");
      id.keyPem = dir_.file(std::string(name) + ".key");
      ProcessResult r = openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", id.keyPem, "-out",
                                 id.certPem, "-subj", std::string("/O=Zorvane Test/CN=") + name, "-days", "30"});
      EXPECT_EQ(r.exitCode, 0);
      const std::string der = dir_.file(std::string(name) + ".der");
      EXPECT_EQ(openssl({"x509", "-in", id.certPem, "-outform", "DER", "-out", der}).exitCode, 0);
      id.certDer = readBytes(der);
      ProcessResult fp = openssl({"x509", "-in", id.certPem, "-noout", "-fingerprint", "-sha1"});
      // "SHA1 Fingerprint=AB:CD:..."
      const size_t eq = fp.out.find('=');
      for (size_t i = eq + 1; eq != std::string::npos && i < fp.out.size(); ++i)
        if (isxdigit(static_cast<unsigned char>(fp.out[i]))) id.sha1Hex += static_cast<char>(toupper(fp.out[i]));
      ids_.push_back(id);
    }
  }
  TempDir dir_;
  std::vector<TestIdentity> ids_;
};

}  // namespace zvtest
