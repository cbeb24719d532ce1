#include "core/LogEntry2.h"

#include <cstring>
#include <new>

#include "core/ExtPtrArray.h"
#include "core/StringBuffer.h"

namespace {

// A copy of text, or null when the copy could not be had (null text: empty copy).
StringBuffer* copyText(const char* text) {
  StringBuffer* sb = new (std::nothrow) StringBuffer(text);
  if (!sb) return nullptr;
  if (text && static_cast<size_t>(sb->getSize()) != std::strlen(text)) {
    delete sb;
    return nullptr;
  }
  return sb;
}

// Collects output bytes and hands them to the StringBuffer in runs.
class RunWriter {
 public:
  explicit RunWriter(StringBuffer& out) : out_(out), n_(0) {}
  ~RunWriter() { flush(); }
  RunWriter(const RunWriter&) = delete;
  RunWriter& operator=(const RunWriter&) = delete;

  void put(char c) {
    if (n_ == sizeof buf_) flush();
    buf_[n_++] = c;
  }
  void put(const char* s) {
    while (*s) put(*s++);
  }
  void put(const unsigned char* s, int n) {
    for (int i = 0; i < n; ++i) put(static_cast<char>(s[i]));
  }
  void flush() {
    if (n_ > 0) out_.appendN(buf_, n_);
    n_ = 0;
  }

