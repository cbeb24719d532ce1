#include "core/encoding/CodePageCache.h"

// The built-in tables are not part of the build yet: no page has a table.
const ToUnicodeTable* CodePageCache::toUnicode(int) { return nullptr; }

const FromUnicodeTable* CodePageCache::fromUnicode(int) { return nullptr; }
