// What clients of the component compile against: the identifiers of the type library
// ZORVANEUPLOADLib 1.0, of its two classes and three interfaces, and the function
// tables of the two dual interfaces. Member order is function-table order (after the
// seven slots of IUnknown and IDispatch); a property's get comes before its put.
#pragma once

#include "platform/com/Dispatch.h"
#include "platform/com/Guid.h"
#include "platform/com/OleAuto.h"

// {BF6D8EE9-5069-415A-9616-4BC98A221C10}
inline constexpr GUID LIBID_ZORVANEUPLOADLib = {
    0xBF6D8EE9, 0x5069, 0x415A, {0x96, 0x16, 0x4B, 0xC9, 0x8A, 0x22, 0x1C, 0x10}};
// {BC64B07E-6F7E-41E5-913C-0CD001401369}: the upload control, coclass ZorvaneUpload.
inline constexpr CLSID CLSID_ZorvaneUpload = {
    0xBC64B07E, 0x6F7E, 0x41E5, {0x91, 0x3C, 0x0C, 0xD0, 0x01, 0x40, 0x13, 0x69}};
// {2D6A67D2-68DA-4D3B-A3FF-E90C1DB86920}: the upload receiver, coclass UploadRcv.
inline constexpr CLSID CLSID_UploadRcv = {0x2D6A67D2, 0x68DA, 0x4D3B, {0xA3, 0xFF, 0xE9, 0x0C, 0x1D, 0xB8, 0x69, 0x20}};
// {EAEC43F1-3F85-474C-A1BF-C277FA46037E}
inline constexpr IID IID_IZorvaneUpload = {
    0xEAEC43F1, 0x3F85, 0x474C, {0xA1, 0xBF, 0xC2, 0x77, 0xFA, 0x46, 0x03, 0x7E}};
// {83AFCE21-15FF-4BBC-A72F-A3D0EC96416A}
inline constexpr IID IID_IUploadRcv = {0x83AFCE21, 0x15FF, 0x4BBC, {0xA7, 0x2F, 0xA3, 0xD0, 0xEC, 0x96, 0x41, 0x6A}};
// {A4CA9573-3BC3-40DE-8428-29329979778F}
inline constexpr IID DIID__IZorvaneUploadEvents = {
    0xA4CA9573, 0x3BC3, 0x40DE, {0x84, 0x28, 0x29, 0x32, 0x99, 0x79, 0x77, 0x8F}};

struct IZorvaneUpload : IDispatch {
  virtual HRESULT SleepMs(LONG millisec) = 0;                       // 1
  virtual HRESULT get_Version(BSTR* pVal) = 0;                      // 2
  virtual HRESULT get_LastErrorText(BSTR* pVal) = 0;                // 3
  virtual HRESULT get_LastErrorXml(BSTR* pVal) = 0;                 // 4
  virtual HRESULT get_LastErrorHtml(BSTR* pVal) = 0;                // 5
  virtual HRESULT SaveLastError(BSTR filename, LONG* success) = 0;  // 6
  virtual HRESULT get_HeartbeatMs(LONG* pVal) = 0;                  // 7
  virtual HRESULT put_HeartbeatMs(LONG newVal) = 0;
  virtual HRESULT get_ChunkSize(LONG* pVal) = 0;  // 8
  virtual HRESULT put_ChunkSize(LONG newVal) = 0;
  virtual HRESULT get_IdleTimeoutMs(LONG* pVal) = 0;  // 9
  virtual HRESULT put_IdleTimeoutMs(LONG newVal) = 0;
  virtual HRESULT get_UploadInProgress(LONG* pVal) = 0;            // 10
  virtual HRESULT get_UploadSuccess(LONG* pVal) = 0;               // 11
  virtual HRESULT AddParam(BSTR name, BSTR value) = 0;             // 12
  virtual HRESULT AddFileReference(BSTR name, BSTR filepath) = 0;  // 13
  virtual HRESULT get_Port(LONG* pVal) = 0;                        // 14
  virtual HRESULT put_Port(LONG newVal) = 0;
  virtual HRESULT get_Hostname(BSTR* pVal) = 0;  // 15
  virtual HRESULT put_Hostname(BSTR newVal) = 0;
  virtual HRESULT get_Path(BSTR* pVal) = 0;  // 16
  virtual HRESULT put_Path(BSTR newVal) = 0;
  virtual HRESULT BlockingUpload(LONG* success) = 0;                           // 17
  virtual HRESULT UploadToMemory(VARIANT* outBuf) = 0;                         // 18
  virtual HRESULT BeginUpload(LONG* success) = 0;                              // 19
  virtual HRESULT AbortUpload() = 0;                                           // 20
  virtual HRESULT get_ResponseStatus(LONG* pVal) = 0;                          // 21
  virtual HRESULT get_ResponseHeader(BSTR* pVal) = 0;                          // 22
  virtual HRESULT get_ResponseBody(VARIANT* pVal) = 0;                         // 23
  virtual HRESULT VariantToString(VARIANT data, BSTR charset, BSTR* str) = 0;  // 24
  virtual HRESULT AddCustomHeader(BSTR name, BSTR value) = 0;                  // 25
  virtual HRESULT get_TotalUploadSize(LONG* pVal) = 0;                         // 26
  virtual HRESULT get_NumBytesSent(LONG* pVal) = 0;                            // 27
  virtual HRESULT get_PercentUploaded(LONG* pVal) = 0;                         // 28
  virtual HRESULT get_ProxyPort(LONG* pVal) = 0;                               // 29
  virtual HRESULT put_ProxyPort(LONG newVal) = 0;
  virtual HRESULT get_ProxyDomain(BSTR* pVal) = 0;  // 30
  virtual HRESULT put_ProxyDomain(BSTR newVal) = 0;
  virtual HRESULT get_Login(BSTR* pVal) = 0;  // 31
  virtual HRESULT put_Login(BSTR newVal) = 0;
  virtual HRESULT get_Password(BSTR* pVal) = 0;  // 32
  virtual HRESULT put_Password(BSTR newVal) = 0;
  virtual HRESULT get_ProxyLogin(BSTR* pVal) = 0;  // 33
  virtual HRESULT put_ProxyLogin(BSTR newVal) = 0;
  virtual HRESULT get_ProxyPassword(BSTR* pVal) = 0;  // 34
  virtual HRESULT put_ProxyPassword(BSTR newVal) = 0;
  virtual HRESULT get_Ssl(LONG* pVal) = 0;  // 35
  virtual HRESULT put_Ssl(LONG newVal) = 0;
};

