// ITypeLib and ITypeInfo over constant tables. A library owns its type
// infos, which count their references on the library, so an info handed out
// keeps the whole library (and its tables' meaning) alive.
#include "platform/com/TypeLibTable.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/com/TypeLibInternal.h"

namespace zvtl {

// Null on either side never matches. The loop stops at the end of the shorter name, and the final
// test demands that both ended, so "Get" does not match "GetItem".
bool sameName(const char* tableName, LPCOLESTR name) {
  if (tableName == nullptr || name == nullptr) return false;
  size_t i = 0;
  for (; tableName[i] != 0 && name[i] != 0; ++i) {
    // Going through unsigned char keeps a byte above 127 from being sign-extended into a different
    // UTF-16 unit.
    char16_t a = static_cast<unsigned char>(tableName[i]);
    char16_t b = name[i];
    if (a >= 'A' && a <= 'Z') a = a - 'A' + 'a';
    if (b >= 'A' && b <= 'Z') b = b - 'A' + 'a';
    if (a != b) return false;
  }
  return tableName[i] == 0 && name[i] == 0;
}

// The string is allocated uninitialised with its terminator, then each byte is widened to one
// unit. Null also comes back when the allocation fails. The caller frees the result.
BSTR asciiBstr(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  BSTR s = SysAllocStringLen(nullptr, static_cast<UINT>(n));
  if (s != nullptr)
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<unsigned char>(text[i]);
  return s;
}

}  // namespace zvtl

namespace {

using zvtl::asciiBstr;
using zvtl::sameName;

// The standard OLE library's two interfaces, as far as a base type needs them.
const ZvParamDesc kQiParams[] = {{"riid", VT_PTR, PARAMFLAG_FIN}, {"ppvObj", VT_PTR, PARAMFLAG_FOUT}};
const ZvParamDesc kTypeInfoCountParams[] = {{"pctinfo", VT_UINT, PARAMFLAG_FOUT}};
const ZvParamDesc kTypeInfoParams[] = {{"itinfo", VT_UINT, PARAMFLAG_FIN},
                                       {"lcid", VT_UI4, PARAMFLAG_FIN},
                                       {"pptinfo", VT_PTR, PARAMFLAG_FOUT}};
const ZvParamDesc kIdsParams[] = {{"riid", VT_PTR, PARAMFLAG_FIN},
                                  {"rgszNames", VT_PTR, PARAMFLAG_FIN},
                                  {"cNames", VT_UINT, PARAMFLAG_FIN},
                                  {"lcid", VT_UI4, PARAMFLAG_FIN},
                                  {"rgdispid", VT_I4, PARAMFLAG_FOUT}};
const ZvParamDesc kInvokeParams[] = {
    {"dispidMember", VT_I4, PARAMFLAG_FIN},  {"riid", VT_PTR, PARAMFLAG_FIN},
    {"lcid", VT_UI4, PARAMFLAG_FIN},         {"wFlags", VT_UI2, PARAMFLAG_FIN},
    {"pdispparams", VT_PTR, PARAMFLAG_FIN},  {"pvarResult", VT_VARIANT, PARAMFLAG_FOUT},
    {"pexcepinfo", VT_PTR, PARAMFLAG_FOUT}, {"puArgErr", VT_UINT, PARAMFLAG_FOUT}};
// These rows only describe: their binding is null, so invoking one ends in DISP_E_MEMBERNOTFOUND.
// The table is not run through checkTable, which would refuse unbound rows.
const ZvFuncDesc kUnknownFuncs[] = {
    {0x60000000, INVOKE_FUNC, "QueryInterface", nullptr, ZV_PARAMS(kQiParams), nullptr, FUNCFLAG_FRESTRICTED},
    {0x60000001, INVOKE_FUNC, "AddRef", nullptr, ZV_NO_PARAMS, nullptr, FUNCFLAG_FRESTRICTED},
    {0x60000002, INVOKE_FUNC, "Release", nullptr, ZV_NO_PARAMS, nullptr, FUNCFLAG_FRESTRICTED}};
const ZvFuncDesc kDispatchFuncs[] = {
    {0x60010000, INVOKE_FUNC, "GetTypeInfoCount", nullptr, ZV_PARAMS(kTypeInfoCountParams), nullptr,
     FUNCFLAG_FRESTRICTED},
    {0x60010001, INVOKE_FUNC, "GetTypeInfo", nullptr, ZV_PARAMS(kTypeInfoParams), nullptr, FUNCFLAG_FRESTRICTED},
    {0x60010002, INVOKE_FUNC, "GetIDsOfNames", nullptr, ZV_PARAMS(kIdsParams), nullptr, FUNCFLAG_FRESTRICTED},
    {0x60010003, INVOKE_FUNC, "Invoke", nullptr, ZV_PARAMS(kInvokeParams), nullptr, FUNCFLAG_FRESTRICTED}};
// The counts 3 and 4 are written by hand and must follow the row arrays above. The order matters
// too: a reference to a type is its index here.
const ZvInterfaceDesc kStdOleInterfaces[] = {
    {&IID_IUnknown, "IUnknown", nullptr, TKIND_INTERFACE, TYPEFLAG_FHIDDEN, kUnknownFuncs, 3, true},
    {&IID_IDispatch, "IDispatch", nullptr, TKIND_INTERFACE, TYPEFLAG_FDISPATCHABLE, kDispatchFuncs, 4, true}};
const ZvTypeLibDesc kStdOle = {&LIBID_StdOle, "stdole", "OLE Automation", 2, 0, 0, 0, kStdOleInterfaces, 2,
                               nullptr, 0};

// Top bit of an HREFTYPE: set when the index refers to the standard library instead of the issuing
// one. IDispatch, at index 1 there, becomes 0x80000001.
const HREFTYPE kStdOleRef = 0x80000000u;
const int kUnknownSlots = 3;
// IUnknown's three slots plus the four that IDispatch adds.
const int kDispatchSlots = 7;

class TableTypeLib;

// Describes one interface or one coclass: exactly one of itf_ and cls_ is set, and most methods
// branch on which. It has no reference count of its own; AddRef and Release go to the library,
// which also deletes it.
class TableTypeInfo final : public ITypeInfo {
 public:
  TableTypeInfo(TableTypeLib* lib, UINT index, const ZvInterfaceDesc* itf, const ZvCoclassDesc* cls)
      : lib_(lib), index_(index), itf_(itf), cls_(cls) {}

