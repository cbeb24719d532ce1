/*
 * Defines the out-of-line destructor of the per-conversion state object.
 */
#include "core/encoding/ConvertState.h"

ConvertState::~ConvertState() = default;
