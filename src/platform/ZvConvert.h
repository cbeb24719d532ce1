// Text conversions inside the platform layer: Linux names are UTF-8, the "A"
// calls speak the process ANSI code page (GetACP) and the "W" calls UTF-16.
#pragma once

#include <string>
#include <string_view>

#include "platform/WinTypes.h"

namespace zvplat {

// Strict conversions: invalid input (lone surrogates, malformed UTF-8) fails.
bool utf16ToUtf8(const char16_t* s, std::string& out);
bool utf16ToUtf8(std::u16string_view s, std::string& out);
bool utf8ToUtf16(std::string_view s, std::u16string& out);

// ANSI (code page GetACP()) <-> UTF-8. ASCII passes unchanged without a lookup.
// utf8ToAnsi with lossy set replaces what the code page lacks by '?'.
bool ansiToUtf8(std::string_view s, std::string& out);
bool utf8ToAnsi(std::string_view s, std::string& out, bool lossy);

size_t utf16Length(const char16_t* s);

}  // namespace zvplat
