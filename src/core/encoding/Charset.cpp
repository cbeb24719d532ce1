/*
 * Resolves charset names to Windows code pages and back through the constant tables, and keeps the
 * two together in a Charset. Names are normalised first, as the table is matched byte for byte.
 * The setters derive the stored name from the code page, not from the caller's spelling, so
 * aliases of one page end up with the same name.
 */
#include "core/encoding/Charset.h"

#include <cstring>
#include <string_view>

#include "core/encoding/CharsetNameTable.h"
#include "platform/WinKernel.h"

namespace {

// Longer than every table entry and "ansi": a longer name cannot match.
constexpr size_t kMaxNameLen = 64;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(const char* a, const char* b) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b)
    if (asciiLower(*a) != asciiLower(*b)) return false;
  // The loop stops at the shorter end, so this is true only when both strings end together.
  return *a == *b;
}

}  // namespace

int charsetNameToCodePage(const char* name) {
  if (name == nullptr) return 0;
  const char* begin = name;
  const char* end = name + std::strlen(name);
  while (begin < end && isBlank(*begin)) ++begin;
  while (end > begin && isBlank(end[-1])) --end;
  const size_t len = static_cast<size_t>(end - begin);
  // The upper bound also keeps the copy and its terminator inside work.
  if (len < 3 || len > kMaxNameLen) return 0;

  // Table entries are ASCII, so bytes above 0x7F never match whatever their case.
  char work[kMaxNameLen + 1];
  for (size_t i = 0; i < len; ++i) {
    char c = asciiLower(begin[i]);
    // " ISO_8859-1 " reaches the table as "iso-8859-1".
    work[i] = c == '_' ? '-' : c;
  }
  work[len] = '\0';
  if (std::strcmp(work, "ansi") == 0) return static_cast<int>(GetACP());
  return charsetNameTable::lookupName(std::string_view(work, len));
}

bool isKnownCharsetName(const char* name) { return charsetNameToCodePage(name) != 0; }

bool codePageToCharsetName(int codePage, StringBuffer& out) {
  out.clear();
  const std::string_view canonical = charsetNameTable::canonicalName(codePage);
  if (canonical.empty()) return false;
  out.appendN(canonical.data(), static_cast<int>(canonical.size()));
  return true;
}

Charset::Charset() : name("") {}

Charset::Charset(const Charset& other) : name("") { copy(other); }

Charset& Charset::operator=(const Charset& other) {
  if (this != &other) copy(other);
  return *this;
}

Charset::~Charset() = default;

void Charset::copy(const Charset& other) {
  codePage = other.codePage;
  name.setSb(other.name);
}

void Charset::clear() {
  codePage = 0;
  name.clear();
}

void Charset::setByCodePage(int cp) {
  // A page without a canonical name is stored as 0, since the helper has already emptied name;
  // setByName, in contrast, can keep such a page.
  codePage = codePageToCharsetName(cp, name) ? cp : 0;
  name.minimizeMemory();
}

void Charset::setByName(const char* charsetName) {
  if (charsetName == nullptr) return;
  // These two are compared with case and blanks intact; "Default" goes on to the ordinary lookup.
  if (std::strcmp(charsetName, "default") == 0 || std::strcmp(charsetName, "x-user-defined") == 0) {
    clear();
    name.minimizeMemory();
    return;
  }
  // Without trimming: " oem" is not the OEM page (the table has no "oem").
  if (equalsNoCase(charsetName, "ansi")) {
    setByCodePage(static_cast<int>(GetACP()));
    return;
  }
  if (equalsNoCase(charsetName, "oem")) {
    setByCodePage(static_cast<int>(GetOEMCP()));
    return;
  }
  // The text is fully read before name changes, so charsetName may point into this object's own
  // name.
  codePage = charsetNameToCodePage(charsetName);
  if (codePage == 0)
    name.clear();
  else
    codePageToCharsetName(codePage, name);  // empty for the pages known by name only
  name.minimizeMemory();
}
