// The COM runtime end to end: a server library built by the test is
// registered into a temporary hive, created by ProgID through the registry
// and dlopen, called through its function table and through IDispatch, its
// events received through a connection point, and unregistered without a trace.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatformTestUtil.h"
#include "platform/WinGdi.h"
#include "platform/WinModule.h"
#include "platform/atl/AtlBase.h"
#include "platform/com/ComActivation.h"
#include "platform/com/ComStream.h"
#include "platform/com/ConnectionPoints.h"
#include "platform/com/OleControl.h"
#include "platform/com/RegistryTools.h"
#include "platform/comserver/TestComServer.h"

using zvatl::CComPtr;

namespace {

// The path comes from the build and may be relative or lead through a symbolic link, so registry
// expectations compare against serverPath() instead. Loading the library uses this string as it
// is.
const char* const kServer = ZV_TEST_COMSERVER;
// The four identifiers differ only in their last digits: 02 is the class, 01 the type library, 03
// the interface and 04 the event interface. They are kept as text because the registry stores them
// in this braced form.
const std::string kClsid = "{6D1F3A10-2B4C-4E8A-9F01-112233445502}";
const std::string kLibid = "{6D1F3A10-2B4C-4E8A-9F01-112233445501}";
const std::string kIid = "{6D1F3A10-2B4C-4E8A-9F01-112233445503}";
const std::string kDiid = "{6D1F3A10-2B4C-4E8A-9F01-112233445504}";

// Resolves the path to its absolute form, which is what registration writes. realpath with a null
// buffer returns malloc memory, so the text is copied before the free. If it fails, the unresolved
// path is returned and free(nullptr) does nothing.
std::string serverPath() {
  char* full = realpath(kServer, nullptr);
  std::string path = full != nullptr ? full : kServer;
  std::free(full);
  return path;
}

// Reads one value under HKEY_CLASSES_ROOT, the key's default value when `value` is null. A failed
// read gives "<missing>", so a failed comparison shows that the entry was absent and not merely
// empty.
std::string regText(const std::string& path, const char* value = nullptr) {
  std::string s;
  return zvcomreg::readString(HKEY_CLASSES_ROOT, path, value, s) ? s : "<missing>";
}

// The caller owns the result and must release it with SysFreeString, or with VariantClear once it
// sits in a VT_BSTR variant.
BSTR bstr(const char* utf8) { return ZvSysAllocStringUtf8(utf8); }

// Converts without taking ownership: `s` still has to be freed by the caller. A failed conversion
// is reported as a test failure, and whatever `out` holds is returned.
std::string utf8(BSTR s) {
  std::string out;
  EXPECT_TRUE(ZvBstrToUtf8(s, out));
  return out;
}

// A VT_I4 variant owns no memory, so the results of this helper need no VariantClear unless a test
// later puts a string into them.
VARIANT longArg(LONG v) {
  VARIANT a;
  VariantInit(&a);
  a.vt = VT_I4;
  a.lVal = v;
  return a;
}

// A host-side event sink that records every event and answers abort as told.
class RecordingSink : public IDispatch {
 public:
  // One received event. Event 1 carries no percent and is stored with -1, which keeps it apart
  // from a real step number.
  struct Call {
    DISPID id;
    LONG percent;  // Progress only
  };
  // Answer abort = `answer` from the step `abortAt` on (Progress's percent); 0 never.
  explicit RecordingSink(LONG abortAt = 0, LONG answer = 1) : abortAt_(abortAt), answer_(answer) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
        IsEqualIID(riid, DIID__ITestWidgetEvents)) {
      *ppv = static_cast<IDispatch*>(this);
      // A successful query hands out a counted reference. Without this the caller's later Release
      // would take `refs` below zero and spoil the leak checks.
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Counting starts at 0, not 1, because the test itself holds no counted reference. After
  // Unadvise the count must therefore be back at exactly 0.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }  // lives on the test's stack
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // Checks the fixed parts of an event call, then decodes its arguments. DISPPARAMS holds
  // arguments last to first, so for event 2 the by-reference abort flag is rgvarg[0] and the
  // percent is rgvarg[1]. Event 1 has the flag alone.
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* dp, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    EXPECT_TRUE(IsEqualIID(riid, IID_NULL));
    EXPECT_EQ(lcid, LOCALE_USER_DEFAULT);
    EXPECT_EQ(flags, DISPATCH_METHOD);
    EXPECT_EQ(dp->cNamedArgs, 0u);
    EXPECT_EQ(result, nullptr);
    Call c{id, -1};
    LONG* abort = nullptr;
    if (id == 1 && dp->cArgs == 1 && dp->rgvarg[0].vt == (VT_BYREF | VT_I4)) {
      abort = dp->rgvarg[0].plVal;
    } else if (id == 2 && dp->cArgs == 2 && dp->rgvarg[0].vt == (VT_BYREF | VT_I4) && dp->rgvarg[1].vt == VT_I4) {
      abort = dp->rgvarg[0].plVal;
      c.percent = dp->rgvarg[1].lVal;
    } else {
      // An event of another shape fails the test and is not recorded, so the call counts checked
      // later hold only well-formed events.
      ADD_FAILURE() << "unexpected event " << id << " with " << dp->cArgs << " arguments";
      return DISP_E_MEMBERNOTFOUND;
    }
    calls.push_back(c);
    // With abortAt_ 3 and answer_ 1, steps 1 and 2 leave the flag as it came and step 3 sets it to
    // 1. Event 1 is recorded but never answered.
    if (id == 2 && abortAt_ != 0 && c.percent >= abortAt_) *abort = answer_;
    // A sink that never aborts still writes the flag: the default answer 1 becomes 0 here. That is
    // what lets a later sink overwrite an earlier sink's 1 when both are given the same flag.
    if (id == 2 && abortAt_ == 0) *abort = answer_ == 1 ? 0 : answer_;
    return S_OK;
  }

  ULONG refs = 0;
  std::vector<Call> calls;

 private:
  LONG abortAt_;
  LONG answer_;
};

