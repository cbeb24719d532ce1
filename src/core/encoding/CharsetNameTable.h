// The two fixed charset tables: names and aliases to Windows code pages, and
// code pages to their canonical lower-case names. Both are constant data, sorted
// at compile time, so any thread may read them without a lock.
#pragma once

#include <cstddef>
#include <string_view>

namespace charsetNameTable {

struct NameEntry {
  std::string_view name;
  int codePage;
};

struct CodePageEntry {
  int codePage;
  std::string_view name;
};

// Exact, byte-for-byte lookup of an already normalised name (trimmed,
// lower-cased, '_' turned into '-'); 0 when the table has no such name.
int lookupName(std::string_view normalisedName);

// The canonical name of a code page, or an empty view when it has none.
std::string_view canonicalName(int codePage);

// The whole tables, in name order and code-page order.
const NameEntry* names(size_t* count);
const CodePageEntry* codePages(size_t* count);

}  // namespace charsetNameTable
