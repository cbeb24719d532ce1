// Every built-in code-page table against a mapping source it was not generated
// from (glibc iconv, Python's codecs, Perl's Encode or a glibc charmap), in both
// directions: all 255 bytes, every lead/trail pair of the multi-byte pages and
// every BMP unit. What may differ is listed per page, with the reason.
#include <gtest/gtest.h>
#include <iconv.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/encoding/CodePageTables.h"
#include "core/encoding/HashConvert.h"
#include "core/encoding/UnicodeLookup.h"
#include "support/Subprocess.h"

namespace {

// Decodings and encodings of one page: the unit of each single byte and of each
// byte pair (lead << 8 | trail), 0 for no mapping; for each BMP unit
// (length << 16) | bytes, 0 for none.
struct Mapping {
  std::vector<uint16_t> single = std::vector<uint16_t>(256, 0);
  std::vector<uint16_t> pair = std::vector<uint16_t>(65536, 0);
  std::vector<uint32_t> enc = std::vector<uint32_t>(65536, 0);
  bool loaded = false;
};

bool surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

// ---- our tables ----

Mapping ours(uint32_t page) {
  Mapping m;
  const HashConvert* from = codePageTables::fromUnicodeMap(page);
  if (from == nullptr) return m;
  bool multi = codePageTables::isMultiByte(page);
  if (multi) {
    const HashConvert* to = codePageTables::toUnicodeMap(page);
    if (to == nullptr) return m;
    for (uint32_t b = 1; b < 256; ++b) {
      uint8_t key = static_cast<uint8_t>(b);
      const uint8_t* v = nullptr;
      uint32_t n = 0;
      if (to->getAsciiSame() && b < 0x80) {
        m.single[b] = static_cast<uint16_t>(b);
      } else if (to->lookup(&key, 1, &v, &n) && n == 2) {
        m.single[b] = static_cast<uint16_t>(v[0] | v[1] << 8);
      }
    }
    for (uint32_t lead = 0x80; lead < 256; ++lead) {
      for (uint32_t trail = 1; trail < 256; ++trail) {
        uint8_t key[2] = {static_cast<uint8_t>(lead), static_cast<uint8_t>(trail)};
        const uint8_t* v = nullptr;
        uint32_t n = 0;
        if (to->lookup(key, 2, &v, &n) && n == 2) m.pair[lead << 8 | trail] = static_cast<uint16_t>(v[0] | v[1] << 8);
      }
    }
  } else {
    const UnicodeLookup* lookup = codePageTables::toUnicodeLookup(page);
    if (lookup == nullptr) return m;
    for (uint32_t b = 1; b < 256; ++b) m.single[b] = lookup->get(static_cast<uint8_t>(b));
  }
  for (uint32_t u = 1; u < 0x10000; ++u) {
    if (surrogate(u)) continue;
    if (from->getAsciiSame() && u < 0x80) {
      m.enc[u] = 1u << 16 | u;
      continue;
    }
    uint8_t key[2] = {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)};
    const uint8_t* v = nullptr;
    uint32_t n = 0;
    if (!from->lookup(key, 2, &v, &n)) continue;
    if (n == 1) m.enc[u] = 1u << 16 | v[0];
    if (n == 2) m.enc[u] = 2u << 16 | v[0] << 8 | v[1];
  }
  m.loaded = true;
  return m;
}

// ---- oracles ----

// glibc iconv in this process. A decoding counts when it gives exactly one
// unit; an encoding when it gives at most maxBytes bytes.
class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd);
  }
  bool ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
  // The whole conversion with the closing flush, or false.
  bool run(const uint8_t* in, size_t n, std::string& out) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char buf[32];
    char* ip = reinterpret_cast<char*>(const_cast<uint8_t*>(in));
    char* op = buf;
    size_t il = n;
    size_t ol = sizeof buf;
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return false;
    if (iconv(cd, nullptr, nullptr, &op, &ol) == static_cast<size_t>(-1)) return false;
    out.assign(buf, op);
    return true;
  }

 private:
  iconv_t cd;
};

