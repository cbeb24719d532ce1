// ITypeInfo::Invoke over a table: picks the row, lines the arguments up in
// declared order, coerces them, calls the bound function-table entry and
// hands back the [retval].
#include <cstring>
#include <vector>

#include "platform/com/TypeLibInternal.h"

namespace {

// Finds the row whose dispid and kind both fit the flags. A property's get and put share a dispid,
// so the kind decides between them, and the first fitting row in table order wins.
const ZvFuncDesc* pickRow(const ZvInterfaceDesc& itf, MEMBERID memid, WORD flags, bool& known) {
  known = false;
  for (USHORT i = 0; i < itf.funcCount; ++i) {
    const ZvFuncDesc& f = itf.funcs[i];
    if (f.dispid != memid) continue;
    known = true;
    if ((flags & DISPATCH_PROPERTYPUT) && f.kind == INVOKE_PROPERTYPUT) return &f;
    if ((flags & DISPATCH_PROPERTYPUTREF) && f.kind == INVOKE_PROPERTYPUTREF) return &f;
    // Once a put is requested, method and get rows are out of the running, even if the caller also
    // set those flags.
    if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) continue;
    if ((flags & DISPATCH_METHOD) && f.kind == INVOKE_FUNC) return &f;
    if ((flags & DISPATCH_PROPERTYGET) && f.kind == INVOKE_PROPERTYGET) return &f;
  }
  return nullptr;
}

void setArgError(UINT* argError, UINT index) {
  if (argError != nullptr) *argError = index;
}

}  // namespace