// gtest builds a new fixture for each test, so every test starts from its own registry file and
// must register the server itself before it can create anything.
class ComServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hive = dir.file("registry");
    // This has to come before the first registry call, so that the writes below and the server's
    // registration land in the temporary hive.
    setenv("ZORVANE_REGISTRY", hive.c_str(), 1);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    // A registry as a system has it before the server comes: the shared keys
    // and another vendor's class and interface, which must survive.
    for (const char* key : {"CLSID", "Interface", "TypeLib"})
      ASSERT_EQ(zvcomreg::writeString(HKEY_CLASSES_ROOT, key, nullptr, nullptr), ERROR_SUCCESS);
    const std::string other = "CLSID\\{0BADF00D-0000-4000-8000-000000000001}";
    ASSERT_EQ(zvcomreg::writeString(HKEY_CLASSES_ROOT, other, nullptr, "Other"), ERROR_SUCCESS);
    ASSERT_EQ(zvcomreg::writeString(HKEY_CLASSES_ROOT, other + "\\InprocServer32", nullptr, "/nowhere/other.so"),
              ERROR_SUCCESS);
    ASSERT_EQ(zvcomreg::writeString(HKEY_CLASSES_ROOT, "Interface\\{0BADF00D-0000-4000-8000-000000000002}\\TypeLib",
                                    nullptr, "{0BADF00D-0000-4000-8000-000000000003}"),
              ERROR_SUCCESS);
    // The snapshot is taken after the seeding, so a comparison with it covers the shared keys and
    // the other vendor's entries as well.
    before = hiveText();
  }
  // Runs after the test body has returned, so the smart pointers local to a test have released
  // their objects before COM is shut down.
  void TearDown() override {
    CoUninitialize();
    unsetenv("ZORVANE_REGISTRY");
  }

  // Returns the whole hive file as text, or an empty string if it cannot be opened. Comparing two
  // such texts finds a leftover key anywhere without naming it.
  std::string hiveText() {
    std::ifstream in(hive);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Loads the library, calls one exported function without parameters and drops the load again.
  // Registering and unregistering share the same function type. Non-fatal EXPECTs are used because
  // gtest's ASSERT macros work only in functions returning void, so a failure comes back as
  // E_FAIL.
  HRESULT callExport(const char* name) {
    HMODULE module = LoadLibraryA(kServer);
    EXPECT_NE(module, nullptr);
    if (module == nullptr) return E_FAIL;
    auto fn = reinterpret_cast<LPFNREGISTERSERVER>(GetProcAddress(module, name));
    EXPECT_NE(fn, nullptr) << name;
    HRESULT hr = fn != nullptr ? fn() : E_FAIL;
    // Freed only after the call has returned and its result is stored, since `fn` points into the
    // module.
    FreeLibrary(module);
    return hr;
  }

  // Takes the path a host takes: ProgID to CLSID, then CLSID to object. Needs a registered server.
  // On failure it returns a null pointer, which is why callers assert on w.get() before using it.
  CComPtr<ITestWidget> create() {
    CLSID clsid;
    EXPECT_EQ(CLSIDFromProgID(u"Test.Widget", &clsid), S_OK);
    CComPtr<ITestWidget> w;
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, ZV_IID_PPV_ARGS(&w)), S_OK);
    return w;
  }

  zvtest::TempDir dir;
  std::string hive;
  // The hive's text after seeding and before the server registers.
  std::string before;
};

