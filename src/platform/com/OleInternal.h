// Shared pieces of the OLE Automation implementation (not for code above the platform layer).
#pragma once

#include "platform/com/OleAuto.h"

namespace zvole {

// Bytes of one value of a base type (no VT_ARRAY/VT_BYREF bits), 0 when the
// type cannot be a SAFEARRAY element or a VARIANT value of its own.
ULONG valueSize(VARTYPE baseType);
// VT_EMPTY and VT_NULL as well as every type valueSize knows.
bool isKnownBaseType(VARTYPE baseType);
// A vt a VARIANT may carry: known base type, optionally with VT_ARRAY
// (element types of valueSize) and/or VT_BYREF.
bool isValidVariantType(VARTYPE vt);

}  // namespace zvole