Mapping fromIconv(const std::string& name, bool multi) {
  Mapping m;
  Iconv dec("UTF-16LE", name.c_str());
  Iconv enc(name.c_str(), "UTF-16LE");
  if (!dec.ok() || !enc.ok()) return m;
  std::string out;
  for (uint32_t b = 1; b < 256; ++b) {
    uint8_t in = static_cast<uint8_t>(b);
    if (dec.run(&in, 1, out) && out.size() == 2)
      m.single[b] = static_cast<uint16_t>(static_cast<uint8_t>(out[0]) | static_cast<uint8_t>(out[1]) << 8);
  }
  if (multi) {
    for (uint32_t lead = 0x80; lead < 256; ++lead) {
      uint8_t alone = static_cast<uint8_t>(lead);
      if (dec.run(&alone, 1, out) && !out.empty()) continue;
      for (uint32_t trail = 1; trail < 256; ++trail) {
        uint8_t in[2] = {static_cast<uint8_t>(lead), static_cast<uint8_t>(trail)};
        if (dec.run(in, 2, out) && out.size() == 2)
          m.pair[lead << 8 | trail] =
              static_cast<uint16_t>(static_cast<uint8_t>(out[0]) | static_cast<uint8_t>(out[1]) << 8);
      }
    }
  }
  for (uint32_t u = 1; u < 0x10000; ++u) {
    if (surrogate(u)) continue;
    uint8_t in[2] = {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)};
    if (!enc.run(in, 2, out)) continue;
    if (out.size() == 1) m.enc[u] = 1u << 16 | static_cast<uint8_t>(out[0]);
    if (out.size() == 2 && multi)
      m.enc[u] = 2u << 16 | static_cast<uint8_t>(out[0]) << 8 | static_cast<uint8_t>(out[1]);
  }
  m.loaded = true;
  return m;
}

// A page with the byte layout of one glibc converter and the characters of another,
// composed through iconv: a byte of the layout page converted to a byte of `via`, which
// `repertoire` decodes; a unit encoded by `repertoire`, that byte read as `via` and
// converted to the layout page. The name is "layout/via/repertoire".
Mapping fromIconvRecoded(const std::string& names) {
  Mapping m;
  const size_t a = names.find('/');
  const size_t b = names.find('/', a + 1);
  const std::string layout = names.substr(0, a), via = names.substr(a + 1, b - a - 1), repertoire = names.substr(b + 1);
  Iconv layoutToVia(via.c_str(), layout.c_str());
  Iconv viaToLayout(layout.c_str(), via.c_str());
  Iconv dec("UTF-16LE", repertoire.c_str());
  Iconv enc(repertoire.c_str(), "UTF-16LE");
  if (!layoutToVia.ok() || !viaToLayout.ok() || !dec.ok() || !enc.ok()) return m;
  std::string mid, out;
  for (uint32_t b1 = 1; b1 < 256; ++b1) {
    uint8_t in = static_cast<uint8_t>(b1);
    if (layoutToVia.run(&in, 1, mid) && mid.size() == 1 &&
        dec.run(reinterpret_cast<const uint8_t*>(mid.data()), 1, out) && out.size() == 2)
      m.single[b1] = static_cast<uint16_t>(static_cast<uint8_t>(out[0]) | static_cast<uint8_t>(out[1]) << 8);
  }
  for (uint32_t u = 1; u < 0x10000; ++u) {
    if (surrogate(u)) continue;
    uint8_t in[2] = {static_cast<uint8_t>(u & 0xFF), static_cast<uint8_t>(u >> 8)};
    if (enc.run(in, 2, mid) && mid.size() == 1 &&
        viaToLayout.run(reinterpret_cast<const uint8_t*>(mid.data()), 1, out) && out.size() == 1)
      m.enc[u] = 1u << 16 | static_cast<uint8_t>(out[0]);
  }
  m.loaded = true;
  return m;
}

// Python's codecs, Perl's Encode and glibc's charmap files, read by a script
// that prints "D <bytes> <unit>[+<unit>...]" and "E <unit> <bytes>" lines.
const char* const kDumpScript = R"PY(
import codecs, gzip, re, subprocess, sys
out = []
def bmp():
    return (u for u in range(1, 0x10000) if not 0xD800 <= u <= 0xDFFF)
def units(s):
    return '+'.join('%04X' % ord(c) for c in s)
if KIND == 'python':
    single = set()
    for b in range(1, 256):
        try:
            s = bytes([b]).decode(NAME)
        except UnicodeDecodeError:
            continue
        if s:
            single.add(b)
            out.append('D %02X %s' % (b, units(s)))
    if MB:
        for lead in range(0x80, 0x100):
            if lead in single:
                continue
            for trail in range(1, 256):
                try:
                    s = bytes([lead, trail]).decode(NAME)
                except UnicodeDecodeError:
                    continue
                out.append('D %02X%02X %s' % (lead, trail, units(s)))
    for u in bmp():
        try:
            out.append('E %04X %s' % (u, chr(u).encode(NAME).hex()))
        except UnicodeEncodeError:
            pass
