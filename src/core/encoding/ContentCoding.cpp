/*
 * Encodes and decodes base64, quoted-printable, the Q form, URL escapes and RFC 2047 encoded
 * words. The block coders work on raw bytes and return process-heap memory that the caller frees
 * or passes to a DataBuffer, while the member encoders append to a StringBuffer and follow
 * lineLength and escapeCommas. Output of unknown size passes through a Stager, which remembers
 * whether a piece was refused. The word encoders wrap base64 or Q payloads, cutting long text in
 * UTF-16 so that characters stay whole, and the three word decoders share one scan that differs by
 * mode.
 */
#include "core/encoding/ContentCoding.h"

#include <climits>
#include <cstring>

#include "core/DataBuffer.h"
#include "core/StringBuffer.h"
#include "core/encoding/Charset.h"
#include "core/encoding/EncodingConvert.h"
#include "platform/WinKernel.h"

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Indexed by character minus '+', covering '+' to 'z'; 0x7F marks the
// characters of that range that are not in the alphabet.
constexpr unsigned char kNotBase64 = 0x7F;
struct Base64DecodeTable {
  unsigned char v[80];
  // Filled with the reject mark first, then the 64 values: 'A' - '+' is 22, so v[22] is 0, while
  // '+' itself sits at index 0 with value 62. The last index, 79, is 'z'.
  constexpr Base64DecodeTable() : v() {
    for (unsigned char& e : v) e = kNotBase64;
    for (int i = 0; i < 64; ++i) v[kBase64Alphabet[i] - '+'] = static_cast<unsigned char>(i);
  }
};
constexpr Base64DecodeTable kBase64Decode;

inline unsigned char base64Value(unsigned char c) {
  // A character below '+' wraps to a huge unsigned index, so the single comparison with 80 rejects
  // both ends.
  unsigned idx = static_cast<unsigned>(c) - '+';
  return idx < 80 ? kBase64Decode.v[idx] : kNotBase64;
}

void* allocBlock(uint64_t bytes) {
  // Matters where SIZE_T has 32 bits: a larger request would be cut down to a small block. The
  // memory is not zeroed.
  if (bytes > static_cast<uint64_t>(SIZE_MAX)) return nullptr;
  return HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(bytes));
}

// Two alphabet characters for every 12-bit value, so a group of three bytes
// takes two lookups.
struct Base64PairTable {
  char v[4096][2];
  constexpr Base64PairTable() : v() {
    for (int i = 0; i < 4096; ++i) {
      v[i][0] = kBase64Alphabet[i >> 6];
      v[i][1] = kBase64Alphabet[i & 63];
    }
  }
};
constexpr Base64PairTable kBase64Pairs;

// Writes the four characters of one full group.
inline void encodeGroup(const unsigned char* in, char* out) {
  // "Man" is 0x4D616E: the upper twelve bits, 0x4D6, give "TW" and the lower twelve, 0x16E, give
  // "Fu".
  uint32_t v = (static_cast<uint32_t>(in[0]) << 16) | (static_cast<uint32_t>(in[1]) << 8) | in[2];
  std::memcpy(out, kBase64Pairs.v[v >> 12], 2);
  std::memcpy(out + 2, kBase64Pairs.v[v & 0xFFF], 2);
}

// Writes the padded group of the last one or two bytes; returns 4.
inline int encodeTail(const unsigned char* in, int left, char* out) {
  out[0] = kBase64Alphabet[in[0] >> 2];
  // One byte leaves two bits for the second character: 'M' (0x4D) gives 19 and 16, so "TQ==".
  if (left == 1) {
    out[1] = kBase64Alphabet[(in[0] & 0x03) << 4];
    out[2] = '=';
  } else {
    out[1] = kBase64Alphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
    out[2] = kBase64Alphabet[(in[1] & 0x0F) << 2];
  }
  out[3] = '=';
  return 4;
}

const char kHexUpper[] = "0123456789ABCDEF";

// Takes both letter cases. The -1 lets callers pass it for a digit beyond the end of the text, so
// one test covers a missing digit and a bad one.
inline int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Collects output in a fixed block and appends it to a StringBuffer block by
// block. A refused reservation marks the output as incomplete instead of
// letting the string silently drop a piece.
template <int N>
class Stager {
 public:
  explicit Stager(StringBuffer& out) : out_(out) {}
  // A refusal during this last flush can no longer be seen through ok(), so code that needs the
  // answer calls flush() itself first.
  ~Stager() { flush(); }
  void put(char c) {
    if (used_ == N) flush();
    buf_[used_++] = c;
  }
  // Room for k more characters without a flush in between (k <= N).
  void reserve(int k) {
    if (used_ + k > N) flush();
  }
  // Does no check of its own: a reserve() for at least as many characters must come before it.
  void putRaw(char c) { buf_[used_++] = c; }
  // Space for k characters (k <= N), to be written directly and then
  // committed with advance.
  char* room(int k) {
    reserve(k);
    return buf_ + used_;
  }
  void advance(int k) { used_ += k; }
  void putEscape(unsigned char b) {
    reserve(3);
    buf_[used_++] = '=';
    buf_[used_++] = kHexUpper[b >> 4];
    buf_[used_++] = kHexUpper[b & 15];
  }
  void flush() {
    if (used_ == 0) return;
    // After one refusal nothing more is appended, so the output is a clean prefix and not a text
    // with a hole in it. The stage is emptied either way, which keeps put() inside the buffer.
    if (ok_ && out_.expectNumBytes(used_))
      out_.appendN(buf_, used_);
    else
      ok_ = false;
    used_ = 0;
  }
  bool ok() const { return ok_; }

