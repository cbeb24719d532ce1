// The module's resources: the two registry scripts (REGISTRY 102 and 104), the type
// library (TYPELIB 1), the toolbox and design-time pictures (BITMAP 201 and 103), the
// string table (string 100) and the version information. Built once, on first use.
#pragma once

#include "platform/WinResource.h"
#include "platform/WinTypes.h"

enum : WORD {
  kResTypeLib = 1,
  kResRegistryControl = 102,
  kResBitmapReceiver = 103,
  kResRegistryReceiver = 104,
  kResBitmapControl = 201,
  kResProjectName = 100,
};

class ModuleResources {
 public:
  // The table the module registers under its handle.
  static const ZvResourceEntry* table(UINT* count);

  // Pieces of it, for code that wants them directly.
  static const char* controlScript();
  static const char* receiverScript();
};
