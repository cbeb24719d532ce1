// Public-key encryption through the encryption object, the message front and the
// provider wrapper, with openssl as the oracle.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/DataBuffer.h"
#include "core/Logger.h"
#include "core/StringBuffer.h"
#include "core/XString.h"
#include "crypto/ClsCrypt.h"
#include "crypto/CryptStore.h"
#include "crypto/CryptoAlg.h"
#include "crypto/CryptoSP.h"
#include "crypto/ZV_Crypt.h"
#include "platform/WinCryptMsg.h"
#include "support/Pkcs7Fixture.h"

using zvtest::Bytes;
using zvtest::openssl;
using zvtest::Pkcs7Keys;

namespace {

std::string textOf(Logger& log) {
  StringBuffer sb;
  log.getText(sb);
  return sb.getString();
}

DataBuffer* buffer(const Bytes& b) {
  auto* d = new DataBuffer();
  d->append(b.data(), static_cast<uint32_t>(b.size()));
  return d;
}

Bytes bytesOf(const DataBuffer& d) { return Bytes(d.getData(), d.getData() + d.getSize()); }

class PkiCrypt : public ::testing::Test {
 protected:
  void SetUp() override {
    keys.useOwnSettings();
    keys.installKey(keys.alice(), "alice-box");
    // Alice's certificate with its key in the current user's own store.
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    ASSERT_NE(my, nullptr);
    alice = Pkcs7Keys::addToStore(my, keys.alice(), u"alice-box");
    CertCloseStore(my, 0);
    bob = CertCreateCertificateContext(X509_ASN_ENCODING, keys.bob().certDer.data(),
                                       static_cast<DWORD>(keys.bob().certDer.size()));
    ASSERT_NE(bob, nullptr);
  }
  void TearDown() override {
    CertFreeCertificateContext(alice);
    CertFreeCertificateContext(bob);
    zvtest::runProcess({"/bin/rm", "-rf", keys.dir() + "/userstores", keys.dir() + "/keys"});
  }

  Bytes encryptTo(ClsCrypt& c, const Bytes& data, Logger& log) {
    c.setCryptAlgorithmByName("pki");
    DataBuffer in, out;
    in.append(data.data(), static_cast<uint32_t>(data.size()));
    if (!c.encryptBytes(in, out, log)) return {};
    return bytesOf(out);
  }

  std::string opensslDecrypt(const Bytes& msg, const zvtest::TestIdentity& id) {
    const std::string in = keys.dir() + "/pki.der", out = keys.dir() + "/pki.out";
    zvtest::writeBytes(in, msg);
    zvtest::runProcess({"/bin/rm", "-f", out});
    openssl({"cms", "-decrypt", "-provider", "legacy", "-provider", "default", "-inform", "DER", "-in", in, "-recip",
             id.certPem, "-inkey", id.keyPem, "-binary", "-out", out});
    const Bytes b = zvtest::readBytes(out);
    return std::string(b.begin(), b.end());
  }

  std::string dump(const Bytes& msg) {
    const std::string in = keys.dir() + "/dump.der";
    zvtest::writeBytes(in, msg);
    return openssl({"asn1parse", "-inform", "DER", "-in", in}).out;
  }

  const Pkcs7Keys& keys = Pkcs7Keys::get();
  PCCERT_CONTEXT alice = nullptr, bob = nullptr;
};

}  // namespace

