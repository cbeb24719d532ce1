/*
 * The constructor zeroes the table, so every byte starts out unmapped.
 */
#include "core/encoding/UnicodeLookup.h"

UnicodeLookup::UnicodeLookup() : units() {}

UnicodeLookup::~UnicodeLookup() = default;