  const GUID& guid() const { return itf_ ? *itf_->iid : *cls_->clsid; }
  const char* name() const { return itf_ ? itf_->name : cls_->name; }
  const char* help() const { return itf_ ? itf_->helpString : cls_->helpString; }
  TYPEKIND kind() const { return itf_ ? itf_->kind : TKIND_COCLASS; }
  const ZvInterfaceDesc* itf() const { return itf_; }
  // Coclasses and IUnknown itself have no base; every other interface has exactly one.
  bool hasBase() const { return itf_ != nullptr && !IsEqualIID(*itf_->iid, IID_IUnknown); }
  // Dereferences itf_, so callers must have seen hasBase() return true first.
  const IID& baseIid() const { return itf_->derivesFromIUnknown ? IID_IUnknown : IID_IDispatch; }
  // Number of function-table slots that come before this interface's own rows.
  int baseSlots() const {
    if (!hasBase()) return 0;
    return IsEqualIID(baseIid(), IID_IUnknown) ? kUnknownSlots : kDispatchSlots;
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ITypeInfo)) {
      *ppv = static_cast<ITypeInfo*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT GetTypeAttr(TYPEATTR** out) override;
  HRESULT GetTypeComp(ITypeComp** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetFuncDesc(UINT index, FUNCDESC** out) override;
  // The tables describe functions only, so there is no variable at any index.
  HRESULT GetVarDesc(UINT, VARDESC** out) override {
    if (out != nullptr) *out = nullptr;
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT GetNames(MEMBERID memid, BSTR* names, UINT maxNames, UINT* count) override;
  HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* ref) override;
  HRESULT GetImplTypeFlags(UINT index, INT* flags) override;
  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override;
  // A coclass has no members of its own to call. For interfaces the table engine does the work,
  // and instance must really be a pointer to this interface, since nothing here can check it.
  HRESULT Invoke(PVOID instance, MEMBERID memid, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* ex,
                 UINT* argErr) override {
    if (itf_ == nullptr) return DISP_E_MEMBERNOTFOUND;
    if (instance == nullptr) return E_INVALIDARG;
    return zvtl::invokeTableMember(*itf_, instance, memid, flags, params, result, ex, argErr);
  }
  HRESULT GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* context, BSTR* file) override;
  HRESULT GetDllEntry(MEMBERID, INVOKEKIND, BSTR*, BSTR*, WORD*) override { return E_NOTIMPL; }
  HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** out) override;
  HRESULT AddressOfMember(MEMBERID, INVOKEKIND, PVOID* out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT CreateInstance(IUnknown*, REFIID, PVOID* out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetMops(MEMBERID, BSTR* out) override {
    if (out != nullptr) *out = nullptr;
    return S_OK;
  }
  HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) override;
  // One free is enough here and in ReleaseFuncDesc, because each description is allocated as a
  // single block.
  void ReleaseTypeAttr(TYPEATTR* attr) override { CoTaskMemFree(attr); }
  void ReleaseFuncDesc(FUNCDESC* desc) override { CoTaskMemFree(desc); }
  void ReleaseVarDesc(VARDESC*) override {}

 private:
  // Returns the first row with this dispid. For a property whose get and put share one, table
  // order decides which row the names and help text come from.
  const ZvFuncDesc* findFunc(MEMBERID memid) const {
    if (itf_ == nullptr) return nullptr;
    for (USHORT i = 0; i < itf_->funcCount; ++i)
      if (itf_->funcs[i].dispid == memid) return &itf_->funcs[i];
    return nullptr;
  }

  // Not counted: the library owns this object, and a counted reference back would keep both alive
  // forever.
  TableTypeLib* lib_;
  // Position in the library's list, where interfaces come first and coclasses follow.
  UINT index_;
  const ZvInterfaceDesc* itf_;
  const ZvCoclassDesc* cls_;
};

// Holds the type infos and the one reference count they all share. It moves from constructor to
// build, and is usable only after build returned true. The table is not copied, so it must outlive
// the library.
class TableTypeLib final : public ITypeLib {
 public:
  explicit TableTypeLib(const ZvTypeLibDesc* desc) : desc_(desc) {}
  ~TableTypeLib() {
    if (stdole_ != nullptr) stdole_->Release();
  }