TEST(CryptoSP, ProviderTypesFromNames) {
  struct Case {
    const char* name;
    DWORD type;
  } cases[] = {
      {"microsoft enhanced rsa and aes cryptographic provider", 24},
      {"Microsoft Base Cryptographic Provider v1.0", 1},
      {"MICROSOFT RSA SCHANNEL CRYPTOGRAPHIC PROVIDER", 12},
      {"Crypto-Pro GOST R 34.10-2001 Cryptographic Service Provider", 75},
      {"Microsoft Exchange Cryptographic Provider v1.0", 5},
      {"microsoft exchange cryptographic provider v1.0", 1},  // exact table only
      {"Microsoft Enhanced RSA and AES Cryptographic Provider (Prototype)", 24},
      {"My SChaNNel Box", 12},
      {"Some AES thing", 24},
      {"A FORTEZZA aes schannel card", 4},  // that test comes first
      {"Nothing known", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(CryptoSP::providerTypeFromName(c.name), c.type) << c.name;
}

TEST_F(PkiCrypt, AcquiringRetriesWithANewKeysetAndReportsTheProvider) {
  Logger log;
  CryptoSP* sp = CryptoSP::AcquireCSP(" Microsoft Enhanced Cryptographic Provider v1.0 ", "fresh-box", false, false, log);
  ASSERT_NE(sp, nullptr);
  const std::string text = textOf(log);
  EXPECT_NE(text.find("WindowsError: Keyset does not exist"), std::string::npos) << text;
  EXPECT_NE(text.find("errorCode: 0x80090016"), std::string::npos) << text;
  EXPECT_NE(text.find("Retry with new keyset..."), std::string::npos) << text;
  EXPECT_NE(text.find("AcquireCSP: Microsoft Enhanced Cryptographic Provider v1.0,fresh-box,"), std::string::npos)
      << text;
  EXPECT_STREQ(sp->getName(), "Microsoft Enhanced Cryptographic Provider v1.0");
  EXPECT_STREQ(sp->getContainerName(), "fresh-box");
  EXPECT_EQ(sp->getProviderType(), 1u);
  EXPECT_EQ(sp->getImplType(), 2u);
  EXPECT_EQ(sp->getVersion(), 0x200u);
  CryptoAlg* des3 = sp->findEncryptionAlg("3des", log);
  ASSERT_NE(des3, nullptr);
  EXPECT_EQ(des3->algId, 0x6603u);
  EXPECT_EQ(des3->keyBits, 168u);
  CryptoAlg* first = sp->firstEncryptionAlg();
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->name.getString(), "RC2");
  CryptoAlg* hash = sp->chooseHashAlg();
  ASSERT_NE(hash, nullptr);
  EXPECT_STREQ(hash->name.getString(), "SHA-1");
  EXPECT_EQ(sp->findHashAlg("3DES"), nullptr);  // a cipher, not a hash
  delete des3;
  delete first;
  delete hash;
  delete sp;

  // With the verify-context flag the container is neither passed nor shown.
  Logger quiet;
  sp = CryptoSP::AcquireCSP("Microsoft Base Cryptographic Provider v1.0", "ignored", true, false, quiet);
  ASSERT_NE(sp, nullptr);
  EXPECT_NE(textOf(quiet).find("AcquireCSP: Microsoft Base Cryptographic Provider v1.0,,VERIFYCONTEXT"),
            std::string::npos)
      << textOf(quiet);
  EXPECT_EQ(textOf(quiet).find("ignored"), std::string::npos);
  delete sp;
}

TEST_F(PkiCrypt, SmartAcquireReversesTheMachineKeyset) {
  // The user's key root cannot be made; the machine's can.
  setenv("ZORVANE_KEY_CONTAINERS_USER", "/dev/null/keys", 1);
  Logger log;
  CryptoSP* sp = CryptoSP::SmartAcquireCSP(nullptr, "mbox", false, false, log, true);
  ASSERT_NE(sp, nullptr);
  const std::string text = textOf(log);
  EXPECT_NE(text.find("Reversing machine keyset..."), std::string::npos) << text;
  EXPECT_NE(text.find(",mbox,MACHINE_KEYSET,"), std::string::npos) << text;
  delete sp;
  EXPECT_EQ(zvtest::runProcess({"/usr/bin/test", "-f", keys.dir() + "/machinekeys/mbox.key"}).exitCode, 0);
}

TEST_F(PkiCrypt, EncryptedForCertificatesOpensWithOpenssl) {
  struct Case {
    const char* provider;
    const char* cipher;
    const char* oidName;
    const char* extra;
  } cases[] = {
      {"", "", ":rc2-cbc", "INTEGER           :3A"},  // the default provider's first cipher, 128 bits
      {"Microsoft Base Cryptographic Provider v1.0", "", ":rc2-cbc", "INTEGER           :A0"},
      {"", "3des", ":des-ede3-cbc", nullptr},
      {"", "des", ":des-cbc", nullptr},
      {"Microsoft Enhanced RSA and AES Cryptographic Provider", "AES 256", ":aes-256-cbc", nullptr},
      {"Microsoft Enhanced RSA and AES Cryptographic Provider", "aes 128", ":aes-128-cbc", nullptr},
      // A provider without ciphers: RC2 at 128 bits.
      {"Microsoft RSA Signature Cryptographic Provider", "", ":rc2-cbc", "INTEGER           :3A"},
      // A cipher name without an identifier: RC2 with parameters from its 384 key bits.
      {"Microsoft RSA SChannel Cryptographic Provider", "SSL3 MASTER", ":rc2-cbc", "INTEGER           :A0"},
  };
  const Bytes data = {'s', 'e', 'c', 'r', 'e', 't', ' ', 0, 1, 2, 0xFF};
  for (const Case& c : cases) {
    ClsCrypt crypt;
    crypt.getCspSettings().providerName.setString(c.provider);
    crypt.getCspSettings().encryptionAlgorithm.setString(c.cipher);
    crypt.addEncryptCert(alice);
    crypt.addEncryptCert(bob);
    Logger log;
    const Bytes msg = encryptTo(crypt, data, log);
    ASSERT_FALSE(msg.empty()) << c.cipher << textOf(log);
    EXPECT_STREQ(crypt.getAlgorithmName(), "RSA");
    XString subject;
    crypt.getCertSubject(subject);
    EXPECT_STREQ(subject.getUtf8(), "Zorvane Test, alice");  // the simple name: values only
    const std::string text = dump(msg);
    EXPECT_NE(text.find(c.oidName), std::string::npos) << text;
    if (c.extra != nullptr) {
      EXPECT_NE(text.find(c.extra), std::string::npos) << text;
    }
    EXPECT_EQ(opensslDecrypt(msg, keys.alice()), std::string(data.begin(), data.end())) << c.cipher;
    EXPECT_EQ(opensslDecrypt(msg, keys.bob()), std::string(data.begin(), data.end())) << c.cipher;
    const std::string lines = textOf(log);
    EXPECT_NE(lines.find("encryptOid"), std::string::npos);
    const bool noCiphers = std::string(c.provider) == "Microsoft RSA Signature Cryptographic Provider";
    EXPECT_EQ(lines.find("alg_bits") != std::string::npos, !noCiphers) << lines;
    EXPECT_NE(lines.find("numCerts: 2"), std::string::npos) << lines;
    const bool unknownName = std::string(c.cipher) == "SSL3 MASTER";
    EXPECT_EQ(lines.find("Unsupported encryption algorithm.  Please contact Zorvane Software for support.") !=
                  std::string::npos,
              unknownName)
        << lines;
    if (noCiphers) {
      EXPECT_NE(lines.find("No encryption algorithm was specified."), std::string::npos) << lines;
      EXPECT_NE(lines.find("Adding RC2CBC parameter (2)"), std::string::npos) << lines;
    }
  }
}

TEST_F(PkiCrypt, EncryptionFailures) {
  ClsCrypt none;
  Logger log;
  EXPECT_TRUE(encryptTo(none, {1, 2, 3}, log).empty());
  EXPECT_NE(textOf(log).find("No encryption certificates were specified."), std::string::npos);

  // RC4 cannot be written here: the message is refused with a clear line.
  ClsCrypt rc4;
  rc4.getCspSettings().encryptionAlgorithm.setString("RC4");
  rc4.addEncryptCert(alice);
  Logger rlog;
  EXPECT_TRUE(encryptTo(rc4, {1, 2, 3}, rlog).empty());
  const std::string text = textOf(rlog);
  EXPECT_NE(text.find("encryptData.1: Unknown cryptographic algorithm."), std::string::npos) << text;
  EXPECT_NE(text.find("cannot be used in this build"), std::string::npos) << text;

  // A name the provider does not have: its first cipher instead, after an error line.
  ClsCrypt odd;
  odd.getCspSettings().encryptionAlgorithm.setString("Blowfish");
  odd.addEncryptCert(alice);
  Logger olog;
  const Bytes msg = encryptTo(odd, {9}, olog);
  EXPECT_FALSE(msg.empty());
  EXPECT_NE(textOf(olog).find("Failed to get requested encryption algorithm"), std::string::npos);
  EXPECT_NE(dump(msg).find(":rc2-cbc"), std::string::npos);
}

TEST_F(PkiCrypt, DecryptsWithTheLookupStoresBuiltOnce) {
  ClsCrypt enc;
  enc.addEncryptCert(alice);
  Logger elog;
  const Bytes msg = encryptTo(enc, {'h', 'i'}, elog);
  ASSERT_FALSE(msg.empty());
  ClsCrypt dec;
  dec.setCryptAlgorithmByName("pki");
  for (int round = 0; round < 2; ++round) {
    DataBuffer in, out;
    in.append(msg.data(), static_cast<uint32_t>(msg.size()));
    Logger log;
    ASSERT_TRUE(dec.decryptBytes(in, out, log)) << textOf(log);
    EXPECT_EQ(bytesOf(out), (Bytes{'h', 'i'}));
    EXPECT_STREQ(dec.getAlgorithmName(), "RSA");
    ASSERT_NE(dec.getLastDecryptCert(), nullptr);
    EXPECT_EQ(Bytes(dec.getLastDecryptCert()->pbCertEncoded,
                    dec.getLastDecryptCert()->pbCertEncoded + dec.getLastDecryptCert()->cbCertEncoded),
              keys.alice().certDer);
    const std::string text = textOf(log);
    EXPECT_NE(text.find("Decrypting message..."), std::string::npos);
    EXPECT_EQ(text.find("Decoding message..."), std::string::npos) << text;
  }
  // The local machine's and the current user's stores; the registry ones do not exist.
  EXPECT_EQ(dec.getNumLookupStores(), 2);
}

TEST_F(PkiCrypt, OpensslMessagesDecryptThroughTheObject) {
  const std::string plain = keys.dir() + "/obj.txt", out = keys.dir() + "/obj.der";
  zvtest::writeText(plain, "from openssl");
  for (const char* cipher : {"-des3", "-aes256", "-rc2-40"}) {
    ASSERT_EQ(openssl({"smime", "-encrypt", "-provider", "legacy", "-provider", "default", cipher, "-binary",
                       "-outform", "DER", "-in", plain, "-out", out, keys.alice().certPem})
                  .exitCode,
              0);
    ClsCrypt dec;
    dec.setCryptAlgorithmByName("pki");
    std::unique_ptr<DataBuffer> in(buffer(zvtest::readBytes(out)));
    DataBuffer result;
    Logger log;
    ASSERT_TRUE(dec.decryptBytes(*in, result, log)) << cipher << textOf(log);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(result.getData()), result.getSize()), "from openssl");
  }
}