TEST_F(ComServerTest, RegistersItsEntriesAndUnregistersWithoutATrace) {
  ASSERT_EQ(callExport("DllRegisterServer"), S_OK);
  const std::string path = serverPath();
  const std::string cls = "CLSID\\" + kClsid;
  EXPECT_EQ(regText("Test.Widget.1"), "Test Widget");
  EXPECT_EQ(regText("Test.Widget.1\\CLSID"), kClsid);
  // The key must exist and hold nothing: its presence alone is the information.
  EXPECT_TRUE(zvcomreg::keyIsEmpty(HKEY_CLASSES_ROOT, "Test.Widget.1\\Insertable"));
  EXPECT_EQ(regText("Test.Widget\\CurVer"), "Test.Widget.1");
  EXPECT_EQ(regText(cls), "Test Widget");
  EXPECT_EQ(regText(cls + "\\ProgID"), "Test.Widget.1");
  EXPECT_EQ(regText(cls + "\\InprocServer32"), path);
  EXPECT_EQ(regText(cls + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_EQ(regText(cls + "\\ToolboxBitmap32"), path + ", 201");
  // The same number must come back from IOleObject::GetMiscStatus, which another test checks on a
  // live object.
  EXPECT_EQ(regText(cls + "\\MiscStatus\\1"), "132497");
  EXPECT_TRUE(zvcomreg::keyIsEmpty(HKEY_CLASSES_ROOT, cls + "\\Programmable"));
  // Type library and interfaces.
  const std::string lib = "TypeLib\\" + kLibid + "\\1.0";
  EXPECT_EQ(regText(lib), "Test Widget 1.0 Type Library");
  EXPECT_EQ(regText(lib + "\\0\\win32"), path);
  EXPECT_EQ(regText(lib + "\\FLAGS"), "0");
  // The help directory is the library path cut before its last slash: "/a/b/server.so" gives
  // "/a/b".
  EXPECT_EQ(regText(lib + "\\HELPDIR"), path.substr(0, path.rfind('/')));
  EXPECT_EQ(regText("Interface\\" + kIid), "ITestWidget");
  EXPECT_EQ(regText("Interface\\" + kIid + "\\ProxyStubClsid32"), "{00020424-0000-0000-C000-000000000046}");
  EXPECT_EQ(regText("Interface\\" + kIid + "\\TypeLib"), kLibid);
  EXPECT_EQ(regText("Interface\\" + kIid + "\\TypeLib", "Version"), "1.0");
  EXPECT_EQ(regText("Interface\\" + kDiid), "_ITestWidgetEvents");
  // The two interfaces name different proxy classes, ending their first group in 424 for the
  // function-table interface and 420 for the event interface, so one cannot be copied to the
  // other.
  EXPECT_EQ(regText("Interface\\" + kDiid + "\\ProxyStubClsid32"), "{00020420-0000-0000-C000-000000000046}");

  // Registering again replaces the ForceRemove keys whole.
  ASSERT_EQ(zvcomreg::writeString(HKEY_CLASSES_ROOT, cls + "\\Programmable\\Stale", nullptr, "x"), ERROR_SUCCESS);
  ASSERT_EQ(callExport("DllRegisterServer"), S_OK);
  // The stale subkey was planted under a key the server owns. Its absence shows the second
  // registration deleted that key with its children before writing it anew, rather than merging
  // into it.
  EXPECT_FALSE(zvcomreg::keyExists(HKEY_CLASSES_ROOT, cls + "\\Programmable\\Stale"));

  ASSERT_EQ(callExport("DllUnregisterServer"), S_OK);
  // Text equality is stricter than looking up known keys: it fails if the server leaves anything
  // behind, and equally if it removes a shared key or the other vendor's entries.
  EXPECT_EQ(hiveText(), before);
}

TEST_F(ComServerTest, CallsThroughTheFunctionTableAndThroughDispatchByName) {
  ASSERT_EQ(callExport("DllRegisterServer"), S_OK);
  CLSID a, b;
  ASSERT_EQ(CLSIDFromProgID(u"Test.Widget", &a), S_OK);
  ASSERT_EQ(CLSIDFromProgID(u"Test.Widget.1", &b), S_OK);
  EXPECT_TRUE(IsEqualCLSID(a, CLSID_TestWidget));
  EXPECT_TRUE(IsEqualCLSID(b, CLSID_TestWidget));
  CComPtr<ITestWidget> w = create();
  ASSERT_NE(w.get(), nullptr);

  // Function table.
  LONG sum = 0;
  EXPECT_EQ(w->Add(2, 3, &sum), S_OK);
  EXPECT_EQ(sum, 5);
  // The name mixes a two-byte and a four-byte UTF-8 character. In UTF-16 the latter is a surrogate
  // pair, so the 11 bytes become 8 code units, and a conversion that handled only single units
  // would damage it.
  BSTR name = bstr("h\xC3\xA9llo \xF0\x9F\x98\x80");
  EXPECT_EQ(w->put_Name(name), S_OK);
  // Freed before the name is read back, so get_Name can only succeed if the object kept a copy of
  // its own.
  SysFreeString(name);
  BSTR back = nullptr;
  EXPECT_EQ(w->get_Name(&back), S_OK);
  EXPECT_EQ(utf8(back), "h\xC3\xA9llo \xF0\x9F\x98\x80");
  SysFreeString(back);  // allocated by the library, freed by the host
  VARIANT bytes;
  VariantInit(&bytes);
  EXPECT_EQ(w->get_Bytes(&bytes), S_OK);
  ASSERT_EQ(bytes.vt, VT_ARRAY | VT_UI1);
  // The length comes from the array bound, not from a terminating zero. The bytes are the name in
  // UTF-8, though it was set as UTF-16.
  EXPECT_EQ(std::string(static_cast<char*>(bytes.parray->pvData), bytes.parray->rgsabound[0].cElements),
            "h\xC3\xA9llo \xF0\x9F\x98\x80");
  EXPECT_EQ(VariantClear(&bytes), S_OK);
  // Through the function table the member's HRESULT arrives unchanged. The same failure through
  // Invoke is wrapped, as the end of this test shows.
  EXPECT_EQ(w->Fail(E_ACCESSDENIED), E_ACCESSDENIED);

  // Dispatch by name, names without regard to case, arguments coerced.
  CComPtr<IDispatch> d;
  ASSERT_EQ(w.QueryInterface(&d), S_OK);
  VARIANT args[2] = {longArg(40), longArg(0)};
  args[1].vt = VT_BSTR;
  // The string " 2 ", spaces included, must be converted to the long the parameter wants, giving
  // 40 + 2 = 42.
  args[1].bstrVal = bstr(" 2 ");
  VARIANT result;
  for (const char16_t* n : {u"Add", u"ADD", u"aDd"}) {
    EXPECT_EQ(ZvDispatchInvoke(d, n, DISPATCH_METHOD, args, 2, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 42);
  }
  // The arguments stay the caller's property through all three calls, so the string is freed once,
  // here.
  VariantClear(&args[1]);

  VARIANT ratio;
  VariantInit(&ratio);
  ratio.vt = VT_BSTR;
  ratio.bstrVal = bstr("0.25");
  EXPECT_EQ(ZvDispatchInvoke(d, u"ratio", DISPATCH_PROPERTYPUT, &ratio, 1, nullptr), S_OK);
  VariantClear(&ratio);
  DOUBLE r = 0;
  // Written through dispatch as text and read through the function table as a double, so both
  // routes must reach the same state. 0.25 is exact in binary, which makes the plain equality
  // valid.
  EXPECT_EQ(w->get_Ratio(&r), S_OK);
  EXPECT_EQ(r, 0.25);
  EXPECT_EQ(ZvDispatchInvoke(d, u"Ratio", DISPATCH_PROPERTYGET, nullptr, 0, &result), S_OK);
  EXPECT_EQ(result.vt, VT_R8);
  EXPECT_EQ(result.dblVal, 0.25);

  VARIANT on = longArg(7);  // any non-zero number is true
  EXPECT_EQ(ZvDispatchInvoke(d, u"Enabled", DISPATCH_PROPERTYPUT, &on, 1, nullptr), S_OK);
  // Both flags are passed together, as callers do that cannot tell a method from a property read.
  // The property must still be found.
  EXPECT_EQ(ZvDispatchInvoke(d, u"Enabled", DISPATCH_METHOD | DISPATCH_PROPERTYGET, nullptr, 0, &result), S_OK);
  EXPECT_EQ(result.vt, VT_BOOL);
  // VARIANT_TRUE is -1, so the 7 written above must have been normalised, not stored as it was.
  EXPECT_EQ(result.boolVal, VARIANT_TRUE);

  VARIANT t;
  VariantInit(&t);
  t.vt = VT_BOOL;
  t.boolVal = VARIANT_TRUE;
  EXPECT_EQ(ZvDispatchInvoke(d, u"Describe", DISPATCH_METHOD, &t, 1, &result), S_OK);
  ASSERT_EQ(result.vt, VT_BSTR);
  EXPECT_EQ(utf8(result.bstrVal), "True");
  VariantClear(&result);

  // A VARIANT made by the host comes back copied by the library.
  VARIANT arr;
  VariantInit(&arr);
  arr.vt = VT_ARRAY | VT_UI1;
  arr.parray = SafeArrayCreateVector(VT_UI1, 0, 3);
  std::memcpy(arr.parray->pvData, "\x01\x02\xFF", 3);
  EXPECT_EQ(ZvDispatchInvoke(d, u"Echo", DISPATCH_METHOD, &arr, 1, &result), S_OK);
  ASSERT_EQ(result.vt, VT_ARRAY | VT_UI1);
  // The copy must have its own array. If both variants shared one, the two VariantClear calls
  // below would free it twice.
  EXPECT_NE(result.parray, arr.parray);
  EXPECT_EQ(std::string(static_cast<char*>(result.parray->pvData), 3), "\x01\x02\xFF");
  VariantClear(&result);
  VariantClear(&arr);

  // A failing member: DISP_E_EXCEPTION carrying its HRESULT.
  VARIANT code = longArg(E_ACCESSDENIED);
  EXCEPINFO ex;
  // Invoke's own result says only that the member failed; the member's code travels in ex.scode. A
  // caller that passes no EXCEPINFO would not learn it.
  EXPECT_EQ(ZvDispatchInvoke(d, u"Fail", DISPATCH_METHOD, &code, 1, nullptr, &ex), DISP_E_EXCEPTION);
  EXPECT_EQ(ex.scode, E_ACCESSDENIED);
}

TEST_F(ComServerTest, DispatchErrorsNameTheFault) {
  ASSERT_EQ(callExport("DllRegisterServer"), S_OK);
  CComPtr<ITestWidget> w = create();
  ASSERT_NE(w.get(), nullptr);
  CComPtr<IDispatch> d;
  ASSERT_EQ(w.QueryInterface(&d), S_OK);

  DISPID id = 0;
  LPOLESTR unknown[1] = {const_cast<LPOLESTR>(u"Nope")};
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, unknown, 1, 0, &id), DISP_E_UNKNOWNNAME);
  // The output is set even though the call fails, so the initial 0 does not survive to look like a
  // valid member id.
  EXPECT_EQ(id, DISPID_UNKNOWN);
  LPOLESTR withParams[3] = {const_cast<LPOLESTR>(u"add"), const_cast<LPOLESTR>(u"B"), const_cast<LPOLESTR>(u"c")};
  DISPID ids[3];
  // The first name is the member and the rest are its parameters, matched without regard to case.
  // One unknown name fails the whole call, yet the names that were found keep their ids. Parameter
  // ids are positions counted from 0.
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, withParams, 3, 0, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 1);  // the second parameter
  EXPECT_EQ(ids[2], DISPID_UNKNOWN);

  VARIANT args[2] = {longArg(1), longArg(2)};
  DISPPARAMS dp = {args, nullptr, 2, 0};
  VARIANT result;
  VariantInit(&result);
  UINT argErr = 99;
  // The next four calls each break one rule: an unknown member id, a riid other than IID_NULL, a
  // method called as a property read, and one argument where two are needed.
  EXPECT_EQ(d->Invoke(99, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, &argErr), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(d->Invoke(1, IID_IDispatch, 0, DISPATCH_METHOD, &dp, &result, nullptr, &argErr),
            DISP_E_UNKNOWNINTERFACE);
  EXPECT_EQ(d->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYGET, &dp, &result, nullptr, &argErr), DISP_E_MEMBERNOTFOUND);
  DISPPARAMS one = {args, nullptr, 1, 0};
  EXPECT_EQ(d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &one, &result, nullptr, &argErr), DISP_E_BADPARAMCOUNT);

  // "abc" cannot be a long: the error names rgvarg[1], the first argument.
  args[1].vt = VT_BSTR;
  args[1].bstrVal = bstr("abc");
  EXPECT_EQ(d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, &argErr), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argErr, 1u);
  VariantClear(&args[1]);
  args[0].vt = VT_R8;
  // 3e10 is a number but exceeds the largest LONG, 2147483647, so the error is overflow and not
  // type mismatch. It sits in rgvarg[0], the second argument, hence index 0.
  args[0].dblVal = 3e10;
  // Overwriting is allowed here only because the string was cleared just before; a plain
  // assignment does not free it.
  args[1] = longArg(1);
  EXPECT_EQ(d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &dp, &result, nullptr, &argErr), DISP_E_OVERFLOW);
  EXPECT_EQ(argErr, 0u);

  // Named arguments: b = 10 named, a = 5 positional.
  DISPID named[1] = {1};
  // Named arguments come first in rgvarg and pair with the ids by index: named[0] = 1 gives b the
  // 10. The remaining 5 fills a, and the sum is 15.
  VARIANT nargs[2] = {longArg(10), longArg(5)};
  DISPPARAMS ndp = {nargs, named, 2, 1};
  EXPECT_EQ(d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &ndp, &result, nullptr, &argErr), S_OK);
  EXPECT_EQ(result.lVal, 15);
  // No parameter of the member has position 7, so the name matches nothing.
  named[0] = 7;
  EXPECT_EQ(d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &ndp, &result, nullptr, &argErr), DISP_E_PARAMNOTFOUND);

  // A property put needs its value named DISPID_PROPERTYPUT.
  VARIANT v = longArg(1);
  DISPPARAMS put = {&v, nullptr, 1, 0};
  EXPECT_EQ(d->Invoke(4, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, &argErr),
            DISP_E_PARAMNOTOPTIONAL);
  // A put passes its value as a named argument with this reserved id. The same variant refused
  // above is accepted once it is named, and the long 1 is stored as 1.0.
  DISPID putId = DISPID_PROPERTYPUT;
  put.rgdispidNamedArgs = &putId;
  put.cNamedArgs = 1;
  EXPECT_EQ(d->Invoke(4, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, &argErr), S_OK);
  DOUBLE r = 0;
  EXPECT_EQ(w->get_Ratio(&r), S_OK);
  EXPECT_EQ(r, 1.0);
}

