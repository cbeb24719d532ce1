// ASCII-only case helpers; bytes of 128 and above are never changed.
#pragma once

// 'a' to 'z' become 'A' to 'Z'; every other value is returned unchanged.
char toUpperAscii(char c);

// The first position in haystack where needle occurs ignoring ASCII case;
// null when either is null or empty, or when there is no occurrence.
const char* stristr(const char* haystack, const char* needle);