  // Stores stdole before the first allocation, so that the destructor releases it even when
  // building fails halfway. The order fixes the indexes: with three interfaces, the first coclass
  // gets index 3.
  bool build(TableTypeLib* stdole) {
    stdole_ = stdole;
    for (USHORT i = 0; i < desc_->interfaceCount; ++i) {
      infos_.emplace_back(new (std::nothrow) TableTypeInfo(this, i, &desc_->interfaces[i], nullptr));
      // The nothrow allocation reports failure as null, which is already in the list at this
      // point; the caller discards the whole library.
      if (!infos_.back()) return false;
    }
    for (USHORT i = 0; i < desc_->coclassCount; ++i) {
      UINT index = desc_->interfaceCount + i;
      infos_.emplace_back(new (std::nothrow) TableTypeInfo(this, index, nullptr, &desc_->coclasses[i]));
      if (!infos_.back()) return false;
    }
    return true;
  }

  // Null for an index past the end; callers turn that into TYPE_E_ELEMENTNOTFOUND.
  TableTypeInfo* info(UINT index) const { return index < infos_.size() ? infos_[index].get() : nullptr; }
  const ZvTypeLibDesc* desc() const { return desc_; }

  // A reference to the type with this IID, here or in the standard library.
  bool refOf(REFIID iid, HREFTYPE& ref) const {
    // The library's own types are searched first, so a type it declares itself wins over the
    // standard one.
    for (size_t i = 0; i < infos_.size(); ++i)
      if (IsEqualGUID(infos_[i]->guid(), iid)) {
        ref = static_cast<HREFTYPE>(i);
        return true;
      }
    // The recursion is one level deep, because the standard library is built with a null stdole_.
    if (stdole_ != nullptr && stdole_->refOf(iid, ref)) {
      ref |= kStdOleRef;
      return true;
    }
    return false;
  }
  HRESULT resolve(HREFTYPE ref, ITypeInfo** out) {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    // Strips the tag and lets the standard library look up the plain index. The info found there
    // counts on that library, so it can outlive this one.
    if (ref & kStdOleRef) return stdole_ == nullptr ? TYPE_E_ELEMENTNOTFOUND : stdole_->resolve(ref & ~kStdOleRef, out);
    TableTypeInfo* ti = info(ref);
    if (ti == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    // The reference is taken for the caller, who releases it; it keeps the whole library alive.
    ti->AddRef();
    *out = ti;
    return S_OK;
  }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_ITypeLib)) {
      *ppv = static_cast<ITypeLib*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The result is kept in a local because refs_ no longer exists after the delete.
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  UINT GetTypeInfoCount() override { return static_cast<UINT>(infos_.size()); }
  HRESULT GetTypeInfo(UINT index, ITypeInfo** out) override {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    TableTypeInfo* ti = info(index);
    if (ti == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    ti->AddRef();
    *out = ti;
    return S_OK;
  }
  HRESULT GetTypeInfoType(UINT index, TYPEKIND* kind) override {
    if (kind == nullptr) return E_INVALIDARG;
    TableTypeInfo* ti = info(index);
    if (ti == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    *kind = ti->kind();
    return S_OK;
  }
  // Looks only at this library's types; the standard ones are not found here, unlike in refOf.
  HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** out) override {
    if (out == nullptr) return E_INVALIDARG;
    *out = nullptr;
    for (auto& ti : infos_)
      if (IsEqualGUID(ti->guid(), guid)) {
        ti->AddRef();
        *out = ti.get();
        return S_OK;
      }
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT GetLibAttr(TLIBATTR** out) override {
    if (out == nullptr) return E_INVALIDARG;
    TLIBATTR* a = static_cast<TLIBATTR*>(CoTaskMemAlloc(sizeof(TLIBATTR)));
    // The caller's pointer is set in either case, so it is null when memory ran out.
    if ((*out = a) == nullptr) return E_OUTOFMEMORY;
    std::memset(a, 0, sizeof *a);
    a->guid = *desc_->libid;
    a->lcid = desc_->lcid;
    a->syskind = SYS_WIN32;
    a->wMajorVerNum = desc_->majorVersion;
    a->wMinorVerNum = desc_->minorVersion;
    a->wLibFlags = desc_->libFlags;
    return S_OK;
  }
  HRESULT GetTypeComp(ITypeComp** out) override {
    if (out != nullptr) *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* context, BSTR* file) override {
    // Index -1 asks about the library itself. Other negative values must not reach the cast below
    // and fail as not found.
    if (index == -1) {
      if (name != nullptr) *name = asciiBstr(desc_->name);
      if (doc != nullptr) *doc = asciiBstr(desc_->helpString);
      if (context != nullptr) *context = 0;
      if (file != nullptr) *file = nullptr;
      return S_OK;
    }
    TableTypeInfo* ti = index < 0 ? nullptr : info(static_cast<UINT>(index));
    if (ti == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    return ti->GetDocumentation(MEMBERID_NIL, name, doc, context, file);
  }
  // Matches type names and member names, but not parameter names. The caller's text is left as it
  // is, even if its letter case differs from the table's.
  HRESULT IsName(LPOLESTR name, ULONG, BOOL* found) override {
    if (name == nullptr || found == nullptr) return E_INVALIDARG;
    *found = FALSE;
    for (auto& ti : infos_) {
      if (sameName(ti->name(), name)) *found = TRUE;
      if (const ZvInterfaceDesc* itf = ti->itf())
        for (USHORT f = 0; f < itf->funcCount; ++f)
          if (sameName(itf->funcs[f].name, name)) *found = TRUE;
    }
    return S_OK;
  }
  HRESULT FindName(LPOLESTR, ULONG, ITypeInfo**, MEMBERID*, USHORT* found) override {
    if (found != nullptr) *found = 0;
    return E_NOTIMPL;
  }
  void ReleaseTLibAttr(TLIBATTR* attr) override { CoTaskMemFree(attr); }

 private:
  // Starts at 1, the reference that belongs to the creator.
  std::atomic<ULONG> refs_{1};
  const ZvTypeLibDesc* desc_;
  std::vector<std::unique_ptr<TableTypeInfo>> infos_;
  // A counted reference, released in the destructor; null inside the standard library.
  TableTypeLib* stdole_ = nullptr;
};

ULONG TableTypeInfo::AddRef() { return lib_->AddRef(); }
ULONG TableTypeInfo::Release() { return lib_->Release(); }

// Returns a block that the caller gives back through ReleaseTypeAttr. Zeroing it first means that
// fields not set below read as 0.
HRESULT TableTypeInfo::GetTypeAttr(TYPEATTR** out) {
  if (out == nullptr) return E_INVALIDARG;
  TYPEATTR* a = static_cast<TYPEATTR*>(CoTaskMemAlloc(sizeof(TYPEATTR)));
  if ((*out = a) == nullptr) return E_OUTOFMEMORY;
  std::memset(a, 0, sizeof *a);
  const ZvTypeLibDesc* lib = lib_->desc();
  a->guid = guid();
  a->lcid = lib->lcid;
  a->memidConstructor = MEMBERID_NIL;
  a->memidDestructor = MEMBERID_NIL;
  a->cbSizeInstance = sizeof(void*);
  a->typekind = kind();
  a->cbAlignment = alignof(void*);
  a->wMajorVerNum = lib->majorVersion;
  a->wMinorVerNum = lib->minorVersion;
  a->tdescAlias.vt = VT_EMPTY;
  if (itf_ != nullptr) {
    a->cFuncs = itf_->funcCount;
    a->cImplTypes = hasBase() ? 1 : 0;
    // A dispinterface exposes only IDispatch's 7 slots, since its members are reached through
    // Invoke. An IDispatch-based interface with 5 rows has 7 + 5 = 12 slots, or 96 bytes with
    // 8-byte pointers.
    int slots = itf_->kind == TKIND_DISPATCH ? kDispatchSlots : baseSlots() + itf_->funcCount;
    a->cbSizeVft = static_cast<WORD>(slots * sizeof(void*));
    a->wTypeFlags = itf_->typeFlags;
  } else {
    a->cImplTypes = cls_->implCount;
    a->wTypeFlags = cls_->typeFlags;
  }
  return S_OK;
}

// Builds the FUNCDESC and everything it points to in one allocation, so that ReleaseFuncDesc can
// free it with a single call.
HRESULT TableTypeInfo::GetFuncDesc(UINT index, FUNCDESC** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (itf_ == nullptr || index >= itf_->funcCount) return TYPE_E_ELEMENTNOTFOUND;
  const ZvFuncDesc& f = itf_->funcs[index];
  size_t n = f.paramCount;
  // Layout: the FUNCDESC, then n parameter descriptions, then two spare TYPEDESCs per parameter,
  // because a type chain can go two steps beyond the one inside the ELEMDESC.
  size_t bytes = sizeof(FUNCDESC) + n * sizeof(ELEMDESC) + 2 * n * sizeof(TYPEDESC);
  BYTE* block = static_cast<BYTE*>(CoTaskMemAlloc(bytes));
  if (block == nullptr) return E_OUTOFMEMORY;
  std::memset(block, 0, bytes);
  FUNCDESC* fd = reinterpret_cast<FUNCDESC*>(block);
  ELEMDESC* params = reinterpret_cast<ELEMDESC*>(block + sizeof(FUNCDESC));
  TYPEDESC* inner = reinterpret_cast<TYPEDESC*>(params + n);
  for (size_t i = 0; i < n; ++i) {
    const ZvParamDesc& p = f.params[i];
    // Outer TYPEDESC chain: [VT_PTR ->] [VT_SAFEARRAY ->] element type.
    TYPEDESC* value = &params[i].tdesc;
    // value walks down the chain while it is built. For parameter 1 declared [out] as an array of
    // BSTR, the ELEMDESC holds VT_PTR, inner[2] holds VT_SAFEARRAY and inner[3] holds VT_BSTR.
    if (p.flags & PARAMFLAG_FOUT) {
      value->vt = VT_PTR;
      value->lptdesc = &inner[2 * i];
      value = value->lptdesc;
    }
    if (p.vt & VT_ARRAY) {
      value->vt = VT_SAFEARRAY;
      value->lptdesc = &inner[2 * i + 1];
      value = value->lptdesc;
      // The mask drops VT_ARRAY, which the VT_SAFEARRAY step already expresses.
      value->vt = p.vt & VT_TYPEMASK;
    } else {
      value->vt = p.vt;
    }
    params[i].paramdesc.wParamFlags = p.flags;
  }
  fd->memid = f.dispid;
  fd->lprgelemdescParam = n != 0 ? params : nullptr;
  fd->funckind = itf_->kind == TKIND_DISPATCH ? FUNC_DISPATCH : FUNC_PUREVIRTUAL;
  fd->invkind = f.kind;
  fd->callconv = CC_STDCALL;
  fd->cParams = static_cast<SHORT>(n);
  // Byte offset in the function table: row 2 of an interface derived from IUnknown sits in slot 3
  // + 2 = 5, at offset 40 with 8-byte pointers. This holds only while the rows are in the function
  // table's order.
  fd->oVft = itf_->kind == TKIND_DISPATCH ? 0 : static_cast<SHORT>((baseSlots() + index) * sizeof(void*));
  fd->elemdescFunc.tdesc.vt = itf_->kind == TKIND_DISPATCH ? VT_VOID : VT_HRESULT;
  fd->wFuncFlags = f.funcFlags;
  *out = fd;
  return S_OK;
}

// Gives the member's name first and then its parameters' names, stopping at maxNames: room for 2
// yields the member and its first parameter. The caller frees the strings.
HRESULT TableTypeInfo::GetNames(MEMBERID memid, BSTR* names, UINT maxNames, UINT* count) {
  if (names == nullptr || count == nullptr) return E_INVALIDARG;
  *count = 0;
  const ZvFuncDesc* f = findFunc(memid);
  if (f == nullptr) return TYPE_E_ELEMENTNOTFOUND;
  UINT n = 0;
  if (n < maxNames) names[n++] = asciiBstr(f->name);
  for (USHORT i = 0; i < f->paramCount && n < maxNames; ++i) names[n++] = asciiBstr(f->params[i].name);
  *count = n;
  return S_OK;
}

// An interface has at most one entry, its base, at index 0. A coclass has one for each interface
// it lists.
HRESULT TableTypeInfo::GetRefTypeOfImplType(UINT index, HREFTYPE* ref) {
  if (ref == nullptr) return E_INVALIDARG;
  if (itf_ != nullptr) {
    if (index != 0 || !hasBase() || !lib_->refOf(baseIid(), *ref)) return TYPE_E_ELEMENTNOTFOUND;
    return S_OK;
  }
  if (index >= cls_->implCount || !lib_->refOf(*cls_->impls[index].iid, *ref)) return TYPE_E_ELEMENTNOTFOUND;
  return S_OK;
}

HRESULT TableTypeInfo::GetImplTypeFlags(UINT index, INT* flags) {
  if (flags == nullptr) return E_INVALIDARG;
  if (itf_ != nullptr) {
    if (index != 0 || !hasBase()) return TYPE_E_ELEMENTNOTFOUND;
    *flags = 0;
    return S_OK;
  }
  if (index >= cls_->implCount) return TYPE_E_ELEMENTNOTFOUND;
  *flags = cls_->impls[index].flags;
  return S_OK;
}

// The first name is the member, the others are parameters of it. A parameter's id is its
// zero-based position, which is what invokeTableMember expects for a named argument: for a member
// with parameters index and value, "value" gives 1.
HRESULT TableTypeInfo::GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) {
  if (names == nullptr || ids == nullptr) return E_INVALIDARG;
  if (count == 0) return S_OK;
  // Preset so that names left unresolved read as unknown, also on the early returns below.
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  if (itf_ == nullptr) return DISP_E_UNKNOWNNAME;
  const ZvFuncDesc* member = nullptr;
  for (USHORT f = 0; f < itf_->funcCount && member == nullptr; ++f)
    if (sameName(itf_->funcs[f].name, names[0])) member = &itf_->funcs[f];
  if (member == nullptr) return DISP_E_UNKNOWNNAME;
  ids[0] = member->dispid;
  HRESULT hr = S_OK;
  for (UINT i = 1; i < count; ++i) {
    // A parameter name of any row of that member (a property's get and put).
    for (USHORT f = 0; f < itf_->funcCount && ids[i] == DISPID_UNKNOWN; ++f) {
      const ZvFuncDesc& row = itf_->funcs[f];
      // Rows are matched by dispid and not by name, so the sibling rows of a property are searched
      // too.
      if (row.dispid != member->dispid) continue;
      for (USHORT p = 0; p < row.paramCount; ++p)
        if (sameName(row.params[p].name, names[i])) {
          ids[i] = p;
          break;
        }
    }
    // One unknown name fails the call, but the loop goes on and the ids found for the other names
    // stay valid.
    if (ids[i] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
  }
  return hr;
}

// MEMBERID_NIL asks about the type itself, any other id about a member. Each out pointer may be
// null if the caller does not want that part; returned strings belong to the caller.
HRESULT TableTypeInfo::GetDocumentation(MEMBERID memid, BSTR* name, BSTR* doc, DWORD* context, BSTR* file) {
  const char* n;
  const char* h;
  if (memid == MEMBERID_NIL) {
    n = this->name();
    h = help();
  } else {
    const ZvFuncDesc* f = findFunc(memid);
    if (f == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    n = f->name;
    h = f->helpString;
  }
  if (name != nullptr) *name = asciiBstr(n);
  if (doc != nullptr) *doc = asciiBstr(h);
  if (context != nullptr) *context = 0;
  if (file != nullptr) *file = nullptr;
  return S_OK;
}

// A reference is only an index, plus the standard-library bit, so it must be resolved by an info
// from the library that issued it.
HRESULT TableTypeInfo::GetRefTypeInfo(HREFTYPE ref, ITypeInfo** out) { return lib_->resolve(ref, out); }

HRESULT TableTypeInfo::GetContainingTypeLib(ITypeLib** lib, UINT* index) {
  if (lib == nullptr) return E_INVALIDARG;
  // The returned pointer carries its own reference, which the caller releases.
  lib_->AddRef();
  *lib = lib_;
  if (index != nullptr) *index = index_;
  return S_OK;
}

// ---- table checks ----

bool argMatches(VARTYPE declared, VARTYPE cpp) {
  // Compares the type in the table with the one derived from the C++ member. They may differ where
  // one C++ type stands for several VARIANT types; the cases below list those.
  if (declared == cpp) return true;
  // Passing by value and by reference are never interchangeable, so this is settled before the
  // flag is stripped.
  if ((declared & VT_BYREF) != (cpp & VT_BYREF)) return false;
  VARTYPE d = declared & ~VT_BYREF;
  VARTYPE c = cpp & ~VT_BYREF;
  // VARIANT_BOOL is a 16-bit integer in C++, so the member cannot show that a boolean is meant.
  // DATE is a double in the same way.
  if (c == VT_I2 && d == VT_BOOL) return true;
  if (c == VT_R8 && d == VT_DATE) return true;
  // A bare VT_ARRAY on the C++ side carries no element type, so any array type in the table is
  // accepted.
  if (c == VT_ARRAY && (d & VT_ARRAY)) return true;
  if (c == VT_I4 && (d == VT_INT || d == VT_ERROR || d == VT_HRESULT)) return true;
  if (c == VT_UI4 && d == VT_UINT) return true;
  return false;
}

// Digits come out lowest first and are appended in reverse: 0x4003 is collected as 3, 0, 0, 4. A
// 32-bit value needs at most 8 of the 16 places.
std::string hex(unsigned v) {
  char buf[16];
  static const char digits[] = "0123456789ABCDEF";
  int n = 0;
  do {
    buf[n++] = digits[v & 15];
    v >>= 4;
  } while (v != 0);
  std::string s = "0x";
  while (n > 0) s += buf[--n];
  return s;
}

// Stops at the first fault and describes it in problem, which stays untouched on success. The
// other code relies on these checks and dereferences the IIDs, names and rows without testing them
// again.
bool checkInterface(const ZvInterfaceDesc& itf, std::string& problem) {
  std::string who = itf.name != nullptr ? itf.name : "(unnamed interface)";
  if (itf.iid == nullptr || itf.name == nullptr) {
    problem = who + ": no IID or name";
    return false;
  }
  if (itf.kind != TKIND_INTERFACE && itf.kind != TKIND_DISPATCH) {
    problem = who + ": kind must be TKIND_INTERFACE or TKIND_DISPATCH";
    return false;
  }
  if (itf.funcCount != 0 && itf.funcs == nullptr) {
    problem = who + ": no function rows";
    return false;
  }
  for (USHORT i = 0; i < itf.funcCount; ++i) {
    const ZvFuncDesc& f = itf.funcs[i];
    std::string member = who + "." + (f.name != nullptr ? f.name : "(unnamed)");
    if (f.name == nullptr || (f.paramCount != 0 && f.params == nullptr)) {
      problem = member + ": no name or parameter rows";
      return false;
    }
    if (f.kind != INVOKE_FUNC && f.kind != INVOKE_PROPERTYGET && f.kind != INVOKE_PROPERTYPUT &&
        f.kind != INVOKE_PROPERTYPUTREF) {
      problem = member + ": unknown invoke kind";
      return false;
    }
    for (USHORT p = 0; p < f.paramCount; ++p) {
      USHORT flags = f.params[p].flags;
      // invokeTableMember looks for a [retval] only in the last parameter and passes it by
      // reference, so both conditions are required here.
      if ((flags & PARAMFLAG_FRETVAL) && (p + 1 != f.paramCount || !(flags & PARAMFLAG_FOUT))) {
        problem = member + ": [retval] must be the last parameter and [out]";
        return false;
      }
    }
    bool hasRetval = f.paramCount != 0 && (f.params[f.paramCount - 1].flags & PARAMFLAG_FRETVAL);
    // The call code assigns the put value to the last parameter, so there must be one and it must
    // not be a [retval].
    if ((f.kind == INVOKE_PROPERTYPUT || f.kind == INVOKE_PROPERTYPUTREF) && (f.paramCount == 0 || hasRetval)) {
      problem = member + ": a property put takes its value and returns nothing";
      return false;
    }
    // Calls on a dispinterface are forwarded to the object's own Invoke, so a binding would never
    // be used; the checks that follow concern bound members only.
    if (itf.kind == TKIND_DISPATCH) {
      if (f.binding != nullptr) {
        problem = member + ": dispinterface members bind no function-table entry";
        return false;
      }
      continue;
    }
    if (f.binding == nullptr) {
      problem = member + ": no function-table binding";
      return false;
    }
    // The binding receives just a pointer to the arguments, without a count, so the two counts
    // must agree. This also keeps the argTypes lookup below within bounds.
    if (f.binding->argCount != f.paramCount) {
      problem = member + ": the table lists " + std::to_string(f.paramCount) + " parameters, the member takes " +
                std::to_string(f.binding->argCount);
      return false;
    }
    for (USHORT p = 0; p < f.paramCount; ++p) {
      const ZvParamDesc& d = f.params[p];
      // The table states the plain type and marks direction with a flag, while the C++ member
      // shows a pointer. An [out] VT_I4 (3) is therefore compared as VT_BYREF | VT_I4, 0x4003.
      VARTYPE declared = (d.flags & PARAMFLAG_FOUT) ? (d.vt | VT_BYREF) : d.vt;
      if (!argMatches(declared, f.binding->argTypes[p])) {
        problem = member + ": parameter " + std::to_string(p + 1) + " is " + hex(declared) +
                  " in the table, the member takes " + hex(f.binding->argTypes[p]);
        return false;
      }
    }
  }
  return true;
}

// Checks the library's rows, then each interface, then each coclass. The interfaces must pass
// first, because the later steps dereference their IIDs.
bool checkTable(const ZvTypeLibDesc& t, std::string& problem) {
  if (t.libid == nullptr || t.name == nullptr || (t.interfaceCount != 0 && t.interfaces == nullptr) ||
      (t.coclassCount != 0 && t.coclasses == nullptr)) {
    problem = "type library: no LIBID, name or type rows";
    return false;
  }
  std::vector<const GUID*> guids;
  for (USHORT i = 0; i < t.interfaceCount; ++i) {
    if (!checkInterface(t.interfaces[i], problem)) return false;
    guids.push_back(t.interfaces[i].iid);
  }
  for (USHORT i = 0; i < t.coclassCount; ++i) {
    const ZvCoclassDesc& c = t.coclasses[i];
    std::string who = c.name != nullptr ? c.name : "(unnamed coclass)";
    if (c.clsid == nullptr || c.name == nullptr || (c.implCount != 0 && c.impls == nullptr)) {
      problem = who + ": no CLSID, name or interface rows";
      return false;
    }
    guids.push_back(c.clsid);
    for (USHORT k = 0; k < c.implCount; ++k) {
      // IUnknown and IDispatch need no row, since refOf finds them in the standard library. Any
      // other interface a coclass lists must be declared here, or its reference could not be
      // resolved.
      bool found = c.impls[k].iid != nullptr && (IsEqualIID(*c.impls[k].iid, IID_IDispatch) ||
                                                 IsEqualIID(*c.impls[k].iid, IID_IUnknown));
      for (USHORT j = 0; j < t.interfaceCount && !found; ++j)
        found = IsEqualIID(*t.interfaces[j].iid, *c.impls[k].iid);
      if (!found) {
        problem = who + ": interface " + std::to_string(k + 1) + " is not in the library";
        return false;
      }
    }
  }
  // Lookups by GUID return the first match, so a second type with the same GUID could never be
  // reached that way. Interfaces and coclasses are compared together, one pair at a time.
  for (size_t i = 0; i < guids.size(); ++i)
    for (size_t j = i + 1; j < guids.size(); ++j)
      if (IsEqualGUID(*guids[i], *guids[j])) {
        problem = "type library: GUID " + ZvGuidToString(*guids[i]) + " is used twice";
        return false;
      }
  return true;
}

// Takes over the caller's reference to stdole in every outcome: the new library keeps it, or it is
// released on failure. On success out receives the library's initial reference.
HRESULT createLib(const ZvTypeLibDesc* table, TableTypeLib* stdole, TableTypeLib** out) {
  TableTypeLib* lib = new (std::nothrow) TableTypeLib(table);
  if (lib == nullptr) {
    if (stdole != nullptr) stdole->Release();
    return E_OUTOFMEMORY;
  }
  if (!lib->build(stdole)) {  // the library owns stdole from here on
    // Drops the only reference, which destroys the half-built library and its infos and releases
    // stdole with it.
    lib->Release();
    return E_OUTOFMEMORY;
  }
  *out = lib;
  return S_OK;
}

}  // namespace

// Checks the table, then builds a standard library and the requested one on top of it. problem is
// written only for a missing or rejected table, not when memory runs out.
HRESULT ZvCreateTypeLib(const ZvTypeLibDesc* table, ITypeLib** lib, std::string* problem) {
  if (lib == nullptr) return E_INVALIDARG;
  *lib = nullptr;
  std::string why;
  if (table == nullptr) {
    if (problem != nullptr) *problem = "no table";
    return E_INVALIDARG;
  }
  if (!checkTable(*table, why)) {
    if (problem != nullptr) *problem = why;
    return TYPE_E_TYPEMISMATCH;
  }
  TableTypeLib* stdole = nullptr;
  // Each library gets its own instance of the standard one, with a null stdole to end the chain.
  HRESULT hr = createLib(&kStdOle, nullptr, &stdole);
  if (FAILED(hr)) return hr;
  TableTypeLib* result = nullptr;
  hr = createLib(table, stdole, &result);
  // stdole needs no release here, because createLib has already disposed of it.
  if (FAILED(hr)) return hr;
  *lib = result;
  return S_OK;
}