TEST_F(ComServerTest, AnswersTheControlInterfacesWithOneIdentity) {
  ASSERT_EQ(callExport("DllRegisterServer"), S_OK);
  CComPtr<ITestWidget> w = create();
  ASSERT_NE(w.get(), nullptr);
  CComPtr<IUnknown> identity;
  // COM identity rests on this pointer: a query for IUnknown must give the same address from
  // whichever interface it is asked, while the other interface pointers may differ.
  ASSERT_EQ(w->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  const IID* all[] = {&IID_ITestWidget,
                      &IID_IDispatch,
                      &IID_IViewObjectEx,
                      &IID_IViewObject2,
                      &IID_IViewObject,
                      &IID_IOleInPlaceObjectWindowless,
                      &IID_IOleInPlaceObject,
                      &IID_IOleWindow,
                      &IID_IOleInPlaceActiveObject,
                      &IID_IOleControl,
                      &IID_IObjectSafety,
                      &IID_IOleObject,
                      &IID_IPersistStreamInit,
                      &IID_IPersist,
                      &IID_IConnectionPointContainer,
                      &IID_ISpecifyPropertyPages,
                      &IID_IQuickActivate,
                      &IID_IPersistStorage,
                      &IID_IDataObject,
                      &IID_IProvideClassInfo,
                      &IID_IProvideClassInfo2};
  for (const IID* iid : all) {
    IUnknown* p = nullptr;
    // Fatal, because `p` is dereferenced next. The identifier is printed since the loop would
    // otherwise not say which interface failed.
    ASSERT_EQ(w->QueryInterface(*iid, reinterpret_cast<void**>(&p)), S_OK) << ZvGuidToString(*iid);
    IUnknown* back = nullptr;
    ASSERT_EQ(p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)), S_OK);
    EXPECT_EQ(back, identity.get()) << ZvGuidToString(*iid);
    back->Release();
    p->Release();
  }
  // A non-null start value makes the check meaningful: the refusing call must itself set the
  // pointer to null.
  IUnknown* none = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(w->QueryInterface(IID_IStream, reinterpret_cast<void**>(&none)), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);

  // The windowless defaults.
  CComPtr<IOleWindow> window;
  ASSERT_EQ(w.QueryInterface(&window), S_OK);
  HWND hwnd = reinterpret_cast<HWND>(1);
  EXPECT_EQ(window->GetWindow(&hwnd), E_FAIL);
  EXPECT_EQ(hwnd, nullptr);
  CComPtr<IOleObject> ole;
  ASSERT_EQ(w.QueryInterface(&ole), S_OK);
  EXPECT_EQ(ole->DoVerb(0, nullptr, nullptr, 0, nullptr, nullptr), E_NOTIMPL);
  DWORD misc = 0;
  EXPECT_EQ(ole->GetMiscStatus(DVASPECT_CONTENT, &misc), S_OK);
  EXPECT_EQ(misc, 132497u);
  LPOLESTR userType = nullptr;
  EXPECT_EQ(ole->GetUserType(1, &userType), S_OK);
  EXPECT_EQ(std::u16string(userType), u"Test Widget");
  // GetUserType returns memory from the COM task allocator, which the caller frees with
  // CoTaskMemFree.
  CoTaskMemFree(userType);
  CComPtr<IViewObjectEx> view;
  ASSERT_EQ(w.QueryInterface(&view), S_OK);
  // The right and bottom edges lie outside, as usual for a RECT. With x from 10 to 42 and y from
  // 20 to 52, the point 41,51 is the last one hit and x = 42 already misses.
  RECT bounds = {10, 20, 42, 52};
  DWORD hit = 99;
  EXPECT_EQ(view->QueryHitPoint(DVASPECT_CONTENT, &bounds, POINT{10, 20}, 0, &hit), S_OK);
  EXPECT_EQ(hit, HITRESULT_HIT);
  EXPECT_EQ(view->QueryHitPoint(DVASPECT_CONTENT, &bounds, POINT{41, 51}, 0, &hit), S_OK);
  EXPECT_EQ(hit, HITRESULT_HIT);
  EXPECT_EQ(view->QueryHitPoint(DVASPECT_CONTENT, &bounds, POINT{42, 30}, 0, &hit), S_OK);
  EXPECT_EQ(hit, HITRESULT_OUTSIDE);
}

