#include "mime/Rfc822Address.h"

#include <cstring>
#include <new>

#include "core/DataBuffer.h"
#include "core/ExtPtrArray.h"
#include "core/encoding/ContentCoding.h"

Rfc822ParseHelp::~Rfc822ParseHelp() {}

Rfc822Address::Rfc822Address(const StringBuffer* in) : valid(false) {
  if (!in || !in->isValid() || in->getSize() == 0) return;
  parse(*in);
}

Rfc822Address::~Rfc822Address() {}

void Rfc822Address::parse(const StringBuffer& in) {
  if (in.containsNoCase("undisclosed recipient") || in.containsNoCase("undisclosed-recipient")) return;
  text.setSb(in);
  text.trimSpaceTab();
  if (text.getSize() == 0) return;
  if (!parseX400()) parseGeneral();
  valid = true;
}

// X.400 names ("C=..; O=..; CN=..") are taken whole; with a "<" the part before it is
// the name and the bracketed part the address.
bool Rfc822Address::parseX400() {
  if (!text.contains("C=") && !text.contains("O=") && !text.contains("CN=") && !text.contains("P=")) return false;
  const char* t = text.getString();
  const char* lt = std::strchr(t, '<');
  if (!lt) {
    address.setSb(text);
    return true;
  }
  displayName.appendN(t, static_cast<int>(lt - t));
  const char* gt = std::strchr(lt, '>');
  address.appendN(lt, gt ? static_cast<int>(gt - lt) : static_cast<int>(std::strlen(lt)));
  displayName.removeChar('<');
  displayName.removeChar('>');
  displayName.removeChar('"');
  address.removeChar('<');
  address.removeChar('>');
  displayName.trim2();
  address.trim2();
  return true;
}

void Rfc822Address::parseGeneral() {
  const char* t = text.getString();
  int len = text.getSize();
  const char* at = std::strrchr(t, '@');
  int a = at ? static_cast<int>(at - t) : (len < 2 ? 0 : len - 2);

  // The address runs back to a space or "<" and on to a space, the end or a ">".
  int i = a;
  while (i > 0 && t[i] != ' ' && t[i] != '<') --i;
  int delim = -1;
  int start = i;
  if (t[i] == ' ' || t[i] == '<') {
    delim = i;
    start = i + 1;
  }
  int j = a;
  int end;
  for (;;) {
    if (t[j] == '>') {
      end = j;
      break;
    }
    if (j + 1 >= len || t[j + 1] == ' ') {
      end = j + 1;
      break;
    }
    ++j;
  }
  if (end > start) address.appendN(t + start, end - start);

  if (delim > 0) {
    int p = 0;
    while (p < delim && (t[p] == '"' || t[p] == '\'')) ++p;
    int nameEnd = delim;
    for (int q = p; q < delim; ++q) {
      if (t[q] == '"' && (q == 0 || t[q - 1] != '\\')) {
        nameEnd = q;
        break;
      }
    }
    while (nameEnd > p && (t[nameEnd - 1] == ' ' || t[nameEnd - 1] == '<')) --nameEnd;
    if (nameEnd > p && (t[nameEnd - 1] == '"' || t[nameEnd - 1] == '\'')) --nameEnd;
    displayName.appendN(t + p, nameEnd - p);
  }

  displayName.trimSpaceTab();
  if (displayName.equals(address.getString())) displayName.clear();
  if (displayName.contains("?8bit?")) {
    DataBuffer raw;
    ContentCoding::decodeWordPayload(displayName, raw);
    displayName.clear();
    displayName.appendDb(raw);
  }
  address.removeChar(' ');
  address.removeChar('"');

  // Names are held in 7-bit form.
  ContentCoding coder;
  if (!displayName.is7bit(0)) {
    StringBuffer word;
    coder.encodeWord(displayName.getString(), displayName.getSize(), "utf-8", word);
    displayName.setSb(word);
  }
  if (displayName.contains("\x1b$B")) {
    StringBuffer words;
    coder.encodeBWords(displayName.getString(), displayName.getSize(), "iso-2022-jp", words);
    displayName.setSb(words);
  }
}

void Rfc822Address::getDisplayName(StringBuffer& out) const {
  if (displayName.getSize() == 0) return;
  if (displayName.containsNoCase("?Q?") || displayName.containsNoCase("?B?")) {
    StringBuffer decoded;
    decoded.setSb(displayName);
    ContentCoding::decodeWords(decoded);
    out.appendSb(decoded);
    return;
  }
  out.appendSb(displayName);
}

void Rfc822Address::getAddress(StringBuffer& out) const { out.appendSb(address); }

Rfc822Address* parseOneAddress(const StringBuffer* text) {
  if (!text || !text->isValid()) return nullptr;
  Rfc822Address* a = new (std::nothrow) Rfc822Address(text);
  if (a && !a->valid) {
    delete a;
    a = nullptr;
  }
  return a;
}

Rfc822Address* addressAt(const ExtPtrArray& list, int i) {
  return static_cast<Rfc822Address*>(static_cast<ZorvaneObject*>(list.elementAt(i)));
}

int parseAddressList(const char* text, ExtPtrArray& out, bool dedupe) {
  if (!text) return 0;
  StringBuffer trimmed(text);
  trimmed.trimSpaceTab();
  StringBuffer unfolded;
  unfoldHeaderText(trimmed, unfolded);
  ExtPtrArray pieces;
  unfolded.split(pieces, ',', true, true);
  int count = 0;
  for (int i = 0; i < pieces.getSize(); ++i) {
    Rfc822Address* a = parseOneAddress(static_cast<StringBuffer*>(static_cast<ZorvaneObject*>(pieces.elementAt(i))));
    if (!a) continue;
    ++count;
    bool duplicate = false;
    if (dedupe) {
      for (int k = 0; k < out.getSize() && !duplicate; ++k) {
        Rfc822Address* other = addressAt(out, k);
        if (other && other->address.equalsIgnoreCase(a->getAddressStr())) duplicate = true;
      }
    }
    if (duplicate || !out.appendPtr(static_cast<ZorvaneObject*>(a))) delete a;
  }
  pieces.removeAllObjects();
  return count;
}

void unfoldHeaderText(const StringBuffer& in, StringBuffer& out) {
  out.clear();
  const char* t = in.getString();
  int n = in.getSize();
  bool afterLf = false;
  for (int i = 0; i < n; ++i) {
    char c = t[i];
    if (c == '\r') continue;
    if (c == '\n') {
      afterLf = true;
      continue;
    }
    out.appendChar(afterLf && c == '\t' ? ' ' : c);
    afterLf = false;
  }
}
