// COM start-up and activation of in-process servers through the registry:
// HKCR\<ProgID>\CLSID (else CurVer) names the class, the default value of
// HKCR\CLSID\{clsid}\InprocServer32 the library, which is loaded with dlopen
// and asked through its DllGetClassObject export. There are no apartments and no
// marshalling: every call is direct, on the caller's thread. Libraries are
// held until CoFreeUnusedLibraries finds DllCanUnloadNow answering S_OK; then
// they are freed (FreeLibrary: the image stays mapped, see WinModule.h).
#pragma once

#include "platform/com/ComBase.h"

#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
#define COINIT_DISABLE_OLE1DDE 0x4u

#define CLSCTX_INPROC_SERVER 0x1u
#define CLSCTX_INPROC_HANDLER 0x2u
#define CLSCTX_LOCAL_SERVER 0x4u
#define CLSCTX_REMOTE_SERVER 0x10u
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL (CLSCTX_SERVER | CLSCTX_INPROC_HANDLER)

// The four exports of an in-process server.
typedef HRESULT (*LPFNGETCLASSOBJECT)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT (*LPFNCANUNLOADNOW)();
typedef HRESULT (*LPFNREGISTERSERVER)();

// Per thread: S_OK the first time, S_FALSE again (each needs a
// CoUninitialize), RPC_E_CHANGED_MODE for the other model.
HRESULT CoInitialize(LPVOID reserved);
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();

// CO_E_CLASSSTRING for a ProgID that names no class.
HRESULT CLSIDFromProgID(LPCOLESTR progId, LPCLSID clsid);
// HKCR\CLSID\{clsid}\ProgID in a CoTaskMemAlloc text; REGDB_E_CLASSNOTREG.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId);

// Need CoInitialize(Ex) on the thread (CO_E_NOTINITIALIZED) and
// CLSCTX_INPROC_SERVER in the context. REGDB_E_CLASSNOTREG when the class or
// its InprocServer32 is not registered, CO_E_DLLNOTFOUND when the library does
// not load, CO_E_ERRORINDLL when it lacks DllGetClassObject; otherwise what
// the library answers.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD clsContext, LPVOID serverInfo, REFIID riid, LPVOID* ppv);
HRESULT CoCreateInstance(REFCLSID clsid, LPUNKNOWN outer, DWORD clsContext, REFIID riid, LPVOID* ppv);
void CoFreeUnusedLibraries();
