// Name text (CertNameToStrA) and the decoding of three extensions into one caller block.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>

#include "platform/WinCert.h"
#include "platform/WinCertImpl.h"
#include "platform/WinKernel.h"
#include "platform/ZvConvert.h"

using namespace zvplat::wincert;

namespace {

// ---- names ----

const char* windowsKey(int nid) {
  // Null tells nameText that there is no short key, and it then writes the OID instead. Some keys
  // differ from OpenSSL's own short names, such as S where OpenSSL has ST.
  switch (nid) {
    case NID_commonName: return "CN";
    case NID_localityName: return "L";
    case NID_organizationName: return "O";
    case NID_organizationalUnitName: return "OU";
    case NID_countryName: return "C";
    case NID_stateOrProvinceName: return "S";
    case NID_streetAddress: return "STREET";
    case NID_pkcs9_emailAddress: return "E";
    case NID_domainComponent: return "DC";
    case NID_title: return "T";
    case NID_givenName: return "G";
    case NID_surname: return "SN";
    case NID_initials: return "I";
    case NID_serialNumber: return "SERIALNUMBER";
    default: return nullptr;
  }
}

// CryptoAPI's rule, the same for every form of the text: a value with a separator or
// another special character in it, or white space at either end, goes in quotes.
bool needsQuotes(const std::string& v) {
  // This test has to come first, since front() and back() are undefined on an empty string.
  if (v.empty()) return false;
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  if (blank(v.front()) || blank(v.back())) return true;
  return v.find_first_of(",+=\"\n<>#;") != std::string::npos;
}

// Entries come out in the order in which they are encoded. Three entries with set numbers 0, 1, 1
// give text such as "CN=a, OU=b + O=c".
std::string nameText(const X509_NAME* name, DWORD type) {
  std::string out;
  const int count = X509_NAME_entry_count(name);
  int lastSet = -1;
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(e);
    // Entries that share a set number belong to one multi-valued RDN and are joined with a plus
    // sign; a new number starts the next RDN.
    if (i > 0) out += (set == lastSet) ? " + " : ", ";
    lastSet = set;
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    // The simple form consists of the values alone, without keys or equals signs.
    if (type != CERT_SIMPLE_NAME_STR) {
      const char* key = windowsKey(OBJ_obj2nid(obj));
      // The OID form writes the bare OID for every entry, while the other keyed form uses the
      // "OID." prefix and only for attributes that windowsKey does not know.
      if (type == CERT_OID_NAME_STR || key == nullptr)
        out += (type == CERT_OID_NAME_STR ? "" : "OID.") + oidText(obj);
      else
        out += key;
      out += '=';
    }
    unsigned char* utf8 = nullptr;
    // OpenSSL allocates the UTF-8 copy and returns a negative length on failure. The pointer is
    // then still null, which OPENSSL_free accepts, and the entry keeps its key with an empty
    // value.
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    std::string value = n > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(n)) : std::string();
    OPENSSL_free(utf8);
    std::string ansi;
    // If the conversion fails, the UTF-8 bytes are used as they are, so the value is not lost.
    if (!zvplat::utf8ToAnsi(value, ansi, true)) ansi = value;
    if (needsQuotes(ansi)) {
      out += '"';
      for (char ch : ansi) {
        // A quote inside a quoted value is doubled: a"b becomes "a""b".
        if (ch == '"') out += '"';
        out += ch;
      }
      out += '"';
    } else {
      out += ansi;
    }
  }
  return out;
}

// ---- decoding into one caller block ----

// Lays structures out in one block; with no block it only counts.
class Arena {
 public:
  // Each decoder runs twice, first with a null base to measure and then with the caller's block to
  // fill. Both runs must make the same take calls with the same sizes in the same order, or the
  // measured size will not match the layout.
  Arena(BYTE* base, DWORD capacity) : base_(base), capacity_(capacity) {}
  void* take(size_t n) {
    // Each piece starts at a multiple of 8, so that structures with pointers are aligned relative
    // to the base. Taking 16, 5 and 16 bytes gives offsets 0, 16 and 24 and a total of 40.
    used_ = (used_ + 7) & ~static_cast<size_t>(7);
    void* p = base_ != nullptr && used_ + n <= capacity_ ? base_ + used_ : nullptr;
    // The count grows even when null was returned, which is how the measuring run arrives at the
    // full size.
    used_ += n;
    return p;
  }
  bool fits() const { return base_ != nullptr && used_ <= capacity_; }
  size_t used() const { return used_; }
  bool counting() const { return base_ == nullptr; }

 private:
  BYTE* base_;
  size_t capacity_;
  size_t used_ = 0;
};