namespace zvtl {

// Checks the call, maps each parameter to an rgvarg index, builds the argument array in declared
// order and calls the binding. Argument errors are found before the call, so the object is not
// touched when one is reported.
HRESULT invokeTableMember(const ZvInterfaceDesc& itf, void* instance, MEMBERID memid, WORD flags, DISPPARAMS* dp,
                          VARIANT* result, EXCEPINFO* exception, UINT* argError) {
  if (itf.kind == TKIND_DISPATCH)  // a pure dispinterface: the object dispatches itself
    return static_cast<IDispatch*>(instance)->Invoke(memid, IID_NULL, LOCALE_USER_DEFAULT, flags, dp, result,
                                                     exception, argError);
  if (dp == nullptr) return E_INVALIDARG;
  if ((dp->cArgs != 0 && dp->rgvarg == nullptr) || dp->cNamedArgs > dp->cArgs ||
      (dp->cNamedArgs != 0 && dp->rgdispidNamedArgs == nullptr))
    return E_INVALIDARG;
  bool known = false;
  const ZvFuncDesc* f = pickRow(itf, memid, flags, known);
  if (f == nullptr || f->binding == nullptr) return DISP_E_MEMBERNOTFOUND;

  bool put = f->kind == INVOKE_PROPERTYPUT || f->kind == INVOKE_PROPERTYPUTREF;
  USHORT n = f->paramCount;
  // A [retval] is not passed by the caller: it is left out of the expected count and is supplied
  // from a local below.
  bool hasRetval = n != 0 && (f->params[n - 1].flags & PARAMFLAG_FRETVAL);
  UINT inCount = hasRetval ? n - 1u : n;
  if (put) {
    bool named = false;
    // A put must mark its new value with DISPID_PROPERTYPUT, otherwise the value could not be told
    // from an index argument.
    for (UINT j = 0; j < dp->cNamedArgs; ++j) named = named || dp->rgdispidNamedArgs[j] == DISPID_PROPERTYPUT;
    if (!named) return DISP_E_PARAMNOTOPTIONAL;
  }
  if (dp->cArgs != inCount) return DISP_E_BADPARAMCOUNT;

  // rgvarg index of each parameter: named arguments first, then the positional
  // ones from the end of the array backwards.
  std::vector<int> source(inCount, -1);
  // rgvarg holds positional arguments in reverse. For a put with two indexes, cArgs is 3 and
  // cNamedArgs 1: parameter 0 comes from rgvarg[2], parameter 1 from rgvarg[1], and the named
  // value in rgvarg[0] goes to parameter 2.
  UINT positional = dp->cArgs - dp->cNamedArgs;
  for (UINT i = 0; i < positional; ++i) source[i] = static_cast<int>(dp->cArgs - 1 - i);
  for (UINT j = 0; j < dp->cNamedArgs; ++j) {
    DISPID id = dp->rgdispidNamedArgs[j];
    UINT p;
    if (id == DISPID_PROPERTYPUT && put)
      p = inCount - 1;
    else if (id >= 0 && static_cast<UINT>(id) < inCount)
      p = static_cast<UINT>(id);
    else {
      setArgError(argError, j);
      return DISP_E_PARAMNOTFOUND;
    }
    // The same parameter was given twice. Since cArgs equals inCount, refusing duplicates also
    // guarantees that no entry of source is still -1 after the loop.
    if (source[p] != -1) {
      setArgError(argError, j);
      return DISP_E_PARAMNOTFOUND;
    }
    source[p] = static_cast<int>(j);
  }

  // args is what the callee sees and only borrows its contents, so it is never cleared; temps owns
  // the converted values.
  std::vector<VARIANT> args(n), temps(n);
  for (USHORT i = 0; i < n; ++i) {
    VariantInit(&args[i]);
    VariantInit(&temps[i]);
  }
  auto clearTemps = [&] {
    for (VARIANT& t : temps) VariantClear(&t);
  };
  for (UINT p = 0; p < inCount; ++p) {
    const ZvParamDesc& d = f->params[p];
    UINT from = static_cast<UINT>(source[p]);
    const VARIANT* a = &dp->rgvarg[from];
    if (d.flags & PARAMFLAG_FOUT) {
      // An [out] argument must already point to exactly the declared type. Converting it would
      // make the callee write into a temporary, and the caller's variable would miss the result.
      if (a->vt != (VT_BYREF | d.vt) || a->byref == nullptr) {
        clearTemps();
        setArgError(argError, from);
        return DISP_E_TYPEMISMATCH;
      }
      args[p] = *a;
    } else if (d.vt == VT_VARIANT) {
      // A VARIANT parameter takes the argument as it is, after one level of reference is removed.
      if (a->vt == (VT_BYREF | VT_VARIANT) && a->pvarVal != nullptr) a = a->pvarVal;
      args[p] = *a;
    } else if (a->vt == d.vt) {
      args[p] = *a;
    } else {
      HRESULT hr = VariantChangeType(&temps[p], a, 0, d.vt);
      if (FAILED(hr)) {
        clearTemps();
        setArgError(argError, from);
        return hr;
      }
      args[p] = temps[p];
    }
  }

  VARIANT ret;
  VariantInit(&ret);
  if (hasRetval) {
    const ZvParamDesc& d = f->params[n - 1];
    VARIANT& slot = args[n - 1];
    // The callee writes the [retval] through this pointer: to the whole VARIANT for VT_VARIANT,
    // otherwise to the data part of ret, whose type is set beforehand.
    slot.vt = VT_BYREF | d.vt;
    if (d.vt == VT_VARIANT) {
      slot.pvarVal = &ret;
    } else {
      ret.vt = d.vt;
      slot.byref = &ret.llVal;
    }
  }

  HRESULT hr = f->binding->call(instance, args.data());
  // The temporaries can go only now, because args shares their strings and objects during the
  // call.
  clearTemps();
  if (FAILED(hr)) {
    VariantClear(&ret);
    if (exception != nullptr) {
      std::memset(exception, 0, sizeof *exception);
      // The member's own failure code travels in scode, while the caller of Invoke sees
      // DISP_E_EXCEPTION.
      exception->scode = hr;
    }
    return DISP_E_EXCEPTION;
  }
  if (result != nullptr) {
    *result = ret;  // the caller owns it now (VT_EMPTY without a [retval])
  } else {
    VariantClear(&ret);
  }
  return S_OK;
}

}  // namespace zvtl

// Calls a member by name with arguments in natural order. The object resolves the name first, and
// a failure there is returned unchanged.
HRESULT ZvDispatchInvoke(IDispatch* object, LPCOLESTR name, WORD flags, VARIANT* args, UINT argCount,
                         VARIANT* result, EXCEPINFO* exception) {
  if (object == nullptr || name == nullptr || (argCount != 0 && args == nullptr)) return E_INVALIDARG;
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR names[1] = {const_cast<LPOLESTR>(name)};
  HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (FAILED(hr)) return hr;
  std::vector<VARIANT> reversed(argCount);
  // Shallow copies in the order Invoke expects; the caller still owns the arguments. The last one
  // lands in reversed[0], which is where a put's named value has to be.
  for (UINT i = 0; i < argCount; ++i) reversed[i] = args[argCount - 1 - i];
  DISPID putId = DISPID_PROPERTYPUT;
  DISPPARAMS dp = {reversed.data(), nullptr, argCount, 0};
  if (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
    dp.rgdispidNamedArgs = &putId;
    dp.cNamedArgs = argCount != 0 ? 1 : 0;
  }
  UINT argError = 0;
  if (result != nullptr) VariantInit(result);
  return object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &dp, result, exception, &argError);
}
