// Type libraries from tables: their content as ITypeLib/ITypeInfo show it,
// ITypeInfo::Invoke through the bound function table, and the table checks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/TypeLibTable.h"

namespace {

// These four identifiers differ only in their last byte, so a lookup that compared less than the
// whole GUID would mix them up.
inline constexpr GUID kLibid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
inline constexpr IID IID_ICalc = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
inline constexpr IID DIID_CalcEvents = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03}};
inline constexpr CLSID CLSID_Calc = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x04}};

// Declaration order fixes the function-table slots: IDispatch fills 0 to 6, then Mul is 7, Split
// 8, get_Label 9, put_Label 10 and Sum 11. kCalcFuncs lists the members in the same order, and the
// offsets expected below count on it, so change both together.
struct ICalc : IDispatch {
  virtual HRESULT Mul(LONG a, LONG b, LONG* product) = 0;
  virtual HRESULT Split(LONG v, LONG* high, LONG* low) = 0;
  virtual HRESULT get_Label(BSTR* label) = 0;
  virtual HRESULT put_Label(BSTR label) = 0;
  virtual HRESULT Sum(SAFEARRAY* values, DOUBLE* total) = 0;
};

// Records dispatch calls: the instance a dispinterface's Invoke goes to.
class Calc : public ICalc {
 public:
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The fixture holds the object as a plain member, so counting is not needed and Release must not
  // destroy it.
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // Runs no member: it only notes what arrived and leaves the result untouched. The argument block
  // is read without a check, so callers must pass one.
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* dp, VARIANT*, EXCEPINFO*, UINT*) override {
    dispatched.push_back(id);
    lastFlags = flags;
    lastArgs = dp->cArgs;
    return S_OK;
  }
  HRESULT Mul(LONG a, LONG b, LONG* product) override {
    *product = a * b;
    return S_OK;
  }
  // The value 0x12345678 splits into high 0x1234 and low 0x5678. The mask keeps the low half
  // between 0 and 65535 whatever the sign of the input.
  HRESULT Split(LONG v, LONG* high, LONG* low) override {
    *high = v >> 16;
    *low = v & 0xFFFF;
    return S_OK;
  }
  // Hands out a newly allocated string that the caller owns and must free, directly or by clearing
  // the VARIANT that received it.
  HRESULT get_Label(BSTR* label) override {
    *label = SysAllocString(label_.c_str());
    return S_OK;
  }
  // Copies the characters, since the BSTR still belongs to the caller after the call.
  HRESULT put_Label(BSTR label) override {
    label_.assign(label, SysStringLen(label));
    return S_OK;
  }
  // Reads the first dimension straight from the data pointer as doubles, so the array must be
  // one-dimensional and of VT_R8. An array without elements gives 0.
  HRESULT Sum(SAFEARRAY* values, DOUBLE* total) override {
    *total = 0;
    for (ULONG i = 0; i < values->rgsabound[0].cElements; ++i) *total += static_cast<DOUBLE*>(values->pvData)[i];
    return S_OK;
  }
  // Grows by one id for each call that reaches Invoke, which lets a test tell dispatched calls
  // from calls made through the function table.
  std::vector<DISPID> dispatched;
  WORD lastFlags = 0;
  UINT lastArgs = 0;

 private:
  std::u16string label_;
};

