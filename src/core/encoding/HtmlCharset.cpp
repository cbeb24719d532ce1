/*
 * Scans HTML for meta tags, rewrites each into a regular form, and takes the charset from the
 * first one that declares a content type and has a content value. charsetFromHtmlMeta cuts out a
 * tag, cleanHtmlTag puts its attribute values in quotes, and getTagAttribute can then find a value
 * by a plain text search for the name, '=' and a quote. That search depends on the rewriting, so a
 * raw tag should go through cleanHtmlTag first. Nothing is kept between calls.
 */
#include "core/encoding/HtmlCharset.h"

#include <cstring>

#include "core/LogBase.h"
#include "core/ParseEngine.h"
#include "core/TextFunctions.h"

namespace {

constexpr int kMaxValuedAttributes = 100;

bool isQuote(char c) { return c == '"' || c == '\''; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

void skipBlanks(ParseEngine& pe) { pe.skipAnyOf4(' ', '\t', '\r', '\n'); }

// Tag text goes on one line.
void joinLines(StringBuffer& out) {
  out.removeChar('\r');
  out.replaceChar('\n', ' ');
}

void logExit(LogBase* log, const char* tag, const StringBuffer& out) {
  if (log != nullptr) log->logData(tag, out.getString());
}

}  // namespace

// One cursor walks the tag, and each turn of the loop handles one attribute. Control leaves at
// '>', at a character that cannot continue the tag, or at the 101st attribute with a value.
void cleanHtmlTag(const char* tag, StringBuffer& out, LogBase* log) {
  out.clear();
  if (log != nullptr) log->logData("cleaning_tag", tag != nullptr ? tag : "");

  ParseEngine pe;
  pe.setString(tag);
  pe.seekChar('<');
  if (pe.atEnd()) {
    logExit(log, "clean_tag_1", out);
    return;
  }
  out.appendChar('<');
  pe.stepOver();
  skipBlanks(pe);
  pe.captureToAnyOf(" \t\r\n", out);  // a '>' does not end the element name
  skipBlanks(pe);
  if (pe.currentChar() == '>') {
    out.appendChar('>');
    logExit(log, "clean_tag_2", out);
    return;
  }

  StringBuffer work;
  StringBuffer value;
  int valued = 0;
  for (;;) {
    // The leading space becomes the separator from whatever was written before.
    work.setString(" ");
    while (isQuote(pe.currentChar())) pe.stepOver();
    pe.captureToAnyOf(" \t\n\r>=", work);
    skipBlanks(pe);

    char c = pe.currentChar();
    // After the name and any blanks, a letter can only start the next attribute: in "<input
    // disabled value=x>" the cursor is on 'v' when "disabled" is written.
    if (isAsciiLetter(c) || c == '>') {
      // An attribute without a value.
      out.appendSb(work);
      if (c == '>') {
        out.appendChar('>');
        logExit(log, "clean_tag_6", out);
        return;
      }
      continue;
    }
    if (c != '=') {
      out.trim2();
      if (out.lastChar() != '>') out.appendChar('>');
      joinLines(out);
      logExit(log, "clean_tag_3", out);
      return;
    }

    out.appendSb(work);
    out.appendChar('=');
    pe.stepOver();
    skipBlanks(pe);
    if (pe.currentChar() == '\\') pe.stepOver();

    char closing;
    c = pe.currentChar();
    if (isQuote(c)) {
      // Only the opening quote character ends the value, so the other kind may stand inside it.
      const char stop[2] = {c, '\0'};
      pe.stepOver();
      out.appendChar(c);
      pe.captureToAnyOfUnescaped(stop, out);
      // getTagAttribute ends a value at the next matching quote, so an escaped double quote left
      // in place would cut the value short.
      out.replaceAll("\\\"", "&quot;");
      closing = c;
    } else {
      value.clear();
      pe.captureToAnyOf("\r\n >", value);
      // An unquoted value gets double quotes, or single ones if it contains a double quote itself.
      closing = value.containsChar('"') ? '\'' : '"';
      out.appendChar(closing);
      out.appendSb(value);
    }

    skipBlanks(pe);
    if (isQuote(pe.currentChar())) pe.stepOver();
    // A backslash left at the end would stand directly before the closing quote and seem to escape
    // it.
    if (out.lastChar() == '\\') out.shorten(1);
    out.appendChar(closing);
    skipBlanks(pe);

    if (pe.currentChar() == '>') {
      out.appendChar('>');
      joinLines(out);
      logExit(log, "clean_tag_4", out);
      return;
    }
    if (++valued > kMaxValuedAttributes) {
      joinLines(out);
      logExit(log, "clean_tag_5", out);
      return;
    }
  }
}

void getTagAttribute(const char* tag, const char* attribute, StringBuffer& out) {
  out.clear();
  if (tag == nullptr || attribute == nullptr) return;

  StringBuffer pattern(attribute);
  pattern.append("=\"");
  const char* at = stristr(tag, pattern.getString());
  if (at == nullptr) {
    pattern.shorten(1);
    pattern.appendChar('\'');
    at = stristr(tag, pattern.getString());
    if (at == nullptr) return;
  }
  // The pattern's last character is the quote style that matched, and the same character must end
  // the value.
  const char quote = pattern.lastChar();
  const char* begin = at + pattern.getSize();
  const char* end = std::strchr(begin, quote);
  if (end == nullptr) return;

  out.appendN(begin, static_cast<int>(end - begin));
  out.trim2();
  out.replaceChar('\\', '/');
}

void charsetFromHtmlMeta(const char* html, StringBuffer& out) {
  if (html == nullptr) return;

  ParseEngine pe;
  pe.setString(html);
  StringBuffer tag;
  StringBuffer clean;
  StringBuffer attr;
  while (pe.seekTextNoCase("<meta")) {
    // The cursor stays on the closing '>', where the next search starts.
    tag.clear();
    pe.captureToCharOutsideQuotes('>', tag);
    tag.appendChar('>');
    cleanHtmlTag(tag.getString(), clean, nullptr);

    getTagAttribute(clean.getString(), "HTTP-EQUIV", attr);
    // Other meta tags, and content-type tags without content, are passed over. The first tag that
    // gets beyond both tests ends the search, even if its charset turns out empty.
    if (attr.getSize() == 0 || !attr.equalsIgnoreCase("content-type")) continue;
    getTagAttribute(clean.getString(), "content", attr);
    if (attr.getSize() == 0) continue;

    const char* cs = stristr(attr.getString(), "CHARSET=");
    if (cs == nullptr) {
      getTagAttribute(clean.getString(), "CHARSET", out);
      return;
    }
    // The stop characters are tried in this order, not by nearness.
    const char* rest = cs + 8;
    const char* end = std::strchr(rest, '"');
    if (end == nullptr) end = std::strchr(rest, ';');
    if (end == nullptr) end = std::strchr(rest, ' ');
    // In "text/html; charset=utf-8" no stop character follows, so the charset runs to the end of
    // the value.
    if (end == nullptr) end = rest + std::strlen(rest);
    out.clear();
    out.appendN(rest, static_cast<int>(end - rest));
    return;
  }
}

void charsetFromHtml(const StringBuffer& html, StringBuffer& out) { charsetFromHtmlMeta(html.getString(), out); }