 private:
  StringBuffer& out_;
  char buf_[N];
  int used_ = 0;
  bool ok_ = true;
};

const int kStageSize = 2000;
const int kWorkSize = 3000;

// Hands the work string's block to the caller; null when output went missing.
char* detachWork(StringBuffer& work, bool ok, unsigned* outLen) {
  if (!ok) return nullptr;
  // Read before detachString, which takes the block away from the string.
  unsigned len = static_cast<unsigned>(work.getSize());
  char* block = work.detachString();
  if (!block) return nullptr;
  if (outLen) *outLen = len;
  return block;
}

void encodeBase64Lines(const unsigned char* in, int n, int lineLength, bool breakLines, StringBuffer& out) {
  Stager<256> st(out);
  int col = 0;
  int i = 0;
  for (; n - i >= 3; i += 3) {
    // Six covers the group and a possible CRLF, so both are written with no flush between them.
    char* p = st.room(6);
    encodeGroup(in + i, p);
    // Lines close at the first multiple of four that reaches lineLength: 72 gives 18 groups, or 54
    // input bytes, and 70 also closes at 72. Without breakLines the column is not counted at all.
    if (breakLines && (col += 4) >= lineLength) {
      p[4] = '\r';
      p[5] = '\n';
      col = 0;
      st.advance(6);
    } else {
      st.advance(4);
    }
  }
  if (i < n) {
    st.reserve(4);
    char g[4];
    encodeTail(in + i, n - i, g);
    for (char c : g) st.putRaw(c);
  }
  // A last line that was just closed gets no empty line after it.
  if (breakLines && (i < n || col > 0)) {
    st.reserve(2);
    st.putRaw('\r');
    st.putRaw('\n');
  }
}

// Empty input and failure both give null. The commas flag also escapes ',', for words placed where
// a comma separates items.
char* encodeQBlock(const unsigned char* in, int n, bool commas, unsigned* outLen) {
  if (!in || n <= 0 || !outLen) return nullptr;
  *outLen = 0;
  StringBuffer work(kWorkSize);
  bool ok;
  {
    Stager<kStageSize> st(work);
    for (int i = 0; i < n; ++i) {
      unsigned char b = in[i];
      // A space becomes '_', so a real '_' has to be escaped, as do '=' and '?', which delimit
      // escapes and words.
      if (b == ' ')
        st.put('_');
      else if (b < 33 || b > 126 || b == '=' || b == '?' || b == '_' || (commas && b == ','))
        st.putEscape(b);
      else
        st.put(static_cast<char>(b));
    }
    // Flushed by hand so that ok covers the last piece; the block around the Stager ends before
    // the work string is detached.
    st.flush();
    ok = st.ok();
  }
  return detachWork(work, ok, outLen);
}

}  // namespace

ContentCoding::ContentCoding() : lineLength(72), escapeCommas(false) {}

ContentCoding::~ContentCoding() {}