elif KIND == 'charmap':
    seen_seq, seen_u = set(), set()
    with gzip.open('/usr/share/i18n/charmaps/%s.gz' % NAME, 'rt', encoding='latin-1') as f:
        body = f.read().split('\nCHARMAP\n', 1)[1].split('\nEND CHARMAP', 1)[0]
    for line in body.splitlines():
        m = re.match(r'<U([0-9A-Fa-f]+)>\s+((?:/x[0-9a-fA-F]{2})+)', line)
        if not m:
            continue
        u = int(m.group(1), 16)
        seq = m.group(2).replace('/x', '').upper()
        if seq not in seen_seq:
            seen_seq.add(seq)
            out.append('D %s %04X' % (seq, u))
        if u not in seen_u:
            seen_u.add(u)
            out.append('E %04X %s' % (u, seq))
elif KIND == 'perl':
    perl = r'''
use Encode;
my ($name, $mb) = @ARGV;
my $e = Encode::find_encoding($name) or die;
my @one;
for my $b (1 .. 255) {
  my $in = chr($b); my $s = $e->decode($in, Encode::FB_QUIET);
  if ($in eq '' && length $s) { $one[$b] = 1; printf "D %02X %s\n", $b, join('+', map { sprintf '%04X', ord } split //, $s); }
}
if ($mb) {
  for my $lead (0x80 .. 0xFF) {
    next if $one[$lead];
    for my $trail (1 .. 255) {
      my $in = chr($lead) . chr($trail); my $s = $e->decode($in, Encode::FB_QUIET);
      printf "D %02X%02X %s\n", $lead, $trail, join('+', map { sprintf '%04X', ord } split //, $s) if $in eq '' && length $s;
    }
  }
}
for my $u (1 .. 0xFFFF) {
  next if $u >= 0xD800 && $u <= 0xDFFF;
  my $in = chr($u); my $s = $e->encode($in, Encode::FB_QUIET);
  printf "E %04X %s\n", $u, unpack('H*', $s) if $in eq '' && length $s;
}
'''
    sys.stdout.write(subprocess.run(['perl', '-e', perl, NAME, '1' if MB else '0'], check=True,
                                    capture_output=True, text=True).stdout)
elif KIND == 'icu':
    # ICU through uconv, without its fallbacks: each byte decoded on its own, each
    # character it gives encoded on its own.
    def uconv(data, src, dst, callback):
        r = subprocess.run(['uconv', '-f', src, '-t', dst, callback, 'stop', '--no-fallback'], input=data,
                           capture_output=True)
        return r.stdout if r.returncode == 0 else None
    chars = set()
    for b in range(1, 256):
        s = uconv(bytes([b]), NAME, 'UTF-16LE', '--from-callback')
        if s:
            out.append('D %02X %s' % (b, units(s.decode('utf-16-le'))))
            chars.add(s.decode('utf-16-le'))
    for c in sorted(chars):
        e = uconv(c.encode('utf-16-le'), 'UTF-16LE', NAME, '--to-callback') if len(c) == 1 else None
        if e:
            out.append('E %04X %s' % (ord(c), e.hex()))
print('\n'.join(out))
)PY";

Mapping fromScript(const std::string& kind, const std::string& name, bool multi) {
  Mapping m;
  std::string script = "KIND = '" + kind + "'\nNAME = '" + name + "'\nMB = " + (multi ? "True" : "False") + "\n";
  script += kDumpScript;
  zvtest::ProcessResult r = zvtest::runPython(script);
  if (r.exitCode != 0) return m;
  std::istringstream lines(r.out);
  std::string kindField, a, b;
  while (lines >> kindField >> a >> b) {
    if (kindField == "D") {
      if (b.size() != 4) continue;  // more than one unit: no table can hold it
      auto unit = static_cast<uint16_t>(std::stoul(b, nullptr, 16));
      auto key = std::stoul(a, nullptr, 16);
      if (a.size() == 2) m.single[key] = unit;
      if (a.size() == 4 && multi) m.pair[key] = unit;
    } else if (kindField == "E") {
      auto u = std::stoul(a, nullptr, 16);
      auto bytes = static_cast<uint32_t>(std::stoul(b, nullptr, 16));
      if (b.size() == 2) m.enc[u] = 1u << 16 | bytes;
      if (b.size() == 4 && multi) m.enc[u] = 2u << 16 | bytes;
    }
  }
  m.loaded = true;
  return m;
}