TEST_F(PkiCrypt, ASpecificDecryptCertificateUsesItsThumbprintContainer) {
  ClsCrypt enc;
  enc.addEncryptCert(bob);
  Logger elog;
  const Bytes msg = encryptTo(enc, {'b', 'o', 'b'}, elog);
  ASSERT_FALSE(msg.empty());
  std::unique_ptr<DataBuffer> in(buffer(msg));
  {
    // Bob's key is nowhere yet.
    ClsCrypt dec;
    dec.setCryptAlgorithmByName("pki");
    dec.setDecryptCert(bob, false);
    DataBuffer out;
    Logger log;
    EXPECT_FALSE(dec.decryptBytes(*in, out, log));
    EXPECT_NE(textOf(log).find("Using specific decrypt certificate."), std::string::npos);
  }
  keys.installKey(keys.bob(), keys.bob().sha1Hex);
  ClsCrypt dec;
  dec.setCryptAlgorithmByName("pki");
  dec.setDecryptCert(bob, false);
  DataBuffer out;
  Logger log;
  ASSERT_TRUE(dec.decryptBytes(*in, out, log)) << textOf(log);
  EXPECT_EQ(bytesOf(out), (Bytes{'b', 'o', 'b'}));
  XString subject;
  dec.getCertSubject(subject);
  EXPECT_STREQ(subject.getUtf8(), "Zorvane Test, bob");
  // The caller's certificate got no key link of ours.
  DWORD size = 0;
  EXPECT_FALSE(CertGetCertificateContextProperty(bob, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
}

TEST_F(PkiCrypt, TheGivenDecryptStoresInsteadOfTheLookupStores) {
  ClsCrypt enc;
  enc.addEncryptCert(bob);
  Logger elog;
  const Bytes msg = encryptTo(enc, {7, 7}, elog);
  keys.installKey(keys.bob(), "bob-box");
  HCERTSTORE mine = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  CertFreeCertificateContext(Pkcs7Keys::addToStore(mine, keys.bob(), u"bob-box"));
  ClsCrypt dec;
  dec.setCryptAlgorithmByName("pki");
  dec.setUseLookupStores(false);
  dec.addDecryptStore(mine);
  std::unique_ptr<DataBuffer> in(buffer(msg));
  DataBuffer out;
  Logger log;
  ASSERT_TRUE(dec.decryptBytes(*in, out, log)) << textOf(log);
  EXPECT_EQ(bytesOf(out), (Bytes{7, 7}));
  EXPECT_EQ(dec.getNumLookupStores(), 0);
  // A message for Alice is not for these stores, and her store is not searched.
  ClsCrypt enc2;
  enc2.addEncryptCert(alice);
  std::unique_ptr<DataBuffer> in2(buffer(encryptTo(enc2, {1}, elog)));
  Logger log2;
  EXPECT_FALSE(dec.decryptBytes(*in2, out, log2));
}

TEST_F(PkiCrypt, SignedAndPlainMessagesAreNotDecryptions) {
  const std::string plain = keys.dir() + "/s.txt", signedOut = keys.dir() + "/s.der", dataOut = keys.dir() + "/d.der";
  zvtest::writeText(plain, "just signed");
  ASSERT_EQ(openssl({"smime", "-sign", "-nodetach", "-binary", "-outform", "DER", "-in", plain, "-out", signedOut,
                     "-signer", keys.bob().certPem, "-inkey", keys.bob().keyPem})
                .exitCode,
            0);
  ASSERT_EQ(openssl({"cms", "-data_create", "-binary", "-outform", "DER", "-in", plain, "-out", dataOut}).exitCode, 0);
  struct Case {
    std::string path;
    const char* line;
  } cases[] = {{signedOut, "The message is signed, not encrypted"}, {dataOut, "The message is plain data"}};
  for (const Case& c : cases) {
    ClsCrypt dec;
    dec.setCryptAlgorithmByName("pki");
    std::unique_ptr<DataBuffer> in(buffer(zvtest::readBytes(c.path)));
    DataBuffer out;
    Logger log;
    EXPECT_FALSE(dec.decryptBytes(*in, out, log));
    const std::string text = textOf(log);
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    EXPECT_EQ(dec.getLastDecryptCert(), nullptr);
  }

  // The message front itself still decodes the signed content, marked as signed, with
  // the signer's certificate.
  ZV_Crypt zv;
  const Bytes msg = zvtest::readBytes(signedOut);
  DataBuffer out;
  PCCERT_CONTEXT signer = nullptr;
  bool wasSigned = false;
  Logger log;
  ASSERT_TRUE(zv.decrypt(msg.data(), static_cast<uint32_t>(msg.size()), out, nullptr, &signer, log, wasSigned));
  EXPECT_TRUE(wasSigned);
  EXPECT_EQ(zv.getMessageType(), CMSG_SIGNED);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()), "just signed");
  ASSERT_NE(signer, nullptr);
  StringBuffer thumb;
  ASSERT_TRUE(ZV_Crypt::certSha1Hex(signer, thumb));
  EXPECT_EQ(thumb.getString(), keys.bob().sha1Hex);
  CertFreeCertificateContext(signer);
  EXPECT_NE(textOf(log).find("decoded signed message."), std::string::npos);
}