TEST_F(ComServerTest, FiresEventsThroughTheConnectionPointAndTakesTheAbortAnswer) {
  ASSERT_EQ(callExport("DllRegisterServer"), S_OK);
  CComPtr<ITestWidget> w = create();
  ASSERT_NE(w.get(), nullptr);
  CComPtr<IConnectionPointContainer> cpc;
  ASSERT_EQ(w.QueryInterface(&cpc), S_OK);
  CComPtr<IConnectionPoint> cp;
  ASSERT_EQ(cpc->FindConnectionPoint(DIID__ITestWidgetEvents, &cp), S_OK);
  IID iid;
  EXPECT_EQ(cp->GetConnectionInterface(&iid), S_OK);
  EXPECT_TRUE(IsEqualIID(iid, DIID__ITestWidgetEvents));
  CComPtr<IConnectionPoint> other;
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IPropertyNotifySink, &other), S_OK);
  IConnectionPoint* missing = nullptr;
  EXPECT_EQ(cpc->FindConnectionPoint(IID_IStream, &missing), CONNECT_E_NOCONNECTION);

  {
    // The sink lives in this block, so it must be unadvised before the block ends; otherwise the
    // connection point would keep a pointer to a dead stack object.
    RecordingSink sink(3);  // aborts at the third step
    DWORD cookie = 0;
    ASSERT_EQ(cp->Advise(&sink, &cookie), S_OK);
    EXPECT_EQ(cookie, 1u);
    EXPECT_GT(sink.refs, 0u);
    CComPtr<IDispatch> d;
    ASSERT_EQ(w.QueryInterface(&d), S_OK);
    VARIANT count = longArg(5), fired;
    ASSERT_EQ(ZvDispatchInvoke(d, u"FireTicks", DISPATCH_METHOD, &count, 1, &fired), S_OK);
    EXPECT_EQ(fired.lVal, 3);
    // Each step fires event 1 and then event 2. Five steps were asked for and the third was
    // aborted, so 3 steps give 6 calls.
    ASSERT_EQ(sink.calls.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(sink.calls[i].id, i % 2 == 0 ? 1 : 2);
      if (i % 2 == 1) {
        // Event 2 sits at the odd indexes: 1, 3 and 5 give i / 2 + 1 = 1, 2 and 3.
        EXPECT_EQ(sink.calls[i].percent, LONG(i / 2 + 1));
      }
    }
    EXPECT_EQ(cp->Unadvise(cookie), S_OK);
    EXPECT_EQ(sink.refs, 0u);
    EXPECT_EQ(cp->Unadvise(cookie), CONNECT_E_NOCONNECTION);
    LONG n = 0;
    EXPECT_EQ(w->FireTicks(2, &n), S_OK);
    // With no sink left nobody can abort, so both steps run, and the recorded count stays at 6.
    EXPECT_EQ(n, 2);
    EXPECT_EQ(sink.calls.size(), 6u);
  }
  {
    // Both handlers share one answer: the later one's 0 undoes the earlier's 1.
    RecordingSink first(1, 1), second(0, 1);
    DWORD c1 = 0, c2 = 0;
    ASSERT_EQ(cp->Advise(&first, &c1), S_OK);
    ASSERT_EQ(cp->Advise(&second, &c2), S_OK);
    EXPECT_EQ(c1, 1u);  // the freed slot is taken again
    EXPECT_EQ(c2, 2u);
    CComPtr<IEnumConnections> e;
    ASSERT_EQ(cp->EnumConnections(&e), S_OK);
    CONNECTDATA cd[3];
    ULONG got = 0;
    // Three were requested and two exist, so the answer is S_FALSE with `got` telling how many
    // entries are valid. cd[2] must not be read.
    EXPECT_EQ(e->Next(3, cd, &got), S_FALSE);
    ASSERT_EQ(got, 2u);
    EXPECT_EQ(cd[0].dwCookie, 1u);
    EXPECT_EQ(cd[1].dwCookie, 2u);
    EXPECT_EQ(cd[0].pUnk, static_cast<IUnknown*>(&first));
    // Next hands out a counted reference with each entry. Both must be given back or the sum of
    // refs at the end of this block would not be 0.
    cd[0].pUnk->Release();
    cd[1].pUnk->Release();
    // Released by hand because `e` outlives the final refs check in this block, and a reference it
    // might still hold would be counted there.
    e.Release();
    LONG n = 0;
    EXPECT_EQ(w->FireTicks(4, &n), S_OK);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(first.calls.size(), 8u);
    EXPECT_EQ(second.calls.size(), 8u);
    // Swap the order: now the aborting handler speaks last.
    EXPECT_EQ(cp->Unadvise(c1), S_OK);
    // Slot number decides the calling order, not the time of advising. `last` takes the freed slot
    // 1 and is called before the sink in slot 2, so its abort is overwritten again.
    RecordingSink last(1, 1);
    DWORD c3 = 0;
    ASSERT_EQ(cp->Advise(&last, &c3), S_OK);
    EXPECT_EQ(c3, 1u);  // slot 1 again: it is the first in list order
    EXPECT_EQ(cp->Unadvise(c2), S_OK);
    RecordingSink after(0, 1);
    ASSERT_EQ(cp->Advise(&after, &c2), S_OK);
    EXPECT_EQ(w->FireTicks(4, &n), S_OK);
    EXPECT_EQ(n, 4);  // "after" (slot 2) answers 0 last
    EXPECT_EQ(cp->Unadvise(c3), S_OK);
    EXPECT_EQ(cp->Unadvise(c2), S_OK);
    EXPECT_EQ(first.refs + second.refs + last.refs + after.refs, 0u);
  }
  // A sink without the outgoing interface is refused.
  CComPtr<IStream> notASink;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &notASink), S_OK);
  DWORD cookie = 5;
  // Advise asks the sink for the event interface. A stream does not have it, so the connection is
  // refused and the cookie is reset from 5 to 0.
  EXPECT_EQ(cp->Advise(notASink, &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);

  CComPtr<IEnumConnectionPoints> points;
  ASSERT_EQ(cpc->EnumConnectionPoints(&points), S_OK);
  IConnectionPoint* list[2] = {nullptr, nullptr};
  ULONG got = 0;
  // Exactly as many as requested were delivered, so this is S_OK, unlike the sink enumeration
  // above. The order of the two points is part of what is checked.
  EXPECT_EQ(points->Next(2, list, &got), S_OK);
  ASSERT_EQ(got, 2u);
  IID first, second;
  list[0]->GetConnectionInterface(&first);
  list[1]->GetConnectionInterface(&second);
  EXPECT_TRUE(IsEqualIID(first, IID_IPropertyNotifySink));
  EXPECT_TRUE(IsEqualIID(second, DIID__ITestWidgetEvents));
  list[0]->Release();
  list[1]->Release();
}