Mapping oracle(const std::string& source, bool multi) {
  std::string kind = source.substr(0, source.find(':'));
  std::string name = source.substr(source.find(':') + 1);
  if (kind == "iconv") return fromIconv(name, multi);
  if (kind == "iconv-recoded") return fromIconvRecoded(name);
  return fromScript(kind, name, multi);
}

// ---- comparison ----

// Accepted wholesale, where a page's list says so.
enum Rule : unsigned {
  kNone = 0,
  // Windows maps the user-defined areas of its East Asian pages to the Private
  // Use Area; glibc leaves them unmapped.
  kPrivateUseOurs = 1,
  // glibc's EUC converters pass the C1 controls 0x80-0x9F through as U+0080-U+009F.
  kC1Oracle = 2,
};

std::string unitText(uint16_t u) {
  if (u == 0) return "-";
  char s[8];
  std::snprintf(s, sizeof s, "U+%04X", u);
  return s;
}

std::string bytesText(uint32_t e) {
  if (e == 0) return "-";
  char s[8];
  std::snprintf(s, sizeof s, (e >> 16) == 1 ? "%02X" : "%04X", e & 0xFFFF);
  return s;
}

bool privateUse(uint32_t u) { return u >= 0xE000 && u <= 0xF8FF; }

// The oracle's decoding of an encoding's bytes.
uint16_t decodes(const Mapping& m, uint32_t e) {
  return (e >> 16) == 1 ? m.single[e & 0xFF] : m.pair[e & 0xFFFF];
}

std::vector<std::string> differences(const Mapping& ours, const Mapping& other, unsigned rules) {
  std::vector<std::string> out;
  auto decodeDiff = [&](const char* fmt, uint32_t key, uint16_t a, uint16_t b) {
    if (a == b) return;
    if ((rules & kPrivateUseOurs) && privateUse(a) && b == 0) return;
    if ((rules & kC1Oracle) && a == 0 && b == key && key >= 0x80 && key <= 0x9F) return;
    char k[8];
    std::snprintf(k, sizeof k, fmt, key);
    out.push_back(std::string("D ") + k + " " + unitText(a) + " " + unitText(b));
  };
  for (uint32_t b = 1; b < 256; ++b) decodeDiff("%02X", b, ours.single[b], other.single[b]);
  for (uint32_t k = 0x8000; k < 0x10000; ++k) decodeDiff("%04X", k, ours.pair[k], other.pair[k]);
  for (uint32_t u = 1; u < 0x10000; ++u) {
    uint32_t a = ours.enc[u];
    uint32_t b = other.enc[u];
    // The tables hold no fallbacks (encodings whose bytes decode to another
    // character), so the oracle's are not compared.
    if (b != 0 && decodes(other, b) != u) b = 0;
    if (a == b) continue;
    if ((rules & kPrivateUseOurs) && privateUse(u) && b == 0) continue;
    if ((rules & kC1Oracle) && a == 0 && u >= 0x80 && u <= 0x9F && b == (1u << 16 | u)) continue;
    char k[8];
    std::snprintf(k, sizeof k, "%04X", u);
    out.push_back(std::string("E ") + k + " " + bytesText(a) + " " + bytesText(b));
  }
  return out;
}

struct PageCase {
  uint32_t page;
  const char* oracle;
  unsigned rules;
  std::vector<const char*> expected;  // "D <bytes> <ours> <oracle>" / "E <unit> <ours> <oracle>"
};

