// Module resources. On Linux a module carries a table of its resources
// (bitmaps, registry scripts, its type library...) and registers it under its
// module handle; FindResourceA and the loaders look there. The ATL module
// (atl/AtlModule.h) registers its table when it is constructed.
#pragma once

#include "platform/WinGlobal.h"
#include "platform/WinTypes.h"

struct ZvResourceEntry {
  const char* typeName;  // a named type ("REGISTRY", "TYPELIB"), or null: typeId
  WORD typeId;           // an integer type (2 bitmap, 6 string, 16 version) when typeName is null
  WORD id;
  const void* data;  // a bitmap is a DIB: BITMAPINFOHEADER, colour table, rows (a leading BMP file header is allowed)
  DWORD size;        // a TYPELIB resource's data is its ZvTypeLibDesc
};

typedef struct ZvResourceEntry* HRSRC;

#define MAKEINTRESOURCEA(i) (reinterpret_cast<LPSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(i))))
#define IS_INTRESOURCE(p) ((reinterpret_cast<ULONG_PTR>(p) >> 16) == 0)
#define ZV_RT_BITMAP 2
#define ZV_RT_STRING 6
#define ZV_RT_VERSION 16
#define RT_BITMAP MAKEINTRESOURCEA(ZV_RT_BITMAP)
#define RT_STRING MAKEINTRESOURCEA(ZV_RT_STRING)
#define RT_VERSION MAKEINTRESOURCEA(ZV_RT_VERSION)

// The table must outlive the registration; registering again replaces it.
BOOL ZvRegisterResources(HMODULE module, const ZvResourceEntry* table, UINT count);
void ZvUnregisterResources(HMODULE module);

// name: MAKEINTRESOURCEA(id) or "#id"; type: MAKEINTRESOURCEA(id) or a name
// compared without regard to ASCII case. Null with ERROR_RESOURCE_NAME_NOT_FOUND.
HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type);
HGLOBAL LoadResource(HMODULE module, HRSRC resource);
LPVOID LockResource(HGLOBAL loaded);
DWORD SizeofResource(HMODULE module, HRSRC resource);

#define ERROR_RESOURCE_DATA_NOT_FOUND 1812u
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813u
#define ERROR_RESOURCE_NAME_NOT_FOUND 1814u
