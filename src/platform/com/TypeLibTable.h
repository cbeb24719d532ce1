// Type libraries described by C++ tables, and the ITypeLib/ITypeInfo built
// from them. A component fills one ZvTypeLibDesc (usually as its TYPELIB
// resource 1) and IDispatch is implemented over it (atl/AtlDispatch.h).
//
//   static const ZvParamDesc kAddParams[] = {
//       {"a", VT_I4, PARAMFLAG_FIN}, {"b", VT_I4, PARAMFLAG_FIN},
//       {"sum", VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
//   static const ZvFuncDesc kWidgetFuncs[] = {
//       {1, INVOKE_FUNC, "Add", "method Add", ZV_PARAMS(kAddParams), ZV_BIND(&IWidget::Add)},
//       {2, INVOKE_PROPERTYGET, "Name", "property Name", ZV_PARAMS(kNameGet), ZV_BIND(&IWidget::get_Name)},
//       {2, INVOKE_PROPERTYPUT, "Name", "property Name", ZV_PARAMS(kNamePut), ZV_BIND(&IWidget::put_Name)}};
//
// Rows are function-table entries in order: for a dual or custom interface
// row i is the slot after IDispatch's seven (IUnknown's three for a custom
// interface), and ZV_BIND names that slot's member, whose C++ signature must
// agree with the row's parameters (an [out] parameter is a pointer to its
// vt; [retval] comes last). Dispinterface rows (events) bind nothing.
// Names are ASCII and match without regard to case.
//
// Invoke over a table: DISPATCH_METHOD finds INVOKE_FUNC rows,
// DISPATCH_PROPERTYGET property gets (both flags: either), PROPERTYPUT needs
// the named argument DISPID_PROPERTYPUT for the value. Arguments arrive in
// reverse order (named ones first); every parameter is required. [in]
// arguments are coerced to the declared type (VariantChangeType;
// VT_BYREF|VT_VARIANT is read through for VARIANT parameters), [out]
// arguments must be VT_BYREF of the declared type, [retval] comes back in
// pVarResult. Errors: DISP_E_MEMBERNOTFOUND, DISP_E_BADPARAMCOUNT,
// DISP_E_PARAMNOTOPTIONAL, DISP_E_PARAMNOTFOUND, DISP_E_TYPEMISMATCH or
// DISP_E_OVERFLOW (with *puArgErr the rgvarg index), and DISP_E_EXCEPTION
// (EXCEPINFO::scode = the member's HRESULT) when the member fails.
#pragma once

#include <string>
#include <utility>

#include "platform/com/Dispatch.h"

struct ZvParamDesc {
  const char* name;
  VARTYPE vt;    // the value's type; [out] parameters are pointers to it
  USHORT flags;  // PARAMFLAG_FIN, PARAMFLAG_FOUT, PARAMFLAG_FRETVAL
};

// One function-table entry seen from a table: calls the member on the
// interface pointer `instance` with `args` (one per parameter, in declared
// order; [out] and [retval] ones VT_BYREF).
struct ZvMemberBinding {
  HRESULT (*call)(void* instance, VARIANT* args);
  const VARTYPE* argTypes;  // what the C++ signature takes, for the table check
  USHORT argCount;
};

struct ZvFuncDesc {
  DISPID dispid;
  INVOKEKIND kind;
  const char* name;
  const char* helpString;  // null: none
  const ZvParamDesc* params;
  USHORT paramCount;
  const ZvMemberBinding* binding;  // null for dispinterface members
  WORD funcFlags;                  // FUNCFLAG_*
};

struct ZvInterfaceDesc {
  const IID* iid;
  const char* name;
  const char* helpString;
  TYPEKIND kind;    // TKIND_INTERFACE (dual or custom) or TKIND_DISPATCH
  WORD typeFlags;   // e.g. TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE
  const ZvFuncDesc* funcs;
  USHORT funcCount;
  bool derivesFromIUnknown = false;  // custom interface on IUnknown instead of IDispatch
};

struct ZvImplTypeDesc {
  const IID* iid;
  INT flags;  // IMPLTYPEFLAG_FDEFAULT, IMPLTYPEFLAG_FSOURCE
};

struct ZvCoclassDesc {
  const CLSID* clsid;
  const char* name;
  const char* helpString;
  WORD typeFlags;  // TYPEFLAG_FCANCREATE, TYPEFLAG_FCONTROL ...
  const ZvImplTypeDesc* impls;
  USHORT implCount;
};