TEST_F(PkiCrypt, EmptyContentIsEnvelopedAndComesBackEmpty) {
  ClsCrypt enc;
  enc.addEncryptCert(alice);
  Logger elog;
  const Bytes msg = encryptTo(enc, {}, elog);
  ASSERT_FALSE(msg.empty()) << textOf(elog);
  EXPECT_NE(dump(msg).find(":pkcs7-envelopedData"), std::string::npos);
  const std::string in = keys.dir() + "/empty.der", out = keys.dir() + "/empty.out";
  zvtest::writeBytes(in, msg);
  zvtest::writeText(out, "not yet written");
  EXPECT_EQ(openssl({"cms", "-decrypt", "-provider", "legacy", "-provider", "default", "-inform", "DER", "-in", in,
                     "-recip", keys.alice().certPem, "-inkey", keys.alice().keyPem, "-binary", "-out", out})
                .exitCode,
            0);
  EXPECT_TRUE(zvtest::readBytes(out).empty());
  ClsCrypt dec;
  dec.setCryptAlgorithmByName("pki");
  std::unique_ptr<DataBuffer> sealed(buffer(msg));
  DataBuffer opened;
  opened.append("x", 1);
  Logger log;
  ASSERT_TRUE(dec.decryptBytes(*sealed, opened, log)) << textOf(log);
  EXPECT_EQ(opened.getSize(), 0u);
}