// The terminator is part of the size. During the measuring run the result is null and nothing is
// copied.
LPSTR arenaString(Arena& a, const std::string& s) {
  auto* p = static_cast<char*>(a.take(s.size() + 1));
  if (p != nullptr) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Text that is not valid UTF-8 becomes an empty string, so the caller still gets a terminated one.
LPWSTR arenaWide(Arena& a, const std::string& utf8) {
  std::u16string w;
  if (!zvplat::utf8ToUtf16(utf8, w)) w.clear();
  auto* p = static_cast<char16_t*>(a.take((w.size() + 1) * sizeof(char16_t)));
  if (p != nullptr) {
    memcpy(p, w.data(), w.size() * sizeof(char16_t));
    p[w.size()] = 0;
  }
  return p;
}

// The length is passed explicitly because ASN.1 strings may contain zero bytes.
std::string asn1Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

bool decodeKeyUsage(const BYTE* der, DWORD len, Arena& a) {
  const unsigned char* p = der;
  ASN1_BIT_STRING* bits = d2i_ASN1_BIT_STRING(nullptr, &p, static_cast<long>(len));
  if (bits == nullptr) return false;
  auto* blob = static_cast<CRYPT_BIT_BLOB*>(a.take(sizeof(CRYPT_BIT_BLOB)));
  const int n = ASN1_STRING_length(bits);
  auto* data = static_cast<BYTE*>(a.take(static_cast<size_t>(n)));
  if (blob != nullptr && data != nullptr) {
    memcpy(data, ASN1_STRING_get0_data(bits), static_cast<size_t>(n));
    blob->cbData = static_cast<DWORD>(n);
    blob->pbData = data;
    // OpenSSL keeps the number of unused trailing bits in the low three bits of flags. The DER
    // bytes 03 02 05 A0 give one data byte, A0, and 5 unused bits.
    blob->cUnusedBits = static_cast<DWORD>(bits->flags & 0x07);
  }
  ASN1_BIT_STRING_free(bits);
  return true;
}

bool decodeAltNames(const BYTE* der, DWORD len, Arena& a) {
  const unsigned char* p = der;
  GENERAL_NAMES* names = d2i_GENERAL_NAMES(nullptr, &p, static_cast<long>(len));
  if (names == nullptr) return false;
  const int count = sk_GENERAL_NAME_num(names);
  auto* info = static_cast<CERT_ALT_NAME_INFO*>(a.take(sizeof(CERT_ALT_NAME_INFO)));
  auto* entries = static_cast<CERT_ALT_NAME_ENTRY*>(a.take(sizeof(CERT_ALT_NAME_ENTRY) * static_cast<size_t>(count)));
  if (info != nullptr) {
    info->cAltEntry = static_cast<DWORD>(count);
    info->rgAltEntry = entries;
  }
  for (int i = 0; i < count; ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    CERT_ALT_NAME_ENTRY scratch{};
    // The measuring run has no array to write to, so it fills a scratch entry. The same code still
    // runs, and the strings behind each entry are counted.
    CERT_ALT_NAME_ENTRY& e = entries != nullptr ? entries[i] : scratch;
    e = CERT_ALT_NAME_ENTRY{};
    switch (g->type) {
      case GEN_DNS:
        e.dwAltNameChoice = CERT_ALT_NAME_DNS_NAME;
        e.pwszDNSName = arenaWide(a, asn1Text(g->d.dNSName));
        break;
      case GEN_EMAIL:
        e.dwAltNameChoice = CERT_ALT_NAME_RFC822_NAME;
        e.pwszRfc822Name = arenaWide(a, asn1Text(g->d.rfc822Name));
        break;
      case GEN_URI:
        e.dwAltNameChoice = CERT_ALT_NAME_URL;
        e.pwszURL = arenaWide(a, asn1Text(g->d.uniformResourceIdentifier));
        break;
      case GEN_IPADD: {
        e.dwAltNameChoice = CERT_ALT_NAME_IP_ADDRESS;
        const int n = ASN1_STRING_length(g->d.iPAddress);
        auto* bytes = static_cast<BYTE*>(a.take(static_cast<size_t>(n)));
        // The address is copied as raw bytes in network order, four for IPv4 and sixteen for IPv6.
        if (bytes != nullptr) memcpy(bytes, ASN1_STRING_get0_data(g->d.iPAddress), static_cast<size_t>(n));
        e.IPAddress = {static_cast<DWORD>(n), bytes};
        break;
      }
      case GEN_OTHERNAME: {
        e.dwAltNameChoice = CERT_ALT_NAME_OTHER_NAME;
        auto* other = static_cast<CERT_OTHER_NAME*>(a.take(sizeof(CERT_OTHER_NAME)));
        const std::string oid = oidText(g->d.otherName->type_id);
        LPSTR oidCopy = arenaString(a, oid);
        unsigned char* value = nullptr;
        // The value is encoded again as complete DER, tag and length included. An encoding failure
        // is stored as zero bytes.
        const int n = i2d_ASN1_TYPE(g->d.otherName->value, &value);
        auto* bytes = static_cast<BYTE*>(a.take(static_cast<size_t>(n > 0 ? n : 0)));
        if (bytes != nullptr && n > 0) memcpy(bytes, value, static_cast<size_t>(n));
        OPENSSL_free(value);
        if (other != nullptr) {
          other->pszObjId = oidCopy;
          other->Value = {static_cast<DWORD>(n > 0 ? n : 0), bytes};
        }
        e.pOtherName = other;
        break;
      }
      case GEN_RID:
        e.dwAltNameChoice = CERT_ALT_NAME_REGISTERED_ID;
        e.pszRegisteredID = arenaString(a, oidText(g->d.registeredID));
        break;
      // OpenSSL numbers the name kinds from 0 and CryptoAPI from 1, hence the added one: a
      // directory name is 4 there and 5 here.
      default:
        // Directory and EDI party names: kept as their choice number only.
        e.dwAltNameChoice = static_cast<DWORD>(g->type + 1);
        break;
    }
  }
  GENERAL_NAMES_free(names);
  return true;
}

bool decodeEnhancedKeyUsage(const BYTE* der, DWORD len, Arena& a) {
  const unsigned char* p = der;
  EXTENDED_KEY_USAGE* usage = d2i_EXTENDED_KEY_USAGE(nullptr, &p, static_cast<long>(len));
  if (usage == nullptr) return false;
  const int count = sk_ASN1_OBJECT_num(usage);
  auto* info = static_cast<CERT_ENHKEY_USAGE*>(a.take(sizeof(CERT_ENHKEY_USAGE)));
  auto* list = static_cast<LPSTR*>(a.take(sizeof(LPSTR) * static_cast<size_t>(count)));
  if (info != nullptr) {
    info->cUsageIdentifier = static_cast<DWORD>(count);
    info->rgpszUsageIdentifier = list;
  }
  for (int i = 0; i < count; ++i) {
    // The string is taken before the null check on the list, so the measuring run counts its bytes
    // too.
    LPSTR s = arenaString(a, oidText(sk_ASN1_OBJECT_value(usage, i)));
    if (list != nullptr) list[i] = s;
  }
  EXTENDED_KEY_USAGE_free(usage);
  return true;
}

}  // namespace

