#include "mime/MimeField.h"

#include <cstring>

#include "core/DataBuffer.h"
#include "core/ExtPtrArray.h"
#include "core/encoding/Charset.h"
#include "core/encoding/ContentCoding.h"
#include "core/encoding/EncodingConvert.h"
#include "mime/Rfc822Address.h"

namespace {

inline bool isBlank(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool all7bit(const uint8_t* b, int n) {
  for (int i = 0; i < n; ++i)
    if (b[i] >= 0x80) return false;
  return true;
}

bool holds(const uint8_t* b, int n, uint8_t c) { return n > 0 && std::memchr(b, c, static_cast<size_t>(n)) != nullptr; }

// RFC 5322 unfolding: a CR LF before a space or tab goes, the white space stays.
void removeFolds(StringBuffer& v) {
  const char* t = v.getString();
  int n = v.getSize();
  StringBuffer out;
  for (int i = 0; i < n; ++i) {
    if (t[i] == '\r' && i + 2 < n && t[i + 1] == '\n' && (t[i + 2] == ' ' || t[i + 2] == '\t')) {
      ++i;
      continue;
    }
    out.appendChar(t[i]);
  }
  v.setSb(out);
}

// ';' separates "To" and "Cc" items like ','; quoted names keep theirs.
void semicolonsToCommas(StringBuffer& v) {
  char* t = v.pointerAt(0);
  bool inQuotes = false;
  for (int i = 0; i < v.getSize(); ++i) {
    if (t[i] == '"' && (i == 0 || t[i - 1] != '\\')) inQuotes = !inQuotes;
    if (t[i] == ';' && !inQuotes) t[i] = ',';
  }
}

void appendQuotedName(const StringBuffer& name, StringBuffer& out) {
  bool quote = false;
  for (int i = 0; i < name.getSize(); ++i) {
    char c = name.charAt(i);
    if (c == ',' || c == ' ' || c == '"' || c == ';') quote = true;
  }
  if (!quote) {
    out.appendSb(name);
    return;
  }
  out.appendChar('"');
  for (int i = 0; i < name.getSize(); ++i) {
    char c = name.charAt(i);
    if (c == '"' || c == '\\') out.appendChar('\\');
    out.appendChar(c);
  }
  out.appendChar('"');
}

bool isJisPage(int cp) { return cp >= 50220 && cp <= 50230; }

}  // namespace

bool hasIso2022Escapes(const uint8_t* bytes, int n) {
  for (int i = 0; i + 1 < n; ++i) {
    if (bytes[i] == '(' && bytes[i + 1] == 'B') return true;
    if (bytes[i] == '$' && bytes[i + 1] == ')') return true;
  }
  return false;
}

MimeField::MimeField() : noFold(false) {}

MimeField::~MimeField() {}

bool MimeField::loadFromLine(const StringBuffer& line) {
  name.clear();
  value.clear();
  noFold = false;
  const char* t = line.getString();
  const char* colon = static_cast<const char*>(std::memchr(t, ':', static_cast<size_t>(line.getSize())));
  if (!colon) return false;
  name.appendN(t, static_cast<int>(colon - t));
  name.trim2();
  const char* v = colon + 1;
  const char* end = t + line.getSize();
  if (v < end && (*v == ' ' || *v == '\t')) ++v;
  value.appendN(v, static_cast<int>(end - v));
  value.trim2();
  name.replaceAnyOf5(" <>\"'", '-');

  if (value.containsNoCase("?Q?") || value.containsNoCase("?B?")) {
    if (!isAddressField()) {
      ContentCoding::decodeWords(value);
    } else {
      bool commaFound = false;
      ContentCoding::decodeWordsComma(value, &commaFound);
      if (commaFound) rebuildAddressList();
    }
  }
  if (value.containsChar('\n')) removeFolds(value);
  if (nameIs("user-agent")) noFold = true;
  if (nameIs("to") || nameIs("cc")) semicolonsToCommas(value);
  return true;
}

// The decoded list in one form: name (quoted where needed) " <" address ">", joined by ",".
void MimeField::rebuildAddressList() {
  ExtPtrArray list;
  parseAddressList(value.getString(), list, false);
  if (list.getSize() == 0) {
    value.replaceAll("_COMMA_", ",");
    return;
  }
  StringBuffer rebuilt;
  for (int i = 0; i < list.getSize(); ++i) {
    Rfc822Address* a = addressAt(list, i);
    if (!a) continue;
    if (i > 0) rebuilt.appendChar(',');
    StringBuffer displayName;
    a->getDisplayName(displayName);
    displayName.replaceAll("_COMMA_", ",");
    appendQuotedName(displayName, rebuilt);
    StringBuffer address;
    a->getAddress(address);
    address.replaceAll("_COMMA_", ",");
    rebuilt.append(" <");
    rebuilt.appendSb(address);
    rebuilt.append(">");
  }
  list.removeAllObjects();
  value.setSb(rebuilt);
}

void MimeField::setNameValue(const char* fieldName, const char* fieldValue) {
  name.setString(fieldName);
  value.setString(fieldValue);
  if (value.containsNoCase("?Q?") || value.containsNoCase("?B?")) ContentCoding::decodeWords(value);
  if (value.containsChar('\n')) removeFolds(value);
  noFold = nameIs("user-agent") || nameIs("accept") || nameIs("accept-charset");
}

void MimeField::emitField(StringBuffer& out, const Charset& charset) const {
  out.appendSb(name);
  out.append(": ");
  // A line break inside a value would end the field and start another one.
  StringBuffer safe;
  safe.setSb(value);
  safe.replaceChar('\r', ' ');
  safe.replaceChar('\n', ' ');
  encodeValue(out, charset, safe);
  out.trim2();
}

void MimeField::encodeValue(StringBuffer& out, const Charset& charset, const StringBuffer& text) const {
  int cp = charset.getCodePage();
  ContentCoding coder;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text.getString());
  int n = text.getSize();
  Charset utf8;
  utf8.setByCodePage(65001);