TEST_F(PkiCrypt, AnAlteredContentKeyIsReportedAsSuch) {
  const std::string plain = keys.dir() + "/k.txt", sealed = keys.dir() + "/k.der";
  zvtest::writeText(plain, "for alice");
  ASSERT_EQ(openssl({"cms", "-encrypt", "-aes128", "-binary", "-outform", "DER", "-in", plain, "-out", sealed,
                     keys.alice().certPem})
                .exitCode,
            0);
  const Bytes msg = zvtest::readBytes(sealed);
  const auto [at, length] = zvtest::encryptedKeyAt(dump(msg));
  ASSERT_GT(at, 0u);
  // A wrong key may by chance give content that passes its padding check; one of three
  // alterations is refused all but certainly.
  std::string refusal;
  for (size_t where : {size_t(1), length / 3, length - 2}) {
    Bytes altered = msg;
    altered[at + where] ^= 0xA5;
    ClsCrypt dec;
    dec.setCryptAlgorithmByName("pki");
    std::unique_ptr<DataBuffer> in(buffer(altered));
    DataBuffer out;
    Logger log;
    if (!dec.decryptBytes(*in, out, log)) {
      refusal = textOf(log);
      break;
    }
  }
  ASSERT_FALSE(refusal.empty());
  EXPECT_NE(refusal.find("decodeMessage.1: The content-encryption key could not be decrypted with the recipient's "
                         "private key"),
            std::string::npos)
      << refusal;
  EXPECT_EQ(refusal.find("Cannot find the certificate"), std::string::npos) << refusal;
}