TEST_F(ComServerTest, DescribesItselfKeepsItsSafetyOptionsAndSavesOnlyItsExtent) {
  ASSERT_EQ(callExport("DllRegisterServer"), S_OK);
  CComPtr<ITestWidget> w = create();
  ASSERT_NE(w.get(), nullptr);

  CComPtr<IProvideClassInfo2> pci;
  ASSERT_EQ(w.QueryInterface(&pci), S_OK);
  GUID source;
  EXPECT_EQ(pci->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
  EXPECT_TRUE(IsEqualIID(source, DIID__ITestWidgetEvents));
  EXPECT_EQ(pci->GetGUID(2, &source), E_INVALIDARG);
  CComPtr<ITypeInfo> coclass;
  ASSERT_EQ(pci->GetClassInfo(&coclass), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(coclass->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  // The class lists two interfaces: its own and the event source. Index 1 is the source, which the
  // flags below confirm.
  EXPECT_EQ(attr->cImplTypes, 2);
  // A TYPEATTR belongs to the ITypeInfo that returned it and must be released through that same
  // one before `attr` is used again for the event interface.
  coclass->ReleaseTypeAttr(attr);
  INT flags = 0;
  EXPECT_EQ(coclass->GetImplTypeFlags(1, &flags), S_OK);
  EXPECT_EQ(flags, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
  HREFTYPE ref = 0;
  // The reference number has meaning only to the type info that issued it, so it is resolved
  // through `coclass` again.
  ASSERT_EQ(coclass->GetRefTypeOfImplType(1, &ref), S_OK);
  CComPtr<ITypeInfo> events;
  ASSERT_EQ(coclass->GetRefTypeInfo(ref, &events), S_OK);
  ASSERT_EQ(events->GetTypeAttr(&attr), S_OK);
  EXPECT_TRUE(IsEqualIID(attr->guid, DIID__ITestWidgetEvents));
  EXPECT_EQ(attr->typekind, TKIND_DISPATCH);
  EXPECT_EQ(attr->cFuncs, 2);
  events->ReleaseTypeAttr(attr);

  CComPtr<IObjectSafety> safety;
  ASSERT_EQ(w.QueryInterface(&safety), S_OK);
  DWORD supported = 0, enabled = 9;
  EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
  EXPECT_EQ(supported, 3u);
  EXPECT_EQ(enabled, 0u);
  // The arguments after the interface are a mask and the new values. Mask 3 with values 3 turns
  // both options on.
  EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 3, 3), S_OK);
  // Mask 1 with value 0 clears only the lowest bit: 3 becomes 2. It is set through another
  // interface and read back through IDispatch, so the options belong to the object and not to each
  // interface.
  EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IPersistStreamInit, 1, 0), S_OK);
  EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
  EXPECT_EQ(enabled, 2u);
  // Bit 4 is not among the supported options (3), so the request fails. The last query shows that
  // 2 is still in force after the refusals.
  EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IDispatch, 4, 4), E_FAIL);
  EXPECT_EQ(safety->SetInterfaceSafetyOptions(IID_IStream, 1, 1), E_NOINTERFACE);
  EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IStream, &supported, &enabled), E_NOINTERFACE);
  EXPECT_EQ(safety->GetInterfaceSafetyOptions(IID_IDispatch, &supported, &enabled), S_OK);
  EXPECT_EQ(enabled, 2u);

  // 32 x 32 pixels at 96 dpi in HIMETRIC, the extent being fixed.
  const LONG him = (32 * 2540 + 96 / 2) / 96;
  CComPtr<IOleObject> ole;
  ASSERT_EQ(w.QueryInterface(&ole), S_OK);
  SIZEL extent = {0, 0};
  EXPECT_EQ(ole->GetExtent(DVASPECT_CONTENT, &extent), S_OK);
  EXPECT_EQ(extent.cx, him);
  EXPECT_EQ(extent.cy, him);
  SIZEL bigger = {2000, 2000};
  EXPECT_EQ(ole->SetExtent(DVASPECT_CONTENT, &bigger), E_FAIL);
  EXPECT_EQ(ole->SetExtent(DVASPECT_CONTENT, &extent), S_OK);

  CComPtr<IPersistStreamInit> persist;
  ASSERT_EQ(w.QueryInterface(&persist), S_OK);
  CLSID clsid;
  EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
  EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_TestWidget));
  CComPtr<IStream> stream;
  ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
  ASSERT_EQ(persist->Save(stream, TRUE), S_OK);
  STATSTG stat;
  ASSERT_EQ(stream->Stat(&stat, STATFLAG_NONAME), S_OK);
  // Four bytes of version, then twice a two-byte type followed by a four-byte value: 4 + 6 + 6 =
  // 16.
  ASSERT_EQ(stat.cbSize.QuadPart, 16u);
  HGLOBAL block = nullptr;
  ASSERT_EQ(GetHGlobalFromStream(stream, &block), S_OK);
  const BYTE* saved = static_cast<const BYTE*>(GlobalLock(block));
  // All numbers are little endian. The 847 is stored as 0x4F, 0x03, 0, 0, and the expected bytes
  // are derived from `him` so that they follow the calculation above.
  const BYTE expected[16] = {0x00, 0x03, 0x00, 0x00, VT_UI4, 0, BYTE(him), BYTE(him >> 8), 0, 0,
                             VT_UI4, 0, BYTE(him), BYTE(him >> 8), 0, 0};
  // Compared as strings of explicit length, because the data contains zero bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(saved), 16),
            std::string(reinterpret_cast<const char*>(expected), 16));
  GlobalUnlock(block);

  // Loading takes the extent back; a later version, another type or a short stream is refused.
  auto load = [&](const std::string& bytes) {
    CComPtr<IStream> s;
    EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &s), S_OK);
    s->Write(bytes.data(), static_cast<ULONG>(bytes.size()), nullptr);
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    s->Seek(zero, STREAM_SEEK_SET, nullptr);
    return persist->Load(s);
  };
  // The explicit 16 is needed since the literal starts with a zero byte. 0xE8 0x03 is 1000 and
  // 0xD0 0x07 is 2000. Loading accepts this extent although SetExtent refused a change.
  std::string good("\x00\x03\x00\x00\x13\x00\xE8\x03\x00\x00\x13\x00\xD0\x07\x00\x00", 16);
  EXPECT_EQ(load(good), S_OK);
  EXPECT_EQ(ole->GetExtent(DVASPECT_CONTENT, &extent), S_OK);
  EXPECT_EQ(extent.cx, 1000);
  EXPECT_EQ(extent.cy, 2000);
  std::string later = good;
  // The second byte is the version's higher one, so this turns 0x0300 into 0x0400.
  later[1] = 4;
  EXPECT_EQ(load(later), E_FAIL);
  std::string otherType = good;
  otherType[4] = VT_I4;
  EXPECT_EQ(load(otherType), E_FAIL);
  // Ten bytes hold the version and the whole first value, so the failure comes only when the
  // second value is read.
  EXPECT_EQ(load(good.substr(0, 10)), STG_E_READFAULT);
}

