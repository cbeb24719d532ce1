// The type library ZORVANEUPLOADLib 1.0 as tables: the dual interfaces IZorvaneUpload
// and IUploadRcv, the dispatch interface _IZorvaneUploadEvents and the two coclasses.
// IDispatch of both classes and the registered TYPELIB resource 1 are built from it.
#pragma once

#include "platform/com/TypeLibTable.h"

const ZvTypeLibDesc& zorvaneUploadTypeLib();