TEST_F(PkiCrypt, HostileInputFailsCleanly) {
  ClsCrypt enc;
  enc.addEncryptCert(alice);
  Logger elog;
  const Bytes msg = encryptTo(enc, Bytes(300, 'x'), elog);
  ASSERT_FALSE(msg.empty());
  for (size_t cut : {size_t(1), size_t(2), msg.size() / 2, msg.size() - 1}) {
    ClsCrypt dec;
    dec.setCryptAlgorithmByName("pki");
    std::unique_ptr<DataBuffer> in(buffer(Bytes(msg.begin(), msg.begin() + static_cast<long>(cut))));
    DataBuffer out;
    Logger log;
    EXPECT_FALSE(dec.decryptBytes(*in, out, log)) << cut;
    EXPECT_NE(textOf(log).find("decodeMessage.1: "), std::string::npos) << textOf(log);
  }
  ZV_Crypt zv;
  DataBuffer out;
  bool wasSigned = true;
  Logger log;
  EXPECT_FALSE(zv.decrypt(nullptr, 0, out, nullptr, nullptr, log, wasSigned));
  EXPECT_FALSE(wasSigned);
  EXPECT_NE(textOf(log).find("No data to decrypt"), std::string::npos);
}

TEST(PkiLookupStores, OrderAndTheWebServerAccounts) {
  ZV_Crypt zv;
  ExtPtrArray locations;
  int lm = -2, cu = -2;
  zv.fillLookupStoreLocations(locations, lm, cu);
  ASSERT_FALSE(zv.usesMachineKeysets());  // the test user is no web server account
  ASSERT_EQ(locations.getSize(), 4);
  EXPECT_EQ(lm, 0);
  EXPECT_EQ(cu, 3);
  locations.removeAllObjects();
}

TEST_F(PkiCrypt, TheCurrentUsersStoreJoinsTheSearchUnlessOnlyTheGivenStoresCount) {
  ClsCrypt enc;
  enc.addEncryptCert(alice);
  Logger elog;
  const Bytes msg = encryptTo(enc, {4, 2}, elog);
  ASSERT_FALSE(msg.empty());
  // A given store without Alice's key: her key is found in the current user's store,
  // searched last, unless only the given stores count.
  HCERTSTORE other = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  CertFreeCertificateContext(Pkcs7Keys::addToStore(other, keys.bob(), u""));
  CryptStore* given = CryptStore::adopt(other, false);
  ExtPtrArray list;
  list.appendPtr(given);
  for (bool only : {false, true}) {
    ZV_Crypt zv;
    if (only) zv.setLookupStoresOnly();
    DataBuffer out;
    bool wasSigned = false;
    Logger log;
    EXPECT_EQ(zv.decrypt(msg.data(), static_cast<uint32_t>(msg.size()), out, &list, nullptr, log, wasSigned), !only);
    EXPECT_NE(textOf(log).find(only ? "NumCertStores: 1" : "NumCertStores: 2"), std::string::npos) << textOf(log);
  }
  // An empty list: the current user's store alone, also with only the given stores.
  ExtPtrArray empty;
  ZV_Crypt zv;
  zv.setLookupStoresOnly();
  DataBuffer out;
  bool wasSigned = false;
  Logger log;
  EXPECT_TRUE(zv.decrypt(msg.data(), static_cast<uint32_t>(msg.size()), out, &empty, nullptr, log, wasSigned));
  EXPECT_EQ(bytesOf(out), (Bytes{4, 2}));
  EXPECT_NE(textOf(log).find("NumLookupCertStores: 0"), std::string::npos);
  delete given;
}