  bool bGroup = cp == 932 || cp == 52936 || cp == 936 || cp == 949 || cp == 950 || cp == 874 || cp == 1361 ||
                cp == 1200 || cp == 1201 || cp == 28596 || cp == 1256 || (cp >= 50001 && cp < 65000);
  if (bGroup) {
    if (cp == 50225 && text.is7bit(0)) {
      out.appendSb(text);
      return;
    }
    if (cp != 1200 && cp != 1201) {
      EncodingConvert conv;
      DataBuffer converted;
      if (conv.convert(65001, cp, bytes, static_cast<uint32_t>(n), converted)) {
        encodeWithParams(false, coder, converted.getData(), static_cast<int>(converted.getSize()), charset, out);
        return;
      }
    }
    encodeWithParams(false, coder, bytes, n, utf8, out);
    return;
  }

  if (text.is7bit(0) || cp == 20127) {
    foldPlainText(out, bytes, n);
    return;
  }
  {
    EncodingConvert conv;
    DataBuffer converted;
    if (conv.convert(65001, cp, bytes, static_cast<uint32_t>(n), converted)) {
      encodeWithParams(true, coder, converted.getData(), static_cast<int>(converted.getSize()), charset, out);
      return;
    }
  }
  if (cp == 28591 || cp == 1252) {
    EncodingConvert conv;
    DataBuffer converted;
    if (conv.convert(65001, 28592, bytes, static_cast<uint32_t>(n), converted)) {
      Charset latin2;
      latin2.setByCodePage(28592);
      encodeWithParams(true, coder, converted.getData(), static_cast<int>(converted.getSize()), latin2, out);
      return;
    }
  }
  StringBuffer scratch;
  encodeWithParams(true, coder, bytes, n, utf8, scratch);
  if (scratch.getSize() > 0)
    out.appendSb(scratch);
  else
    out.appendSb(text);
}

