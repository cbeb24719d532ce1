/*
 * Describes two dual COM interfaces, an event interface and two coclasses as constant tables
 * nested by pointer. Parameter lists feed function rows, function rows feed interface rows, and
 * interfaces and coclasses meet in one library record, which zorvaneUploadTypeLib hands out. Each
 * row of the dual interfaces ties a dispatch id, call kind, name and parameter list to the
 * interface method that carries it out, so a change to a method's signature must be matched here.
 * Row order and ids are a binary contract: early-bound clients depend on the slots, late-bound
 * ones on names and ids.
 */
#include "com/TypeLibrary.h"

#include "com/ZorvaneUploadLib.h"

namespace {

// Rows are function-table slots in order; each member's help string is "method " or
// "property " and its name (the receiver's page hooks carry none).
const ZvParamDesc kSleepMsParams[] = {{"millisec", VT_I4, PARAMFLAG_FIN}};
// FOUT with FRETVAL makes the trailing pointer the value of the expression in script, so x =
// obj.Version passes no argument. VT_BSTR names what the pointer addresses: the C++ method takes a
// BSTR*. The string getters of both interfaces share this list, so an edit here reaches all of
// them.
const ZvParamDesc kGetText[] = {{"pVal", VT_BSTR, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
// Shared by both interfaces. A script passes only the filename; success comes back as the call's
// result.
const ZvParamDesc kSaveLastErrorParams[] = {{"filename", VT_BSTR, PARAMFLAG_FIN},
                                            {"success", VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
// Serves flags as well as counts: UploadInProgress, UploadSuccess, Ssl and SaveToUploadDir travel
// as VT_I4, not VT_BOOL, so a script reads a number. The receiver, for one, answers 1 or 0 for
// SaveToUploadDir.
const ZvParamDesc kGetLong[] = {{"pVal", VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
// A put has one input and no result. Through IDispatch::Invoke the new value arrives as the
// argument named DISPID_PROPERTYPUT.
const ZvParamDesc kPutLong[] = {{"newVal", VT_I4, PARAMFLAG_FIN}};
// Listed in declaration order, though Invoke receives positional arguments last first:
// AddParam("a", "b") arrives with "b" in rgvarg[0] and "a" in rgvarg[1]. AddCustomHeader uses the
// same list.
const ZvParamDesc kNameValueParams[] = {{"name", VT_BSTR, PARAMFLAG_FIN}, {"value", VT_BSTR, PARAMFLAG_FIN}};
// The types match the list above; only the second parameter's name differs, and that name is part
// of what clients see in the type library.
const ZvParamDesc kAddFileReferenceParams[] = {{"name", VT_BSTR, PARAMFLAG_FIN}, {"filepath", VT_BSTR, PARAMFLAG_FIN}};
const ZvParamDesc kPutText[] = {{"newVal", VT_BSTR, PARAMFLAG_FIN}};
// No input at all: the only parameter is the result. BlockingUpload, BeginUpload and the
// receiver's Consume share it.
const ZvParamDesc kSuccessParams[] = {{"success", VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
// A VARIANT result lets one parameter carry whatever type the method puts in it; the C++ method
// takes a VARIANT*.
const ZvParamDesc kUploadToMemoryParams[] = {{"outBuf", VT_VARIANT, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
const ZvParamDesc kGetVariant[] = {{"pVal", VT_VARIANT, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
// Two inputs, then the result. The retval parameter has to stay last, as automation requires.
const ZvParamDesc kVariantToStringParams[] = {{"data", VT_VARIANT, PARAMFLAG_FIN},
                                              {"charset", VT_BSTR, PARAMFLAG_FIN},
                                              {"str", VT_BSTR, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
// As a dual interface this one starts with the seven slots of IUnknown and IDispatch, so SleepMs
// is slot 7 counting from 0. A read-write property takes two rows and two slots but one id:
// HeartbeatMs has id 7 in both rows, with its get in slot 13 and its put in slot 14. The call kind
// tells the two apart. Inserting or moving a row shifts every later slot and breaks clients
// compiled against the old order, even if the ids stay the same.
const ZvFuncDesc kUploadFuncs[] = {
    {1, INVOKE_FUNC, "SleepMs", "method SleepMs", ZV_PARAMS(kSleepMsParams), ZV_BIND(&IZorvaneUpload::SleepMs), 0},
    {2, INVOKE_PROPERTYGET, "Version", "property Version", ZV_PARAMS(kGetText), ZV_BIND(&IZorvaneUpload::get_Version),
     0},
    {3, INVOKE_PROPERTYGET, "LastErrorText", "property LastErrorText", ZV_PARAMS(kGetText),
     ZV_BIND(&IZorvaneUpload::get_LastErrorText), 0},
    {4, INVOKE_PROPERTYGET, "LastErrorXml", "property LastErrorXml", ZV_PARAMS(kGetText),
     ZV_BIND(&IZorvaneUpload::get_LastErrorXml), 0},
    {5, INVOKE_PROPERTYGET, "LastErrorHtml", "property LastErrorHtml", ZV_PARAMS(kGetText),
     ZV_BIND(&IZorvaneUpload::get_LastErrorHtml), 0},
    {6, INVOKE_FUNC, "SaveLastError", "method SaveLastError", ZV_PARAMS(kSaveLastErrorParams),
     ZV_BIND(&IZorvaneUpload::SaveLastError), 0},
    {7, INVOKE_PROPERTYGET, "HeartbeatMs", "property HeartbeatMs", ZV_PARAMS(kGetLong),
     ZV_BIND(&IZorvaneUpload::get_HeartbeatMs), 0},
    {7, INVOKE_PROPERTYPUT, "HeartbeatMs", "property HeartbeatMs", ZV_PARAMS(kPutLong),
     ZV_BIND(&IZorvaneUpload::put_HeartbeatMs), 0},
    {8, INVOKE_PROPERTYGET, "ChunkSize", "property ChunkSize", ZV_PARAMS(kGetLong),
     ZV_BIND(&IZorvaneUpload::get_ChunkSize), 0},
    {8, INVOKE_PROPERTYPUT, "ChunkSize", "property ChunkSize", ZV_PARAMS(kPutLong),
     ZV_BIND(&IZorvaneUpload::put_ChunkSize), 0},
    {9, INVOKE_PROPERTYGET, "IdleTimeoutMs", "property IdleTimeoutMs", ZV_PARAMS(kGetLong),
     ZV_BIND(&IZorvaneUpload::get_IdleTimeoutMs), 0},
    {9, INVOKE_PROPERTYPUT, "IdleTimeoutMs", "property IdleTimeoutMs", ZV_PARAMS(kPutLong),
     ZV_BIND(&IZorvaneUpload::put_IdleTimeoutMs), 0},
    {10, INVOKE_PROPERTYGET, "UploadInProgress", "property UploadInProgress", ZV_PARAMS(kGetLong),
     ZV_BIND(&IZorvaneUpload::get_UploadInProgress), 0},
    {11, INVOKE_PROPERTYGET, "UploadSuccess", "property UploadSuccess", ZV_PARAMS(kGetLong),
     ZV_BIND(&IZorvaneUpload::get_UploadSuccess), 0},
    {12, INVOKE_FUNC, "AddParam", "method AddParam", ZV_PARAMS(kNameValueParams), ZV_BIND(&IZorvaneUpload::AddParam),
     0},
    {13, INVOKE_FUNC, "AddFileReference", "method AddFileReference", ZV_PARAMS(kAddFileReferenceParams),
     ZV_BIND(&IZorvaneUpload::AddFileReference), 0},
    {14, INVOKE_PROPERTYGET, "Port", "property Port", ZV_PARAMS(kGetLong), ZV_BIND(&IZorvaneUpload::get_Port), 0},
    {14, INVOKE_PROPERTYPUT, "Port", "property Port", ZV_PARAMS(kPutLong), ZV_BIND(&IZorvaneUpload::put_Port), 0},
    {15, INVOKE_PROPERTYGET, "Hostname", "property Hostname", ZV_PARAMS(kGetText),
     ZV_BIND(&IZorvaneUpload::get_Hostname), 0},
    {15, INVOKE_PROPERTYPUT, "Hostname", "property Hostname", ZV_PARAMS(kPutText),
     ZV_BIND(&IZorvaneUpload::put_Hostname), 0},
    {16, INVOKE_PROPERTYGET, "Path", "property Path", ZV_PARAMS(kGetText), ZV_BIND(&IZorvaneUpload::get_Path), 0},
    {16, INVOKE_PROPERTYPUT, "Path", "property Path", ZV_PARAMS(kPutText), ZV_BIND(&IZorvaneUpload::put_Path), 0},
    {17, INVOKE_FUNC, "BlockingUpload", "method BlockingUpload", ZV_PARAMS(kSuccessParams),
     ZV_BIND(&IZorvaneUpload::BlockingUpload), 0},
    {18, INVOKE_FUNC, "UploadToMemory", "method UploadToMemory", ZV_PARAMS(kUploadToMemoryParams),
     ZV_BIND(&IZorvaneUpload::UploadToMemory), 0},
    {19, INVOKE_FUNC, "BeginUpload", "method BeginUpload", ZV_PARAMS(kSuccessParams),
     ZV_BIND(&IZorvaneUpload::BeginUpload), 0},
    {20, INVOKE_FUNC, "AbortUpload", "method AbortUpload", ZV_NO_PARAMS, ZV_BIND(&IZorvaneUpload::AbortUpload), 0},
    {21, INVOKE_PROPERTYGET, "ResponseStatus", "property ResponseStatus", ZV_PARAMS(kGetLong),
     ZV_BIND(&IZorvaneUpload::get_ResponseStatus), 0},
    {22, INVOKE_PROPERTYGET, "ResponseHeader", "property ResponseHeader", ZV_PARAMS(kGetText),
     ZV_BIND(&IZorvaneUpload::get_ResponseHeader), 0},
    {23, INVOKE_PROPERTYGET, "ResponseBody", "property ResponseBody", ZV_PARAMS(kGetVariant),
     ZV_BIND(&IZorvaneUpload::get_ResponseBody), 0},
    {24, INVOKE_FUNC, "VariantToString", "method VariantToString", ZV_PARAMS(kVariantToStringParams),
     ZV_BIND(&IZorvaneUpload::VariantToString), 0},
    {25, INVOKE_FUNC, "AddCustomHeader", "method AddCustomHeader", ZV_PARAMS(kNameValueParams),
     ZV_BIND(&IZorvaneUpload::AddCustomHeader), 0},
    {26, INVOKE_PROPERTYGET, "TotalUploadSize", "property TotalUploadSize", ZV_PARAMS(kGetLong),
     ZV_BIND(&IZorvaneUpload::get_TotalUploadSize), 0},
    {27, INVOKE_PROPERTYGET, "NumBytesSent", "property NumBytesSent", ZV_PARAMS(kGetLong),
     ZV_BIND(&IZorvaneUpload::get_NumBytesSent), 0},
    {28, INVOKE_PROPERTYGET, "PercentUploaded", "property PercentUploaded", ZV_PARAMS(kGetLong),
     ZV_BIND(&IZorvaneUpload::get_PercentUploaded), 0},
    {29, INVOKE_PROPERTYGET, "ProxyPort", "property ProxyPort", ZV_PARAMS(kGetLong),
     ZV_BIND(&IZorvaneUpload::get_ProxyPort), 0},
    {29, INVOKE_PROPERTYPUT, "ProxyPort", "property ProxyPort", ZV_PARAMS(kPutLong),
     ZV_BIND(&IZorvaneUpload::put_ProxyPort), 0},
    {30, INVOKE_PROPERTYGET, "ProxyDomain", "property ProxyDomain", ZV_PARAMS(kGetText),
     ZV_BIND(&IZorvaneUpload::get_ProxyDomain), 0},
    {30, INVOKE_PROPERTYPUT, "ProxyDomain", "property ProxyDomain", ZV_PARAMS(kPutText),
     ZV_BIND(&IZorvaneUpload::put_ProxyDomain), 0},
    {31, INVOKE_PROPERTYGET, "Login", "property Login", ZV_PARAMS(kGetText), ZV_BIND(&IZorvaneUpload::get_Login), 0},
    {31, INVOKE_PROPERTYPUT, "Login", "property Login", ZV_PARAMS(kPutText), ZV_BIND(&IZorvaneUpload::put_Login), 0},
    {32, INVOKE_PROPERTYGET, "Password", "property Password", ZV_PARAMS(kGetText),
     ZV_BIND(&IZorvaneUpload::get_Password), 0},
    {32, INVOKE_PROPERTYPUT, "Password", "property Password", ZV_PARAMS(kPutText),
     ZV_BIND(&IZorvaneUpload::put_Password), 0},
    {33, INVOKE_PROPERTYGET, "ProxyLogin", "property ProxyLogin", ZV_PARAMS(kGetText),
     ZV_BIND(&IZorvaneUpload::get_ProxyLogin), 0},
    {33, INVOKE_PROPERTYPUT, "ProxyLogin", "property ProxyLogin", ZV_PARAMS(kPutText),
     ZV_BIND(&IZorvaneUpload::put_ProxyLogin), 0},
    {34, INVOKE_PROPERTYGET, "ProxyPassword", "property ProxyPassword", ZV_PARAMS(kGetText),
     ZV_BIND(&IZorvaneUpload::get_ProxyPassword), 0},
    {34, INVOKE_PROPERTYPUT, "ProxyPassword", "property ProxyPassword", ZV_PARAMS(kPutText),
     ZV_BIND(&IZorvaneUpload::put_ProxyPassword), 0},
    {35, INVOKE_PROPERTYGET, "Ssl", "property Ssl", ZV_PARAMS(kGetLong), ZV_BIND(&IZorvaneUpload::get_Ssl), 0},
    {35, INVOKE_PROPERTYPUT, "Ssl", "property Ssl", ZV_PARAMS(kPutLong), ZV_BIND(&IZorvaneUpload::put_Ssl), 0},
};

// Declared as a plain IUnknown; the receiver itself queries the object for the scripting context.
const ZvParamDesc kOnStartPageParams[] = {{"piUnk", VT_UNKNOWN, PARAMFLAG_FIN}};
// The getters by index below follow this shape: a VT_I4 index going in, the result coming out as
// the return value.
const ZvParamDesc kGetFilenameParams[] = {{"index", VT_I4, PARAMFLAG_FIN},
                                          {"filename", VT_BSTR, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
// The result is a VARIANT because the file's bytes come back as an array.
const ZvParamDesc kGetFileDataParams[] = {{"index", VT_I4, PARAMFLAG_FIN},
                                          {"fileData", VT_VARIANT, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
const ZvParamDesc kGetFileSizeParams[] = {{"index", VT_I4, PARAMFLAG_FIN},
                                          {"fileSize", VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
// Looks a value up by its name, whereas the next two lists reach a parameter's name or value by
// index.
const ZvParamDesc kGetParamParams[] = {{"name", VT_BSTR, PARAMFLAG_FIN},
                                       {"value", VT_BSTR, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
const ZvParamDesc kGetParamNameParams[] = {{"index", VT_I4, PARAMFLAG_FIN},
                                           {"name", VT_BSTR, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
const ZvParamDesc kGetParamValueParams[] = {{"index", VT_I4, PARAMFLAG_FIN},
                                            {"value", VT_BSTR, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
// The two page hooks come first, so they hold slots 7 and 8 and Consume follows in slot 9,
// although its id is 1. Their ids lie far outside the run from 1 to 17 used by the other members.
// Members named alike in both interfaces do not share ids: LastErrorText is 3 in the upload
// interface and 12 here, and the Html and Xml variants stand in the opposite order. Ids must
// therefore not be copied from one table to the other.
const ZvFuncDesc kRcvFuncs[] = {
    {0x60020000, INVOKE_FUNC, "OnStartPage", nullptr, ZV_PARAMS(kOnStartPageParams), ZV_BIND(&IUploadRcv::OnStartPage),
     0},
    {0x60020001, INVOKE_FUNC, "OnEndPage", nullptr, ZV_NO_PARAMS, ZV_BIND(&IUploadRcv::OnEndPage), 0},
    {1, INVOKE_FUNC, "Consume", "method Consume", ZV_PARAMS(kSuccessParams), ZV_BIND(&IUploadRcv::Consume), 0},
    {2, INVOKE_PROPERTYGET, "UploadDir", "property UploadDir", ZV_PARAMS(kGetText), ZV_BIND(&IUploadRcv::get_UploadDir),
     0},
    {2, INVOKE_PROPERTYPUT, "UploadDir", "property UploadDir", ZV_PARAMS(kPutText), ZV_BIND(&IUploadRcv::put_UploadDir),
     0},
    {3, INVOKE_PROPERTYGET, "NumFilesReceived", "property NumFilesReceived", ZV_PARAMS(kGetLong),
     ZV_BIND(&IUploadRcv::get_NumFilesReceived), 0},
    {4, INVOKE_FUNC, "GetFilename", "method GetFilename", ZV_PARAMS(kGetFilenameParams),
     ZV_BIND(&IUploadRcv::GetFilename), 0},
    {5, INVOKE_FUNC, "GetFileData", "method GetFileData", ZV_PARAMS(kGetFileDataParams),
     ZV_BIND(&IUploadRcv::GetFileData), 0},
    {6, INVOKE_FUNC, "GetFileSize", "method GetFileSize", ZV_PARAMS(kGetFileSizeParams),
     ZV_BIND(&IUploadRcv::GetFileSize), 0},
    {7, INVOKE_PROPERTYGET, "SizeLimitKB", "property SizeLimitKB", ZV_PARAMS(kGetLong),
     ZV_BIND(&IUploadRcv::get_SizeLimitKB), 0},
    {7, INVOKE_PROPERTYPUT, "SizeLimitKB", "property SizeLimitKB", ZV_PARAMS(kPutLong),
     ZV_BIND(&IUploadRcv::put_SizeLimitKB), 0},
    {8, INVOKE_PROPERTYGET, "NumParams", "property NumParams", ZV_PARAMS(kGetLong), ZV_BIND(&IUploadRcv::get_NumParams),
     0},
    {9, INVOKE_FUNC, "GetParam", "method GetParam", ZV_PARAMS(kGetParamParams), ZV_BIND(&IUploadRcv::GetParam), 0},
    {10, INVOKE_FUNC, "GetParamName", "method GetParamName", ZV_PARAMS(kGetParamNameParams),
     ZV_BIND(&IUploadRcv::GetParamName), 0},
    {11, INVOKE_FUNC, "GetParamValue", "method GetParamValue", ZV_PARAMS(kGetParamValueParams),
     ZV_BIND(&IUploadRcv::GetParamValue), 0},
    {12, INVOKE_PROPERTYGET, "LastErrorText", "property LastErrorText", ZV_PARAMS(kGetText),
     ZV_BIND(&IUploadRcv::get_LastErrorText), 0},
    {13, INVOKE_PROPERTYGET, "LastErrorHtml", "property LastErrorHtml", ZV_PARAMS(kGetText),
     ZV_BIND(&IUploadRcv::get_LastErrorHtml), 0},
    {14, INVOKE_PROPERTYGET, "LastErrorXml", "property LastErrorXml", ZV_PARAMS(kGetText),
     ZV_BIND(&IUploadRcv::get_LastErrorXml), 0},
    {15, INVOKE_FUNC, "SaveLastError", "method SaveLastError", ZV_PARAMS(kSaveLastErrorParams),
     ZV_BIND(&IUploadRcv::SaveLastError), 0},
    {16, INVOKE_PROPERTYGET, "IdleTimeoutMs", "property IdleTimeoutMs", ZV_PARAMS(kGetLong),
     ZV_BIND(&IUploadRcv::get_IdleTimeoutMs), 0},
    {16, INVOKE_PROPERTYPUT, "IdleTimeoutMs", "property IdleTimeoutMs", ZV_PARAMS(kPutLong),
     ZV_BIND(&IUploadRcv::put_IdleTimeoutMs), 0},
    {17, INVOKE_PROPERTYGET, "SaveToUploadDir", "property SaveToUploadDir", ZV_PARAMS(kGetLong),
     ZV_BIND(&IUploadRcv::get_SaveToUploadDir), 0},
    {17, INVOKE_PROPERTYPUT, "SaveToUploadDir", "property SaveToUploadDir", ZV_PARAMS(kPutLong),
     ZV_BIND(&IUploadRcv::put_SaveToUploadDir), 0},
};

// FOUT without FRETVAL: abort is an argument the handler assigns to, not the value the handler
// returns.
const ZvParamDesc kHeartbeatParams[] = {{"abort", VT_I4, PARAMFLAG_FOUT}};
// The percentage goes in and the abort answer comes out, in that order; handlers declare their
// parameters to match.
const ZvParamDesc kPercentDoneParams[] = {{"PercentDone", VT_I4, PARAMFLAG_FIN}, {"abort", VT_I4, PARAMFLAG_FOUT}};
// No method is bound because the control is the caller here: the client's sink implements these
// events and is reached through IDispatch::Invoke. A sink recognises an event by its id, 1 or 2,
// so renumbering would leave existing handlers uncalled or confuse one event with the other.
const ZvFuncDesc kEventFuncs[] = {
    {1, INVOKE_FUNC, "Heartbeat", "method Heartbeat", ZV_PARAMS(kHeartbeatParams), nullptr, 0},
    {2, INVOKE_FUNC, "PercentDone", "method PercentDone", ZV_PARAMS(kPercentDoneParams), nullptr, 0},
};

// Marks an interface that can be called through its function table and through IDispatch alike.
// FOLEAUTOMATION limits the parameters to automation types, which the lists above keep to: VT_I4,
// VT_BSTR, VT_VARIANT and VT_UNKNOWN.
const WORD kDualFlags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;

// The event interface is the exception: TKIND_DISPATCH without the dual flags, since it has no
// function table of its own members to call. Its rows carry null bindings for the same reason.
const ZvInterfaceDesc kInterfaces[] = {
    {&IID_IZorvaneUpload, "IZorvaneUpload", "IZorvaneUpload Interface", TKIND_INTERFACE, kDualFlags,
     ZV_PARAMS(kUploadFuncs)},
    {&DIID__IZorvaneUploadEvents, "_IZorvaneUploadEvents", "_IZorvaneUploadEvents Interface", TKIND_DISPATCH,
     TYPEFLAG_FDISPATCHABLE, ZV_PARAMS(kEventFuncs)},
    {&IID_IUploadRcv, "IUploadRcv", "IUploadRcv Interface", TKIND_INTERFACE, kDualFlags, ZV_PARAMS(kRcvFuncs)},
};

// Both entries are defaults, but of different kinds. The first is the interface a client gets when
// it declares the class; FSOURCE turns the second into the one the control calls out on, which
// hosts connect event handlers to. Without FSOURCE it would read as a second implemented
// interface.
const ZvImplTypeDesc kUploadImpls[] = {
    {&IID_IZorvaneUpload, IMPLTYPEFLAG_FDEFAULT},
    {&DIID__IZorvaneUploadEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE},
};
// No source interface: the receiver raises no events.
const ZvImplTypeDesc kRcvImpls[] = {{&IID_IUploadRcv, IMPLTYPEFLAG_FDEFAULT}};

// FCANCREATE states that clients may create instances from the type information. Each row refers
// to its interfaces by IID, so an IID listed in the implementation tables needs its row in
// kInterfaces.
const ZvCoclassDesc kCoclasses[] = {
    {&CLSID_ZorvaneUpload, "ZorvaneUpload", "Zorvane Upload", TYPEFLAG_FCANCREATE, ZV_PARAMS(kUploadImpls)},
    {&CLSID_UploadRcv, "UploadRcv", "Zorvane Upload Receiver", TYPEFLAG_FCANCREATE, ZV_PARAMS(kRcvImpls)},
};

// Version 1.0. A type library is registered under its LIBID together with major and minor number,
// so changing either gives clients a different library to look up.
const ZvTypeLibDesc kLibrary = {&LIBID_ZORVANEUPLOADLib, "ZORVANEUPLOADLib",   "Zorvane Upload", 1, 0, 0, 0,
                                ZV_PARAMS(kInterfaces),  ZV_PARAMS(kCoclasses)};

}  // namespace

// The reference is to a constant with static storage: it stays valid while the module is loaded,
// and the caller must neither free nor change it.
const ZvTypeLibDesc& zorvaneUploadTypeLib() { return kLibrary; }
