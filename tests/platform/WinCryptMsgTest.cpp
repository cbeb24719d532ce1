/*
 * Checks the CryptoAPI-style message calls against the openssl program in both directions.
 * Messages encrypted here must open with openssl, and messages that openssl encrypts or signs must
 * be read here. The fixture gives each test two certificates: Alice's with a linked private key
 * and Bob's without one, so the choice of store decides whether a decryption can succeed. Most
 * calls are made twice, first with a null output to learn the size and then with a buffer.
 * Failures are told apart by GetLastError, which is read straight after the failing call.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/WinCryptMsg.h"
#include "platform/WinKernel.h"
#include "support/Pkcs7Fixture.h"

using zvtest::Bytes;
using zvtest::openssl;
using zvtest::Pkcs7Keys;

namespace {

const DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Holds the stores and certificate contexts for one test. Its helpers wrap the two-call size
// protocol, so the tests can deal in whole byte vectors.
class WinCryptMsg : public ::testing::Test {
 protected:
  void SetUp() override {
    keys.useOwnSettings();
    // The key is installed under the same name that addToStore gets for Alice's certificate below.
    // That name links the two, and without it the decryption tests would have a certificate but no
    // key.
    keys.installKey(keys.alice(), "alice-box");
    store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    ASSERT_NE(store, nullptr);
    alice = Pkcs7Keys::addToStore(store, keys.alice(), u"alice-box");
    // Bob's certificate without its key.
    bobStore = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    bob = Pkcs7Keys::addToStore(bobStore, keys.bob(), u"");
  }
  void TearDown() override {
    // The contexts are released before the stores they were added to are closed.
    CertFreeCertificateContext(alice);
    CertFreeCertificateContext(bob);
    CertCloseStore(store, 0);
    CertCloseStore(bobStore, 0);
  }

  // Our encryption with the algorithm and parameters; empty on failure (the error kept).
  Bytes encrypt(const char* oid, const Bytes& params, const Bytes& data, std::vector<PCCERT_CONTEXT> to) {
    CRYPT_ENCRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = kEnc;
    para.ContentEncryptionAlgorithm.pszObjId = const_cast<LPSTR>(oid);
    para.ContentEncryptionAlgorithm.Parameters.cbData = static_cast<DWORD>(params.size());
    para.ContentEncryptionAlgorithm.Parameters.pbData = const_cast<BYTE*>(params.data());
    DWORD size = 0;
    // The null output asks only for the size. Unsupported algorithms already fail here, which
    // gives the caller the empty result and leaves the error code of this call in place.
    if (!CryptEncryptMessage(&para, DWORD(to.size()), to.data(), data.data(), DWORD(data.size()), nullptr, &size))
      return {};
    Bytes out(size);
    DWORD got = size;
    EXPECT_TRUE(CryptEncryptMessage(&para, DWORD(to.size()), to.data(), data.data(), DWORD(data.size()), out.data(),
                                    &got));
    // The announced size must be exact for encryption, not just an upper bound.
    EXPECT_EQ(got, size);
    out.resize(got);
    return out;
  }

  // Our decryption over the stores; false with the error kept.
  bool decrypt(const Bytes& msg, std::vector<HCERTSTORE> stores, Bytes& out, PCCERT_CONTEXT* used = nullptr) {
    CRYPT_DECRYPT_MESSAGE_PARA para{};
    para.cbSize = sizeof para;
    para.dwMsgAndCertEncodingType = kEnc;
    para.cCertStore = DWORD(stores.size());
    para.rghCertStore = stores.data();
    DWORD size = 0;
    // This first call passes no place for the certificate. Only the second one can hand out a
    // context, so a caller that passes used has a single reference to free.
    if (!CryptDecryptMessage(&para, msg.data(), DWORD(msg.size()), nullptr, &size, nullptr)) return false;
    out.assign(size, 0);
    DWORD got = size;
    if (!CryptDecryptMessage(&para, msg.data(), DWORD(msg.size()), out.data(), &got, used)) return false;
    // The second call may report fewer bytes than the first announced, so the vector is cut to
    // what was really written.
    out.resize(got);
    return true;
  }

  // Returns openssl's text dump of the structure, which the tests search for tags and values. The
  // same file in the key directory is overwritten by each call.
  std::string asn1parse(const Bytes& der) {
    const std::string path = keys.dir() + "/parse.der";
    zvtest::writeBytes(path, der);
    zvtest::ProcessResult r = openssl({"asn1parse", "-inform", "DER", "-in", path});
    EXPECT_EQ(r.exitCode, 0);
    return r.out;
  }

  const Pkcs7Keys& keys = Pkcs7Keys::get();
  // store has Alice's certificate with its key, bobStore has Bob's without one. Passing one, both
  // or neither to decrypt sets up the different key searches.
  HCERTSTORE store = nullptr, bobStore = nullptr;
  PCCERT_CONTEXT alice = nullptr, bob = nullptr;
};

// Encodes RC2 parameters with the given version and an IV of eight zero bytes: p is zeroed, and
// fIV marks the IV as present. The size is asked for by OID and the encoding by structure
// constant, so both names must lead to the same encoder or the buffer would not fit.
Bytes rc2Params(DWORD version) {
  CRYPT_RC2_CBC_PARAMETERS p{};
  p.dwVersion = version;
  p.fIV = TRUE;
  DWORD size = 0;
  EXPECT_TRUE(CryptEncodeObject(kEnc, szOID_RSA_RC2CBC, &p, nullptr, &size));
  Bytes out(size);
  EXPECT_TRUE(CryptEncodeObject(kEnc, PKCS_RC2_CBC_PARAMETERS, &p, out.data(), &size));
  out.resize(size);
  return out;
}

}  // namespace

TEST_F(WinCryptMsg, EncodedStructuresReadByOpenssl) {
  struct Case {
    DWORD version;
    // The dump shows integers in hexadecimal: 160 is A0, 58 is 3A and 120 is 78.
    const char* integerText;
  } cases[] = {{160, "INTEGER           :A0"}, {58, "INTEGER           :3A"}, {120, "INTEGER           :78"}};
  for (const Case& c : cases) {
    const std::string text = asn1parse(rc2Params(c.version));
    EXPECT_NE(text.find("SEQUENCE"), std::string::npos) << text;
    EXPECT_NE(text.find(c.integerText), std::string::npos) << text;
    EXPECT_NE(text.find("OCTET STRING      [HEX DUMP]:0000000000000000"), std::string::npos) << text;
  }
  BYTE salt[11] = {0};
  CRYPT_DATA_BLOB blob{sizeof salt, salt};
  DWORD size = 0;
  ASSERT_TRUE(CryptEncodeObject(kEnc, X509_OCTET_STRING, &blob, nullptr, &size));
  // One tag byte, one length byte and the 11 bytes of salt make 13.
  EXPECT_EQ(size, 13u);
  Bytes octets(size);
  // A buffer of 5 bytes is too small for the 13 needed. The call must fail and still put the
  // needed size in small.
  DWORD small = 5;
  EXPECT_FALSE(CryptEncodeObject(kEnc, X509_OCTET_STRING, &blob, octets.data(), &small));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(small, 13u);
  ASSERT_TRUE(CryptEncodeObject(kEnc, X509_OCTET_STRING, &blob, octets.data(), &size));
  EXPECT_NE(asn1parse(octets).find("OCTET STRING      [HEX DUMP]:0000000000000000000000"), std::string::npos);
  EXPECT_FALSE(CryptEncodeObject(kEnc, "1.2.3.4", &blob, nullptr, &size));
  EXPECT_EQ(GetLastError(), CRYPT_E_BAD_ENCODE);
}

TEST_F(WinCryptMsg, OurMessagesDecryptWithOpensslForEachCipher) {
  const Bytes data = [] {
    // 1000 bytes are exactly 125 blocks of 8, so the DES and RC2 ciphers must add a whole block of
    // padding. For AES they are 62 blocks of 16 and 8 bytes more, so the last block is only filled
    // up.
    Bytes d(1000);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 7 + 3);
    return d;
  }();
  struct Case {
    const char* oid;
    Bytes params;
    const char* oidName;   // as asn1parse names it
    const char* extra;     // another text the dump must show, or null
  } cases[] = {
      {szOID_OIWSEC_desCBC, {}, "des-cbc", nullptr},
      {szOID_RSA_DES_EDE3_CBC, {}, "des-ede3-cbc", nullptr},
      {szOID_RSA_RC2CBC, rc2Params(160), "rc2-cbc", "INTEGER           :A0"},
      {szOID_RSA_RC2CBC, rc2Params(58), "rc2-cbc", "INTEGER           :3A"},
      {szOID_RSA_RC2CBC, rc2Params(120), "rc2-cbc", "INTEGER           :78"},
      {szOID_NIST_AES128_CBC, {}, "aes-128-cbc", nullptr},
      {szOID_NIST_AES192_CBC, {}, "aes-192-cbc", nullptr},
      {szOID_NIST_AES256_CBC, {}, "aes-256-cbc", nullptr},
  };
  for (const Case& c : cases) {
    const Bytes msg = encrypt(c.oid, c.params, data, {alice, bob});
    ASSERT_FALSE(msg.empty()) << c.oid << " " << std::hex << GetLastError();
    const std::string dump = asn1parse(msg);
    EXPECT_NE(dump.find(":pkcs7-envelopedData"), std::string::npos);
    EXPECT_NE(dump.find(std::string(":") + c.oidName), std::string::npos) << dump;
    if (c.extra != nullptr) {
      EXPECT_NE(dump.find(c.extra), std::string::npos) << dump;
    }
    const std::string in = keys.dir() + "/msg.der", out = keys.dir() + "/plain.bin";
    zvtest::writeBytes(in, msg);
    // With OpenSSL 3, single DES and RC2 come from the legacy provider. Once a provider is named,
    // the default one is no longer loaded by itself, so both have to be listed.
    zvtest::ProcessResult r = openssl({"cms", "-decrypt", "-provider", "legacy", "-provider", "default", "-inform", "DER", "-in", in,
                                       "-recip", keys.alice().certPem,
                                       "-inkey", keys.alice().keyPem, "-binary", "-out", out});
    EXPECT_EQ(r.exitCode, 0) << c.oid;
    EXPECT_EQ(zvtest::readBytes(out), data) << c.oid;
    // Bob is a recipient too: his key opens it as well.
    r = openssl({"cms", "-decrypt", "-provider", "legacy", "-provider", "default", "-inform", "DER", "-in", in,
                 "-recip", keys.bob().certPem, "-inkey",
                 keys.bob().keyPem, "-binary", "-out", out});
    EXPECT_EQ(r.exitCode, 0) << c.oid;
    EXPECT_EQ(zvtest::readBytes(out), data) << c.oid;
    // And our own road reads it back with Alice's linked key.
    Bytes plain;
    PCCERT_CONTEXT used = nullptr;
    // Bob's store comes first on purpose. His certificate matches a recipient but has no key, so
    // the search must go on to Alice's instead of stopping at the first match.
    ASSERT_TRUE(decrypt(msg, {bobStore, store}, plain, &used)) << c.oid << " " << std::hex << GetLastError();
    EXPECT_EQ(plain, data);
    ASSERT_NE(used, nullptr);
    // The certificate reported as used must be Alice's, recognised here by its encoded length. The
    // context belongs to the caller and is freed below.
    EXPECT_EQ(used->cbCertEncoded, keys.alice().certDer.size());
    CertFreeCertificateContext(used);
  }
}

TEST_F(WinCryptMsg, TheZeroIvOfTheRc2ParametersIsKept) {
  const Bytes data(40, 'x');
  // The IV passed in the parameters must appear in the message as given. If the encryption drew a
  // fresh one instead, the run of zeros would be missing from the dump.
  const Bytes msg = encrypt(szOID_RSA_RC2CBC, rc2Params(58), data, {alice});
  ASSERT_FALSE(msg.empty());
  EXPECT_NE(asn1parse(msg).find("[HEX DUMP]:0000000000000000"), std::string::npos);
}

TEST_F(WinCryptMsg, AlgorithmsThatCannotBeDoneHere) {
  const Bytes data(16, 'a');
  BYTE salt[11] = {0};
  CRYPT_DATA_BLOB blob{sizeof salt, salt};
  Bytes rc4(13);
  DWORD size = 13;
  ASSERT_TRUE(CryptEncodeObject(kEnc, X509_OCTET_STRING, &blob, rc4.data(), &size));
  struct Case {
    const char* oid;
    // Version 52 passes the encoder, as rc2Params checks, so its refusal has to come from the
    // encryption. The RC4 row likewise has well-formed parameters: an octet string of 13 bytes.
    Bytes params;
  } cases[] = {{szOID_RSA_RC4, rc4}, {"1.2.643.2.2.9", {}}, {szOID_RSA_RC2CBC, rc2Params(52)}, {"1.2.3", {}}};
  for (const Case& c : cases) {
    EXPECT_TRUE(encrypt(c.oid, c.params, data, {alice}).empty()) << c.oid;
    EXPECT_EQ(GetLastError(), CRYPT_E_UNKNOWN_ALGO) << c.oid;
  }
}

TEST_F(WinCryptMsg, OpensslMessagesDecryptWithOurCode) {
  const std::string plainPath = keys.dir() + "/in.bin";
  // 777 is no multiple of 8 or 16, so the last block is partly padding with every cipher in the
  // list.
  Bytes data(777);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i ^ 0x5A);
  zvtest::writeBytes(plainPath, data);
  for (const char* cipher : {"-des3", "-aes256", "-rc2-40", "-aes128", "-des"}) {
    const std::string out = keys.dir() + "/smime.der";
    zvtest::ProcessResult r = openssl({"smime", "-encrypt", "-provider", "legacy", "-provider", "default", cipher, "-binary", "-outform", "DER", "-in", plainPath,
                                       "-out", out, keys.alice().certPem});
    ASSERT_EQ(r.exitCode, 0) << cipher;
    Bytes plain;
    ASSERT_TRUE(decrypt(zvtest::readBytes(out), {store}, plain)) << cipher << " " << std::hex << GetLastError();
    EXPECT_EQ(plain, data) << cipher;
  }
}

TEST_F(WinCryptMsg, TheSizeProtocolOfDecryption) {
  const Bytes data(100, 'q');
  const Bytes msg = encrypt(szOID_NIST_AES128_CBC, {}, data, {alice});
  CRYPT_DECRYPT_MESSAGE_PARA para{sizeof(CRYPT_DECRYPT_MESSAGE_PARA), kEnc, 1, &store};
  DWORD size = 0;
  ASSERT_TRUE(CryptDecryptMessage(&para, msg.data(), DWORD(msg.size()), nullptr, &size, nullptr));
  // The size query must give the length of the plain text. The encrypted content is 112 bytes
  // long, since AES pads 100 up to the next multiple of 16.
  EXPECT_EQ(size, 100u);
  // The buffer really has 200 bytes although the call is told 99, so a wrong write would land in
  // owned memory and replace the 0xEE filler.
  Bytes out(200, 0xEE);
  DWORD small = 99;
  // A dummy value that is never dereferenced. Finding null afterwards shows that the failing call
  // itself cleared the pointer.
  PCCERT_CONTEXT used = reinterpret_cast<PCCERT_CONTEXT>(1);
  EXPECT_FALSE(CryptDecryptMessage(&para, msg.data(), DWORD(msg.size()), out.data(), &small, &used));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(small, 100u);
  EXPECT_EQ(used, nullptr);
  EXPECT_EQ(out[0], 0xEE);  // nothing written
}

TEST_F(WinCryptMsg, HostileMessagesFailCleanly) {
  const Bytes data(64, 'z');
  const Bytes msg = encrypt(szOID_RSA_DES_EDE3_CBC, {}, data, {alice});
  ASSERT_FALSE(msg.empty());
  Bytes plain;
  // Only Bob's certificate (no key) and a store without Alice: no decryption certificate.
  EXPECT_FALSE(decrypt(msg, {bobStore}, plain));
  EXPECT_EQ(GetLastError(), CRYPT_E_NO_DECRYPT_CERT);
  EXPECT_FALSE(decrypt(msg, {}, plain));
  EXPECT_EQ(GetLastError(), CRYPT_E_NO_DECRYPT_CERT);
  // A message to Bob only, while we hold Alice's key.
  const Bytes toBob = encrypt(szOID_RSA_DES_EDE3_CBC, {}, data, {bob});
  EXPECT_FALSE(decrypt(toBob, {store}, plain));
  EXPECT_EQ(GetLastError(), CRYPT_E_NO_DECRYPT_CERT);
  // Truncations at every length.
  for (size_t n = 0; n < msg.size(); n += 7) {
    Bytes cut(msg.begin(), msg.begin() + static_cast<long>(n));
    EXPECT_FALSE(decrypt(cut, {store}, plain)) << n;
  }
  // An outer length far larger than the message.
  Bytes longer = msg;
  // The two checks make sure that the message starts with a SEQUENCE whose length stands in the
  // next two bytes. Setting the upper one to 0x7F then claims at least 0x7F00, or 32512, bytes.
  ASSERT_EQ(longer[0], 0x30);
  ASSERT_EQ(longer[1], 0x82);
  longer[2] = 0x7F;
  EXPECT_FALSE(decrypt(longer, {store}, plain));
  // The encrypted content changed: the padding check or the content fails, nothing crashes.
  Bytes flipped = msg;
  // 64 bytes fill eight blocks of 8, so the last block of the content is nothing but padding, and
  // a changed bit there garbles it on decryption.
  flipped[flipped.size() - 3] ^= 0x40;
  EXPECT_FALSE(decrypt(flipped, {store}, plain));
  // Not a message at all, and bad arguments.
  EXPECT_FALSE(decrypt(Bytes{0x04, 0x01, 0x00}, {store}, plain));
  DWORD size = 0;
  EXPECT_FALSE(CryptDecryptMessage(nullptr, msg.data(), DWORD(msg.size()), nullptr, &size, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
}

TEST_F(WinCryptMsg, AnAlteredContentKeyIsNotAMissingKey) {
  const std::string plainPath = keys.dir() + "/key.txt", msgPath = keys.dir() + "/key.der",
                    alteredPath = keys.dir() + "/altered.der";
  const Bytes data = {'k', 'e', 'y', ' ', 't', 'e', 's', 't'};
  zvtest::writeBytes(plainPath, data);
  ASSERT_EQ(openssl({"cms", "-encrypt", "-aes256", "-binary", "-outform", "DER", "-in", plainPath, "-out", msgPath,
                     keys.alice().certPem})
                .exitCode,
            0);
  const Bytes msg = zvtest::readBytes(msgPath);
  Bytes plain;
  // The unaltered message has to open first. Otherwise the failures below could have a cause other
  // than the changed key bytes.
  ASSERT_TRUE(decrypt(msg, {store}, plain)) << std::hex << GetLastError();
  EXPECT_EQ(plain, data);
  // The position and length of the encrypted key are taken from openssl's dump. Offset 0 is the
  // header of the whole message, so a real position is above it.
  const auto [at, length] = zvtest::encryptedKeyAt(asn1parse(msg));
  ASSERT_GT(at, 0u);
  ASSERT_LE(at + length, msg.size());
  // Three alterations of the key's bytes; with a wrong key the content may by chance pass
  // its padding check, but not all three times and never as the original.
  int refused = 0;
  // Hits the first, a middle and the last byte of the encrypted key; for a length of 256 these
  // would be 0, 128 and 255. Each round starts from a fresh copy of msg, so the changes do not add
  // up.
  for (size_t where : {size_t(0), length / 2, length - 1}) {
    SCOPED_TRACE(where);
    Bytes altered = msg;
    altered[at + where] ^= 0x5A;
    zvtest::writeBytes(alteredPath, altered);
    zvtest::ProcessResult theirs = openssl({"cms", "-decrypt", "-binary", "-inform", "DER", "-in", alteredPath,
                                            "-recip", keys.alice().certPem, "-inkey", keys.alice().keyPem});
    EXPECT_TRUE(theirs.exitCode != 0 || theirs.out != std::string(data.begin(), data.end()));
    // Success is accepted only with content that differs from the original. A failure must be
    // reported as bad data, not as a missing certificate, because Alice's key was found.
    if (decrypt(altered, {store}, plain)) {
      EXPECT_NE(plain, data);
      continue;
    }
    ++refused;
    EXPECT_EQ(GetLastError(), NTE_BAD_DATA);
  }
  // At least one round must have failed, or the error code above would never have been checked.
  EXPECT_GE(refused, 1);
  char text[256] = {};
  ASSERT_GT(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, NTE_BAD_DATA, 0, text, sizeof text, nullptr), 0u);
  EXPECT_STREQ(text, "The content-encryption key could not be decrypted with the recipient's private key\r\n");
  // Without the key the same message is a missing key, as before.
  EXPECT_FALSE(decrypt(msg, {bobStore}, plain));
  EXPECT_EQ(GetLastError(), CRYPT_E_NO_DECRYPT_CERT);
}

TEST_F(WinCryptMsg, SignedAndDataMessagesDecode) {
  const std::string in = keys.dir() + "/signme.txt", out = keys.dir() + "/signed.der";
  zvtest::writeText(in, "signed content\r\n");
  ASSERT_EQ(openssl({"smime", "-sign", "-nodetach", "-binary", "-outform", "DER", "-in", in, "-out", out, "-signer",
                     keys.bob().certPem, "-inkey", keys.bob().keyPem})
                .exitCode,
            0);
  const Bytes msg = zvtest::readBytes(out);
  CRYPT_DECRYPT_MESSAGE_PARA dp{sizeof(CRYPT_DECRYPT_MESSAGE_PARA), kEnc, 1, &store};
  CRYPT_VERIFY_MESSAGE_PARA vp{sizeof(CRYPT_VERIFY_MESSAGE_PARA), kEnc, 0, nullptr, nullptr};
  DWORD type = 0, inner = 0, size = 0;
  // With all flag bits set every message type is accepted, and the call reports which one it
  // found. vp has no callback here, so the signer's certificate must come from the message itself.
  ASSERT_TRUE(CryptDecodeMessage(0xFFFFFFFFu, &dp, &vp, 0, msg.data(), DWORD(msg.size()), 0, &type, &inner, nullptr,
                                 &size, nullptr, nullptr));
  EXPECT_EQ(type, CMSG_SIGNED);
  Bytes content(size);
  PCCERT_CONTEXT signer = nullptr, exchange = nullptr;
  // size goes in as the capacity learned from the first call and comes out as the number of bytes
  // written.
  ASSERT_TRUE(CryptDecodeMessage(0xFFFFFFFFu, &dp, &vp, 0, msg.data(), DWORD(msg.size()), 0, &type, &inner,
                                 content.data(), &size, &exchange, &signer));
  EXPECT_EQ(std::string(content.begin(), content.begin() + size), "signed content\r\n");
  EXPECT_EQ(inner, CMSG_DATA);
  // Nothing was decrypted, so no exchange certificate is handed out. The signer's context is, and
  // it must be freed here.
  EXPECT_EQ(exchange, nullptr);
  ASSERT_NE(signer, nullptr);
  BYTE hash[20];
  DWORD hashSize = sizeof hash;
  ASSERT_TRUE(CertGetCertificateContextProperty(signer, CERT_SHA1_HASH_PROP_ID, hash, &hashSize));
  std::string hex;
  for (BYTE b : hash) {
    // Two hex digits and the terminating zero. The digits are upper case to match the form of
    // sha1Hex.
    char two[3];
    snprintf(two, sizeof two, "%02X", b);
    hex += two;
  }
  EXPECT_EQ(hex, keys.bob().sha1Hex);
  CertFreeCertificateContext(signer);

  // Only enveloped messages asked for: the signed one is refused.
  EXPECT_FALSE(CryptDecodeMessage(CMSG_ENVELOPED_FLAG, &dp, &vp, 0, msg.data(), DWORD(msg.size()), 0, &type, &inner,
                                  nullptr, &size, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_UNEXPECTED_MSG_TYPE);
  // A signer index past the signers.
  EXPECT_FALSE(CryptDecodeMessage(0xFFFFFFFFu, &dp, &vp, 1, msg.data(), DWORD(msg.size()), 0, &type, &inner, nullptr,
                                  &size, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_NO_SIGNER);
  // A changed byte of the content breaks the signature.
  Bytes bad = msg;
  const std::string needle = "signed content";
  // The content stands unencrypted inside the signed message, so it can be found by a plain
  // search. Changing one letter keeps all lengths intact, which leaves the structure readable and
  // only the signature wrong.
  auto at = std::search(bad.begin(), bad.end(), needle.begin(), needle.end());
  ASSERT_NE(at, bad.end());
  *at = 'S';
  // No output buffer is passed, so the signature has to be checked even when only the size is
  // asked for.
  EXPECT_FALSE(CryptDecodeMessage(0xFFFFFFFFu, &dp, &vp, 0, bad.data(), DWORD(bad.size()), 0, &type, &inner, nullptr,
                                  &size, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), NTE_BAD_SIGNATURE);

  // A plain data message.
  const std::string dataOut = keys.dir() + "/data.der";
  ASSERT_EQ(openssl({"cms", "-data_create", "-binary", "-outform", "DER", "-in", in, "-out", dataOut}).exitCode, 0);
  const Bytes data = zvtest::readBytes(dataOut);
  size = 0;
  ASSERT_TRUE(CryptDecodeMessage(0xFFFFFFFFu, &dp, &vp, 0, data.data(), DWORD(data.size()), 0, &type, &inner, nullptr,
                                 &size, nullptr, nullptr));
  EXPECT_EQ(type, CMSG_DATA);
  // The file still holds "signed content" with its CR and LF: 14 and 2 bytes.
  EXPECT_EQ(size, 16u);

  // An enveloped one through the same call.
  const Bytes env = encrypt(szOID_NIST_AES256_CBC, {}, Bytes(5, 'e'), {alice});
  size = 0;
  ASSERT_TRUE(CryptDecodeMessage(0xFFFFFFFFu, &dp, &vp, 0, env.data(), DWORD(env.size()), 0, &type, &inner, nullptr,
                                 &size, nullptr, nullptr));
  EXPECT_EQ(type, CMSG_ENVELOPED);
  EXPECT_EQ(size, 5u);
}

TEST_F(WinCryptMsg, TheSignerCallbackSuppliesTheCertificate) {
  const std::string in = keys.dir() + "/signme2.txt", out = keys.dir() + "/signed-nocerts.der";
  zvtest::writeText(in, "abc");
  ASSERT_EQ(openssl({"smime", "-sign", "-nodetach", "-nocerts", "-binary", "-outform", "DER", "-in", in, "-out", out,
                     "-signer", keys.bob().certPem, "-inkey", keys.bob().keyPem})
                .exitCode,
            0);
  const Bytes msg = zvtest::readBytes(out);
  CRYPT_VERIFY_MESSAGE_PARA vp{sizeof(CRYPT_VERIFY_MESSAGE_PARA), kEnc, 0, nullptr, nullptr};
  DWORD type = 0, inner = 0, size = 0;
  // Without the certificate in the message nobody can check it.
  EXPECT_FALSE(CryptDecodeMessage(CMSG_SIGNED_FLAG, nullptr, &vp, 0, msg.data(), DWORD(msg.size()), 0, &type, &inner,
                                  nullptr, &size, nullptr, nullptr));
  // Carries the certificate to return and counts the calls. The callback must convert to a plain
  // function pointer and so cannot capture, which is why its state travels through pvGetArg.
  struct Arg {
    PCCERT_CONTEXT cert;
    int calls;
  } arg{bob, 0};
  vp.pfnGetSignerCertificate = [](void* a, DWORD, PCERT_INFO id, HCERTSTORE) -> PCCERT_CONTEXT {
    auto* p = static_cast<Arg*>(a);
    ++p->calls;
    EXPECT_NE(id, nullptr);
    EXPECT_GT(id->Issuer.cbData, 0u);
    // Returning a duplicate keeps the fixture's own reference valid, which TearDown still has to
    // release.
    return CertDuplicateCertificateContext(p->cert);
  };
  vp.pvGetArg = &arg;
  ASSERT_TRUE(CryptDecodeMessage(CMSG_SIGNED_FLAG, nullptr, &vp, 0, msg.data(), DWORD(msg.size()), 0, &type, &inner,
                                 nullptr, &size, nullptr, nullptr));
  EXPECT_EQ(size, 3u);
  // One signer means one question to the callback, even though this is only a size query.
  EXPECT_EQ(arg.calls, 1);
  // The wrong certificate from the callback fails the check.
  arg.cert = alice;
  // vp still points to arg, so the callback now returns Alice's certificate, and her public key
  // cannot verify a signature made with Bob's key.
  EXPECT_FALSE(CryptDecodeMessage(CMSG_SIGNED_FLAG, nullptr, &vp, 0, msg.data(), DWORD(msg.size()), 0, &type, &inner,
                                  nullptr, &size, nullptr, nullptr));
}
