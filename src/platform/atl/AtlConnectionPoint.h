// Connection points of an object. The object derives from
// IConnectionPointContainerImpl<T>, adds its outgoing interfaces in its
// constructor (AddConnectionPoint, in the order EnumConnectionPoints lists
// them) and fires through ConnectionPoint(iid):
//
//   VARIANT args[2];  // reverse order: the last argument first
//   ...
//   DISPPARAMS params = {args, nullptr, 2, 0};
//   ConnectionPoint(DIID__IWidgetEvents)->InvokeEach(2, &params);
//
// A point keeps its sinks in a list of slots: Advise takes the first empty
// slot (cookie = slot + 1) after querying the sink for the point's interface;
// Unadvise empties the slot. The points count their references on the object.
#pragma once

#include <memory>
#include <vector>

#include "platform/atl/AtlBase.h"
#include "platform/com/ConnectionPoints.h"

namespace zvatl {

class CComConnectionPoint final : public IConnectionPoint {
 public:
  CComConnectionPoint(IConnectionPointContainer* owner, REFIID iid) : owner_(owner), iid_(iid) {}
  ~CComConnectionPoint();
  CComConnectionPoint(const CComConnectionPoint&) = delete;
  CComConnectionPoint& operator=(const CComConnectionPoint&) = delete;

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }
  HRESULT GetConnectionInterface(IID* pIID) override;
  HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
  HRESULT Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
  HRESULT Unadvise(DWORD dwCookie) override;
  HRESULT EnumConnections(IEnumConnections** ppEnum) override;

  const IID& Iid() const { return iid_; }
  // Slots, empty ones included; SinkAt gives the sink (as the point's
  // interface) with a reference the caller releases, or null.
  UINT SlotCount() const { return static_cast<UINT>(sinks_.size()); }
  IUnknown* SinkAt(UINT slot) const;
  // For a dispinterface: IDispatch::Invoke(dispid, IID_NULL, lcid, flags,
  // params, no result) on every sink in slot order, each held by a reference
  // during its call; the results are not looked at.
  void InvokeEach(DISPID dispid, DISPPARAMS* params, LCID lcid = LOCALE_USER_DEFAULT, WORD flags = DISPATCH_METHOD);

 private:
  IConnectionPointContainer* owner_;
  IID iid_;
  std::vector<IUnknown*> sinks_;
};

class ConnectionPointContainerBase : public IConnectionPointContainer {
 public:
  HRESULT EnumConnectionPoints(IEnumConnectionPoints** ppEnum) override;
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override;
  // The point for that interface, or null (no reference added).
  CComConnectionPoint* ConnectionPoint(REFIID iid) const;

 protected:
  ConnectionPointContainerBase() = default;
  ~ConnectionPointContainerBase() = default;
  void AddConnectionPoint(REFIID iid);

 private:
  std::vector<std::unique_ptr<CComConnectionPoint>> points_;
};

template <class T>
class IConnectionPointContainerImpl : public ConnectionPointContainerBase {};

}  // namespace zvatl
