// Name text of certificates made by python3-cryptography, in the three forms. The
// expected texts follow CryptoAPI's rule for CertNameToStr: a value is put in double
// quotes when it holds , + = " newline < > # or ; or begins or ends with white space,
// an inner double quote is doubled, and every other value (an empty one too) stays as
// it is, in the X500, the OID and the simple form alike.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/WinCert.h"
#include "support/Subprocess.h"

namespace {

struct NameCase {
  const char* attributes;  // Python: a list of (oid, value) pairs, one per RDN
  const char* x500;
  const char* simple;
  const char* oid;
};

const NameCase kCases[] = {
    {"[(C, 'US'), (O, 'Foo, Inc.'), (CN, 'www.example.test')]", "C=US, O=\"Foo, Inc.\", CN=www.example.test",
     "US, \"Foo, Inc.\", www.example.test", "2.5.4.6=US, 2.5.4.10=\"Foo, Inc.\", 2.5.4.3=www.example.test"},
    {"[(OU, 'The \"Best\" Unit'), (O, 'Smith, \"J\"')]", "OU=\"The \"\"Best\"\" Unit\", O=\"Smith, \"\"J\"\"\"",
     "\"The \"\"Best\"\" Unit\", \"Smith, \"\"J\"\"\"", "2.5.4.11=\"The \"\"Best\"\" Unit\", 2.5.4.10=\"Smith, \"\"J\"\"\""},
    {"[(CN, ' padded'), (L, 'trail '), (O, 'in side')]", "CN=\" padded\", L=\"trail \", O=in side",
     "\" padded\", \"trail \", in side", "2.5.4.3=\" padded\", 2.5.4.7=\"trail \", 2.5.4.10=in side"},
    {"[(L, 'a+b'), (ST, 'x=y'), (STREET, 'one\\ntwo'), (T, '<boss>'), (G, '#1'), (SN, 'semi;colon')]",
     "L=\"a+b\", S=\"x=y\", STREET=\"one\ntwo\", T=\"<boss>\", G=\"#1\", SN=\"semi;colon\"",
     "\"a+b\", \"x=y\", \"one\ntwo\", \"<boss>\", \"#1\", \"semi;colon\"",
     "2.5.4.7=\"a+b\", 2.5.4.8=\"x=y\", 2.5.4.9=\"one\ntwo\", 2.5.4.12=\"<boss>\", 2.5.4.42=\"#1\", "
     "2.5.4.4=\"semi;colon\""},
    {"[(E, 'a@b.test'), (DC, 'example'), (X('1.2.3.4'), 'v,w'), (O, 'back\\\\slash')]",
     "E=a@b.test, DC=example, OID.1.2.3.4=\"v,w\", O=back\\slash", "a@b.test, example, \"v,w\", back\\slash",
     "1.2.840.113549.1.9.1=a@b.test, 0.9.2342.19200300.100.1.25=example, 1.2.3.4=\"v,w\", 2.5.4.10=back\\slash"},
    // Nothing to quote in an empty value; a tab is white space too.
    {"[(O, ''), (OU, '\\ttab'), (CN, 'x')]", "O=, OU=\"\ttab\", CN=x", ", \"\ttab\", x",
     "2.5.4.10=, 2.5.4.11=\"\ttab\", 2.5.4.3=x"},
};

const char kMakeCertificates[] = R"PY(
import datetime, sys
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.serialization import Encoding
C, O, OU, CN, L, ST = (NameOID.COUNTRY_NAME, NameOID.ORGANIZATION_NAME, NameOID.ORGANIZATIONAL_UNIT_NAME,
                       NameOID.COMMON_NAME, NameOID.LOCALITY_NAME, NameOID.STATE_OR_PROVINCE_NAME)
STREET, T, G, SN = NameOID.STREET_ADDRESS, NameOID.TITLE, NameOID.GIVEN_NAME, NameOID.SURNAME
E, DC, X = NameOID.EMAIL_ADDRESS, NameOID.DOMAIN_COMPONENT, x509.ObjectIdentifier
key = ec.generate_private_key(ec.SECP256R1())
now = datetime.datetime(2026, 1, 1)
for line in sys.stdin.read().splitlines():
    name = x509.Name([x509.RelativeDistinguishedName([x509.NameAttribute(oid, value)]) for oid, value in eval(line)])
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(1).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=1))
            .sign(key, hashes.SHA256()))
    print(cert.public_bytes(Encoding.DER).hex())
)PY";

std::string nameText(PCERT_NAME_BLOB name, DWORD type) {
  const DWORD need = CertNameToStrA(X509_ASN_ENCODING, name, type, nullptr, 0);
  std::string text(need, '\0');
  const DWORD got = CertNameToStrA(X509_ASN_ENCODING, name, type, text.data(), need);
  EXPECT_EQ(got, need);
  text.resize(got > 0 ? got - 1 : 0);
  return text;
}

TEST(CertNames, ValuesWithSpecialCharactersAreQuotedInEveryForm) {
  std::string input;
  for (const NameCase& c : kCases) input += std::string(c.attributes) + "\n";
  zvtest::ProcessResult made = zvtest::runPython(kMakeCertificates, input);
  ASSERT_EQ(made.exitCode, 0);
  std::istringstream lines(made.out);
  for (const NameCase& c : kCases) {
    SCOPED_TRACE(c.attributes);
    std::string hex;
    ASSERT_TRUE(std::getline(lines, hex));
    std::vector<BYTE> der;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) der.push_back(static_cast<BYTE>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(nameText(&cert->pCertInfo->Subject, CERT_X500_NAME_STR), c.x500);
    EXPECT_EQ(nameText(&cert->pCertInfo->Subject, CERT_SIMPLE_NAME_STR), c.simple);
    EXPECT_EQ(nameText(&cert->pCertInfo->Subject, CERT_OID_NAME_STR), c.oid);
    EXPECT_EQ(nameText(&cert->pCertInfo->Issuer, CERT_X500_NAME_STR), c.x500);
    CertFreeCertificateContext(cert);
  }
}

}  // namespace
