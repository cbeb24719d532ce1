// Type-library registration under HKEY_CLASSES_ROOT:
//   TypeLib\{libid}\<major>.<minor> = help string (else name)
//     \<lcid hex>\win32 = the library's path     \FLAGS = library flags
//     \HELPDIR = help folder (default: the path's folder)
//   Interface\{iid} = name, for dispinterfaces and dual or OLE-automation
//     interfaces: \ProxyStubClsid and \ProxyStubClsid32 = the automation
//     marshaller's CLSID, \TypeLib = {libid} with value Version "<major>.<minor>".
#pragma once

#include "platform/com/Dispatch.h"

inline constexpr CLSID CLSID_PSDispatch = {
    0x00020420, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr CLSID CLSID_PSOAInterface = {
    0x00020424, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Errors: TYPE_E_REGISTRYACCESS for a registry failure.
HRESULT RegisterTypeLib(ITypeLib* lib, LPCOLESTR fullPath, LPCOLESTR helpDir);
// Removes the version's key and every Interface key whose TypeLib names this
// library at this version, then the library's key when nothing else is left
// in it. TYPE_E_REGISTRYACCESS when the version is not registered.
HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND syskind);