void MimeField::encodeWithParams(bool useQ, ContentCoding& coder, const uint8_t* bytes, int n,
                                 const Charset& charset, StringBuffer& out) const {
  StringBuffer line;
  line.setSb(out);
  out.clear();
  auto foldLine = [&]() {
    if (out.getSize() > 0) {
      out.trim2();
      out.append("\r\n\t");
    }
    out.appendSb(line);
    line.clear();
  };
  int cp = charset.getCodePage();
  const uint8_t* semi = n > 0 ? static_cast<const uint8_t*>(std::memchr(bytes, ';', static_cast<size_t>(n))) : nullptr;
  if ((isJisPage(cp) && !nameIs("Content-Type") && !nameIs("Content-Disposition") && hasIso2022Escapes(bytes, n)) ||
      !semi) {
    encodeWords(useQ, false, coder, bytes, n, charset, line);
    out.appendSb(line);
    return;
  }
  int i = static_cast<int>(semi - bytes);
  if (i > 0) encodeWords(useQ, false, coder, bytes, i, charset, line);
  line.appendChar(';');
  if (i == n - 1) {
    out.appendSb(line);
    return;
  }
  if (line.getSize() >= 35) foldLine();
  StringBuffer param;
  encodeParams(useQ, coder, bytes + i + 1, n - i - 1, charset, out, line, param);
  if (param.getSize() + line.getSize() < 65) {
    line.appendSb(param);
  } else {
    foldLine();
    line.setSb(param);
  }
  if (line.getSize() > 0) foldLine();
}

void MimeField::encodeParams(bool useQ, ContentCoding& coder, const uint8_t* bytes, int n, const Charset& charset,
                             StringBuffer& out, StringBuffer& line, StringBuffer& param) const {
  int pos = 0;
  while (pos < n) {
    int k = pos;
    while (k < n && bytes[k] != '=' && bytes[k] != ';') ++k;
    param.appendN(bytes + pos, k - pos);
    if (k >= n) return;
    param.appendChar(static_cast<char>(bytes[k]));
    if (bytes[k] == '=') {
      // Every value is written quoted, encoded where it is not plain ASCII.
      param.appendChar('"');
      int e = k + 1;
      bool inQuotes = false;
      while (e < n && (bytes[e] != ';' || inQuotes)) {
        if (bytes[e] == '"') inQuotes = !inQuotes;
        ++e;
      }
      int a = k + 1;
      int b = e;
      while (a < b && isBlank(bytes[a])) ++a;
      while (b > a && isBlank(bytes[b - 1])) --b;
      if (a < b && bytes[a] == '"') ++a;
      if (b > a && bytes[b - 1] == '"') --b;
      if (b > a) encodeWords(useQ, true, coder, bytes + a, b - a, charset, param);
      param.appendChar('"');
      if (e >= n) return;
      param.appendChar(';');
      pos = e + 1;
    } else {
      pos = k + 1;
    }
    if (pos >= n) return;
    if (line.getSize() + param.getSize() > 64) {
      if (out.getSize() > 0) {
        out.trim2();
        out.append("\r\n\t");
      }
      out.appendSb(line);
      line.setSb(param);
    } else {
      line.appendSb(param);
    }
    param.clear();
  }
}

void MimeField::encodeAsWords(bool useQ, bool escapeCommas, ContentCoding& coder, const uint8_t* bytes, int n,
                              const Charset& charset, StringBuffer& out) const {
  const char* label = charset.name.getString();
  if (useQ) {
    bool saved = coder.escapeCommas;
    coder.escapeCommas = escapeCommas;
    coder.encodeQWords(bytes, n, label, out);
    coder.escapeCommas = saved;
  } else {
    coder.encodeBWords(bytes, n, label, out);
  }
}

