#include "platform/asp/AspTypeLibrary.h"

#include <mutex>

namespace {

const ZvParamDesc kTotalBytes[] = {{"pcbTotal", VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
const ZvParamDesc kBinaryRead[] = {{"pvarCountToRead", VT_VARIANT, PARAMFLAG_FIN | PARAMFLAG_FOUT},
                                   {"pvarReturn", VT_VARIANT, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
const ZvParamDesc kServerVariables[] = {{"name", VT_BSTR, PARAMFLAG_FIN},
                                        {"pvarValue", VT_VARIANT, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
const ZvFuncDesc kRequestFuncs[] = {
    {1, INVOKE_PROPERTYGET, "TotalBytes", "property TotalBytes", ZV_PARAMS(kTotalBytes),
     ZV_BIND(&IRequest::get_TotalBytes), 0},
    {2, INVOKE_FUNC, "BinaryRead", "method BinaryRead", ZV_PARAMS(kBinaryRead), ZV_BIND(&IRequest::BinaryRead), 0},
    {3, INVOKE_PROPERTYGET, "ServerVariables", "property ServerVariables", ZV_PARAMS(kServerVariables),
     ZV_BIND(&IRequest::get_ServerVariables), 0},
};

const ZvParamDesc kGetObject[] = {{"ppObject", VT_DISPATCH, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
const ZvFuncDesc kContextFuncs[] = {
    {1, INVOKE_PROPERTYGET, "Request", "property Request", ZV_PARAMS(kGetObject),
     ZV_BIND(&IScriptingContext::get_Request), 0},
    {2, INVOKE_PROPERTYGET, "Response", "property Response", ZV_PARAMS(kGetObject),
     ZV_BIND(&IScriptingContext::get_Response), 0},
    {3, INVOKE_PROPERTYGET, "Server", "property Server", ZV_PARAMS(kGetObject),
     ZV_BIND(&IScriptingContext::get_Server), 0},
    {4, INVOKE_PROPERTYGET, "Session", "property Session", ZV_PARAMS(kGetObject),
     ZV_BIND(&IScriptingContext::get_Session), 0},
    {5, INVOKE_PROPERTYGET, "Application", "property Application", ZV_PARAMS(kGetObject),
     ZV_BIND(&IScriptingContext::get_Application), 0},
};

const WORD kDualFlags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;

const ZvInterfaceDesc kInterfaces[] = {
    {&IID_IScriptingContext, "IScriptingContext", "The page's scripting context", TKIND_INTERFACE, kDualFlags,
     ZV_PARAMS(kContextFuncs)},
    {&IID_IRequest, "IRequest", "The request of the page", TKIND_INTERFACE, kDualFlags, ZV_PARAMS(kRequestFuncs)},
    {&IID_IResponse, "IResponse", "The response of the page", TKIND_INTERFACE, kDualFlags, ZV_NO_PARAMS},
    {&IID_IServer, "IServer", "The server", TKIND_INTERFACE, kDualFlags, ZV_NO_PARAMS},
    {&IID_ISessionObject, "ISessionObject", "The session", TKIND_INTERFACE, kDualFlags, ZV_NO_PARAMS},
    {&IID_IApplicationObject, "IApplicationObject", "The application", TKIND_INTERFACE, kDualFlags, ZV_NO_PARAMS},
};

const ZvTypeLibDesc kLibrary = {&LIBID_ASPTypeLibrary, "ASPTypeLibrary", "ASP intrinsic objects", 1, 0, 0, 0,
                                ZV_PARAMS(kInterfaces), nullptr, 0};

std::once_flag g_once;
ITypeLib* g_lib = nullptr;  // kept for the life of the process
HRESULT g_result = E_UNEXPECTED;

}  // namespace

const ZvTypeLibDesc& AspTypeLibrary::table() { return kLibrary; }

HRESULT AspTypeLibrary::get(ITypeLib** lib) {
  if (lib == nullptr) return E_POINTER;
  *lib = nullptr;
  std::call_once(g_once, [] { g_result = ZvCreateTypeLib(&kLibrary, &g_lib); });
  if (FAILED(g_result)) return g_result;
  g_lib->AddRef();
  *lib = g_lib;
  return S_OK;
}

HRESULT AspTypeLibrary::typeInfo(REFGUID guid, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  ITypeLib* lib = nullptr;
  HRESULT hr = get(&lib);
  if (FAILED(hr)) return hr;
  hr = lib->GetTypeInfoOfGuid(guid, info);
  lib->Release();
  return hr;
}
