/*
 * Exercises VARIANT clearing, copying and conversion, including who owns strings, arrays and
 * objects afterwards. Rounding and number printing are compared with what Python gives for the
 * same values, while the other conversions run through tables of cases. Results are often
 * converted a second time, to text or to a 64-bit integer, so that one comparison serves many
 * types. ValueObject counts its references and calls, which makes leaked references and repeated
 * default-value reads visible.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "platform/PlatformTestUtil.h"
#include "platform/com/Dispatch.h"
#include "platform/com/OleAuto.h"

namespace {

using zvplattest::python;

// An object whose default value (DISPID_VALUE, property get) is `value`.
class ValueObject : public IDispatch {
 public:
  ValueObject() { VariantInit(&value); }
  ~ValueObject() { clear(); }
  // Empties the member before releasing the old value, so a Release that comes back to this object
  // finds nothing left to free.
  void clear() {
    VARIANT old = value;  // the value may hold this object itself
    VariantInit(&value);
    VariantClear(&old);
  }
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs; }
  // Never destroys the object: instances live on the test's stack, and a count of 0 can still be
  // inspected.
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* dp, VARIANT* result, EXCEPINFO*, UINT*) override {
    ++calls;
    // The call is counted before this check, so refused requests count too. Only a plain read of
    // the default value without arguments gets through.
    if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || dp == nullptr || dp->cArgs != 0 || result == nullptr)
      return DISP_E_MEMBERNOTFOUND;
    // The caller receives a copy it must clear. When the value is an object, the copy takes a
    // reference of its own.
    return VariantCopy(result, &value);
  }
  VARIANT value;
  ULONG refs = 0;
  int calls = 0;
};

VARIANT make(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}
VARIANT r8(double d) {
  VARIANT v = make(VT_R8);
  v.dblVal = d;
  return v;
}
VARIANT i4(LONG l) {
  VARIANT v = make(VT_I4);
  v.lVal = l;
  return v;
}
// Allocates the string, so the VARIANT returned owns it and has to be cleared by the test.
VARIANT text(const char* s) {
  VARIANT v = make(VT_BSTR);
  v.bstrVal = ZvSysAllocStringUtf8(s);
  return v;
}
// Leaves the string alone, since it normally belongs to a VARIANT that is cleared later.
std::string utf8(BSTR s) {
  std::string out;
  ZvBstrToUtf8(s, out);
  return out;
}

// A final newline adds no empty entry, so the number of entries equals the number of lines
// printed. The tests rely on that when they pair results with inputs.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(VariantTest, ClearFreesWhatItOwnsAndNotWhatItRefersTo) {
  ValueObject obj;
  VARIANT v = make(VT_DISPATCH);
  v.pdispVal = &obj;
  // Counts the reference that the VARIANT is about to give back, so clearing brings the count from
  // 1 to 0.
  obj.AddRef();
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(obj.refs, 0u);
  EXPECT_EQ(v.vt, VT_EMPTY);

  BSTR s = SysAllocString(u"kept");
  VARIANT ref = make(VT_BYREF | VT_BSTR);
  ref.pbstrVal = &s;
  EXPECT_EQ(VariantClear(&ref), S_OK);
  EXPECT_EQ(std::u16string(s), u"kept");
  SysFreeString(s);

  VARIANT bad = make(0x0FFF);
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
  // The unknown tag is kept, as a refused clear changes nothing.
  EXPECT_EQ(bad.vt, 0x0FFF);
  VARIANT plainVariant = make(VT_VARIANT);  // a VARIANT holds another only by reference
  EXPECT_EQ(VariantClear(&plainVariant), DISP_E_BADVARTYPE);

  VARIANT arr = make(VT_ARRAY | VT_I4);
  arr.parray = SafeArrayCreateVector(VT_I4, 0, 2);
  void* data = nullptr;
  // Accessing the data locks the array, and a locked array cannot be destroyed. The VARIANT keeps
  // its type after the refusal, so the second clear, once unlocked, still frees it.
  ASSERT_EQ(SafeArrayAccessData(arr.parray, &data), S_OK);
  EXPECT_EQ(VariantClear(&arr), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(arr.vt, VT_ARRAY | VT_I4);
  SafeArrayUnaccessData(arr.parray);
  EXPECT_EQ(VariantClear(&arr), S_OK);
}

TEST(VariantTest, CopyIsDeepAndCopyIndReadsThroughReferences) {
  VARIANT src = text("deep");
  VARIANT dst = i4(5);
  ASSERT_EQ(VariantCopy(&dst, &src), S_OK);
  EXPECT_NE(dst.bstrVal, src.bstrVal);
  EXPECT_EQ(utf8(dst.bstrVal), "deep");
  ValueObject obj;
  VARIANT o = make(VT_DISPATCH);
  o.pdispVal = &obj;
  obj.AddRef();
  ASSERT_EQ(VariantCopy(&dst, &o), S_OK);  // the old BSTR is freed first
  // One reference belongs to o and the other to dst, so each needs its own clear.
  EXPECT_EQ(obj.refs, 2u);
  VariantClear(&dst);
  VariantClear(&o);
  EXPECT_EQ(obj.refs, 0u);

  VARIANT ref = make(VT_BYREF | VT_BSTR);
  ref.pbstrVal = &src.bstrVal;
  ASSERT_EQ(VariantCopy(&dst, &ref), S_OK);
  EXPECT_EQ(dst.vt, VT_BYREF | VT_BSTR);
  // A plain copy of a reference copies only the pointer, so both VARIANTs refer to the string in
  // src. VariantCopyInd below makes a separate string instead.
  EXPECT_EQ(dst.pbstrVal, &src.bstrVal);
  ASSERT_EQ(VariantCopyInd(&dst, &ref), S_OK);
  EXPECT_EQ(dst.vt, VT_BSTR);
  EXPECT_NE(dst.bstrVal, src.bstrVal);
  EXPECT_EQ(utf8(dst.bstrVal), "deep");
  VARIANT inner = i4(9);
  VARIANT refVar = make(VT_BYREF | VT_VARIANT);
  refVar.pvarVal = &inner;
  ASSERT_EQ(VariantCopyInd(&refVar, &refVar), S_OK);  // in place
  EXPECT_EQ(refVar.vt, VT_I4);
  EXPECT_EQ(refVar.lVal, 9);

  VARIANT arr = make(VT_ARRAY | VT_BSTR);
  arr.parray = SafeArrayCreateVector(VT_BSTR, 0, 1);
  LONG zero = 0;
  // The array stores its own copy of the string, so src still has to be cleared separately.
  SafeArrayPutElement(arr.parray, &zero, src.bstrVal);
  VARIANT arrCopy;
  VariantInit(&arrCopy);
  ASSERT_EQ(VariantCopy(&arrCopy, &arr), S_OK);
  BSTR a = static_cast<BSTR*>(arr.parray->pvData)[0], b = static_cast<BSTR*>(arrCopy.parray->pvData)[0];
  EXPECT_NE(a, b);
  EXPECT_EQ(utf8(b), "deep");
  VariantClear(&arr);
  VariantClear(&arrCopy);
  VariantClear(&dst);
  VariantClear(&src);
}

TEST(VariantChangeTypeTest, RealsRoundHalfToEvenIntoIntegersAsPythonDoes) {
  // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. The value just below 0.5 would
  // become 1 if rounding were done by adding 0.5. At the limits, 2147483647.5 rounds up to
  // 2147483648 and overflows, while -2147483648.5 rounds to -2147483648 and still fits.
  const std::vector<double> values = {2.5,  3.5,         -2.5,         -0.5,          0.49999999999999994,
                                      1e9,  2147483647.4, 2147483647.5, -2147483648.5, -2147483648.49, 1e300, -7.5};
  std::string list;
  for (double d : values) {
    char buf[40];
    // Seventeen significant digits identify a double exactly, so Python works on the same value.
    std::snprintf(buf, sizeof buf, "%.17g,", d);
    list += buf;
  }
  auto want = lines(python("for x in [" + list + "]:\n r = round(x)\n print(r if -2**31 <= r < 2**31 else 'OVF')"));
  // Guards the indexing below in case Python printed fewer lines than expected.
  ASSERT_EQ(want.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    VARIANT src = r8(values[i]), dst;
    VariantInit(&dst);
    HRESULT hr = VariantChangeType(&dst, &src, 0, VT_I4);
    if (want[i] == "OVF") {
      EXPECT_EQ(hr, DISP_E_OVERFLOW) << values[i];
      EXPECT_EQ(dst.vt, VT_EMPTY);
    } else {
      ASSERT_EQ(hr, S_OK) << values[i];
      EXPECT_EQ(dst.vt, VT_I4);
      EXPECT_EQ(std::to_string(dst.lVal), want[i]) << values[i];
    }
  }
  // Tested apart from the list because Python's round raises an error for NaN.
  VARIANT nan = r8(std::nan("")), dst;
  VariantInit(&dst);
  EXPECT_EQ(VariantChangeType(&dst, &nan, 0, VT_I4), DISP_E_OVERFLOW);
}

TEST(VariantChangeTypeTest, RealsPrintWithFifteenOrSevenDigitsAsPrintfG) {
  const std::vector<double> values = {0.1, 1.0 / 3, 1e20, 1.5e-7, 123456789012345678.0, 100.0, 1e15, 1e16, -2.75,
                                      0.0001, 65536.5};
  std::string list;
  for (double d : values) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g,", d);
    list += buf;
  }
  // Doubles print with 15 significant digits, and an exponent appears from 1e15 on:
  // 123456789012345678 becomes 1.23456789012346E+17.
  auto want8 = lines(python("for x in [" + list + "]: print('%.15G' % x)"));
  // Packing as a 4-byte float and unpacking again narrows the value just as the cast to float does
  // below, before 7 digits are printed.
  auto want4 = lines(python("import struct\nfor x in [" + list +
                            "]: print('%.7G' % struct.unpack('<f', struct.pack('<f', x))[0])"));
  ASSERT_EQ(want8.size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    VARIANT src = r8(values[i]), dst;
    VariantInit(&dst);
    ASSERT_EQ(VariantChangeType(&dst, &src, 0, VT_BSTR), S_OK);
    EXPECT_EQ(utf8(dst.bstrVal), want8[i]);
    VariantClear(&dst);
    VARIANT f = make(VT_R4);
    f.fltVal = static_cast<float>(values[i]);
    ASSERT_EQ(VariantChangeType(&dst, &f, 0, VT_BSTR), S_OK);
    EXPECT_EQ(utf8(dst.bstrVal), want4[i]);
    VariantClear(&dst);
  }
  // Kept out of the comparison because %G would print "-0", while the conversion is expected to
  // drop the sign.
  VARIANT negZero = r8(-0.0), dst;
  VariantInit(&dst);
  ASSERT_EQ(VariantChangeType(&dst, &negZero, 0, VT_BSTR), S_OK);
  EXPECT_EQ(utf8(dst.bstrVal), "0");
  VariantClear(&dst);
}

TEST(VariantChangeTypeTest, TextReadsAsDecimalNumbers) {
  struct Case {
    const char* text;
    VARTYPE vt;
    HRESULT hr;
    const char* value;  // the result printed back as text
  };
  // Range is judged on the whole number, not on the exponent: 0.00001e314 is 1e309 and overflows,
  // but 0.00001e310 is 1e305 and fits. Values too small for a double become 0 without an error.
  // The 64-bit limits must come through exactly, which a detour through double would not allow, as
  // 18446744073709551615 would turn into 2 to the power 64. Currency keeps four decimals, so
  // 1.23456 gives 1.2346.
  const Case cases[] = {
      {" 1.5 ", VT_R8, S_OK, "1.5"},
      {"-2e3", VT_R8, S_OK, "-2000"},
      {".5", VT_R8, S_OK, "0.5"},
      {"1.", VT_R8, S_OK, "1"},
      {"+7", VT_I4, S_OK, "7"},
      {"1e400", VT_R8, DISP_E_OVERFLOW, nullptr},
      {"-1e400", VT_R8, DISP_E_OVERFLOW, nullptr},
      {"0.0001e-400", VT_R8, S_OK, "0"},
      {"123456e-330", VT_R8, S_OK, "0"},
      {"0.00001e314", VT_R8, DISP_E_OVERFLOW, nullptr},
      {"0.00001e310", VT_R8, S_OK, "1E+305"},
      {"abc", VT_R8, DISP_E_TYPEMISMATCH, nullptr},
      {"", VT_I4, DISP_E_TYPEMISMATCH, nullptr},
      {"   ", VT_I4, DISP_E_TYPEMISMATCH, nullptr},
      {"1,5", VT_R8, DISP_E_TYPEMISMATCH, nullptr},
      {"0x10", VT_I4, DISP_E_TYPEMISMATCH, nullptr},
      {"2147483647", VT_I4, S_OK, "2147483647"},
      {"2147483648", VT_I4, DISP_E_OVERFLOW, nullptr},
      {"-2147483648", VT_I4, S_OK, "-2147483648"},
      {"2.5", VT_I4, S_OK, "2"},
      {"3.5", VT_I4, S_OK, "4"},
      {"1e3", VT_I4, S_OK, "1000"},
      {"255", VT_UI1, S_OK, "255"},
      {"256", VT_UI1, DISP_E_OVERFLOW, nullptr},
      {"-1", VT_UI1, DISP_E_OVERFLOW, nullptr},
      {"-1", VT_UI4, DISP_E_OVERFLOW, nullptr},
      {"4294967295", VT_UI4, S_OK, "4294967295"},
      {"18446744073709551615", VT_UI8, S_OK, "18446744073709551615"},
      {"-9223372036854775808", VT_I8, S_OK, "-9223372036854775808"},
      {"9223372036854775808", VT_I8, DISP_E_OVERFLOW, nullptr},
      {"true", VT_BOOL, S_OK, "-1"},
      {" FALSE ", VT_BOOL, S_OK, "0"},
      {"0.0", VT_BOOL, S_OK, "0"},
      {"2", VT_BOOL, S_OK, "-1"},
      {"yes", VT_BOOL, DISP_E_TYPEMISMATCH, nullptr},
      {"1.23456", VT_CY, S_OK, "1.2346"},
      {"12345.6789", VT_DATE, S_OK, "12345.6789"},
  };
  for (const Case& c : cases) {
    VARIANT src = text(c.text), dst;
    VariantInit(&dst);
    HRESULT hr = VariantChangeType(&dst, &src, 0, c.vt);
    EXPECT_EQ(hr, c.hr) << "'" << c.text << "' to " << c.vt;
    if (SUCCEEDED(hr) && c.value != nullptr) {
      VARIANT printed;
      VariantInit(&printed);
      // A date is stored as a double, so changing the tag makes it print as the plain number and
      // not as a calendar date.
      if (dst.vt == VT_DATE) dst.vt = VT_R8;
      ASSERT_EQ(VariantChangeType(&printed, &dst, 0, VT_BSTR), S_OK);
      EXPECT_EQ(utf8(printed.bstrVal), c.value) << "'" << c.text << "' to " << c.vt;
      VariantClear(&printed);
    }
    VariantClear(&dst);
    VariantClear(&src);
  }
}

TEST(VariantChangeTypeTest, NumbersBooleansAndEmptyConvertWithRangeChecks) {
  struct Case {
    VARIANT src;
    VARTYPE vt;
    HRESULT hr;
    // Not looked at in the rows that expect a failure.
    LONGLONG value;  // the result read back as a 64-bit integer
  };
  VARIANT ui4max = make(VT_UI4);
  ui4max.ulVal = 0xFFFFFFFFu;
  VARIANT t = make(VT_BOOL);
  t.boolVal = VARIANT_TRUE;
  VARIANT i2 = make(VT_I2);
  i2.iVal = -300;
  VARIANT cy = make(VT_CY);
  // Currency counts ten-thousandths, so 25000 is 2.5, and the tie goes to the even 2.
  cy.cyVal.int64 = 25000;  // 2.5
  VARIANT i8 = make(VT_I8);
  i8.llVal = 1LL << 40;
  // TRUE is -1, which is why it overflows an unsigned byte, and -300 lies below the -128 of a
  // signed one. An empty VARIANT counts as 0, whereas VT_NULL and VT_ERROR have no number to give.
  const Case cases[] = {
      {ui4max, VT_I4, DISP_E_OVERFLOW, 0},  {ui4max, VT_I8, S_OK, 0xFFFFFFFFLL}, {i4(-1), VT_UI4, DISP_E_OVERFLOW, 0},
      {i4(-1), VT_I2, S_OK, -1},            {i2, VT_I1, DISP_E_OVERFLOW, 0},     {i2, VT_I4, S_OK, -300},
      {t, VT_I4, S_OK, -1},                 {t, VT_UI1, DISP_E_OVERFLOW, 0},     {i4(5), VT_BOOL, S_OK, -1},
      {i4(0), VT_BOOL, S_OK, 0},            {cy, VT_I4, S_OK, 2},                {i8, VT_I4, DISP_E_OVERFLOW, 0},
      {make(VT_EMPTY), VT_I4, S_OK, 0},     {make(VT_NULL), VT_I4, DISP_E_TYPEMISMATCH, 0},
      {make(VT_ERROR), VT_I4, DISP_E_TYPEMISMATCH, 0},
  };
  for (const Case& c : cases) {
    VARIANT dst;
    VariantInit(&dst);
    HRESULT hr = VariantChangeType(&dst, &c.src, 0, c.vt);
    EXPECT_EQ(hr, c.hr) << c.src.vt << " to " << c.vt;
    if (FAILED(hr)) {
      EXPECT_EQ(dst.vt, VT_EMPTY);
      continue;
    }
    EXPECT_EQ(dst.vt, c.vt);
    VARIANT wide;
    VariantInit(&wide);
    // Widening to 64 bits holds each expected value, so one comparison covers the signed, unsigned
    // and boolean targets.
    ASSERT_EQ(VariantChangeType(&wide, &dst, 0, VT_I8), S_OK);
    EXPECT_EQ(wide.llVal, c.value) << c.src.vt << " to " << c.vt;
  }
  VARIANT dst;
  VariantInit(&dst);
  ASSERT_EQ(VariantChangeType(&dst, &t, 0, VT_BSTR), S_OK);
  EXPECT_EQ(utf8(dst.bstrVal), "-1");
  // Reuses dst while it still holds "-1", so the conversion has to free the old string.
  ASSERT_EQ(VariantChangeType(&dst, &t, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
  EXPECT_EQ(utf8(dst.bstrVal), "True");
  VARIANT empty = make(VT_EMPTY);
  ASSERT_EQ(VariantChangeType(&dst, &empty, 0, VT_BSTR), S_OK);
  // Checked separately because SysStringLen gives 0 for a null pointer as well; the result must be
  // a real string of length 0.
  ASSERT_NE(dst.bstrVal, nullptr);
  EXPECT_EQ(SysStringLen(dst.bstrVal), 0u);
  VARIANT null = make(VT_NULL);
  ASSERT_EQ(VariantChangeType(&dst, &null, 0, VT_NULL), S_OK);
  EXPECT_EQ(dst.vt, VT_NULL);
  VARIANT big = i4(-42);
  ASSERT_EQ(VariantChangeType(&dst, &big, 0, VT_EMPTY), S_OK);
  EXPECT_EQ(dst.vt, VT_EMPTY);
  ASSERT_EQ(VariantChangeType(&dst, &big, 0, VT_BSTR), S_OK);
  EXPECT_EQ(utf8(dst.bstrVal), "-42");
  // Targets that cannot be.
  VariantClear(&dst);
  // These targets are refused as types, whatever the source holds, and dst stays empty.
  EXPECT_EQ(VariantChangeType(&dst, &big, 0, VT_BYREF | VT_I4), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantChangeType(&dst, &big, 0, VT_VARIANT), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantChangeType(&dst, &big, 0, VT_DECIMAL), DISP_E_BADVARTYPE);
  EXPECT_EQ(dst.vt, VT_EMPTY);
}

TEST(VariantChangeTypeTest, ReferencesAreReadThroughAndInPlaceReplacesTheSource) {
  SHORT s = 12;
  VARIANT ref = make(VT_BYREF | VT_I2);
  ref.piVal = &s;
  VARIANT dst;
  VariantInit(&dst);
  ASSERT_EQ(VariantChangeType(&dst, &ref, 0, VT_I4), S_OK);
  EXPECT_EQ(dst.lVal, 12);
  VARIANT inner = text("34");
  VARIANT refVar = make(VT_BYREF | VT_VARIANT);
  refVar.pvarVal = &inner;
  // Takes two steps: through the reference to the inner VARIANT, then from its text to a number.
  ASSERT_EQ(VariantChangeType(&dst, &refVar, 0, VT_I4), S_OK);
  EXPECT_EQ(dst.lVal, 34);
  EXPECT_EQ(inner.vt, VT_BSTR);  // the referenced value stays
  VariantClear(&inner);
  VARIANT nullRef = make(VT_BYREF | VT_I4);
  // A reference without a target is reported as a mismatch instead of being followed.
  EXPECT_EQ(VariantChangeType(&dst, &nullRef, 0, VT_I4), DISP_E_TYPEMISMATCH);

  VARIANT v = text("56");
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // the BSTR is freed (the sanitizer would see a leak)
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 56);
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(utf8(v.bstrVal), "56");
  EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_DISPATCH), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(v.vt, VT_BSTR);  // untouched on failure
  VariantClear(&v);
}

TEST(VariantChangeTypeTest, ObjectsGiveTheirDefaultValueWithinADepthLimit) {
  ValueObject obj;
  obj.value = text("77");
  VARIANT o = make(VT_DISPATCH);
  // Borrows the object without AddRef, so o must never be cleared here and the count at the end is
  // expected to be 0.
  o.pdispVal = &obj;
  VARIANT dst;
  VariantInit(&dst);
  ASSERT_EQ(VariantChangeType(&dst, &o, 0, VT_I4), S_OK);
  EXPECT_EQ(dst.lVal, 77);
  ASSERT_EQ(VariantChangeType(&dst, &o, 0, VT_BSTR), S_OK);
  EXPECT_EQ(utf8(dst.bstrVal), "77");
  VariantClear(&dst);
  // With this flag the object is not asked for its default value, so there is nothing to convert.
  EXPECT_EQ(VariantChangeType(&dst, &o, VARIANT_NOVALUEPROP, VT_I4), DISP_E_TYPEMISMATCH);
  ASSERT_EQ(VariantChangeType(&dst, &o, 0, VT_UNKNOWN), S_OK);
  EXPECT_EQ(dst.punkVal, static_cast<IUnknown*>(&obj));
  VARIANT back;
  VariantInit(&back);
  ASSERT_EQ(VariantChangeType(&back, &dst, 0, VT_DISPATCH), S_OK);  // through QueryInterface
  EXPECT_EQ(back.pdispVal, static_cast<IDispatch*>(&obj));
  VariantClear(&back);
  // Still uses the reference held by dst, which therefore may only be cleared afterwards.
  ASSERT_EQ(VariantChangeType(&back, &dst, 0, VT_I4), S_OK);  // an IUnknown's default value too
  EXPECT_EQ(back.lVal, 77);
  VariantClear(&dst);
  EXPECT_EQ(obj.refs, 0u);

  // An object whose default value is itself ends at the depth limit.
  obj.clear();
  obj.value.vt = VT_DISPATCH;
  obj.value.pdispVal = &obj;
  // Counts the reference the object's own value now holds; obj.clear() gives it back at the end.
  obj.AddRef();
  obj.calls = 0;
  EXPECT_EQ(VariantChangeType(&dst, &o, 0, VT_I4), DISP_E_TYPEMISMATCH);
  // Each read returns the same object again, so the conversion asks eight times and then gives up.
  // The final count of 0 shows that the intermediate copies were released too.
  EXPECT_EQ(obj.calls, 8);
  obj.clear();
  EXPECT_EQ(obj.refs, 0u);
  // An object VARIANT with no object in it also ends in a mismatch.
  VARIANT nothing = make(VT_DISPATCH);
  EXPECT_EQ(VariantChangeType(&dst, &nothing, 0, VT_I4), DISP_E_TYPEMISMATCH);
}

TEST(VariantChangeTypeTest, ByteArraysAndTextConvertByteForByte) {
  VARIANT arr = make(VT_ARRAY | VT_UI1);
  arr.parray = SafeArrayCreateVector(VT_UI1, 0, 3);
  std::memcpy(arr.parray->pvData, "abc", 3);
  VARIANT dst;
  VariantInit(&dst);
  ASSERT_EQ(VariantChangeType(&dst, &arr, 0, VT_BSTR), S_OK);
  // Three bytes are one and a half UTF-16 units, so the length and the content must be compared as
  // bytes, not as characters.
  EXPECT_EQ(SysStringByteLen(dst.bstrVal), 3u);
  EXPECT_EQ(std::memcmp(dst.bstrVal, "abc", 3), 0);
  VARIANT bytes;
  VariantInit(&bytes);
  ASSERT_EQ(VariantChangeType(&bytes, &dst, 0, VT_ARRAY | VT_UI1), S_OK);
  ASSERT_EQ(bytes.parray->rgsabound[0].cElements, 3u);
  EXPECT_EQ(std::memcmp(bytes.parray->pvData, "abc", 3), 0);
  VariantClear(&bytes);
  ASSERT_EQ(VariantChangeType(&bytes, &arr, 0, VT_ARRAY | VT_UI1), S_OK);  // a copy of its own
  EXPECT_NE(bytes.parray, arr.parray);
  VariantClear(&bytes);
  VariantClear(&dst);
  // Only arrays of bytes convert to and from text. An array of LONG is refused for text, for a
  // byte array and for a single number, even though it has just one element.
  VARIANT ints = make(VT_ARRAY | VT_I4);
  ints.parray = SafeArrayCreateVector(VT_I4, 0, 1);
  EXPECT_EQ(VariantChangeType(&dst, &ints, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(&dst, &ints, 0, VT_ARRAY | VT_UI1), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(&dst, &ints, 0, VT_I4), DISP_E_TYPEMISMATCH);
  VariantClear(&ints);
  VariantClear(&arr);
}

}  // namespace
