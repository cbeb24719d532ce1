#include "platform/ZvConvert.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>

#include "platform/WinKernel.h"

namespace zvplat {

namespace {

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when malformed.
size_t decodeUtf8(std::string_view s, size_t i, char32_t& c) {
  unsigned char b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  char32_t min;
  if (b0 < 0x80) {
    c = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    c = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    c = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    c = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    unsigned char b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return len;
}

bool isAscii(std::string_view s) {
  for (char ch : s)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

bool validUtf8(std::string_view s) {
  char32_t c;
  for (size_t i = 0; i < s.size();) {
    size_t n = decodeUtf8(s, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string iconvName(UINT cp) {
  switch (cp) {
    case 20127: return "ASCII";
    case 20932: return "EUC-JP";
    case 51949: return "EUC-KR";
    case 54936: return "GB18030";
    default: break;
  }
  if (cp >= 28591 && cp <= 28605) return "ISO-8859-" + std::to_string(cp - 28590);
  return "CP" + std::to_string(cp);
}

// One iconv pass; with lossy, input the target lacks becomes '?', one UTF-8
// character at a time.
bool runIconv(const char* to, const char* from, std::string_view in, std::string& out, bool lossy) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.clear();
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char buf[256];
  bool ok = true;
  while (srcLeft > 0) {
    char* dst = buf;
    size_t dstLeft = sizeof buf;
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    out.append(buf, sizeof buf - dstLeft);
    if (r != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    if (!lossy) {
      ok = false;
      break;
    }
    char32_t c;
    size_t n = decodeUtf8(std::string_view(src, srcLeft), 0, c);
    if (n == 0) n = 1;
    src += n;
    srcLeft -= n;
    out.push_back('?');
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return ok;
}

}  // namespace

size_t utf16Length(const char16_t* s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

bool utf16ToUtf8(std::u16string_view s, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
    appendUtf8(out, c);
  }
  return true;
}

bool utf16ToUtf8(const char16_t* s, std::string& out) {
  if (s == nullptr) {
    out.clear();
    return true;
  }
  return utf16ToUtf8(std::u16string_view(s, utf16Length(s)), out);
}

bool utf8ToUtf16(std::string_view s, std::u16string& out) {
  out.clear();
  out.reserve(s.size());
  char32_t c;
  for (size_t i = 0; i < s.size();) {
    size_t n = decodeUtf8(s, i, c);
    if (n == 0) return false;
    i += n;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return true;
}

bool ansiToUtf8(std::string_view s, std::string& out) {
  if (isAscii(s)) {
    out.assign(s);
    return true;
  }
  UINT cp = GetACP();
  if (cp == 65001) {
    if (!validUtf8(s)) return false;
    out.assign(s);
    return true;
  }
  return runIconv("UTF-8", iconvName(cp).c_str(), s, out, false);
}

bool utf8ToAnsi(std::string_view s, std::string& out, bool lossy) {
  if (isAscii(s)) {
    out.assign(s);
    return true;
  }
  UINT cp = GetACP();
  if (cp == 65001) {
    if (validUtf8(s)) {
      out.assign(s);
      return true;
    }
    if (!lossy) return false;
    out.clear();
    char32_t c;
    for (size_t i = 0; i < s.size();) {
      size_t n = decodeUtf8(s, i, c);
      if (n == 0) {
        out.push_back('?');
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
    }
    return true;
  }
  return runIconv(iconvName(cp).c_str(), "UTF-8", s, out, lossy);
}

}  // namespace zvplat