// An [out] parameter is listed with the type it points to, not with the pointer: product is VT_I4
// here although Mul takes a LONG*. The PARAMFLAG_FOUT flag stands for the extra level, and
// PARAMFLAG_FRETVAL marks the value that Invoke hands back as its result.
const ZvParamDesc kMul[] = {{"a", VT_I4, PARAMFLAG_FIN}, {"b", VT_I4, PARAMFLAG_FIN},
                            {"product", VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
const ZvParamDesc kSplit[] = {{"v", VT_I4, PARAMFLAG_FIN}, {"high", VT_I4, PARAMFLAG_FOUT},
                              {"low", VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
const ZvParamDesc kLabelGet[] = {{"label", VT_BSTR, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
const ZvParamDesc kLabelPut[] = {{"label", VT_BSTR, PARAMFLAG_FIN}};
// The array type is written as a VARIANT type here, but a function description shows it as
// VT_SAFEARRAY with the element type VT_R8 behind it.
const ZvParamDesc kSum[] = {{"values", VT_ARRAY | VT_R8, PARAMFLAG_FIN},
                            {"total", VT_R8, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
// The getter and the setter share id 3 and the name Label, so only the invoke kind tells them
// apart, yet each fills a slot of its own. ZV_BIND ties an entry to its member, whose parameters
// must agree with the listed ones or the whole library is refused. Sum has no help text, which
// covers the null documentation case.
const ZvFuncDesc kCalcFuncs[] = {
    {1, INVOKE_FUNC, "Mul", "method Mul", ZV_PARAMS(kMul), ZV_BIND(&ICalc::Mul), 0},
    {2, INVOKE_FUNC, "Split", "method Split", ZV_PARAMS(kSplit), ZV_BIND(&ICalc::Split), 0},
    {3, INVOKE_PROPERTYGET, "Label", "property Label", ZV_PARAMS(kLabelGet), ZV_BIND(&ICalc::get_Label), 0},
    {3, INVOKE_PROPERTYPUT, "Label", "property Label", ZV_PARAMS(kLabelPut), ZV_BIND(&ICalc::put_Label), 0},
    {4, INVOKE_FUNC, "Sum", nullptr, ZV_PARAMS(kSum), ZV_BIND(&ICalc::Sum), 0},
};
const ZvParamDesc kDone[] = {{"code", VT_I4, PARAMFLAG_FIN}, {"abort", VT_I4, PARAMFLAG_FOUT}};
// The binding is null because a dispinterface has no function table of its own; a bound entry here
// would make the library creation fail.
const ZvFuncDesc kEventFuncs[] = {{7, INVOKE_FUNC, "Done", "method Done", ZV_PARAMS(kDone), nullptr, 0}};
const WORD kDual = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
// The last number in each row is the length of its function array, so it must change along with
// that array. Row order also sets the type index: ICalc is 0 and CalcEvents is 1.
const ZvInterfaceDesc kInterfaces[] = {
    {&IID_ICalc, "ICalc", "ICalc Interface", TKIND_INTERFACE, kDual, kCalcFuncs, 5},
    {&DIID_CalcEvents, "CalcEvents", "CalcEvents Interface", TKIND_DISPATCH, 0, kEventFuncs, 1},
};
// Both interfaces must also appear in kInterfaces, or the coclass is refused. The source flag
// marks the events as calls the class makes rather than receives.
const ZvImplTypeDesc kImpls[] = {{&IID_ICalc, IMPLTYPEFLAG_FDEFAULT},
                                 {&DIID_CalcEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};
const ZvCoclassDesc kCoclasses[] = {{&CLSID_Calc, "Calc", "Calculator", TYPEFLAG_FCANCREATE, kImpls, 2}};
// Coclasses are numbered after the interfaces, so with two interfaces Calc has type index 2. The
// counts 2 and 1 must match the arrays before them.
const ZvTypeLibDesc kLib = {&kLibid, "CALCLib", "Calculator 1.0", 1, 2, 0x409, 0, kInterfaces, 2, kCoclasses, 1};

// Frees its argument, so a returned name can be converted right inside an expectation but must not
// be used afterwards.
std::string utf8(BSTR s) {
  std::string out;
  ZvBstrToUtf8(s, out);
  SysFreeString(s);
  return out;
}

// Gives each test a freshly built library, the type info of ICalc and an object to call. The two
// interface pointers are owned references that TearDown gives back.
class TypeLibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string problem;
    ASSERT_EQ(ZvCreateTypeLib(&kLib, &lib, &problem), S_OK) << problem;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(IID_ICalc, &calc), S_OK);
  }
  // TearDown runs even when an assertion in SetUp has failed, so either pointer may still be null
  // here.
  void TearDown() override {
    if (calc != nullptr) calc->Release();
    if (lib != nullptr) lib->Release();
  }
  ITypeLib* lib = nullptr;
  ITypeInfo* calc = nullptr;
  Calc object;
};

TEST_F(TypeLibTest, LibraryListsItsTypesWithTheirAttributes) {
  // Two interfaces and one coclass make three types, with valid indexes 0 to 2.
  EXPECT_EQ(lib->GetTypeInfoCount(), 3u);
  TYPEKIND kinds[3];
  for (UINT i = 0; i < 3; ++i) ASSERT_EQ(lib->GetTypeInfoType(i, &kinds[i]), S_OK);
  EXPECT_EQ(kinds[0], TKIND_INTERFACE);
  EXPECT_EQ(kinds[1], TKIND_DISPATCH);
  EXPECT_EQ(kinds[2], TKIND_COCLASS);
  TLIBATTR* la = nullptr;
  ASSERT_EQ(lib->GetLibAttr(&la), S_OK);
  EXPECT_TRUE(IsEqualGUID(la->guid, kLibid));
  EXPECT_EQ(la->wMajorVerNum, 1);
  EXPECT_EQ(la->wMinorVerNum, 2);
  EXPECT_EQ(la->lcid, 0x409u);
  // Each attribute block goes back to the object that handed it out, after its last use.
  lib->ReleaseTLibAttr(la);
  BSTR name = nullptr, doc = nullptr;
  // Index -1 asks for the library itself, while 0 and up ask for a type.
  ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(utf8(name), "CALCLib");
  EXPECT_EQ(utf8(doc), "Calculator 1.0");
  ASSERT_EQ(lib->GetDocumentation(2, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(utf8(name), "Calc");
  EXPECT_EQ(utf8(doc), "Calculator");
  BOOL found = FALSE;
  // The search ignores case and covers members as well as types: "split" matches the method Split
  // of ICalc.
  EXPECT_EQ(lib->IsName(const_cast<LPOLESTR>(u"split"), 0, &found), S_OK);
  EXPECT_TRUE(found);
  EXPECT_EQ(lib->IsName(const_cast<LPOLESTR>(u"divide"), 0, &found), S_OK);
  EXPECT_FALSE(found);
  ITypeInfo* none = nullptr;
  EXPECT_EQ(lib->GetTypeInfo(3, &none), TYPE_E_ELEMENTNOTFOUND);

  TYPEATTR* ta = nullptr;
  ASSERT_EQ(calc->GetTypeAttr(&ta), S_OK);
  EXPECT_TRUE(IsEqualIID(ta->guid, IID_ICalc));
  EXPECT_EQ(ta->cFuncs, 5);
  EXPECT_EQ(ta->cImplTypes, 1);
  // The table size counts the 7 inherited slots, 3 of IUnknown and 4 of IDispatch, plus the 5
  // members. The function count above it covers only the interface's own members.
  EXPECT_EQ(ta->cbSizeVft, (7 + 5) * sizeof(void*));
  EXPECT_EQ(ta->wTypeFlags, kDual);
  calc->ReleaseTypeAttr(ta);
  ITypeLib* owner = nullptr;
  // Starts at a value that is no valid index, so the 0 expected below must have been written by
  // the call.
  UINT index = 9;
  ASSERT_EQ(calc->GetContainingTypeLib(&owner, &index), S_OK);
  EXPECT_EQ(owner, lib);
  EXPECT_EQ(index, 0u);
  owner->Release();

  // The base is the standard library's IDispatch, on IUnknown.
  HREFTYPE ref;
  ASSERT_EQ(calc->GetRefTypeOfImplType(0, &ref), S_OK);
  ITypeInfo* base = nullptr;
  ASSERT_EQ(calc->GetRefTypeInfo(ref, &base), S_OK);
  ASSERT_EQ(base->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(utf8(name), "IDispatch");
  ASSERT_EQ(base->GetTypeAttr(&ta), S_OK);
  EXPECT_EQ(ta->cFuncs, 4);
  EXPECT_TRUE(IsEqualIID(ta->guid, IID_IDispatch));
  base->ReleaseTypeAttr(ta);
  // A reference handle is resolved by the type info that issued it, so the step up to IUnknown
  // goes through base and not through calc.
  ASSERT_EQ(base->GetRefTypeOfImplType(0, &ref), S_OK);
  ITypeInfo* root = nullptr;
  ASSERT_EQ(base->GetRefTypeInfo(ref, &root), S_OK);
  ASSERT_EQ(root->GetTypeAttr(&ta), S_OK);
  EXPECT_TRUE(IsEqualIID(ta->guid, IID_IUnknown));
  EXPECT_EQ(ta->cFuncs, 3);
  EXPECT_EQ(ta->cImplTypes, 0);
  root->ReleaseTypeAttr(ta);
  // IUnknown is the end of the chain, so asking for its base is an error rather than an empty
  // result.
  EXPECT_EQ(root->GetRefTypeOfImplType(0, &ref), TYPE_E_ELEMENTNOTFOUND);
  root->Release();
  base->Release();
}

TEST_F(TypeLibTest, FunctionDescriptionsGiveSlotsPointersAndFlags) {
  FUNCDESC* fd = nullptr;
  // The argument is a position in the table, not a member id: position 1 is Split, whose id is 2.
  // Its slot is 7 + 1 = 8, which is byte offset 64 with 8-byte pointers.
  ASSERT_EQ(calc->GetFuncDesc(1, &fd), S_OK);
  EXPECT_EQ(fd->memid, 2);
  EXPECT_EQ(fd->invkind, INVOKE_FUNC);
  EXPECT_EQ(fd->funckind, FUNC_PUREVIRTUAL);
  EXPECT_EQ(fd->oVft, static_cast<SHORT>((7 + 1) * sizeof(void*)));
  EXPECT_EQ(fd->cParams, 3);
  // The description follows the function-table form, so the return type is HRESULT and the
  // [retval] value stays in the list as the third parameter.
  EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_HRESULT);
  EXPECT_EQ(fd->lprgelemdescParam[0].tdesc.vt, VT_I4);
  EXPECT_EQ(fd->lprgelemdescParam[0].paramdesc.wParamFlags, PARAMFLAG_FIN);
  // The table says VT_I4 with the [out] flag, and the description turns that into a pointer to
  // VT_I4.
  EXPECT_EQ(fd->lprgelemdescParam[1].tdesc.vt, VT_PTR);
  EXPECT_EQ(fd->lprgelemdescParam[1].tdesc.lptdesc->vt, VT_I4);
  EXPECT_EQ(fd->lprgelemdescParam[2].paramdesc.wParamFlags, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL);
  calc->ReleaseFuncDesc(fd);
  ASSERT_EQ(calc->GetFuncDesc(4, &fd), S_OK);
  EXPECT_EQ(fd->lprgelemdescParam[0].tdesc.vt, VT_SAFEARRAY);
  EXPECT_EQ(fd->lprgelemdescParam[0].tdesc.lptdesc->vt, VT_R8);
  calc->ReleaseFuncDesc(fd);
  EXPECT_EQ(calc->GetFuncDesc(5, &fd), TYPE_E_ELEMENTNOTFOUND);

  BSTR names[4] = {};
  UINT count = 0;
  // The member's own name comes first and its parameters follow in order, so Split needs 1 + 3 = 4
  // entries, exactly the room given.
  ASSERT_EQ(calc->GetNames(2, names, 4, &count), S_OK);
  ASSERT_EQ(count, 4u);
  EXPECT_EQ(utf8(names[0]), "Split");
  EXPECT_EQ(utf8(names[1]), "v");
  EXPECT_EQ(utf8(names[2]), "high");
  EXPECT_EQ(utf8(names[3]), "low");
  BSTR name = nullptr, doc = nullptr;
  ASSERT_EQ(calc->GetDocumentation(3, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(utf8(name), "Label");
  EXPECT_EQ(utf8(doc), "property Label");
  ASSERT_EQ(calc->GetDocumentation(4, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(utf8(name), "Sum");
  EXPECT_EQ(doc, nullptr);
  EXPECT_EQ(calc->GetDocumentation(99, &name, &doc, nullptr, nullptr), TYPE_E_ELEMENTNOTFOUND);

  LPOLESTR ask[2] = {const_cast<LPOLESTR>(u"SPLIT"), const_cast<LPOLESTR>(u"High")};
  MEMBERID ids[2];
  // The first name picks the member and the others are its parameters, matched without regard to
  // case. A parameter's id is its position from 0, so "High" gives 1.
  ASSERT_EQ(calc->GetIDsOfNames(ask, 2, ids), S_OK);
  EXPECT_EQ(ids[0], 2);
  EXPECT_EQ(ids[1], 1);

  ITypeInfo* events = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(DIID_CalcEvents, &events), S_OK);
  ASSERT_EQ(events->GetFuncDesc(0, &fd), S_OK);
  // A dispinterface member is reached by id alone, so it has no table offset and shows its
  // declared return type, void, instead of HRESULT.
  EXPECT_EQ(fd->funckind, FUNC_DISPATCH);
  EXPECT_EQ(fd->oVft, 0);
  EXPECT_EQ(fd->elemdescFunc.tdesc.vt, VT_VOID);
  EXPECT_EQ(fd->memid, 7);
  events->ReleaseFuncDesc(fd);
  events->Release();
}

TEST_F(TypeLibTest, InvokeCallsTheBoundMembersWithOutAndRetvalArguments) {
  LONG high = 0;
  // Arguments are stored last to first: args[1] is v and args[0] is the reference for high. The
  // [retval] parameter low is not passed at all; it comes back in result.
  VARIANT args[2];
  VariantInit(&args[0]);
  args[0].vt = VT_BYREF | VT_I4;
  args[0].plVal = &high;
  VariantInit(&args[1]);
  args[1].vt = VT_I4;
  args[1].lVal = 0x12345678;
  DISPPARAMS dp = {args, nullptr, 2, 0};
  VARIANT result;
  VariantInit(&result);
  UINT argErr = 0;
  ASSERT_EQ(calc->Invoke(static_cast<ICalc*>(&object), 2, DISPATCH_METHOD, &dp, &result, nullptr, &argErr), S_OK);
  EXPECT_EQ(high, 0x1234);
  EXPECT_EQ(result.vt, VT_I4);
  EXPECT_EQ(result.lVal, 0x5678);
  // An [out] argument must be a reference of its type.
  args[0].vt = VT_I4;
  EXPECT_EQ(calc->Invoke(static_cast<ICalc*>(&object), 2, DISPATCH_METHOD, &dp, &result, nullptr, &argErr),
            DISP_E_TYPEMISMATCH);
  // The index refers to the reversed array, so 0 names args[0], the argument for high.
  EXPECT_EQ(argErr, 0u);

  // The sum is 1.5 + 2.25 - 1 = 2.75. All these values are exact in binary, so comparing for
  // equality works.
  SAFEARRAY* values = SafeArrayCreateVector(VT_R8, 0, 3);
  double* d = static_cast<double*>(values->pvData);
  d[0] = 1.5;
  d[1] = 2.25;
  d[2] = -1;
  VARIANT arr;
  VariantInit(&arr);
  arr.vt = VT_ARRAY | VT_R8;
  arr.parray = values;
  DISPPARAMS sum = {&arr, nullptr, 1, 0};
  ASSERT_EQ(calc->Invoke(static_cast<ICalc*>(&object), 4, DISPATCH_METHOD, &sum, &result, nullptr, &argErr), S_OK);
  EXPECT_EQ(result.vt, VT_R8);
  EXPECT_EQ(result.dblVal, 2.75);
  // The VARIANT owns the array, so clearing it frees the array as well; values must not be used
  // after this.
  VariantClear(&arr);

  // Property put and get; with no result wanted, the [retval] is freed.
  VARIANT label;
  VariantInit(&label);
  label.vt = VT_I4;
  label.lVal = 31;  // coerced to text
  // A property put passes the new value as a named argument with this special id, hence the count
  // of one named argument in the next line.
  DISPID putId = DISPID_PROPERTYPUT;
  DISPPARAMS put = {&label, &putId, 1, 1};
  ASSERT_EQ(calc->Invoke(static_cast<ICalc*>(&object), 3, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, &argErr),
            S_OK);
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  ASSERT_EQ(calc->Invoke(static_cast<ICalc*>(&object), 3, DISPATCH_PROPERTYGET, &none, &result, nullptr, &argErr),
            S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(std::u16string(result.bstrVal), u"31");
  VariantClear(&result);
  ASSERT_EQ(calc->Invoke(static_cast<ICalc*>(&object), 3, DISPATCH_PROPERTYGET, &none, nullptr, nullptr, &argErr),
            S_OK);
  // Id 3 exists, but only as a getter and a setter, so the call kind decides and a method call
  // finds nothing.
  EXPECT_EQ(calc->Invoke(static_cast<ICalc*>(&object), 3, DISPATCH_METHOD, &none, &result, nullptr, &argErr),
            DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(calc->Invoke(static_cast<ICalc*>(&object), 3, DISPATCH_METHOD, nullptr, &result, nullptr, &argErr),
            E_INVALIDARG);

  // A dispinterface's members go to the instance's own IDispatch::Invoke.
  ITypeInfo* events = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(DIID_CalcEvents, &events), S_OK);
  // By now args[0] is a plain VT_I4, which Split would refuse for an [out] parameter. It does no
  // harm here because Calc::Invoke only records the number of arguments.
  DISPPARAMS two = {args, nullptr, 2, 0};
  EXPECT_EQ(events->Invoke(static_cast<IDispatch*>(&object), 7, DISPATCH_METHOD, &two, nullptr, nullptr, &argErr),
            S_OK);
  events->Release();
  // Exactly one entry also shows that the earlier calls on ICalc went through the function table
  // and never reached Calc::Invoke.
  ASSERT_EQ(object.dispatched.size(), 1u);
  EXPECT_EQ(object.dispatched[0], 7);
  EXPECT_EQ(object.lastArgs, 2u);
}

// Tables with one fault each.
struct IBad : IDispatch {
  // Only the signatures matter, since each table below is refused before a call could be made and
  // no class implements this interface.
  virtual HRESULT Take(LONG v) = 0;
  virtual HRESULT Give(LONG* v) = 0;
};
const ZvParamDesc kTakeText[] = {{"v", VT_BSTR, PARAMFLAG_FIN}};
const ZvParamDesc kTakeLong[] = {{"v", VT_I4, PARAMFLAG_FIN}};
const ZvParamDesc kTwo[] = {{"a", VT_I4, PARAMFLAG_FIN}, {"b", VT_I4, PARAMFLAG_FIN}};
const ZvParamDesc kRetvalFirst[] = {{"v", VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}, {"w", VT_I4, PARAMFLAG_FIN}};
const ZvParamDesc kGiveIn[] = {{"v", VT_I4, PARAMFLAG_FIN}};
const ZvParamDesc kGiveRet[] = {{"v", VT_I4, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}};
const ZvFuncDesc kWrongType[] = {{1, INVOKE_FUNC, "Take", nullptr, ZV_PARAMS(kTakeText), ZV_BIND(&IBad::Take), 0}};
const ZvFuncDesc kWrongCount[] = {{1, INVOKE_FUNC, "Take", nullptr, ZV_PARAMS(kTwo), ZV_BIND(&IBad::Take), 0}};
// This table also lists one parameter more than Take has, so the expected message shows that the
// [retval] position is reported ahead of the count.
const ZvFuncDesc kRetvalNotLast[] = {
    {1, INVOKE_FUNC, "Take", nullptr, ZV_PARAMS(kRetvalFirst), ZV_BIND(&IBad::Take), 0}};
// The member takes a LONG*, type 0x4003, which is VT_BYREF (0x4000) with VT_I4 (3). Without the
// [out] flag the table says plain 0x3.
const ZvFuncDesc kOutAsIn[] = {{1, INVOKE_FUNC, "Give", nullptr, ZV_PARAMS(kGiveIn), ZV_BIND(&IBad::Give), 0}};
const ZvFuncDesc kUnbound[] = {{1, INVOKE_FUNC, "Take", nullptr, ZV_PARAMS(kTakeLong), nullptr, 0}};
// The parameter list fits Give, so the only fault is a property put that returns a value.
const ZvFuncDesc kPutWithRetval[] = {
    {1, INVOKE_PROPERTYPUT, "Give", nullptr, ZV_PARAMS(kGiveRet), ZV_BIND(&IBad::Give), 0}};
// The same entry would pass in an ordinary interface; it is wrong only because the case lists it
// under a dispinterface.
const ZvFuncDesc kBoundEvent[] = {{1, INVOKE_FUNC, "Take", nullptr, ZV_PARAMS(kTakeLong), ZV_BIND(&IBad::Take), 0}};

struct BadCase {
  // One table of a single function, the kind of interface to place it in and the start of the
  // message expected for it.
  const ZvFuncDesc* funcs;
  TYPEKIND kind;
  const char* problem;
};

TEST(TypeLibTableCheckTest, RefusesTablesThatDisagreeWithTheirMembers) {
  const BadCase cases[] = {
      {kWrongType, TKIND_INTERFACE, "IBad.Take: parameter 1 is 0x8 in the table, the member takes 0x3"},
      {kWrongCount, TKIND_INTERFACE, "IBad.Take: the table lists 2 parameters, the member takes 1"},
      {kRetvalNotLast, TKIND_INTERFACE, "IBad.Take: [retval] must be the last parameter"},
      {kOutAsIn, TKIND_INTERFACE, "IBad.Give: parameter 1 is 0x3 in the table, the member takes 0x4003"},
      {kUnbound, TKIND_INTERFACE, "IBad.Take: no function-table binding"},
      {kPutWithRetval, TKIND_INTERFACE, "IBad.Give: a property put takes its value and returns nothing"},
      {kBoundEvent, TKIND_DISPATCH, "IBad.Take: dispinterface members bind no function-table entry"},
  };
  for (const BadCase& c : cases) {
    const ZvInterfaceDesc itf[] = {{&IID_ICalc, "IBad", nullptr, c.kind, 0, c.funcs, 1}};
    const ZvTypeLibDesc table = {&kLibid, "BadLib", nullptr, 1, 0, 0, 0, itf, 1, nullptr, 0};
    // Starts as a non-null marker, so the null expected below proves that a failed creation clears
    // the output.
    ITypeLib* lib = reinterpret_cast<ITypeLib*>(1);
    std::string problem;
    EXPECT_EQ(ZvCreateTypeLib(&table, &lib, &problem), TYPE_E_TYPEMISMATCH) << c.problem;
    EXPECT_EQ(lib, nullptr);
    // Compares only the beginning, so the message may go on with further detail.
    EXPECT_EQ(problem.substr(0, std::string(c.problem).size()), c.problem);
  }
  // Two types with one GUID; a coclass naming an interface the library lacks.
  const ZvInterfaceDesc twins[] = {{&IID_ICalc, "A", nullptr, TKIND_DISPATCH, 0, nullptr, 0},
                                   {&IID_ICalc, "B", nullptr, TKIND_DISPATCH, 0, nullptr, 0}};
  const ZvTypeLibDesc twinLib = {&kLibid, "TwinLib", nullptr, 1, 0, 0, 0, twins, 2, nullptr, 0};
  ITypeLib* lib = nullptr;
  std::string problem;
  EXPECT_EQ(ZvCreateTypeLib(&twinLib, &lib, &problem), TYPE_E_TYPEMISMATCH);
  EXPECT_NE(problem.find("is used twice"), std::string::npos) << problem;
  const ZvImplTypeDesc stray[] = {{&DIID_CalcEvents, IMPLTYPEFLAG_FDEFAULT}};
  const ZvCoclassDesc cls[] = {{&CLSID_Calc, "C", nullptr, 0, stray, 1}};
  // The count of 1 takes in only the first twin, so the duplicate check has nothing to report and
  // the missing CalcEvents is the fault found. The message counts the coclass's interfaces from 1.
  const ZvTypeLibDesc strayLib = {&kLibid, "StrayLib", nullptr, 1, 0, 0, 0, twins, 1, cls, 1};
  EXPECT_EQ(ZvCreateTypeLib(&strayLib, &lib, &problem), TYPE_E_TYPEMISMATCH);
  EXPECT_EQ(problem, "C: interface 1 is not in the library");
  EXPECT_EQ(ZvCreateTypeLib(nullptr, &lib, &problem), E_INVALIDARG);
}

}  // namespace
