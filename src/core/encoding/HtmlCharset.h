// Finds the charset an HTML text declares in a <meta http-equiv="content-type">
// tag, with the tag normaliser and attribute reader it rests on.
#pragma once

#include "core/StringBuffer.h"

class LogBase;

// charsetFromHtmlMeta on the buffer's text.
void charsetFromHtml(const StringBuffer& html, StringBuffer& out);
// out changes only when a content-type meta tag is found: it then receives the
// declared charset (possibly empty).
void charsetFromHtmlMeta(const char* html, StringBuffer& out);
// Rewrites one tag as '<', the element name, and for each attribute a space,
// its name and, when it has a value, '=' and the value in quotes. log may be null.
void cleanHtmlTag(const char* tag, StringBuffer& out, LogBase* log);
// The quoted value of an attribute of a normalised tag, trimmed, with every
// backslash turned into '/'; empty when absent or unterminated.
void getTagAttribute(const char* tag, const char* attribute, StringBuffer& out);
