/*
 * Connects an object's outgoing interfaces to the sinks that listen on them, and lets clients
 * enumerate both. The container owns its points, while each point forwards its reference count to
 * the container, so holding a point keeps the whole object alive. Advise stores a counted sink in
 * a slot, InvokeEach calls the sinks through those slots, and Unadvise or the point's destructor
 * gives the references back. Enumerators work on a copy, so later changes to the slots don't
 * disturb them.
 */
#include "platform/atl/AtlConnectionPoint.h"

#include <atomic>

namespace zvatl {

namespace {

// Enumerator over a snapshot; every item holds a reference.
template <class Enum, class Item>
class SnapshotEnum final : public Enum {
 public:
  // Callers pass borrowed pointers; the references are added here and dropped in the destructor.
  // The count starts at 1, so the new enumerator can be handed out without an AddRef. It also
  // holds the module lock for its lifetime.
  SnapshotEnum(REFIID iid, std::vector<Item> items, size_t position)
      : iid_(iid), items_(std::move(items)), position_(position) {
    for (Item& item : items_) addRef(item);
    ModuleLock();
  }
  ~SnapshotEnum() {
    for (Item& item : items_) release(item);
    ModuleUnlock();
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *ppv = static_cast<Enum*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // Copies up to count items from the current position, each with a reference the caller must
  // release. With three items, Next(2) returns S_OK, and a second Next(2) yields one item and
  // S_FALSE. A null fetched is accepted only for count 1, where the return code alone tells the
  // result.
  HRESULT Next(ULONG count, Item* out, ULONG* fetched) override {
    if (fetched != nullptr) *fetched = 0;
    if (out == nullptr || (fetched == nullptr && count != 1)) return E_POINTER;
    ULONG n = 0;
    while (n < count && position_ < items_.size()) {
      out[n] = items_[position_++];
      addRef(out[n]);
      ++n;
    }
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    size_t left = items_.size() - position_;
    // Clamping keeps position_ within the list, so the subtraction above can't wrap: at position 1
    // of 3, Skip(5) stops at 3 and returns S_FALSE.
    position_ += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT Reset() override {
    position_ = 0;
    return S_OK;
  }
  // The copy starts at the current position, not at the beginning, and its constructor takes
  // references of its own.
  HRESULT Clone(Enum** out) override {
    if (out == nullptr) return E_POINTER;
    *out = new (std::nothrow) SnapshotEnum(iid_, items_, position_);
    return *out == nullptr ? E_OUTOFMEMORY : S_OK;
  }

 private:
  static void addRef(CONNECTDATA& d) { d.pUnk->AddRef(); }
  static void release(CONNECTDATA& d) { d.pUnk->Release(); }
  static void addRef(IConnectionPoint* p) { p->AddRef(); }
  static void release(IConnectionPoint* p) { p->Release(); }

  std::atomic<ULONG> refs_{1};
  IID iid_;
  std::vector<Item> items_;
  size_t position_;
};

}  // namespace

CComConnectionPoint::~CComConnectionPoint() {
  for (IUnknown*& sink : sinks_) {
    IUnknown* s = sink;
    // The slot is emptied before the Release, so code that runs inside it no longer finds this
    // sink.
    sink = nullptr;
    if (s != nullptr) s->Release();
  }
}

HRESULT CComConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (ppv == nullptr) return E_POINTER;
  if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPoint)) {
    *ppv = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

HRESULT CComConnectionPoint::GetConnectionInterface(IID* pIID) {
  if (pIID == nullptr) return E_POINTER;
  *pIID = iid_;
  return S_OK;
}

HRESULT CComConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
  if (ppCPC == nullptr) return E_POINTER;
  // The constructor stores owner_ without a reference, because the owner owns the point and a
  // counted pointer would form a cycle. The caller gets a reference of its own here.
  owner_->AddRef();
  *ppCPC = owner_;
  return S_OK;
}

HRESULT CComConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
  if (pdwCookie != nullptr) *pdwCookie = 0;
  if (pUnkSink == nullptr || pdwCookie == nullptr) return E_POINTER;
  // The reference from this query is the one the slot keeps; nothing is added later.
  IUnknown* sink = nullptr;
  if (FAILED(pUnkSink->QueryInterface(iid_, reinterpret_cast<void**>(&sink))) || sink == nullptr)
    return CONNECT_E_CANNOTCONNECT;
  // The search comes after the query because the sink's code may change the slots while it runs.
  // Cookies are reused: with slots 0 and 2 taken, the new sink goes into slot 1 and gets cookie 2.
  // Zero is never a cookie.
  size_t slot = 0;
  while (slot < sinks_.size() && sinks_[slot] != nullptr) ++slot;
  if (slot == sinks_.size()) sinks_.push_back(nullptr);
  sinks_[slot] = sink;
  *pdwCookie = static_cast<DWORD>(slot + 1);
  return S_OK;
}