// A pure dispatch interface: its events arrive through IDispatch::Invoke only
// (Heartbeat dispid 1, PercentDone dispid 2).
struct _IZorvaneUploadEvents : IDispatch {};

struct IUploadRcv : IDispatch {
  virtual HRESULT OnStartPage(IUnknown* piUnk) = 0;  // 0x60020000
  virtual HRESULT OnEndPage() = 0;                   // 0x60020001
  virtual HRESULT Consume(LONG* success) = 0;        // 1
  virtual HRESULT get_UploadDir(BSTR* pVal) = 0;     // 2
  virtual HRESULT put_UploadDir(BSTR newVal) = 0;
  virtual HRESULT get_NumFilesReceived(LONG* pVal) = 0;            // 3
  virtual HRESULT GetFilename(LONG index, BSTR* filename) = 0;     // 4
  virtual HRESULT GetFileData(LONG index, VARIANT* fileData) = 0;  // 5
  virtual HRESULT GetFileSize(LONG index, LONG* fileSize) = 0;     // 6
  virtual HRESULT get_SizeLimitKB(LONG* pVal) = 0;                 // 7
  virtual HRESULT put_SizeLimitKB(LONG newVal) = 0;
  virtual HRESULT get_NumParams(LONG* pVal) = 0;                    // 8
  virtual HRESULT GetParam(BSTR name, BSTR* value) = 0;             // 9
  virtual HRESULT GetParamName(LONG index, BSTR* name) = 0;         // 10
  virtual HRESULT GetParamValue(LONG index, BSTR* value) = 0;       // 11
  virtual HRESULT get_LastErrorText(BSTR* pVal) = 0;                // 12
  virtual HRESULT get_LastErrorHtml(BSTR* pVal) = 0;                // 13
  virtual HRESULT get_LastErrorXml(BSTR* pVal) = 0;                 // 14
  virtual HRESULT SaveLastError(BSTR filename, LONG* success) = 0;  // 15
  virtual HRESULT get_IdleTimeoutMs(LONG* pVal) = 0;                // 16
  virtual HRESULT put_IdleTimeoutMs(LONG newVal) = 0;
  virtual HRESULT get_SaveToUploadDir(LONG* pVal) = 0;  // 17
  virtual HRESULT put_SaveToUploadDir(LONG newVal) = 0;
};

ZV_DECLARE_IID(IZorvaneUpload, IID_IZorvaneUpload);
ZV_DECLARE_IID(_IZorvaneUploadEvents, DIID__IZorvaneUploadEvents);
ZV_DECLARE_IID(IUploadRcv, IID_IUploadRcv);