 private:
  StringBuffer& out_;
  int n_;
  char buf_[256];
};

// Length of the well-formed UTF-8 sequence at p; or, negated, the length of the
// maximal ill-formed subpart there, which stands for one U+FFFD. Stops at a NUL.
int utf8SequenceAt(const unsigned char* p, uint32_t* cp) {
  unsigned b0 = p[0];
  int need;
  unsigned lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    *cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
    *cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    *cp = b0 & 0x07;
  } else {
    return -1;
  }
  for (int i = 1; i <= need; ++i) {
    unsigned b = p[i];
    if (b < lo || b > hi) return -i;
    *cp = (*cp << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// Writes a value as XML character data that a parser reads back as the same
// text. Logged values may hold anything a peer sent, so: "]]>" is split across
// two CDATA sections; CR is written as a character reference (a parser would
// turn a literal CR into LF); C0 controls and U+FFFE/U+FFFF, which XML 1.0 cannot
// carry at all, are dropped; bytes that are not UTF-8 become U+FFFD.
void appendXmlText(StringBuffer& out, const char* text, bool cdata) {
  RunWriter w(out);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  bool open = false;
  int brackets = 0;  // ']' ending the open CDATA section, up to 2
  auto openCdata = [&]() {
    if (!open) {
      w.put("<![CDATA[");
      open = true;
      brackets = 0;
    }
  };
  while (*p) {
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      if (c == '\r') {
        if (open) w.put("]]>");
        open = false;
        w.put("&#13;");
      } else if (c < 0x20 && c != '\t' && c != '\n') {
        // not an XML 1.0 character
      } else if (cdata) {
        openCdata();
        if (c == '>' && brackets == 2) {
          w.put("]]><![CDATA[");
          brackets = 0;
        }
        w.put(static_cast<char>(c));
        brackets = c == ']' ? (brackets < 2 ? brackets + 1 : 2) : 0;
      } else if (c == '&') {
        w.put("&amp;");
      } else if (c == '<') {
        w.put("&lt;");
      } else if (c == '>') {
        w.put("&gt;");
      } else {
        w.put(static_cast<char>(c));
      }
      continue;
    }
    uint32_t cp = 0;
    int n = utf8SequenceAt(p, &cp);
    if (cdata) openCdata();
    brackets = 0;
    if (n < 0) {
      static const unsigned char kReplacement[3] = {0xEF, 0xBF, 0xBD};
      w.put(kReplacement, 3);
      p += -n;
    } else {
      if (cp != 0xFFFE && cp != 0xFFFF) w.put(p, n);
      p += n;
    }
  }
  if (open) w.put("]]>");
}

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Writes a tag as an XML name. Tags are the code's own words and normally pass
// unchanged; anything a name cannot hold becomes '_', so the document stays
// well-formed whatever a tag holds.
void appendXmlName(StringBuffer& out, const StringBuffer& tag) {
  RunWriter w(out);
  const char* t = tag.getString();
  if (!isAsciiLetter(t[0]) && t[0] != '_') w.put('_');
  for (; *t; ++t) {
    char c = *t;
    bool keep = isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
    w.put(keep ? c : '_');
  }
}

void appendHtmlEscaped(StringBuffer& out, const StringBuffer& text) {
  StringBuffer escaped(text);
  escaped.encodeXmlEntities();
  out.appendSb(escaped);
}

void appendIndent(StringBuffer& out, int depth) {
  if (depth > 0) out.appendCharN(' ', 2 * depth);
}

}  // namespace

LogEntry2::LogEntry2() : children(nullptr), kind(kLogInfo), tag(nullptr), value(nullptr) {}

LogEntry2::~LogEntry2() { reset(); }

void LogEntry2::reset() {
  delete tag;
  tag = nullptr;
  delete value;
  value = nullptr;
  if (children) {
    children->removeAllObjects();
    delete children;
    children = nullptr;
  }
}

bool LogEntry2::setContext(const char* t) {
  reset();
  kind = kLogContext;
  children = new (std::nothrow) ExtPtrArray();
  tag = copyText(t);
  return children && tag;
}

bool LogEntry2::setTagValue(const char* t, const char* v) {
  reset();
  kind = kLogTagValue;
  tag = copyText(t);
  value = copyText(v);
  return tag && value;
}

bool LogEntry2::setTextKind(char k, const char* text) {
  reset();
  kind = k;
  value = copyText(text);
  return value != nullptr;
}

bool LogEntry2::setError(const char* text) { return setTextKind(kLogError, text); }
bool LogEntry2::setInfo(const char* text) { return setTextKind(kLogInfo, text); }
bool LogEntry2::setRawLine(const char* text) { return setTextKind(kLogRawLine, text); }

bool LogEntry2::addChild(LogEntry2* node) {
  if (!children || !node) return false;
  return children->appendPtr(static_cast<ZorvaneObject*>(node));
}

bool LogEntry2::isContext() const { return kind == kLogContext; }

int LogEntry2::numChildren() const { return children ? children->getSize() : 0; }

LogEntry2* LogEntry2::childAt(int i) const {
  if (!children) return nullptr;
  return static_cast<LogEntry2*>(static_cast<ZorvaneObject*>(children->elementAt(i)));
}

void LogEntry2::pruneEmptyLastContext() {
  LogEntry2* last = childAt(numChildren() - 1);
  if (last && last->isContext() && last->numChildren() == 0) {
    children->pop();
    delete last;
  }
}

bool LogEntry2::needsCdata(const char* v) {
  if (!v || !v[0]) return false;
  return std::strpbrk(v, "\n\t&<>") != nullptr;
}

void LogEntry2::toText(StringBuffer& out, int depth) const {
  switch (kind) {
    case kLogError:
    case kLogInfo:
    case kLogRawLine:
      if (!value) return;
      appendIndent(out, depth);
      out.appendSb(*value);
      out.append("\r\n");
      return;
    case kLogTagValue:
      if (!tag || !value) return;
      appendIndent(out, depth);
      out.appendSb(*tag);
      out.append(": ");
      out.appendSb(*value);
      out.append("\r\n");
      return;
    default:
      if (!children || !tag) return;
      appendIndent(out, depth);
      out.appendSb(*tag);
      out.append(":\r\n");
      for (int i = 0; i < children->getSize(); ++i)
        if (LogEntry2* c = childAt(i)) c->toText(out, depth + 1);
  }
}

void LogEntry2::toXml(StringBuffer& out) const {
  switch (kind) {
    case kLogError:
    case kLogInfo:
      if (!value) return;
      out.append(kind == kLogError ? "<error>" : "<info>");
      appendXmlText(out, value->getString(), needsCdata(value->getString()));
      out.append(kind == kLogError ? "</error>\r\n" : "</info>\r\n");
      return;
    case kLogRawLine:
      // Never wrapped; escaped so that a raw line cannot change the document.
      if (!value) return;
      appendXmlText(out, value->getString(), false);
      out.append("\r\n");
      return;
    case kLogTagValue:
      if (!tag || !value) return;
      out.appendChar('<');
      appendXmlName(out, *tag);
      out.appendChar('>');
      appendXmlText(out, value->getString(), needsCdata(value->getString()));
      out.append("</");
      appendXmlName(out, *tag);
      out.append(">\r\n");
      return;
    default:
      if (!children || !tag) return;
      out.appendChar('<');
      appendXmlName(out, *tag);
      out.append(">\r\n");
      for (int i = 0; i < children->getSize(); ++i)
        if (LogEntry2* c = childAt(i)) c->toXml(out);
      out.append("</");
      appendXmlName(out, *tag);
      out.append(">\r\n");
  }
}

void LogEntry2::toHtml(StringBuffer& out) const {
  switch (kind) {
    case kLogError:
    case kLogInfo:
    case kLogRawLine:
      if (!value) return;
      appendHtmlEscaped(out, *value);
      out.append("<br>\r\n");
      return;
    case kLogTagValue:
      if (!tag || !value) return;
      out.appendSb(*tag);
      out.append(": ");
      appendHtmlEscaped(out, *value);
      out.append("<br>\r\n");
      return;
    default:
      if (!children || !tag) return;
      out.appendSb(*tag);
      out.append(":<blockquote>\r\n");
      for (int i = 0; i < children->getSize(); ++i)
        if (LogEntry2* c = childAt(i)) c->toHtml(out);
      out.append("</blockquote>\r\n");
  }
}
