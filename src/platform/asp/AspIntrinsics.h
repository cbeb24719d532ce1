// The ASP intrinsic objects as a page component sees them: the scripting context that
// the page hands to OnStartPage, and the five objects it answers with. Of the objects
// only the Request carries members here (TotalBytes, BinaryRead and ServerVariables, what a
// component reading an upload body needs); the others are there to be asked for and held. All
// are dual interfaces described by the ASP type library (AspTypeLibrary.h), so a
// script reaches them by name as well.
#pragma once

#include "platform/com/ComBase.h"
#include "platform/com/Dispatch.h"
#include "platform/com/Guid.h"
#include "platform/com/OleAuto.h"

// {4BA35901-44FD-489F-8732-AA6100E55816}
inline constexpr GUID LIBID_ASPTypeLibrary = {
    0x4BA35901, 0x44FD, 0x489F, {0x87, 0x32, 0xAA, 0x61, 0x00, 0xE5, 0x58, 0x16}};
// {26AF9AE1-A268-45BC-B069-64EF54F2658D}
inline constexpr IID IID_IScriptingContext = {
    0x26AF9AE1, 0xA268, 0x45BC, {0xB0, 0x69, 0x64, 0xEF, 0x54, 0xF2, 0x65, 0x8D}};
// {1CB27068-54CD-45D4-9A09-7159335CD566}
inline constexpr IID IID_IRequest = {0x1CB27068, 0x54CD, 0x45D4, {0x9A, 0x09, 0x71, 0x59, 0x33, 0x5C, 0xD5, 0x66}};
// {7C749818-CC7E-4A06-B27A-8B26739AA032}
inline constexpr IID IID_IResponse = {0x7C749818, 0xCC7E, 0x4A06, {0xB2, 0x7A, 0x8B, 0x26, 0x73, 0x9A, 0xA0, 0x32}};
// {22313204-D41E-48E3-8988-6AB22BEA6C85}
inline constexpr IID IID_IServer = {0x22313204, 0xD41E, 0x48E3, {0x89, 0x88, 0x6A, 0xB2, 0x2B, 0xEA, 0x6C, 0x85}};
// {23B0370C-2D62-436A-8348-FDE47FFC83AD}
inline constexpr IID IID_ISessionObject = {
    0x23B0370C, 0x2D62, 0x436A, {0x83, 0x48, 0xFD, 0xE4, 0x7F, 0xFC, 0x83, 0xAD}};
// {018BB997-39C0-4AC1-A4DF-9D849F4D880E}
inline constexpr IID IID_IApplicationObject = {
    0x018BB997, 0x39C0, 0x4AC1, {0xA4, 0xDF, 0x9D, 0x84, 0x9F, 0x4D, 0x88, 0x0E}};

struct IRequest : IDispatch {
  // The length of the request body in bytes.
  virtual HRESULT get_TotalBytes(LONG* pcbTotal) = 0;  // dispid 1
  // Reads up to *pvarCountToRead (any integer VARIANT) further body bytes into a new
  // VT_ARRAY|VT_UI1 array; the count comes back as VT_I4 holding what was delivered.
  // Each call continues where the last one stopped.
  virtual HRESULT BinaryRead(VARIANT* pvarCountToRead, VARIANT* pvarReturn) = 0;  // dispid 2
  // The server variable of that name as a VT_BSTR ("CONTENT_TYPE": the request's
  // Content-Type); an empty text for a variable the request does not have.
  virtual HRESULT get_ServerVariables(BSTR name, VARIANT* pvarValue) = 0;  // dispid 3
};
struct IResponse : IDispatch {};
struct IServer : IDispatch {};
struct ISessionObject : IDispatch {};
struct IApplicationObject : IDispatch {};

struct IScriptingContext : IDispatch {
  virtual HRESULT get_Request(IRequest** ppRequest) = 0;                  // dispid 1
  virtual HRESULT get_Response(IResponse** ppResponse) = 0;               // dispid 2
  virtual HRESULT get_Server(IServer** ppServer) = 0;                     // dispid 3
  virtual HRESULT get_Session(ISessionObject** ppSession) = 0;            // dispid 4
  virtual HRESULT get_Application(IApplicationObject** ppApplication) = 0;  // dispid 5
};

ZV_DECLARE_IID(IScriptingContext, IID_IScriptingContext);
ZV_DECLARE_IID(IRequest, IID_IRequest);
ZV_DECLARE_IID(IResponse, IID_IResponse);
ZV_DECLARE_IID(IServer, IID_IServer);
ZV_DECLARE_IID(ISessionObject, IID_ISessionObject);
ZV_DECLARE_IID(IApplicationObject, IID_IApplicationObject);