// The oracle of each page and what may differ from it: "D <bytes> <ours> <oracle>" for a
// decoding, "E <unit> <ours> <oracle>" for an encoding, "-" for no mapping. A page whose
// list is empty agrees completely. The single-byte tables hold no two-byte sequences, so
// glibc's T.61 and ISO 6937 diacritic pairs and its composed forms of 1255 and 1258 count
// as no mapping there.
const PageCase kCases[] = {
    {37, "iconv:IBM037", kNone, {}},
    {437, "iconv:IBM437", kNone, {}},
    {500, "iconv:IBM500", kNone, {}},
    {708, "iconv:ASMO-708", kNone, {}},
    // No second source on this machine: checks the stored text against its own source (Python cp720).
    {720, "python:cp720", kNone, {}},
    {737, "iconv:CP737", kNone, {}},
    {775, "iconv:CP775", kNone, {}},
    {850, "iconv:IBM850", kNone, {}},
    {852, "iconv:IBM852", kNone, {}},
    {855, "iconv:IBM855", kNone, {}},
    {857, "iconv:IBM857", kNone, {}},
    {858, "iconv:IBM858", kNone, {}},
    {860, "iconv:IBM860", kNone, {}},
    {861, "iconv:IBM861", kNone, {}},
    {862, "iconv:IBM862", kNone, {}},
    {863, "iconv:IBM863", kNone, {}},
    {864, "iconv:IBM864", kNone, {}},
    {865, "iconv:IBM865", kNone, {}},
    {866, "iconv:IBM866", kNone, {}},
    {869, "iconv:IBM869", kNone, {}},
    {870, "iconv:IBM870", kNone, {}},
    {874, "perl:cp874", kNone, {}},
    // Python's table is Microsoft's: 0x6A and the unused bytes as U+001A (SUB), 0x74 as NBSP and
    // 0xDD as the Greek ano teleia; glibc's is IBM's.
    {875, "iconv:IBM875", kNone,
     {"D 6A U+007C -", "D 74 U+00A0 U+2207", "D DC U+001A -", "D DD U+0387 U+00B7", "D E1 U+001A -",
      "D EC U+001A -", "D ED U+001A -", "D FC U+001A -", "D FD U+001A -", "E 007C 6A -",
      "E 00A0 74 -", "E 00B7 - DD", "E 0387 DD -", "E 2207 - 74"}},
    // Windows maps 0x80 and 0xA0, 0xFD-0xFF (to U+0080 and the Private Use Area); glibc does not.
    {932, "iconv:CP932", kNone,
     {"D 80 U+0080 -", "D A0 U+F8F0 -", "D FD U+F8F1 -", "D FE U+F8F2 -", "D FF U+F8F3 -",
      "E 0080 80 -", "E F8F0 A0 -", "E F8F1 FD -", "E F8F2 FE -", "E F8F3 FF -"}},
    // Besides the user-defined areas (Private Use Area) Perl and glibc agree completely.
    {936, "iconv:GBK", kPrivateUseOurs, {}},
    // Windows maps 0x80 to U+0080; glibc does not.
    {949, "iconv:UHC", kPrivateUseOurs,
     {"D 80 U+0080 -", "E 0080 80 -"}},
    // Box drawing characters that Big5 has twice: Windows encodes them as the 0xF9xx copies, glibc as
    // the 0xA2xx originals (both decode the same).
    {950, "iconv:BIG5", kPrivateUseOurs,
     {"E 2550 F9F9 A2A4", "E 255E F9E9 A2A5", "E 2561 F9EB A2A7", "E 256A F9EA A2A6"}},
    // Microsoft's table has the cedilla and macron at 0x9D and 0xBC, IBM's (glibc) the ogonek and em dash.
    {1026, "iconv:IBM1026", kNone,
     {"D 9D U+00B8 U+02DB", "D BC U+00AF U+2014", "E 00AF BC -", "E 00B8 9D -", "E 02DB - 9D",
      "E 2014 - BC"}},
    {1047, "iconv:IBM1047", kNone, {}},
    {1140, "iconv:IBM1140", kNone, {}},
    // The euro variant of 273: 0x9F holds the euro sign in place of the currency sign.
    {1141, "charmap:IBM273", kNone,
     {"D 9F U+20AC U+00A4", "E 00A4 - 9F", "E 20AC 9F -"}},
    // The euro variant of 277: 0x5A holds the euro sign in place of the currency sign.
    {1142, "charmap:IBM277", kNone,
     {"D 5A U+20AC U+00A4", "E 00A4 - 5A", "E 20AC 5A -"}},
    // The euro variant of 278: 0x5A holds the euro sign; IBM also swapped the backslash and E acute
    // (0x71, 0xE0) in this page.
    {1143, "charmap:IBM278", kNone,
     {"D 5A U+20AC U+00A4", "D 71 U+005C U+00C9", "D E0 U+00C9 U+005C", "E 005C 71 E0",
      "E 00A4 - 5A", "E 00C9 E0 71", "E 20AC 5A -"}},
    // The euro variant of 280: 0x9F holds the euro sign in place of the currency sign.
    {1144, "charmap:IBM280", kNone,
     {"D 9F U+20AC U+00A4", "E 00A4 - 9F", "E 20AC 9F -"}},
    // The euro variant of 284: 0x9F holds the euro sign in place of the currency sign.
    {1145, "charmap:IBM284", kNone,
     {"D 9F U+20AC U+00A4", "E 00A4 - 9F", "E 20AC 9F -"}},
    // The euro variant of 285: 0x9F holds the euro sign; 0xA1 is the macron, where the older
    // charmap of 285 has the overline.
    {1146, "charmap:IBM285", kNone,
     {"D 9F U+20AC U+00A4", "D A1 U+00AF U+203E", "E 00A4 - 9F", "E 00AF A1 -", "E 203E - A1",
      "E 20AC 9F -"}},
    // The euro variant of 297: 0x9F holds the euro sign in place of the currency sign.
    {1147, "charmap:IBM297", kNone,
     {"D 9F U+20AC U+00A4", "E 00A4 - 9F", "E 20AC 9F -"}},
    // The euro variant of 500: 0x9F holds the euro sign in place of the currency sign.
    {1148, "charmap:IBM500", kNone,
     {"D 9F U+20AC U+00A4", "E 00A4 - 9F", "E 20AC 9F -"}},
    // The euro variant of 871: 0x9F holds the euro sign; IBM also swapped capital and small thorn
    // (0x4A, 0xC0) in this page.
    {1149, "charmap:IBM871", kNone,
     {"D 4A U+00DE U+00FE", "D 9F U+20AC U+00A4", "D C0 U+00FE U+00DE", "E 00A4 - 9F",
      "E 00DE 4A C0", "E 00FE C0 4A", "E 20AC 9F -"}},
    {1250, "iconv:CP1250", kNone, {}},
    {1251, "iconv:CP1251", kNone, {}},
    {1252, "iconv:CP1252", kNone, {}},
    {1253, "iconv:CP1253", kNone, {}},
    {1254, "iconv:CP1254", kNone, {}},
    {1255, "iconv:CP1255", kNone, {}},
    {1256, "iconv:CP1256", kNone, {}},
    {1257, "iconv:CP1257", kNone, {}},
    {1258, "iconv:CP1258", kNone, {}},
    // Python keeps 0x5C as the backslash (as Windows does) where glibc has the won sign, decodes the
    // jamo-only codes 0x8441-0x845D, and lacks the circled ieung-u (0xD9E8) added in KS X 1001:2002.
    {1361, "iconv:JOHAB", kNone,
     {"D 5C U+005C U+20A9", "D 8441 U+3000 -", "D 8442 U+3131 -", "D 8443 U+3132 -",
      "D 8445 U+3134 -", "D 8448 U+3137 -", "D 8449 U+3139 -", "D 8451 U+3141 -", "D 8453 U+3142 -",
      "D 8455 U+3145 -", "D 8456 U+3146 -", "D 8457 U+3147 -", "D 8458 U+3148 -", "D 8459 U+314A -",
      "D 845A U+314B -", "D 845B U+314C -", "D 845C U+314D -", "D 845D U+314E -", "D D9E8 - U+327E",
      "E 005C 5C -", "E 20A9 - 5C", "E 327E - D9E8"}},
    // Perl's Mac tables leave 0x7F (DEL) unmapped.
    {10000, "perl:MacRoman", kNone,
     {"D 7F U+007F -", "E 007F 7F -"}},
    // No second source on this machine: checks the stored text against its own source (Perl MacJapanese).
    // Built from the text of 932 and the difference text.
    {10001, "perl:MacJapanese", kNone, {}},
    // Apple's table gives the ASCII punctuation bytes a direction of their own, which Perl's Encode
    // cannot express: it decodes none of them and encodes their characters as the right-to-left
    // copies 0xA0-0xFD. Perl also leaves 0x7F unmapped.
    {10004, "perl:MacArabic", kNone,
     {"D 20 U+0020 -", "D 21 U+0021 -", "D 22 U+0022 -", "D 23 U+0023 -", "D 24 U+0024 -",
      "D 26 U+0026 -", "D 27 U+0027 -", "D 28 U+0028 -", "D 29 U+0029 -", "D 2A U+002A -",
      "D 2B U+002B -", "D 2D U+002D -", "D 2E U+002E -", "D 2F U+002F -", "D 3A U+003A -",
      "D 3C U+003C -", "D 3D U+003D -", "D 3E U+003E -", "D 5B U+005B -", "D 5C U+005C -",
      "D 5D U+005D -", "D 5E U+005E -", "D 5F U+005F -", "D 7B U+007B -", "D 7C U+007C -",
      "D 7D U+007D -", "D 7F U+007F -", "E 0020 20 A0", "E 0021 21 A1", "E 0022 22 A2",
      "E 0023 23 A3", "E 0024 24 A4", "E 0026 26 A6", "E 0027 27 A7", "E 0028 28 A8",
      "E 0029 29 A9", "E 002A 2A AA", "E 002B 2B AB", "E 002D 2D AD", "E 002E 2E AE",
      "E 002F 2F AF", "E 003A 3A BA", "E 003C 3C BC", "E 003D 3D BD", "E 003E 3E BE",
      "E 005B 5B DB", "E 005C 5C DC", "E 005D 5D DD", "E 005E 5E DE", "E 005F 5F DF",
      "E 007B 7B FB", "E 007C 7C FC", "E 007D 7D FD", "E 007F 7F -"}},
    // No second source on this machine: checks the stored text against its own source (Perl MacHebrew).
    {10005, "perl:MacHebrew", kNone, {}},
    // Perl's Mac tables leave 0x7F (DEL) unmapped.
    {10006, "perl:MacGreek", kNone,
     {"D 7F U+007F -", "E 007F 7F -"}},
    // Apple's current table (Python) has Ghe with upturn at 0xA2 and the euro sign at 0xFF; glibc's
    // CP10007 is the earlier table with the cent and currency signs.
    {10007, "iconv:CP10007", kNone,
     {"D A2 U+0490 U+00A2", "D FF U+20AC U+00A4", "E 00A2 - A2", "E 00A4 - FF", "E 0490 A2 -",
      "E 20AC FF -"}},
    // Perl's Mac tables leave 0x7F (DEL) unmapped.
    {10010, "perl:MacRomanian", kNone,
     {"D 7F U+007F -", "E 007F 7F -"}},
    {10017, "iconv:MAC-UK", kNone, {}},
    // No second source on this machine: checks the stored text against its own source (Perl MacThai).
    {10021, "perl:MacThai", kNone, {}},
    {10029, "iconv:MAC-CENTRALEUROPE", kNone, {}},
    // Perl's Mac tables leave 0x7F (DEL) unmapped.
    {10079, "perl:MacIcelandic", kNone,
     {"D 7F U+007F -", "E 007F 7F -"}},
    // Perl's Mac tables leave 0x7F (DEL) unmapped.
    {10081, "perl:MacTurkish", kNone,
     {"D 7F U+007F -", "E 007F 7F -"}},
    // Perl's Mac tables leave 0x7F (DEL) unmapped.
    {10082, "perl:MacCroatian", kNone,
     {"D 7F U+007F -", "E 007F 7F -"}},
    // IA5 is the 1983 International Reference Version: the currency sign and the overline where
    // ASCII (the nearest glibc converter) has the dollar sign and the tilde.
    {20105, "iconv:ASCII", kNone,
     {"D 24 U+00A4 U+0024", "D 7E U+203E U+007E", "E 0024 - 24", "E 007E - 7E", "E 00A4 24 -",
      "E 203E 7E -"}},
    {20106, "iconv:ISO646-DE", kNone, {}},
    {20107, "iconv:ISO646-SE", kNone, {}},
    {20108, "iconv:ISO646-NO", kNone, {}},
    {20127, "iconv:ASCII", kNone, {}},
    {20261, "iconv:T.61", kNone, {}},
    {20269, "iconv:ISO_6937", kNone, {}},
    // Python's table has the overline at 0xBC, glibc's the macron.
    {20273, "iconv:IBM273", kNone,
     {"D BC U+203E U+00AF", "E 00AF - BC", "E 203E BC -"}},
    {20277, "iconv:IBM277", kNone, {}},
    {20278, "iconv:IBM278", kNone, {}},
    {20280, "iconv:IBM280", kNone, {}},
    {20284, "iconv:IBM284", kNone, {}},
    {20285, "iconv:IBM285", kNone, {}},
    {20290, "iconv:IBM290", kNone, {}},
    {20297, "iconv:IBM297", kNone, {}},
    {20420, "iconv:IBM420", kNone, {}},
    {20423, "iconv:IBM423", kNone, {}},
    // Python's table (Microsoft's) has the double low line at 0x78 and the plus-minus at 0x8F;
    // glibc's has the left right double arrow and leaves 0x8F unmapped.
    {20424, "iconv:IBM424", kNone,
     {"D 78 U+2017 U+21D4", "D 8F U+00B1 -", "E 00B1 8F -", "E 2017 78 -", "E 21D4 - 78"}},
    // No second source on this machine: checks the stored text against its own source (ICU's IBM-838).
    {20838, "icu:ibm-838_P100-1995", kNone, {}},
    {20866, "iconv:KOI8-R", kNone, {}},
    {20871, "iconv:IBM871", kNone, {}},
    {20880, "iconv:IBM880", kNone, {}},
    {20905, "iconv:IBM905", kNone, {}},
    // Generated from the glibc charmaps of 1047, ISO 8859-1 and ISO 8859-15; composed here
    // through glibc's converters instead.
    {20924, "iconv-recoded:IBM1047/ISO-8859-1/ISO-8859-15", kNone, {}},
    // No second source on this machine: checks the stored text against its own source (glibc IBM1025).
    {21025, "iconv:IBM1025", kNone, {}},
    {21866, "iconv:KOI8-U", kNone, {}},
    // The one addition of the tables: 28591 carries the euro sign at 0x80 both ways, U+0080 has no byte.
    {28591, "iconv:ISO-8859-1", kNone,
     {"D 80 U+20AC U+0080", "E 0080 - 80", "E 20AC 80 -"}},
    {28592, "iconv:ISO-8859-2", kNone, {}},
    {28593, "iconv:ISO-8859-3", kNone, {}},
    {28594, "iconv:ISO-8859-4", kNone, {}},
    {28595, "iconv:ISO-8859-5", kNone, {}},
    {28596, "iconv:ISO-8859-6", kNone, {}},
    {28597, "iconv:ISO-8859-7", kNone, {}},
    {28598, "iconv:ISO-8859-8", kNone, {}},
    {28599, "iconv:ISO-8859-9", kNone, {}},
    {28603, "iconv:ISO-8859-13", kNone, {}},
    {28605, "iconv:ISO-8859-15", kNone, {}},
    {38598, "iconv:ISO-8859-8", kNone, {}},
    // Python's EUC-JP drops the C1 controls that glibc passes through; its JIS X 0212 codes are
    // three bytes long, which no table can hold, and glibc's are not compared (pairs only).
    {51932, "iconv:EUC-JP", kC1Oracle, {}},
    // Uses the text of 936.
    {51936, "iconv:GBK", kPrivateUseOurs, {}},
    // Python's EUC-KR lacks the circled ieung-u (0xA2E8) of KS X 1001:2002 and treats the Hangul
    // filler 0xA4D4 as the start of a composed syllable, not as a character of its own.
    {51949, "iconv:EUC-KR", kC1Oracle,
     {"D A2E8 - U+327E", "D A4D4 - U+3164", "E 3164 - A4D4", "E 327E - A2E8"}},
};