TEST_F(ComServerTest, DrawsItsDesignTimePictureIntoABitmap) {
  ASSERT_EQ(callExport("DllRegisterServer"), S_OK);
  CComPtr<ITestWidget> w = create();
  ASSERT_NE(w.get(), nullptr);
  CComPtr<IViewObject> view;
  ASSERT_EQ(w.QueryInterface(&view), S_OK);

  HDC dc = CreateCompatibleDC(nullptr);
  HBITMAP target = CreateCompatibleBitmap(dc, 80, 64);
  HGDIOBJ oldBitmap = SelectObject(dc, target);
  HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
  HGDIOBJ oldBrush = SelectObject(dc, GetStockObject(GRAY_BRUSH));
  // With the null pen, GDI fills one pixel less on the right and at the bottom, so 81 by 65 is
  // needed to cover the 80 by 64 bitmap.
  Rectangle(dc, 0, 0, 81, 65);  // the background: grey everywhere
  // The original pen and brush go back before drawing, so the picture does not start from the null
  // pen and grey brush chosen for the background.
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);

  RECTL bounds = {10, 10, 60, 50};
  ASSERT_EQ(view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(view->Draw(DVASPECT_ICON, -1, nullptr, nullptr, nullptr, dc, &bounds, nullptr, nullptr, 0), DV_E_DVASPECT);

  // The bitmap is 32 pixels wide and high, made of squares 8 pixels a side whose colour runs along
  // the diagonals. At 26,18 the index is (2 + 1) % 4 = 3, yellow.
  const COLORREF squares[4] = {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255), RGB(255, 255, 0)};
  int wrong = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 80; ++x) {
      COLORREF want;
      // Right and bottom are exclusive, so the outline is expected at x = 59 and y = 49, and
      // everything from 60 and 50 on must still be grey.
      bool inBounds = x >= 10 && x < 60 && y >= 10 && y < 50;
      if (!inBounds)
        want = RGB(128, 128, 128);
      else if (x < 42 && y < 42)
        want = squares[((x - 10) / 8 + (y - 10) / 8) % 4];  // the bitmap over the top-left corner
      else if (x == 10 || y == 10 || x == 59 || y == 49)
        want = RGB(0, 0, 0);  // the rectangle's outline
      else
        want = RGB(255, 255, 255);  // its white inside
      // Every mismatch is counted, but only the first four are described, so a wholly wrong
      // picture does not flood the output.
      if (GetPixel(dc, x, y) != want && ++wrong < 5) {
        ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << GetPixel(dc, x, y) << " not " << want;
      }
    }
  EXPECT_EQ(wrong, 0);
  // A bitmap cannot be deleted properly while it is selected into a device context, so the old one
  // goes back first.
  SelectObject(dc, oldBitmap);
  DeleteObject(target);
  DeleteDC(dc);
}