int ContentCoding::base64EncodedSize(int n) const {
  // An estimate on the high side, worked out in 64 bits and capped at INT_MAX: 54 bytes at 72 a
  // line give 93 + 2 + 3 = 98, where 74 characters are written. A lineLength of zero or less
  // divides by 1.
  int64_t k = (5 * static_cast<int64_t>(n) + 10) / 3;
  int64_t size = k + (2 * k) / (lineLength > 0 ? lineLength : 1) + 3;
  return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

void ContentCoding::encodeBase64(const void* bytes, int n, StringBuffer& out) const {
  if (!bytes || n <= 0) return;
  // Only an early reservation, so its result is ignored; the Stager asks again for each piece it
  // appends.
  out.expectNumBytes(base64EncodedSize(n));
  encodeBase64Lines(static_cast<const unsigned char*>(bytes), n, lineLength, true, out);
}

void ContentCoding::encodeBase64NoCrlf(const void* bytes, int n, StringBuffer& out) const {
  if (!bytes || n <= 0) return;
  out.expectNumBytes(base64EncodedSize(n));
  encodeBase64Lines(static_cast<const unsigned char*>(bytes), n, lineLength, false, out);
}

// Gives one unbroken line. The block ends in a zero byte that outLen does not count.
char* ContentCoding::encodeBase64Static(const void* bytes, int n, unsigned* outLen) {
  if (!outLen) return nullptr;
  *outLen = 0;
  if (!bytes || n <= 0) return nullptr;
  uint64_t chars = (static_cast<uint64_t>(n) + 2) / 3 * 4;
  if (chars > UINT_MAX) return nullptr;
  char* block = static_cast<char*>(allocBlock(chars + 1));
  if (!block) return nullptr;
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  char* out = block;
  int i = 0;
  for (; n - i >= 3; i += 3, out += 4) encodeGroup(in + i, out);
  if (i < n) out += encodeTail(in + i, n - i, out);
  *out = 0;
  *outLen = static_cast<unsigned>(out - block);
  return block;
}

// Null can mean empty input or a failed allocation, and done tells them apart: it is true for the
// first and false for the second. Characters outside the alphabet are skipped and are not an
// error.
unsigned char* ContentCoding::decodeBase64Block(const char* text, int n, unsigned* outLen, bool* done) {
  bool ignored;
  if (!done) done = &ignored;
  *done = false;
  if (!outLen) return nullptr;
  *outLen = 0;
  if (!text || n <= 0) {
    *done = true;
    return nullptr;
  }
  // Four characters give at most three bytes, so this bound holds for any input, with a few bytes
  // to spare.
  uint64_t room = 3 * static_cast<uint64_t>(n) / 4 + 4;
  unsigned char* block = static_cast<unsigned char*>(allocBlock(room));
  if (!block) return nullptr;

  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + n;
  unsigned char* out = block;
  uint32_t acc = 0;
  int bits = 0;
  while (p < end) {
    // Fast path: runs of four alphabet characters give three bytes each.
    if (bits == 0) {
      while (end - p >= 4) {
        unsigned char a = base64Value(p[0]), b = base64Value(p[1]), c = base64Value(p[2]), d = base64Value(p[3]);
        // Alphabet values stay below 64 and the reject mark 0x7F has bit 6 set, so one bad
        // character lifts the OR of all four to 64 or more.
        if ((a | b | c | d) >= 64) break;
        uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) |
                     (static_cast<uint32_t>(c) << 6) | d;
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
        out += 3;
        p += 4;
      }
      if (p == end) break;
    }
    unsigned char c = *p++;
    // Padding or a zero byte ends the decoding, and whatever follows is ignored.
    if (c == '=' || c == 0) break;
    unsigned char v = base64Value(c);
    if (v == kNotBase64) continue;
    acc = (acc << 6) | v;
    bits += 6;
    // For "TQ==", 'T' and 'Q' make 12 bits with value 1232; 1232 >> 4 is 77, 'M', and four bits
    // remain. Bits still left over at the end of the text are dropped.
    if (bits >= 8) {
      bits -= 8;
      *out++ = static_cast<unsigned char>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  *outLen = static_cast<unsigned>(out - block);
  *done = true;
  return block;
}

// Null covers both empty input and failure here; decodeBase64 keeps the two apart.
unsigned char* ContentCoding::decodeBase64Static(const char* text, int n, unsigned* outLen) {
  if (!outLen) return nullptr;
  bool done = false;
  return decodeBase64Block(text, n, outLen, &done);
}

bool ContentCoding::decodeBase64(const char* text, int n, DataBuffer& out) {
  unsigned len = 0;
  bool done = false;
  unsigned char* block = decodeBase64Block(text, n, &len, &done);
  // False means the allocation failed, and out is untouched. Empty text counts as success and
  // clears out.
  if (!done) return false;
  if (block)
    out.takeOwnership(block, len);
  else
    out.clear();
  return true;
}

// Appends to out and leaves it as it is when the text is null, empty, too long for an int length
// or cannot be decoded.
void ContentCoding::decodeBase64ToSb(const char* text, StringBuffer& out) {
  if (text == nullptr) return;
  const size_t n = std::strlen(text);
  if (n == 0 || n > 0x7FFFFFFFu) return;
  unsigned len = 0;
  unsigned char* block = decodeBase64Static(text, static_cast<int>(n), &len);
  if (block == nullptr) return;
  if (len <= 0x7FFFFFFFu) out.appendN(block, static_cast<int>(len));
  HeapFree(GetProcessHeap(), 0, block);
}

void ContentCoding::encodeQuotedPrintable(const void* bytes, int n, StringBuffer& out) const {
  if (!bytes || n <= 0) return;
  out.expectNumBytes(n);
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  Stager<kStageSize> st(out);
  int col = 0;
  // Set right after an "=FF" escape: a decoder reads "=FF" followed by "FFFF"
  // as the sign-extended "=FFFFFFxx" form, so such an 'F' must be escaped.
  bool afterFF = false;
  for (int i = 0; i < n;) {
    unsigned char b = in[i];
    bool wasFF = afterFF;
    afterFF = false;
    // A line holding just '.' ends a message in SMTP, and a line starting with "From " separates
    // messages in mbox files, so both openings are escaped at the start of an output line,
    // including one that follows a soft break.
    if (col == 0 && b == '.') {
      st.putEscape(b);
      col += 3;
      ++i;
    } else if (col == 0 && b == 'F' && n - i >= 5 && std::memcmp(in + i + 1, "rom ", 4) == 0) {
      st.putEscape(b);
      col += 3;
      ++i;
    } else if (b == 'F' && wasFF && n - i >= 4 && std::memcmp(in + i + 1, "FFF", 3) == 0) {
      // The bytes FF 46 46 46 46 come out as "=FF=46FFF", which the decoder reads back as five
      // separate bytes.
      st.putEscape(b);
      col += 3;
      ++i;
    } else if ((b >= 33 && b <= 60) || (b >= 62 && b <= 126)) {
      // The ranges leave out 61, '=', which falls through to the escape at the end.
      st.put(static_cast<char>(b));
      col += 1;
      ++i;
    } else if (b == ' ' || b == '\t') {
      // Blanks at the end of a line are stripped by decoders, this file's included, so the last
      // one before a CRLF or the end of input is escaped; blanks ahead of it are then no longer
      // trailing.
      bool last = i + 1 == n;
      bool beforeCrlf = n - i >= 3 && in[i + 1] == '\r' && in[i + 2] == '\n';
      if (last || beforeCrlf) {
        st.putEscape(b);
        col += 3;
      } else {
        st.put(static_cast<char>(b));
        col += 1;
      }
      ++i;
    } else if (b == '\r' && i + 1 < n && in[i + 1] == '\n') {
      // Only a CR and LF together count as a line break and pass through. A lone CR or LF is
      // escaped as data.
      st.reserve(2);
      st.putRaw('\r');
      st.putRaw('\n');
      col = 0;
      i += 2;
    } else {
      st.putEscape(b);
      afterFF = b == 0xFF;
      col += 3;
      ++i;
    }
    // Checked after writing, so a line may run over slightly: with 72, column 71 plus an escape is
    // 74, and the '=' makes 75, within the format's limit of 76. No soft break is needed where a
    // real CRLF comes next.
    if (col >= lineLength && !(n - i >= 2 && in[i] == '\r' && in[i + 1] == '\n')) {
      st.reserve(3);
      st.putRaw('=');
      st.putRaw('\r');
      st.putRaw('\n');
      col = 0;
      // The "=FF" and the next character are now on different lines, so they can no longer be read
      // as one escape.
      afterFF = false;
    }
  }
}

unsigned char* ContentCoding::decodeQuotedPrintableBlock(const char* text, int n, unsigned* outLen) {
  if (outLen) *outLen = 0;
  if (!text || !outLen || n <= 0) return nullptr;
  const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
  const void* zero = std::memchr(t, 0, static_cast<size_t>(n));
  // Text ends at the first zero byte, even when n is larger.
  size_t len = zero ? static_cast<size_t>(static_cast<const unsigned char*>(zero) - t) : static_cast<size_t>(n);
  if (len == 0) return nullptr;

  StringBuffer work(kWorkSize);
  bool ok;
  {
    Stager<kStageSize> st(work);
    size_t pos = 0;
    while (pos < len) {
      const void* lf = std::memchr(t + pos, '\n', len - pos);
      size_t lineEnd = lf ? static_cast<size_t>(static_cast<const unsigned char*>(lf) - t) + 1 : len;
      size_t end = lineEnd;
      // Trims the line ending together with trailing blanks. An escaped blank survives, as it is
      // still "=20" or "=09" at this point.
      while (end > pos && (t[end - 1] == '\n' || t[end - 1] == '\r' || t[end - 1] == ' ' || t[end - 1] == '\t'))
        --end;
      bool softBreak = false;
      size_t j = pos;
      while (j < end) {
        unsigned char c = t[j];
        if (c != '=') {
          st.put(static_cast<char>(c));
          ++j;
          continue;
        }
        // A '=' at the end of the trimmed line joins it to the next one, so no CRLF is written for
        // it.
        if (j + 1 == end) {
          softBreak = true;
          break;
        }
        // Every lookahead stays inside the line's content.
        auto isF = [](unsigned char x) { return x == 'F' || x == 'f'; };
        // The sign-extended form: "=FFFFFFE9" gives the single byte E9. Seven characters must
        // match before the two digits, and a digit that is missing or bad counts as 0.
        if (end - j >= 7 && isF(t[j + 1]) && isF(t[j + 2]) && std::memcmp(t + j + 3, "FFFF", 4) == 0) {
          int hi = j + 7 < end ? hexValue(t[j + 7]) : -1;
          int lo = j + 8 < end ? hexValue(t[j + 8]) : -1;
          st.put(static_cast<char>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo)));
          j = end - j >= 9 ? j + 9 : end;
          continue;
        }
        int hi = j + 1 < end ? hexValue(t[j + 1]) : -1;
        int lo = j + 2 < end ? hexValue(t[j + 2]) : -1;
        if (hi >= 0 && lo >= 0) {
          st.put(static_cast<char>((hi << 4) | lo));
          j += 3;
        } else {
          // Not a valid escape: the '=' is kept and the characters after it are read as ordinary
          // text, so "=XY" stays "=XY".
          st.put('=');
          ++j;
        }
      }
      // Each line ending is written as CRLF, even when the input had a bare LF. A last line
      // without LF gets none.
      if (lf && !softBreak) {
        st.put('\r');
        st.put('\n');
      }
      pos = lineEnd;
    }
    st.flush();
    ok = st.ok();
  }
  return reinterpret_cast<unsigned char*>(detachWork(work, ok, outLen));
}