void PrintTo(const PageCase& c, std::ostream* os) { *os << "page " << c.page << " against " << c.oracle; }

class CodePageOracle : public ::testing::TestWithParam<PageCase> {};

TEST_P(CodePageOracle, AgreesWithAnIndependentSourceBothWays) {
  const PageCase& c = GetParam();
  ASSERT_TRUE(codePageTables::hasTable(c.page));
  bool multi = codePageTables::isMultiByte(c.page);
  Mapping mine = ours(c.page);
  ASSERT_TRUE(mine.loaded);
  Mapping other = oracle(c.oracle, multi);
  ASSERT_TRUE(other.loaded) << c.oracle;

  std::vector<std::string> got = differences(mine, other, c.rules);
  std::set<std::string> expected(c.expected.begin(), c.expected.end());
  std::string unexpected, missing;
  for (const std::string& d : got) {
    if (expected.erase(d) == 0) unexpected += "    \"" + d + "\",\n";
  }
  for (const std::string& d : expected) missing += "    \"" + d + "\",\n";
  EXPECT_TRUE(unexpected.empty()) << "page " << c.page << " against " << c.oracle << ", not listed:\n" << unexpected;
  EXPECT_TRUE(missing.empty()) << "page " << c.page << " against " << c.oracle << ", listed but agreeing:\n" << missing;
}

INSTANTIATE_TEST_SUITE_P(EveryPage, CodePageOracle, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PageCase>& info) {
                           return "cp" + std::to_string(info.param.page);
                         });

}  // namespace