TEST_F(ComServerTest, UnloadsOnlyWhenNothingOfItIsAlive) {
  ASSERT_EQ(callExport("DllRegisterServer"), S_OK);
  CComPtr<ITestWidget> w = create();
  ASSERT_NE(w.get(), nullptr);
  LONG count = 0;
  EXPECT_EQ(w->get_ObjectCount(&count), S_OK);
  EXPECT_EQ(count, 1);
  // This extra load keeps the library mapped, so `canUnload` stays callable after the objects are
  // gone.
  HMODULE module = LoadLibraryA(kServer);
  ASSERT_NE(module, nullptr);
  auto canUnload = reinterpret_cast<LPFNCANUNLOADNOW>(GetProcAddress(module, "DllCanUnloadNow"));
  ASSERT_NE(canUnload, nullptr);
  EXPECT_EQ(canUnload(), S_FALSE);

  CComPtr<IDispatch> d;
  ASSERT_EQ(w.QueryInterface(&d), S_OK);
  CComPtr<ITypeInfo> info;
  ASSERT_EQ(d->GetTypeInfo(0, 0, &info), S_OK);
  d.Release();
  w.Release();
  // The widget is released, but the type information obtained from it still counts as something
  // alive.
  EXPECT_EQ(canUnload(), S_FALSE);  // the type information lives in the library
  info.Release();
  EXPECT_EQ(canUnload(), S_OK);

  CComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_TestWidget, CLSCTX_INPROC_SERVER, nullptr, ZV_IID_PPV_ARGS(&factory)), S_OK);
  EXPECT_EQ(canUnload(), S_FALSE);
  EXPECT_EQ(factory->LockServer(TRUE), S_OK);
  factory.Release();
  // The lock outlives the factory that set it. It is counted for the library, so a factory fetched
  // later can undo it.
  EXPECT_EQ(canUnload(), S_FALSE);
  CoGetClassObject(CLSID_TestWidget, CLSCTX_INPROC_SERVER, nullptr, ZV_IID_PPV_ARGS(&factory));
  EXPECT_EQ(factory->LockServer(FALSE), S_OK);
  IUnknown* agg = nullptr;
  // A non-null outer object asks for aggregation, which this class refuses.
  EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(&factory), IID_IUnknown, reinterpret_cast<void**>(&agg)),
            CLASS_E_NOAGGREGATION);
  factory.Release();
  EXPECT_EQ(canUnload(), S_OK);

  // The test drops its own load first. CoFreeUnusedLibraries can then let go of the activation
  // side's hold, as nothing is alive any more.
  FreeLibrary(module);
  CoFreeUnusedLibraries();
  // Released, it is loaded again for the next creation.
  CComPtr<ITestWidget> again = create();
  ASSERT_NE(again.get(), nullptr);
  EXPECT_EQ(again->get_ObjectCount(&count), S_OK);
  // A count of 1 shows that the widgets created earlier have left no trace in the library's
  // counter.
  EXPECT_EQ(count, 1);
}

TEST_F(ComServerTest, ActivationFailuresSayWhy) {
  CComPtr<IUnknown> p;
  // Nothing is registered yet, so both the class lookup and the ProgID lookup must fail, each with
  // its own code.
  EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&p)),
            REGDB_E_CLASSNOTREG);
  CLSID clsid;
  EXPECT_EQ(CLSIDFromProgID(u"Test.Widget", &clsid), CO_E_CLASSSTRING);
  ASSERT_EQ(callExport("DllRegisterServer"), S_OK);
  // The class is registered only as an in-process server, so asking for a local server finds no
  // entry although the class is known.
  EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&p)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IStream,
                             reinterpret_cast<void**>(&p)),
            E_NOINTERFACE);
  // COM is initialised per thread, so the fixture's CoInitialize does not help here. The join ends
  // the thread before the registry is changed further.
  std::thread([] {  // a thread that never started COM
    IUnknown* q = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestWidget, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&q)),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
    // A repeated start in the same mode counts and returns S_FALSE; the refused change of mode
    // does not count. Two starts succeeded, so two CoUninitialize calls follow.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    CoUninitialize();
    CoUninitialize();
  }).join();

  // A class the registry knows but the library's object map does not.
  const GUID stranger = {0x0BADF00D, 0x0000, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x09}};
  const std::string key = "CLSID\\" + ZvGuidToString(stranger) + "\\InprocServer32";
  // The key points to the real server, so loading succeeds and the refusal comes from the library
  // itself.
  ASSERT_EQ(zvcomreg::writeString(HKEY_CLASSES_ROOT, key, nullptr, serverPath().c_str()), ERROR_SUCCESS);
  EXPECT_EQ(CoCreateInstance(stranger, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&p)),
            CLASS_E_CLASSNOTAVAILABLE);
  // A library that is not there, and one without DllGetClassObject.
  ASSERT_EQ(zvcomreg::writeString(HKEY_CLASSES_ROOT, key, nullptr, dir.file("missing.so").c_str()), ERROR_SUCCESS);
  EXPECT_EQ(CoCreateInstance(stranger, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&p)),
            CO_E_DLLNOTFOUND);
  Dl_info libc;
  // The C library serves as a file that surely exists and loads but exports no DllGetClassObject.
  // Asking dladdr for the address of abort yields its path without naming a location.
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&std::abort), &libc), 0);
  ASSERT_EQ(zvcomreg::writeString(HKEY_CLASSES_ROOT, key, nullptr, libc.dli_fname), ERROR_SUCCESS);
  EXPECT_EQ(CoCreateInstance(stranger, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&p)),
            CO_E_ERRORINDLL);
  // None of the failed creations above may leave a pointer behind.
  EXPECT_EQ(p.get(), nullptr);

  // The ProgID without a CLSID of its own follows CurVer.
  ASSERT_EQ(zvcomreg::deleteTree(HKEY_CLASSES_ROOT, "Test.Widget\\CLSID"), ERROR_SUCCESS);
  EXPECT_EQ(CLSIDFromProgID(u"Test.Widget", &clsid), S_OK);
  EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_TestWidget));
  LPOLESTR progId = nullptr;
  EXPECT_EQ(ProgIDFromCLSID(CLSID_TestWidget, &progId), S_OK);
  // The lookup by class gives the versioned name, not the version-independent one used to find the
  // class.
  EXPECT_EQ(std::u16string(progId), u"Test.Widget.1");
  CoTaskMemFree(progId);
  // CLSIDFromString accepts a ProgID as well as a braced identifier.
  EXPECT_EQ(CLSIDFromString(u"Test.Widget.1", &clsid), S_OK);
  EXPECT_TRUE(IsEqualCLSID(clsid, CLSID_TestWidget));
}

}  // namespace