HRESULT CComConnectionPoint::Unadvise(DWORD dwCookie) {
  if (dwCookie == 0 || dwCookie > sinks_.size() || sinks_[dwCookie - 1] == nullptr) return CONNECT_E_NOCONNECTION;
  IUnknown* sink = sinks_[dwCookie - 1];
  // The slot is emptied but not erased, since erasing would shift later sinks and break their
  // cookies.
  sinks_[dwCookie - 1] = nullptr;
  sink->Release();
  return S_OK;
}

HRESULT CComConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  std::vector<CONNECTDATA> items;
  for (size_t i = 0; i < sinks_.size(); ++i)
    if (sinks_[i] != nullptr) items.push_back(CONNECTDATA{sinks_[i], static_cast<DWORD>(i + 1)});
  *ppEnum = new (std::nothrow) SnapshotEnum<IEnumConnections, CONNECTDATA>(IID_IEnumConnections, items, 0);
  return *ppEnum == nullptr ? E_OUTOFMEMORY : S_OK;
}

IUnknown* CComConnectionPoint::SinkAt(UINT slot) const {
  if (slot >= sinks_.size() || sinks_[slot] == nullptr) return nullptr;
  sinks_[slot]->AddRef();
  return sinks_[slot];
}

void CComConnectionPoint::InvokeEach(DISPID dispid, DISPPARAMS* params, LCID lcid, WORD flags) {
  // SlotCount is read again on each pass, so a sink added behind the current slot during a call is
  // still reached, while one placed in an earlier slot is not.
  for (UINT slot = 0; slot < SlotCount(); ++slot) {  // a handler may advise or unadvise meanwhile
    IUnknown* sink = SinkAt(slot);
    if (sink == nullptr) continue;
    // This cast relies on the point's interface deriving from IDispatch, since Advise stored
    // exactly that interface.
    static_cast<IDispatch*>(sink)->Invoke(dispid, IID_NULL, lcid, flags, params, nullptr, nullptr, nullptr);
    sink->Release();
  }
}

HRESULT ConnectionPointContainerBase::EnumConnectionPoints(IEnumConnectionPoints** ppEnum) {
  if (ppEnum == nullptr) return E_POINTER;
  std::vector<IConnectionPoint*> items;
  for (auto& p : points_) items.push_back(p.get());
  *ppEnum =
      new (std::nothrow) SnapshotEnum<IEnumConnectionPoints, IConnectionPoint*>(IID_IEnumConnectionPoints, items, 0);
  return *ppEnum == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT ConnectionPointContainerBase::FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) {
  if (ppCP == nullptr) return E_POINTER;
  *ppCP = ConnectionPoint(riid);
  if (*ppCP == nullptr) return CONNECT_E_NOCONNECTION;
  (*ppCP)->AddRef();
  return S_OK;
}

CComConnectionPoint* ConnectionPointContainerBase::ConnectionPoint(REFIID iid) const {
  for (auto& p : points_)
    if (IsEqualIID(p->Iid(), iid)) return p.get();
  return nullptr;
}

void ConnectionPointContainerBase::AddConnectionPoint(REFIID iid) {
  // The points are held by pointer, so their addresses stay valid when the vector grows.
  points_.emplace_back(new CComConnectionPoint(static_cast<IConnectionPointContainer*>(this), iid));
}

}  // namespace zvatl