// ---------------- names ----------------

DWORD CertNameToStrA(DWORD encoding, PCERT_NAME_BLOB name, DWORD strType, LPSTR out, DWORD outSize) {
  (void)encoding;
  // A missing name and one that does not decode both end as empty text, for which the function
  // returns 1, the terminator alone.
  std::string text;
  if (name != nullptr && name->pbData != nullptr) {
    const unsigned char* p = name->pbData;
    X509_NAME* n = d2i_X509_NAME(nullptr, &p, static_cast<long>(name->cbData));
    if (n != nullptr) {
      // The low byte selects the text form; the flag bits above it are dropped.
      text = nameText(n, strType & 0xFFu);
      X509_NAME_free(n);
    }
  }
  const DWORD need = static_cast<DWORD>(text.size() + 1);
  if (out == nullptr || outSize == 0) return need;
  // Text that is too long is cut and still terminated. For "CN=ab", need is 6: a buffer of 4
  // receives "CN=" and the result is 4, while a buffer of 6 receives it all and the result is 6.
  const DWORD copy = need <= outSize ? need - 1 : outSize - 1;
  memcpy(out, text.data(), copy);
  out[copy] = '\0';
  return copy + 1;
}

// ---------------- extensions ----------------

BOOL CryptDecodeObject(DWORD encoding, LPCSTR structType, const BYTE* encoded, DWORD length, DWORD flags, void* out,
                       DWORD* size) {
  (void)encoding;
  (void)flags;
  // CryptoAPI also allows small integers in place of the type string. They are refused here,
  // before strcmp would read them as addresses.
  if (structType == nullptr || encoded == nullptr || size == nullptr ||
      reinterpret_cast<uintptr_t>(structType) < 0x10000) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool (*decoder)(const BYTE*, DWORD, Arena&) = nullptr;
  if (strcmp(structType, szOID_KEY_USAGE) == 0)
    decoder = decodeKeyUsage;
  else if (strcmp(structType, szOID_SUBJECT_ALT_NAME2) == 0)
    decoder = decodeAltNames;
  else if (strcmp(structType, szOID_ENHANCED_KEY_USAGE) == 0)
    decoder = decodeEnhancedKeyUsage;
  if (decoder == nullptr) {
    SetLastError(CRYPT_E_OSS_ERROR);
    return FALSE;
  }
  // The measuring run also validates the encoding, so malformed input is reported before the
  // caller's buffer is touched.
  Arena count(nullptr, 0);
  if (!decoder(encoded, length, count)) {
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return FALSE;
  }
  const DWORD need = static_cast<DWORD>(count.used());
  if (out == nullptr) {
    *size = need;
    return TRUE;
  }
  // The needed size is handed back along with the error, so the caller can allocate that much and
  // call again.
  if (*size < need) {
    *size = need;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  // Clearing first leaves the alignment gaps, and fields that a decoder does not set, at zero.
  memset(out, 0, need);
  // Pointers inside the decoded structures lead into this same block, so the caller must keep it
  // in place while using them and frees only the block.
  Arena fill(static_cast<BYTE*>(out), *size);
  decoder(encoded, length, fill);
  *size = need;
  return TRUE;
}