bool ContentCoding::decodeQuotedPrintable(const char* text, int n, DataBuffer& out) {
  unsigned len = 0;
  unsigned char* block = decodeQuotedPrintableBlock(text, n, &len);
  // Unlike decodeBase64, empty input is reported as false too. In that case out keeps its
  // contents.
  if (!block) return false;
  out.takeOwnership(block, len);
  return true;
}

char* ContentCoding::encodeQ(const void* bytes, int n, unsigned* outLen) {
  return encodeQBlock(static_cast<const unsigned char*>(bytes), n, false, outLen);
}

char* ContentCoding::encodeQComma(const void* bytes, int n, unsigned* outLen) {
  return encodeQBlock(static_cast<const unsigned char*>(bytes), n, true, outLen);
}

char* ContentCoding::decodeQ(const char* text, int n, unsigned* outLen) {
  if (outLen) *outLen = 0;
  if (!text) return nullptr;
  // A length below 1 means that the text is zero-terminated, so callers holding an empty slice
  // must not pass 0 here.
  size_t len = n < 1 ? std::strlen(text) : static_cast<size_t>(n);
  if (len == 0) return nullptr;
  // Each input character yields at most one byte, so the input length plus the closing zero is
  // enough.
  unsigned char* block = static_cast<unsigned char*>(allocBlock(static_cast<uint64_t>(len) + 1));
  if (!block) return nullptr;
  const unsigned char* t = reinterpret_cast<const unsigned char*>(text);
  unsigned char* out = block;
  for (size_t i = 0; i < len; ++i) {
    unsigned char b = t[i];
    if (b == '_') {
      *out++ = ' ';
    } else if (b == '=') {
      // Digits beyond len count as missing. An incomplete escape keeps its '=' and the following
      // characters are then handled one by one.
      int hi = i + 1 < len ? hexValue(t[i + 1]) : -1;
      int lo = i + 2 < len ? hexValue(t[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        *out++ = static_cast<unsigned char>((hi << 4) | lo);
        i += 2;
      } else {
        *out++ = b;
      }
    } else if (b == ' ' || (b >= 33 && b <= 126 && b != '?') || b >= 160) {
      *out++ = b;
    }
    // '?', controls and 127 to 159 are dropped.
  }
  *out = 0;
  if (outLen) *outLen = static_cast<unsigned>(out - block);
  return reinterpret_cast<char*>(block);
}

void ContentCoding::urlDecode(const StringBuffer& in, DataBuffer& out) {
  const unsigned char* t = reinterpret_cast<const unsigned char*>(in.getString());
  unsigned char stage[kStageSize];
  uint32_t used = 0;
  for (size_t i = 0; t[i]; ++i) {
    // Emptied before the next byte is stored, so the stage takes input of any length.
    if (used == sizeof stage) {
      out.append(stage, used);
      used = 0;
    }
    unsigned char b = t[i];
    if (b == '+') {
      b = ' ';
    } else if (b == '%') {
      // A '%' without two hex digits after it stays as it is.
      int hi = hexValue(t[i + 1]);
      // The second digit is read only after the first proved valid. If t[i + 1] is the closing
      // zero, hexValue gives -1 and t[i + 2], past the end, is not touched.
      int lo = hi >= 0 ? hexValue(t[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        b = static_cast<unsigned char>((hi << 4) | lo);
        i += 2;
      }
    }
    stage[used++] = b;
  }
  if (used) out.append(stage, used);
}

void ContentCoding::urlDecodeSb(StringBuffer& text) {
  // Decoded into a separate buffer because the scan reads text until it ends; text is cleared only
  // afterwards.
  DataBuffer decoded;
  urlDecode(text, decoded);
  text.clear();
  text.appendDb(decoded);
}

// ---------------------------------------------------------------------------
// RFC 2047 encoded words

namespace {

// Folds A-Z only, so the result does not depend on the locale. a is given by length and b ends in
// a zero byte.
bool asciiEqualNoCase(const char* a, size_t aLen, const char* b) {
  size_t bLen = std::strlen(b);
  if (aLen != bLen) return false;
  for (size_t i = 0; i < aLen; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Charsets whose words are written in base64, compared with the name as given.
const char* const kBWordCharsets[] = {
    "shift_jis", "shift-jis", "iso-2022-jp", "euc-jp",      "euc-kr",       "iso-2022-kr", "gb2312",
    "hz-gb-2312", "euc-cn",   "cp-936",      "euc-tw",      "big5",         "cp-950",      "cp-932",
    "tis-620",   "windows-874", "iso-8859-9", "windows-1254", "iso-8859-6", "windows-1256", "cp-1256",
};

bool takesBWords(const char* charset) {
  // Without a charset the answer is the Q form, under the "utf-8" label that wordLabel supplies.
  if (!charset) return false;
  size_t len = std::strlen(charset);
  for (const char* name : kBWordCharsets)
    if (asciiEqualNoCase(charset, len, name)) return true;
  return false;
}

const char* wordLabel(const char* charset) { return charset && *charset ? charset : "utf-8"; }

bool containsNoCase(const unsigned char* bytes, size_t n, const char* needle) {
  size_t k = std::strlen(needle);
  // Written as i + k <= n so that a needle longer than the text gives no match; n - k would wrap
  // around.
  for (size_t i = 0; i + k <= n; ++i)
    if (asciiEqualNoCase(reinterpret_cast<const char*>(bytes + i), k, needle)) return true;
  return false;
}

inline bool isLinearWhite(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One encoded word found in a text: t[start, end) is "=?charset?X?payload?=".
struct EncodedWord {
  size_t start;
  size_t end;
  size_t charsetAt;
  size_t charsetLen;
  bool base64;
  size_t payloadAt;
  size_t payloadLen;
};

// Reads the word that starts with the "=?" at t[at]; false when it is malformed.
bool parseEncodedWord(const unsigned char* t, size_t len, size_t at, EncodedWord& w) {
  // For "=?utf-8?Q?a?=" at 0: charsetAt 2, charsetLen 5, payloadAt 10, payloadLen 1, end 13.
  w.start = at;
  w.charsetAt = at + 2;
  const void* q = w.charsetAt < len ? std::memchr(t + w.charsetAt, '?', len - w.charsetAt) : nullptr;
  if (!q) return false;
  size_t qPos = static_cast<size_t>(static_cast<const unsigned char*>(q) - t);
  w.charsetLen = qPos - w.charsetAt;
  // Makes sure that the letter, the '?' after it and at least one more character exist before they
  // are used.
  if (qPos + 3 >= len || t[qPos + 2] != '?') return false;
  // Any letter other than B or b is taken as the Q form.
  w.base64 = t[qPos + 1] == 'B' || t[qPos + 1] == 'b';
  w.payloadAt = qPos + 3;
  // The first "?=" closes the word; when there is none, the word is malformed.
  for (size_t i = w.payloadAt; i + 1 < len; ++i) {
    if (t[i] == '?' && t[i + 1] == '=') {
      w.payloadLen = i - w.payloadAt;
      w.end = i + 2;
      return true;
    }
  }
  return false;
}

// The payload's bytes; false when the coder could not allocate (the word is dropped).
bool decodePayload(const unsigned char* t, const EncodedWord& w, DataBuffer& out) {
  // Must return before decodeQ is called: that function takes a length of 0 as "zero-terminated"
  // and would read on past the payload.
  if (w.payloadLen == 0) return true;
  const char* p = reinterpret_cast<const char*>(t + w.payloadAt);
  int n = static_cast<int>(w.payloadLen);
  unsigned got = 0;
  unsigned char* block =
      w.base64 ? ContentCoding::decodeBase64Static(p, n, &got)
               : reinterpret_cast<unsigned char*>(ContentCoding::decodeQ(p, n, &got));
  if (!block) return false;
  out.append(block, got);
  HeapFree(GetProcessHeap(), 0, block);
  return true;
}

enum class WordMode { Utf8, Comma, Raw };

// What one word contributes: its text, or (keep) the word as written.
bool wordText(const unsigned char* t, const EncodedWord& w, WordMode mode, DataBuffer& text, bool* keep) {
  *keep = false;
  DataBuffer bytes;
  if (!decodePayload(t, w, bytes)) return true;  // dropped
  // Raw mode wants the bytes as they were encoded, so the charset is not looked at.
  if (mode == WordMode::Raw || bytes.getSize() == 0) {
    text.appendDb(bytes);
    return true;
  }
  StringBuffer charset;
  charset.appendN(t + w.charsetAt, static_cast<int>(w.charsetLen));
  // The label "8bit" names no charset, and its bytes are treated as UTF-8.
  if (charset.equalsIgnoreCase("8bit")) charset.setString("utf-8");
  if (charset.equalsIgnoreCase("utf-8")) {
    text.appendDb(bytes);
  } else if (!isKnownCharsetName(charset.getString())) {
    // Without the charset only plain ASCII can be taken as it is.
    if (bytes.is7bit())
      text.appendDb(bytes);
    else
      *keep = true;
  } else {
    // When the conversion fails the word is kept as written, so the reader still has its charset
    // and payload.
    EncodingConvert conv;
    DataBuffer converted;
    if (conv.convertByNames(charset.getString(), "utf-8", bytes.getData(), bytes.getSize(), converted))
      text.appendDb(converted);
    else
      *keep = true;
  }
  return true;
}

// The scan shared by the three decoders. Returns whether a decoded word gave a comma
// (Comma mode only).
bool decodeWordsInto(const StringBuffer& value, WordMode mode, DataBuffer& out) {
  const unsigned char* t = reinterpret_cast<const unsigned char*>(value.getString());
  size_t len = static_cast<size_t>(value.getSize());
  size_t pos = 0;
  // True while the last item handled was a word that got decoded; a malformed or kept word resets
  // it, and the white space after it then stays.
  bool afterWord = false;
  bool commaFound = false;
  while (pos < len) {
    size_t at = pos;
    while (at + 1 < len && !(t[at] == '=' && t[at + 1] == '?')) ++at;
    // No further "=?" can start here. The text from pos on is copied after the loop.
    if (at + 1 >= len) break;
    EncodedWord w;
    if (!parseEncodedWord(t, len, at, w)) {
      // Not a word: keep the two characters and look for the next one.
      out.append(t + pos, static_cast<uint32_t>(at + 2 - pos));
      pos = at + 2;
      afterWord = false;
      continue;
    }
    DataBuffer text;
    bool keep = false;
    wordText(t, w, mode, text, &keep);
    // Looks at the text between the previous item and this word. "=?utf-8?Q?a?= =?utf-8?Q?b?="
    // comes out as "ab", whereas any other character in the gap keeps the whole gap.
    bool gapIsWhite = true;
    for (size_t i = pos; i < at; ++i)
      if (!isLinearWhite(t[i])) gapIsWhite = false;
    // White space between two decoded words is not part of the text (RFC 2047 6.2).
    if (!(afterWord && gapIsWhite && !keep)) out.append(t + pos, static_cast<uint32_t>(at - pos));
    if (keep) {
      out.append(t + w.start, static_cast<uint32_t>(w.end - w.start));
    } else if (mode == WordMode::Comma && text.containsByte(',')) {
      StringBuffer sb;
      sb.appendDb(text);
      // Marks commas that came out of a word, so they can be told from commas written plainly in
      // the value, which are copied unchanged.
      sb.replaceAll(",", "_COMMA_");
      out.appendSb(sb);
      commaFound = true;
    } else {
      out.appendDb(text);
    }
    afterWord = !keep;
    pos = w.end;
  }
  if (pos < len) out.append(t + pos, static_cast<uint32_t>(len - pos));
  return commaFound;
}

}  // namespace

void ContentCoding::encodeBWord(const void* bytes, int n, const char* charset, StringBuffer& out) const {
  if (!bytes || n <= 0) return;
  unsigned len = 0;
  // Encoded before anything is appended, so a failed allocation leaves no half-written word in
  // out.
  char* b64 = encodeBase64Static(bytes, n, &len);
  if (!b64) return;
  out.append("=?");
  out.append(wordLabel(charset));
  out.append("?B?");
  out.appendN(b64, static_cast<int>(len));
  out.append("?=");
  HeapFree(GetProcessHeap(), 0, b64);
}

void ContentCoding::encodeQWord(const void* bytes, int n, const char* charset, StringBuffer& out) const {
  if (!bytes || n <= 0) return;
  unsigned len = 0;
  // With escapeCommas set, a ',' in the text is written as "=2C" and cannot be taken for a
  // separator.
  char* q = escapeCommas ? encodeQComma(bytes, n, &len) : encodeQ(bytes, n, &len);
  if (!q) return;
  out.append("=?");
  out.append(wordLabel(charset));
  out.append("?Q?");
  out.appendN(q, static_cast<int>(len));
  out.append("?=");
  HeapFree(GetProcessHeap(), 0, q);
}

void ContentCoding::encodeSplitWords(bool q, const void* bytes, int n, const char* charset,
                                     StringBuffer& out) const {
  if (!bytes || n <= 0) return;
  auto oneWord = [&](const void* b, int len, StringBuffer& dst) {
    if (q)
      encodeQWord(b, len, charset, dst);
    else
      encodeBWord(b, len, charset, dst);
  };
  // Short input goes out as one word with no conversion; the limits are in bytes of the source
  // charset.
  if (n < (q ? 35 : 24)) {
    oneWord(bytes, n, out);
    return;
  }
  // Counted in UTF-16 units: twelve units of three UTF-8 bytes each are 36 bytes, which make 48
  // base64 characters.
  const uint32_t maxUnits = q ? 17 : 12;
  // UTF-8, the same default as the label that wordLabel writes when no charset is given.
  int codePage = 65001;
  if (charset && *charset) {
    codePage = charsetNameToCodePage(charset);
    // Without its charset the text cannot be cut between characters.
    if (codePage == 0) {
      oneWord(bytes, n, out);
      return;
    }
  }
  EncodingConvert conv;
  DataBuffer utf16;
  // 1200 is little-endian UTF-16. Cutting there and converting each piece back puts whole
  // characters into each word, as RFC 2047 asks.
  if (!conv.convert(codePage, 1200, bytes, static_cast<uint32_t>(n), utf16) || utf16.getSize() < 2) {
    oneWord(bytes, n, out);
    return;
  }
  const uint8_t* u = utf16.getData();
  // Rounded down to an even count, so the loop reads whole units.
  uint32_t total = utf16.getSize() & ~1u;
  // Collected apart from out: if a later piece fails, the words made so far are thrown away and
  // the text goes out once, as a single word.
  StringBuffer words;
  uint32_t pos = 0;
  while (pos < total) {
    uint32_t units = (total - pos) / 2;
    if (units > maxUnits) {
      units = maxUnits;
      uint32_t last = static_cast<uint32_t>(u[pos + units * 2 - 2]) | (static_cast<uint32_t>(u[pos + units * 2 - 1]) << 8);
      // If unit 12 is a high surrogate, 11 units go into this word and the pair starts the next
      // one. The count cannot reach 0, as the limit is at least 12.
      if (last >= 0xD800 && last <= 0xDBFF) --units;  // keep the pair together
    }
    DataBuffer piece;
    if (!conv.convert(1200, codePage, u + pos, units * 2, piece) || piece.getSize() == 0) {
      // A piece that does not come back whole would lose text: one word instead.
      oneWord(bytes, n, out);
      return;
    }
    // Folds the header between words. The white space is not part of the text, and decodeWordsInto
    // drops it again.
    if (pos > 0) words.append("\r\n\t");
    oneWord(piece.getData(), static_cast<int>(piece.getSize()), words);
    pos += units * 2;
  }
  out.appendSb(words);
}

void ContentCoding::encodeBWords(const void* bytes, int n, const char* charset, StringBuffer& out) const {
  encodeSplitWords(false, bytes, n, charset, out);
}

void ContentCoding::encodeQWords(const void* bytes, int n, const char* charset, StringBuffer& out) const {
  encodeSplitWords(true, bytes, n, charset, out);
}

void ContentCoding::encodeWord(const void* bytes, int n, const char* charset, StringBuffer& out) const {
  if (!bytes || n <= 0) return;
  const unsigned char* b = static_cast<const unsigned char*>(bytes);
  // Looks for word markers in the first 100 bytes only. Text that has one is taken as already
  // encoded and is appended unchanged, which avoids encoding it twice.
  size_t head = n < 100 ? static_cast<size_t>(n) : 100;
  if (containsNoCase(b, head, "?Q?") || containsNoCase(b, head, "?B?")) {
    out.appendN(bytes, n);
    return;
  }
  if (takesBWords(charset))
    encodeBWord(bytes, n, charset, out);
  else
    encodeQWord(bytes, n, charset, out);
}

void ContentCoding::decodeWords(StringBuffer& value) {
  DataBuffer work;
  decodeWordsInto(value, WordMode::Utf8, work);
  // Cleared only after the scan, which reads the value's own characters.
  value.clear();
  value.appendDb(work);
}

void ContentCoding::decodeWordsComma(StringBuffer& value, bool* commaFound) {
  // Set before the scan and may be null for callers that do not need the answer.
  if (commaFound) *commaFound = false;
  DataBuffer work;
  bool found = decodeWordsInto(value, WordMode::Comma, work);
  if (commaFound) *commaFound = found;
  value.clear();
  value.appendDb(work);
}

// Appends the bytes without converting them from their charset. Text outside the words is copied
// along with them, so a value without any word comes through unchanged.
void ContentCoding::decodeWordPayload(const StringBuffer& value, DataBuffer& out) {
  DataBuffer work;
  decodeWordsInto(value, WordMode::Raw, work);
  out.appendDb(work);
}
