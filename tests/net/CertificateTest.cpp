// Certificates read by the certificate class over the CryptoAPI stand-in, every field
// compared with what `openssl x509` prints for the same file.
#include "net/Certificate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/DataBuffer.h"
#include "core/StringBuffer.h"
#include "core/XString.h"
#include "net/RecordingLog.h"
#include "support/TlsPeers.h"

namespace {

using zvtest::RecordingLog;

std::string openssl(const std::string& cert, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/openssl", "x509", "-in", zvtest::certFile(cert + ".pem"), "-noout"};
  argv.insert(argv.end(), args.begin(), args.end());
  return zvtest::runProcess(argv).out;
}

PCCERT_CONTEXT load(const std::string& cert) {
  const std::string der = zvtest::certDer(cert);
  return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                      reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
}

// openssl's one-line name, in the Windows keys: ST is S, userId goes by its identifier.
std::string windowsName(std::string text) {
  text = text.substr(text.find('=') + 1);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  auto replace = [&](const std::string& a, const std::string& b) {
    for (size_t at = 0; (at = text.find(a, at)) != std::string::npos; at += b.size()) text.replace(at, a.size(), b);
  };
  replace("ST=", "S=");
  replace("UID=", "OID.0.9.2342.19200300.100.1.1=");
  replace("emailAddress=", "E=");
  return text;
}

const std::vector<std::string> kOneLine = {"-nameopt", "oneline,-space_eq"};

TEST(CertificateTest, NamesPartsAndThumbprintAgreeWithOpenssl) {
  for (const char* name : {"leaf", "inter", "selfsigned", "clientonly", "noext"}) {
    SCOPED_TRACE(name);
    PCCERT_CONTEXT ctx = load(name);
    ASSERT_NE(ctx, nullptr);
    RecordingLog log;
    Certificate cert(ctx, log);
    XString subject, issuer;
    cert.getSubjectDN(subject);
    cert.getKeptIssuerDN(issuer);
    std::vector<std::string> args = kOneLine;
    args.push_back("-subject");
    EXPECT_EQ(subject.getUtf8(), windowsName(openssl(name, args)));
    args.back() = "-issuer";
    EXPECT_EQ(issuer.getUtf8(), windowsName(openssl(name, args)));

    DataBuffer thumb;
    ASSERT_TRUE(cert.getSha1Thumbprint(thumb));
    std::string hex = zvtest::certSha1Hex(name);
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    StringBuffer ours;
    thumb.toHex(ours);
    std::string oursLower = ours.getString();
    for (char& c : oursLower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(oursLower, hex);

    StringBuffer alg;
    cert.getKeyAlgorithmName(alg);
    EXPECT_STREQ(alg.getString(), "1.2.840.10045.2.1");  // every fixture key is EC
  }
}

TEST(CertificateTest, QuotedCommasMultiValuedPartsAndLowerCaseNames) {
  RecordingLog log;
  Certificate cert(load("leaf"), log);
  XString v;
  ASSERT_TRUE(cert.getSubjectPart("O", v));
  EXPECT_STREQ(v.getUtf8(), "Foo, Inc.");
  // The CN part of "CN=localhost + OID...=srv01" keeps its first value.
  ASSERT_TRUE(cert.getSubjectPart("CN", v));
  EXPECT_STREQ(v.getUtf8(), "localhost");
  EXPECT_TRUE(cert.getSubjectPart("S", v));
  EXPECT_STREQ(v.getUtf8(), "Massachusetts");
  EXPECT_FALSE(cert.getSubjectPart("cn", v));
  EXPECT_STREQ(v.getUtf8(), "");
  ASSERT_TRUE(cert.getIssuerPart("CN", v));
  EXPECT_STREQ(v.getUtf8(), "Zorvane Test Intermediate");
  // The name texts, a value with a comma in quotes in each form.
  XString x500, simple;
  cert.getSubjectX500(x500);
  EXPECT_STREQ(x500.getUtf8(),
               "C=US, S=Massachusetts, L=Boston, O=\"Foo, Inc.\", OU=Uploads, CN=localhost + "
               "OID.0.9.2342.19200300.100.1.1=srv01");
  cert.getSubjectSimpleName(simple);
  EXPECT_STREQ(simple.getUtf8(), "US, Massachusetts, Boston, \"Foo, Inc.\", Uploads, localhost + srv01");
}

TEST(CertificateTest, ExtensionsAgreeWithOpenssl) {
  for (const char* name : {"leaf", "inter", "clientonly", "noext", "selfsigned"}) {
    SCOPED_TRACE(name);
    RecordingLog log;
    Certificate cert(load(name), log);
    const std::string ext = openssl(name, {"-ext", "keyUsage,extendedKeyUsage,subjectAltName"});
    auto has = [&](const char* t) { return ext.find(t) != std::string::npos; };
    EXPECT_EQ(cert.m_digitalSignature, has("Digital Signature"));
    EXPECT_EQ(cert.m_nonRepudiation, has("Non Repudiation"));
    EXPECT_EQ(cert.m_keyEncipherment, has("Key Encipherment"));
    EXPECT_EQ(cert.m_dataEncipherment, has("Data Encipherment"));
    EXPECT_EQ(cert.m_keyCertSign, has("Certificate Sign"));
    EXPECT_EQ(cert.m_cRLSign, has("CRL Sign"));
    EXPECT_EQ(cert.m_hasExtendedKeyUsage, has("Extended Key Usage"));
    EXPECT_EQ(cert.m_serverAuth, has("TLS Web Server Authentication"));
    EXPECT_EQ(cert.m_clientAuth, has("TLS Web Client Authentication"));
    // The last DNS name of the alternative names.
    const size_t lastDns = ext.rfind("DNS:");
    const std::string dns =
        lastDns == std::string::npos ? "" : ext.substr(lastDns + 4, ext.find_first_of(",\n", lastDns) - lastDns - 4);
    XString kept;
    kept.copyFrom(cert.getDnsAltName());
    EXPECT_EQ(kept.getUtf8(), dns);
  }
}

TEST(CertificateTest, ChainFlagsDuplicatesAndPrivateKeyLink) {
  // Chains are built without other stores: trust the intermediate too.
  zvtest::CaFileSetting ca(zvtest::certFile("bundle.pem"));
  const struct {
    const char* name;
    bool trusted, signatureValid, expired;
  } cases[] = {{"inter", true, true, false},
               {"selfsigned", false, true, false},
               {"expired", true, true, true},
               {"untrustedroot", false, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingLog log;
    Certificate cert(load(c.name), log);
    EXPECT_EQ(cert.m_trustedRoot, c.trusted);
    EXPECT_EQ(cert.m_signatureValid, c.signatureValid);
    EXPECT_EQ(cert.m_expired, c.expired);
    EXPECT_FALSE(cert.m_revoked);
  }
  // Properties belong to the certificate: a duplicate sees the linked key.
  RecordingLog log;
  Certificate cert(load("leaf"), log);
  ASSERT_TRUE(cert.linkPrivateKey("uploads-key", true, true, log)) << log.all();
  Certificate* copy = cert.clone();
  ASSERT_NE(copy, nullptr);
  DWORD size = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(copy->getCertContext(), CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  std::vector<BYTE> block(size);
  ASSERT_TRUE(
      CertGetCertificateContextProperty(copy->getCertContext(), CERT_KEY_PROV_INFO_PROP_ID, block.data(), &size));
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(block.data());
  XString container;
  container.setFromUnicode(info->pwszContainerName);
  EXPECT_STREQ(container.getUtf8(), "uploads-key");
  EXPECT_EQ(info->dwFlags, 0x20u);
  EXPECT_EQ(info->dwKeySpec, AT_SIGNATURE);
  delete copy;

  Certificate empty(nullptr);
  RecordingLog emptyLog;
  EXPECT_FALSE(empty.linkPrivateKey("x", false, false, emptyLog));
  EXPECT_EQ(emptyLog.all(), "E:No certificate context exists.\n");
  XString none;
  empty.getSubjectX500(none);
  EXPECT_STREQ(none.getUtf8(), "");
}

}  // namespace

#include "net/ClsCert.h"

namespace {

TEST(ClsCertTest, ThumbprintIsUpperHexAndACloneLeavesTheOriginalUsable) {
  zvtest::RecordingLog log;
  auto* original = new Certificate(load("leaf"), log);
  XString expected;
  {
    ClsCert holder(original, true);
    ASSERT_NE(holder.getCertificate(), nullptr);
    EXPECT_NE(holder.getCertificate(), original);
    holder.getSha1Thumbprint(expected);
  }
  const std::string hex = zvtest::certSha1Hex("leaf");
  EXPECT_EQ(expected.getUtf8(), hex);
  EXPECT_EQ(hex.size(), 40u);
  // Still whole after the clone's holder went.
  DataBuffer again;
  EXPECT_TRUE(original->getSha1Thumbprint(again));
  ClsCert owner(original, false);
  EXPECT_EQ(owner.getCertificate(), original);
  ClsCert empty(nullptr, true);
  XString none;
  empty.getSha1Thumbprint(none);
  EXPECT_STREQ(none.getUtf8(), "");
}

}  // namespace

namespace {

// The SSL policy of the CryptoAPI stand-in on its own: names, addresses, usage.
TEST(SslPolicyTest, NamesAddressesAndUsage) {
  zvtest::CaFileSetting ca(zvtest::certFile("root.pem"));
  const struct {
    const char* cert;
    const char16_t* name;
    DWORD error;
  } cases[] = {{"leaf", u"localhost", 0},
               {"leaf", u"WWW.Zorvane.TEST", 0},
               {"leaf", u"127.0.0.1", 0},
               {"leaf", u"127.0.0.2", CERT_E_CN_NO_MATCH},
               {"leaf", u"zorvane.test", CERT_E_CN_NO_MATCH},
               {"leaf", u"b\u00fccher.zorvane.test", CERT_E_CN_NO_MATCH},
               {"otherhost", u"other.test", 0},
               {"clientonly", u"localhost", CERT_E_WRONG_USAGE},
               {"expired", u"localhost", CERT_E_EXPIRED},
               {"selfsigned", u"localhost", CERT_E_UNTRUSTEDROOT},
               {"badsig", u"localhost", TRUST_E_CERT_SIGNATURE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert);
    PCCERT_CONTEXT ctx = load(c.cert);
    ASSERT_NE(ctx, nullptr);
    // The intermediate comes from the certificate's own store, as a server sends it.
    HCERTSTORE extra = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    PCCERT_CONTEXT inter = load("inter");
    CertAddCertificateContextToStore(extra, inter, CERT_STORE_ADD_ALWAYS, nullptr);
    CertFreeCertificateContext(inter);
    CERT_CHAIN_PARA para{};
    para.cbSize = 16;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    ASSERT_TRUE(CertGetCertificateChain(nullptr, ctx, nullptr, extra, &para, 0, nullptr, &chain));
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{16, AUTHTYPE_SERVER, 0, const_cast<WCHAR*>(c.name)};
    CERT_CHAIN_POLICY_PARA policy{12, 0, &ssl};
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = 20;
    ASSERT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status));
    EXPECT_EQ(status.dwError, c.error);
    CertFreeCertificateChain(chain);
    CertCloseStore(extra, 0);
    CertFreeCertificateContext(ctx);
  }
}

}  // namespace
