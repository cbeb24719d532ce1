// The upload control: coclass ZorvaneUpload, an insertable ActiveX control whose
// default interface is the dual IZorvaneUpload and whose events are
// _IZorvaneUploadEvents. Every member converts its arguments, calls one operation of
// the engine (ClsUpload) or reads one of its fields, and converts the result back.
// At run time the control has no visible role; a design environment gets a small
// picture from OnDraw.
#pragma once

#include "com/UploadEventSink.h"
#include "com/XStringCom.h"
#include "com/ZorvaneUploadLib.h"
#include "platform/atl/AtlBase.h"
#include "platform/atl/AtlConnectionPoint.h"
#include "platform/atl/AtlControl.h"
#include "platform/atl/AtlDispatch.h"
#include "upload/ClsUpload.h"

class ZorvaneUploadCtl : public zvatl::CComObjectRootEx<zvatl::CComSingleThreadModel>,
                         public zvatl::IDispatchImpl<IZorvaneUpload>,
                         public zvatl::CComControl<ZorvaneUploadCtl>,
                         public zvatl::IObjectSafetyImpl<ZorvaneUploadCtl, INTERFACESAFE_FOR_UNTRUSTED_CALLER |
                                                                               INTERFACESAFE_FOR_UNTRUSTED_DATA>,
                         public zvatl::IConnectionPointContainerImpl<ZorvaneUploadCtl>,
                         public zvatl::IProvideClassInfo2Impl<&CLSID_ZorvaneUpload, &DIID__IZorvaneUploadEvents>,
                         public zvatl::CComCoClass<ZorvaneUploadCtl, &CLSID_ZorvaneUpload> {
 public:
  ZorvaneUploadCtl();
  ~ZorvaneUploadCtl();
  ZorvaneUploadCtl(const ZorvaneUploadCtl&) = delete;
  ZorvaneUploadCtl& operator=(const ZorvaneUploadCtl&) = delete;

  BEGIN_COM_MAP(ZorvaneUploadCtl)
  COM_INTERFACE_ENTRY(IZorvaneUpload)
  COM_INTERFACE_ENTRY2(IDispatch, IZorvaneUpload)
  COM_INTERFACE_ENTRY(IViewObjectEx)
  COM_INTERFACE_ENTRY(IViewObject2)
  COM_INTERFACE_ENTRY(IViewObject)
  COM_INTERFACE_ENTRY(IOleInPlaceObjectWindowless)
  COM_INTERFACE_ENTRY(IOleInPlaceObject)
  COM_INTERFACE_ENTRY2(IOleWindow, IOleInPlaceObjectWindowless)
  COM_INTERFACE_ENTRY(IOleInPlaceActiveObject)
  COM_INTERFACE_ENTRY(IOleControl)
  COM_INTERFACE_ENTRY(IObjectSafety)
  COM_INTERFACE_ENTRY(IOleObject)
  COM_INTERFACE_ENTRY(IPersistStreamInit)
  COM_INTERFACE_ENTRY2(IPersist, IPersistStreamInit)
  COM_INTERFACE_ENTRY(IConnectionPointContainer)
  COM_INTERFACE_ENTRY(ISpecifyPropertyPages)
  COM_INTERFACE_ENTRY(IQuickActivate)
  COM_INTERFACE_ENTRY(IPersistStorage)
  COM_INTERFACE_ENTRY(IDataObject)
  COM_INTERFACE_ENTRY2(IProvideClassInfo, IProvideClassInfo2)
  COM_INTERFACE_ENTRY(IProvideClassInfo2)
  END_COM_MAP()

  // The control keeps its natural size: 32 x 32 screen pixels.
  HRESULT FinalConstruct();
  // The design-time picture: a frame over the bounds and bitmap 201 at their corner.
  HRESULT OnDraw(zvatl::ATL_DRAWINFO& di) override;

  // The events, fired on the calling thread to every advised sink in slot order. The
  // handlers share one abort answer; the value the last one leaves is returned.
  LONG Fire_Heartbeat();
  LONG Fire_PercentDone(LONG percent);

  // ---- IZorvaneUpload ----
  HRESULT SleepMs(LONG millisec) override;
  HRESULT get_Version(BSTR* pVal) override;
  HRESULT get_LastErrorText(BSTR* pVal) override;
  HRESULT get_LastErrorXml(BSTR* pVal) override;
  HRESULT get_LastErrorHtml(BSTR* pVal) override;
  HRESULT SaveLastError(BSTR filename, LONG* success) override;
  HRESULT get_HeartbeatMs(LONG* pVal) override;
  HRESULT put_HeartbeatMs(LONG newVal) override;
  HRESULT get_ChunkSize(LONG* pVal) override;
  HRESULT put_ChunkSize(LONG newVal) override;
  HRESULT get_IdleTimeoutMs(LONG* pVal) override;
  HRESULT put_IdleTimeoutMs(LONG newVal) override;
  HRESULT get_UploadInProgress(LONG* pVal) override;
  HRESULT get_UploadSuccess(LONG* pVal) override;
  HRESULT AddParam(BSTR name, BSTR value) override;
  HRESULT AddFileReference(BSTR name, BSTR filepath) override;
  HRESULT get_Port(LONG* pVal) override;
  HRESULT put_Port(LONG newVal) override;
  HRESULT get_Hostname(BSTR* pVal) override;
  HRESULT put_Hostname(BSTR newVal) override;
  HRESULT get_Path(BSTR* pVal) override;
  HRESULT put_Path(BSTR newVal) override;
  HRESULT BlockingUpload(LONG* success) override;
  HRESULT UploadToMemory(VARIANT* outBuf) override;
  HRESULT BeginUpload(LONG* success) override;
  HRESULT AbortUpload() override;
  HRESULT get_ResponseStatus(LONG* pVal) override;
  HRESULT get_ResponseHeader(BSTR* pVal) override;
  HRESULT get_ResponseBody(VARIANT* pVal) override;
  HRESULT VariantToString(VARIANT data, BSTR charset, BSTR* str) override;
  HRESULT AddCustomHeader(BSTR name, BSTR value) override;
  HRESULT get_TotalUploadSize(LONG* pVal) override;
  HRESULT get_NumBytesSent(LONG* pVal) override;
  HRESULT get_PercentUploaded(LONG* pVal) override;
  HRESULT get_ProxyPort(LONG* pVal) override;
  HRESULT put_ProxyPort(LONG newVal) override;
  HRESULT get_ProxyDomain(BSTR* pVal) override;
  HRESULT put_ProxyDomain(BSTR newVal) override;
  HRESULT get_Login(BSTR* pVal) override;
  HRESULT put_Login(BSTR newVal) override;
  HRESULT get_Password(BSTR* pVal) override;
  HRESULT put_Password(BSTR newVal) override;
  HRESULT get_ProxyLogin(BSTR* pVal) override;
  HRESULT put_ProxyLogin(BSTR newVal) override;
  HRESULT get_ProxyPassword(BSTR* pVal) override;
  HRESULT put_ProxyPassword(BSTR newVal) override;
  HRESULT get_Ssl(LONG* pVal) override;
  HRESULT put_Ssl(LONG newVal) override;

 private:
  LONG fire(DISPID id, LONG* percent);

  // A text property of the engine read into a new BSTR, or set from one.
  template <class Getter>
  HRESULT textGet(Getter get, BSTR* out) {
    if (out == nullptr) return E_POINTER;
    XStringCom s;
    (m_engine.*get)(s);
    *out = s.getBstr();
    return S_OK;
  }
  template <class Setter>
  HRESULT textPut(Setter put, BSTR value) {
    XStringCom s;
    s.setFromBstr(value);
    (m_engine.*put)(s);
    return S_OK;
  }

  // Destroyed in reverse order: the engine first (it waits for a background upload),
  // then the sink.
  UploadEventSink m_sink;
  ClsUpload m_engine;
};
