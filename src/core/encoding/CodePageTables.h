// The built-in code-page tables: for every page with a table, a map towards
// UTF-16 and a map from UTF-16, each built from the page's stored text on
// first use and kept until the process ends. Two threads asking for the same
// map at once build it once.
//
// Towards UTF-16, a single-byte page has a flat UnicodeLookup and a multi-byte
// page a HashConvert keyed by the byte sequence (lead byte first; values are
// the unit, 2 bytes little-endian). From UTF-16, every page has a HashConvert
// keyed by the unit (2 bytes little-endian) whose values are the byte sequence.
// When a map's asciiSame flag is set, bytes and units 0x01-0x7F map to
// themselves and are not stored. Byte 0x00 and U+0000 are never stored.
#pragma once

#include "platform/WinTypes.h"

class HashConvert;
class UnicodeLookup;

namespace codePageTables {

// True when the page has a table (both directions).
bool hasTable(uint32_t codePage);
// True for the multi-byte pages 932, 936, 949, 950, 1361, 10001, 51932, 51936, 51949.
bool isMultiByte(uint32_t codePage);

// Fill the page's slot when it is empty; a page without a table does nothing.
void loadToUnicodeMap(uint32_t codePage);
void loadFromUnicodeMap(uint32_t codePage);

// The filled slots (loading them first); null for a page without a table, and
// toUnicodeLookup / toUnicodeMap are null for multi-byte / single-byte pages.
// The maps are read-only and shared by every thread.
const UnicodeLookup* toUnicodeLookup(uint32_t codePage);
const HashConvert* toUnicodeMap(uint32_t codePage);
const HashConvert* fromUnicodeMap(uint32_t codePage);

// Decodes one table text into map; fromUnicode says which way the pairs go.
// False when the text does not decode or decompress (nothing is loaded).
bool loadTableText(const char* text, HashConvert& map, bool fromUnicode);
// The pair format (body after the two flag bytes).
void insertPairsA(const uint8_t* body, uint32_t length, HashConvert& map, bool fromUnicode);
// The difference format; only meaningful for a map from UTF-16.
void insertPairsB(const uint8_t* body, uint32_t length, HashConvert& map);
// Copies a single-byte map towards UTF-16 into a flat lookup.
void flattenToLookup(const HashConvert& map, UnicodeLookup& lookup);

}  // namespace codePageTables