struct ZvTypeLibDesc {
  const GUID* libid;
  const char* name;
  const char* helpString;
  WORD majorVersion;
  WORD minorVersion;
  LCID lcid;
  WORD libFlags;
  const ZvInterfaceDesc* interfaces;
  USHORT interfaceCount;
  const ZvCoclassDesc* coclasses;
  USHORT coclassCount;
};

#define ZV_PARAMS(array) (array), static_cast<USHORT>(sizeof(array) / sizeof((array)[0]))
#define ZV_NO_PARAMS nullptr, 0
#define ZV_BIND(member) (&zvBinding<member>)

// Builds the library; the table must outlive it. Checks the table (unique
// GUIDs, every referenced interface present, parameters against the bound
// signatures, [retval] last); on a fault returns TYPE_E_TYPEMISMATCH (or
// E_INVALIDARG) and describes it in *problem.
HRESULT ZvCreateTypeLib(const ZvTypeLibDesc* table, ITypeLib** lib, std::string* problem = nullptr);

// ---- binding a table row to a function-table member ----
template <class T>
struct ZvArg;
#define ZV_ARG_TYPE(Type, vartype, field)                             \
  template <>                                                         \
  struct ZvArg<Type> {                                                \
    static constexpr VARTYPE vt = vartype;                            \
    static Type get(VARIANT& v) { return static_cast<Type>(v.field); } \
  }
ZV_ARG_TYPE(CHAR, VT_I1, cVal);
ZV_ARG_TYPE(BYTE, VT_UI1, bVal);
ZV_ARG_TYPE(SHORT, VT_I2, iVal);  // VARIANT_BOOL is the same C++ type
ZV_ARG_TYPE(USHORT, VT_UI2, uiVal);
ZV_ARG_TYPE(LONG, VT_I4, lVal);
ZV_ARG_TYPE(ULONG, VT_UI4, ulVal);
ZV_ARG_TYPE(LONGLONG, VT_I8, llVal);
ZV_ARG_TYPE(ULONGLONG, VT_UI8, ullVal);
ZV_ARG_TYPE(FLOAT, VT_R4, fltVal);
ZV_ARG_TYPE(DOUBLE, VT_R8, dblVal);  // DATE is the same C++ type
ZV_ARG_TYPE(BSTR, VT_BSTR, bstrVal);
ZV_ARG_TYPE(IUnknown*, VT_UNKNOWN, punkVal);
ZV_ARG_TYPE(IDispatch*, VT_DISPATCH, pdispVal);
ZV_ARG_TYPE(SAFEARRAY*, VT_ARRAY, parray);  // any VT_ARRAY type
#undef ZV_ARG_TYPE
template <>
struct ZvArg<CY> {
  static constexpr VARTYPE vt = VT_CY;
  static CY get(VARIANT& v) { return v.cyVal; }
};
template <>
struct ZvArg<VARIANT> {
  static constexpr VARTYPE vt = VT_VARIANT;
  static VARIANT get(VARIANT& v) { return v; }
};
template <class T>
struct ZvArg<T*> {
  static constexpr VARTYPE vt = VT_BYREF | ZvArg<T>::vt;
  static T* get(VARIANT& v) { return static_cast<T*>(v.byref); }
};

template <class M>
struct ZvMemberTraits;
template <class I, class... A>
struct ZvMemberTraits<HRESULT (I::*)(A...)> {
  static constexpr USHORT count = sizeof...(A);
  static constexpr VARTYPE types[sizeof...(A) + 1] = {ZvArg<A>::vt..., VT_EMPTY};
  template <auto M, size_t... Is>
  static HRESULT call(void* instance, VARIANT* args, std::index_sequence<Is...>) {
    return (static_cast<I*>(instance)->*M)(ZvArg<A>::get(args[Is])...);
  }
};

template <auto M>
HRESULT zvCallMember(void* instance, VARIANT* args) {
  using Traits = ZvMemberTraits<decltype(M)>;
  return Traits::template call<M>(instance, args, std::make_index_sequence<Traits::count>());
}

template <auto M>
inline constexpr ZvMemberBinding zvBinding = {&zvCallMember<M>, ZvMemberTraits<decltype(M)>::types,
                                              ZvMemberTraits<decltype(M)>::count};
