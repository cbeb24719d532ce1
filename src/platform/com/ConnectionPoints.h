// Connection points: outgoing interfaces a host subscribes to (Advise) and
// the enumerators over them; IPropertyNotifySink.
#pragma once

#include "platform/com/ComBase.h"
#include "platform/com/Dispatch.h"

struct IConnectionPoint;
// Declared early because IConnectionPoint returns its container, while the container in turn hands
// out connection points.
struct IConnectionPointContainer;

// One live subscription as an enumerator reports it. By COM convention pUnk arrives with a
// reference that the receiver must release; dwCookie is the value Unadvise takes.
struct CONNECTDATA {
  IUnknown* pUnk;
  DWORD dwCookie;
};
typedef CONNECTDATA* LPCONNECTDATA;

// These identifiers are the published ones. Both sides match interfaces by these bytes, so
// changing one makes QueryInterface fail against components built with the standard value.
inline constexpr IID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IEnumConnectionPoints = {
    0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPoint = {
    0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IEnumConnections = {
    0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IPropertyNotifySink = {
    0x9BFBBC02, 0xEFF1, 0x101A, {0x84, 0xED, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

// Declaration order fixes the function table layout, here and in the interfaces below, so methods
// must not be reordered or inserted. Next may deliver fewer items than asked for, which COM
// enumerators signal with S_FALSE.
struct IEnumConnections : IUnknown {
  virtual HRESULT Next(ULONG cConnections, LPCONNECTDATA rgcd, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cConnections) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnections** ppEnum) = 0;
};

struct IConnectionPoint : IUnknown {
  virtual HRESULT GetConnectionInterface(IID* pIID) = 0;
  virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
  // Queries the sink for the outgoing interface (CONNECT_E_CANNOTCONNECT when it lacks it).
  virtual HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
  virtual HRESULT Unadvise(DWORD dwCookie) = 0;  // CONNECT_E_NOCONNECTION for an unknown cookie
  // The enumerator is a separate object with its own reference, which the caller releases.
  virtual HRESULT EnumConnections(IEnumConnections** ppEnum) = 0;
};

// Each connection point returned by Next carries a reference for the caller to release.
struct IEnumConnectionPoints : IUnknown {
  virtual HRESULT Next(ULONG cConnections, IConnectionPoint** ppCP, ULONG* pcFetched) = 0;
  virtual HRESULT Skip(ULONG cConnections) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumConnectionPoints** ppEnum) = 0;
};

struct IConnectionPointContainer : IUnknown {
  virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
  virtual HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;  // CONNECT_E_NOCONNECTION
};

struct IPropertyNotifySink : IUnknown {
  // DISPID_UNKNOWN conventionally means that several properties may have changed, so a sink should
  // then reread all it depends on.
  virtual HRESULT OnChanged(DISPID dispID) = 0;
  // Asked before the change takes place: S_OK permits it and S_FALSE refuses it, so testing with
  // SUCCEEDED would miss a refusal.
  virtual HRESULT OnRequestEdit(DISPID dispID) = 0;
};

ZV_DECLARE_IID(IEnumConnections, IID_IEnumConnections);
ZV_DECLARE_IID(IConnectionPoint, IID_IConnectionPoint);
ZV_DECLARE_IID(IEnumConnectionPoints, IID_IEnumConnectionPoints);
ZV_DECLARE_IID(IConnectionPointContainer, IID_IConnectionPointContainer);
ZV_DECLARE_IID(IPropertyNotifySink, IID_IPropertyNotifySink);