void MimeField::encodeWords(bool useQ, bool inParams, ContentCoding& coder, const uint8_t* bytes, int n,
                            const Charset& charset, StringBuffer& out) const {
  if (n <= 0) return;
  int cp = charset.getCodePage();
  bool jis = isJisPage(cp);
  bool sevenBitPage = cp == 65000 || jis;
  bool subject = nameIs("subject") || nameIs("Thread-Topic");
  bool address = isAddressField();
  // Commas in the words of an address list would split the list.
  bool escapeCommas = coder.escapeCommas || address;

  if (nameIs("received") || nameIs("content-transfer-encoding")) {
    out.appendN(bytes, n);
    return;
  }

  int pos = 0;
  while (pos < n) {
    const uint8_t* seg = bytes + pos;
    int m = n - pos;
    bool forced = false;
    if (sevenBitPage) {
      if (subject) forced = true;
      if (inParams && jis && hasIso2022Escapes(seg, m)) forced = true;
      if (address && holds(seg, m, '<')) {
        int a = 0;
        int b = m;
        while (a < b && isBlank(seg[a])) ++a;
        while (b > a && isBlank(seg[b - 1])) --b;
        if (holds(seg + a, b - a, ' ')) forced = true;
      }
    }

    auto encodeWhole = [&]() {
      if ((all7bit(seg, m) && !forced) || (address && forced && jis)) {
        out.appendN(seg, m);
        return;
      }
      if (nameIs("return-path") || address) {
        out.appendN(seg, m);
        return;
      }
      encodeAsWords(useQ, escapeCommas, coder, seg, m, charset, out);
    };

    if (all7bit(seg, m) && !forced) {
      if (out.getSize() + m <= 65)
        out.appendN(seg, m);
      else
        foldPlainText(out, seg, m);
      return;
    }
    if (subject) {
      encodeWhole();
      return;
    }

    // Split off the first address: its display name is encoded, the address is not.
    int split = -1;
    int end = -1;
    bool sawAt = false;
    for (int i = 0; i < m; ++i) {
      uint8_t c = seg[i];
      if (c == '@') {
        sawAt = true;
      } else if (c == ',' && sawAt) {
        split = 0;
        end = i;
        break;
      } else if (c == '<') {
        if (jis && holds(seg + i + 1, m - i - 1, '(')) continue;
        split = i;
        break;
      }
    }
    if (split < 0 || (end < 0 && split == m - 1)) {
      encodeWhole();
      return;
    }
    if (end < 0) {
      const uint8_t* gt = static_cast<const uint8_t*>(std::memchr(seg + split, '>', static_cast<size_t>(m - split)));
      if (!gt || !holds(seg + split, static_cast<int>(gt - (seg + split)), '@')) {
        encodeAsWords(useQ, escapeCommas, coder, seg, m, charset, out);
        return;
      }
      end = static_cast<int>(gt - seg);
    }
    int nameEnd = split;
    if (nameEnd > 0 && seg[nameEnd - 1] == ' ') --nameEnd;
    int addrEnd = end + 1;
    while (addrEnd < m && (seg[addrEnd] == ' ' || seg[addrEnd] == ',')) ++addrEnd;

    int startSize = out.getSize();
    if (nameEnd > 0) {
      if (all7bit(seg, nameEnd)) {
        out.appendN(seg, nameEnd);
      } else {
        int a = 0;
        int b = nameEnd;
        if (b >= 3 && seg[0] == '"' && seg[b - 1] == '"') {
          ++a;
          --b;
        }
        encodeAsWords(useQ, escapeCommas, coder, seg + a, b - a, charset, out);
      }
    }
    // An encoded word must be set off from the "<" that follows (RFC 2047 section 5).
    if (out.getSize() - startSize > 40)
      out.append("\r\n\t");
    else if (nameEnd > 0)
      out.appendChar(' ');
    out.appendN(seg + split, addrEnd - split);
    if (addrEnd >= m) return;
    pos += addrEnd;
  }
}

void MimeField::foldPlainText(StringBuffer& out, const uint8_t* text, int n) const {
  int column = out.getSize();
  bool listMode = n > 60 && holds(text, n, '@') && holds(text, n, ',');
  bool inQuotes = false;
  for (int i = 0; i < n; ++i) {
    uint8_t c = text[i];
    out.appendChar(static_cast<char>(c));
    ++column;
    if (c == '"') inQuotes = !inQuotes;
    if (noFold || inQuotes) continue;
    bool breakHere = c == ';' || (listMode && c == ',');
    if (breakHere && column > 20 && !(i + 1 < n && text[i + 1] == '>')) {
      out.append("\r\n\t");
      column = 0;
    }
  }
}
