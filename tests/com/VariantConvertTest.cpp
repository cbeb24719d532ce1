// BSTR and VARIANT glue of the COM members: XStringCom, the byte forms of VARIANTs,
// byte arrays back into VARIANTs and VariantToString. Byte layouts come from Python's
// struct and codecs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "com/VariantConvert.h"
#include "com/XStringCom.h"
#include "core/DataBuffer.h"
#include "platform/com/Dispatch.h"
#include "platform/com/OleAuto.h"
#include "support/Subprocess.h"

using namespace std::string_literals;

namespace {

std::string bytesOf(const DataBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
}

std::string bytesOfVariant(const VARIANT& v) {
  DataBuffer out;
  variantToDataBuffer(out, v, 0);
  return bytesOf(out);
}

// Python evaluates `expr` (a bytes expression) and writes it to standard output.
std::string py(const std::string& expr) {
  zvtest::ProcessResult r = zvtest::runPython("import sys, struct\nsys.stdout.buffer.write(" + expr + ")\n");
  EXPECT_EQ(r.exitCode, 0) << expr;
  return r.out;
}

BSTR bstr(const std::u16string& s) { return SysAllocStringLen(s.data(), static_cast<UINT>(s.size())); }

VARIANT makeI4(LONG v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}

// An object whose default value (DISPID_VALUE) is a string, or the object itself.
class DefaultValueObject : public IDispatch {
 public:
  explicit DefaultValueObject(const char16_t* value) : value_(value) {}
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
  ULONG Release() override { return --refs; }
  HRESULT GetTypeInfoCount(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* dp, VARIANT* result, EXCEPINFO*,
                 UINT*) override {
    ++calls;
    lastLcid = lcid;
    lastFlags = flags;
    if (id != DISPID_VALUE || dp == nullptr || dp->cArgs != 0 || result == nullptr) return DISP_E_MEMBERNOTFOUND;
    if (value_ == nullptr) {  // the object is its own default value
      result->vt = VT_DISPATCH;
      result->pdispVal = this;
      AddRef();
    } else {
      result->vt = VT_BSTR;
      result->bstrVal = SysAllocString(value_);
    }
    return S_OK;
  }

  const char16_t* value_;
  ULONG refs = 1;
  int calls = 0;
  LCID lastLcid = 0;
  WORD lastFlags = 0;
};

}  // namespace

// ---- XStringCom ----

TEST(XStringCom, NullAndEmptyBstrGiveEmptyTextAndGetBstrIsNeverNull) {
  XStringCom a;
  a.setFromUtf8("old");
  a.setFromBstr(nullptr);
  EXPECT_STREQ(a.getUtf8(), "");
  BSTR empty = SysAllocStringLen(nullptr, 0);
  XStringCom b;
  b.setFromBstr(empty);
  EXPECT_EQ(b.getNumChars(), 0);
  BSTR out = b.getBstr();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(SysStringLen(out), 0u);
  SysFreeString(out);
  SysFreeString(empty);
}

TEST(XStringCom, KeepsEveryCodeUnitIncludingZerosAndConvertsLazily) {
  const std::u16string text = u"Gr\u00FC\u00DFe\u0000\u20AC!"s;  // zero unit inside
  BSTR in = bstr(text);
  XStringCom x;
  x.setFromBstr(in);
  EXPECT_TRUE(x.isUtf16Valid());
  EXPECT_FALSE(x.isUtf8Valid());
  EXPECT_FALSE(x.isAnsiValid());
  EXPECT_EQ(x.getAnsiState(), 0);
  BSTR back = x.getBstr();
  ASSERT_EQ(SysStringLen(back), text.size());
  EXPECT_EQ(std::u16string(back, SysStringLen(back)), text);
  SysFreeString(back);
  // The UTF-8 form (made on demand) up to the zero unit matches Python's encoding.
  EXPECT_EQ(std::string(x.getUtf8()), py("'Gr\\u00fc\\u00dfe'.encode('utf-8')"));
  SysFreeString(in);
}

TEST(XStringCom, GetBstrOfUtf8TextGivesItsUtf16Units) {
  XStringCom x;
  x.setFromUtf8("\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80");  // two CJK, a space, an emoji
  BSTR b = x.getBstr();
  const std::string got(reinterpret_cast<const char*>(b), SysStringByteLen(b));
  EXPECT_EQ(got, py("'\\u65e5\\u672c \\U0001F600'.encode('utf-16-le')"));
  SysFreeString(b);
}

// ---- VARIANT to bytes ----

TEST(VariantBytes, ScalarsGiveTheirLittleEndianBytes) {
  struct Case {
    VARTYPE vt;
    LONGLONG value;
    const char* python;
  } cases[] = {
      {VT_I4, 258, "struct.pack('<i', 258)"},
      {VT_I4, -2, "struct.pack('<i', -2)"},
      {VT_UI4, 0xDEADBEEF, "struct.pack('<I', 0xDEADBEEF)"},
      {VT_I2, -2, "struct.pack('<h', -2)"},
      {VT_UI2, 0xABCD, "struct.pack('<H', 0xABCD)"},
      {VT_I1, -1, "struct.pack('<b', -1)"},
      {VT_UI1, 0x7F, "struct.pack('<B', 0x7F)"},
      {VT_BOOL, -1, "b'\\xff'"},
      {VT_BOOL, 0, "b'\\x00'"},
  };
  for (const Case& c : cases) {
    VARIANT v;
    VariantInit(&v);
    v.vt = c.vt;
    switch (c.vt) {
      case VT_I4:
        v.lVal = static_cast<LONG>(c.value);
        break;
      case VT_UI4:
        v.ulVal = static_cast<ULONG>(c.value);
        break;
      case VT_I2:
        v.iVal = static_cast<SHORT>(c.value);
        break;
      case VT_UI2:
        v.uiVal = static_cast<USHORT>(c.value);
        break;
      case VT_I1:
        v.cVal = static_cast<CHAR>(c.value);
        break;
      case VT_UI1:
        v.bVal = static_cast<BYTE>(c.value);
        break;
      case VT_BOOL:
        v.boolVal = static_cast<VARIANT_BOOL>(c.value);
        break;
      default:
        break;
    }
    EXPECT_EQ(bytesOfVariant(v), py(c.python)) << c.python;
  }
}

TEST(VariantBytes, TypesWithoutByteFormGiveNothing) {
  VARIANT v;
  VariantInit(&v);
  for (VARTYPE vt : {VT_EMPTY, VT_NULL, VT_R8, VT_R4, VT_CY, VT_DATE, VT_I8, VT_INT, VT_ERROR}) {
    v.vt = vt;
    v.llVal = 0x1122334455667788LL;
    EXPECT_EQ(bytesOfVariant(v), "") << vt;
  }
  v.vt = VT_UNKNOWN;
  v.punkVal = nullptr;
  EXPECT_EQ(bytesOfVariant(v), "");
}

TEST(VariantBytes, StringsGiveUtf16UnitsAndReportText) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = bstr(u"h\u00E9\u0000x"s);
  DataBuffer out;
  bool isText = false;
  appendVariantBytes(out, v, 0, &isText);
  EXPECT_TRUE(isText);
  EXPECT_EQ(bytesOf(out), py("'h\\u00e9\\u0000x'.encode('utf-16-le')"));
  VariantClear(&v);

  // null and empty strings add nothing; appending keeps what was there
  v.vt = VT_BSTR;
  v.bstrVal = nullptr;
  out.clear();
  out.append("ab", 2);
  variantToDataBuffer(out, v, 0);
  EXPECT_EQ(bytesOf(out), "ab");
}

TEST(VariantBytes, ByteArraysOfOneAndTwoDimensionsGiveTheirBytesInMemoryOrder) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, 3);
  ASSERT_NE(a, nullptr);
  std::memcpy(a->pvData, "\x01\x02\x03", 3);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = a;
  EXPECT_EQ(bytesOfVariant(v), std::string("\x01\x02\x03", 3));
  VariantClear(&v);

  SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 1}};
  SAFEARRAY* m = SafeArrayCreate(VT_UI1, 2, bounds);
  ASSERT_NE(m, nullptr);
  std::memcpy(m->pvData, "abcdef", 6);
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = m;
  EXPECT_EQ(bytesOfVariant(v), "abcdef");
  // Through a reference too.
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_BYREF | VT_ARRAY | VT_UI1;
  r.pparray = &m;
  EXPECT_EQ(bytesOfVariant(r), "abcdef");
  VariantClear(&v);

  // An I4 array gives its element memory (little-endian values).
  SAFEARRAY* ints = SafeArrayCreateVector(VT_I4, 0, 2);
  LONG vals[2] = {1, -2};
  std::memcpy(ints->pvData, vals, sizeof vals);
  v.vt = VT_ARRAY | VT_I4;
  v.parray = ints;
  EXPECT_EQ(bytesOfVariant(v), py("struct.pack('<ii', 1, -2)"));
  VariantClear(&v);
}

TEST(VariantBytes, EmptyArrayAndNullArrayGiveNothing) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_UI1;
  v.parray = nullptr;
  EXPECT_EQ(bytesOfVariant(v), "");
  v.parray = SafeArrayCreateVector(VT_UI1, 0, 0);
  EXPECT_EQ(bytesOfVariant(v), "");
  VariantClear(&v);
  v.vt = VT_BYREF | VT_ARRAY | VT_VARIANT;
  v.pparray = nullptr;
  EXPECT_EQ(bytesOfVariant(v), "");
}

TEST(VariantBytes, VariantArrayWithLowerBoundOneGivesEachElementsBytes) {
  SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 1, 2);
  ASSERT_NE(a, nullptr);
  VARIANT s;
  VariantInit(&s);
  s.vt = VT_BSTR;
  s.bstrVal = bstr(u"ok");
  VARIANT b;
  VariantInit(&b);
  b.vt = VT_UI1;
  b.bVal = 0x2A;
  LONG i = 1;
  ASSERT_EQ(SafeArrayPutElement(a, &i, &s), S_OK);
  i = 2;
  ASSERT_EQ(SafeArrayPutElement(a, &i, &b), S_OK);
  VariantClear(&s);

  const std::string want = py("'ok'.encode('utf-16-le') + b'\\x2a'");
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_VARIANT;
  v.parray = a;
  EXPECT_EQ(bytesOfVariant(v), want);
  // The same array as a reference, and inside a VT_BYREF|VT_VARIANT.
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_BYREF | VT_ARRAY | VT_VARIANT;
  r.pparray = &a;
  EXPECT_EQ(bytesOfVariant(r), want);
  VARIANT rv;
  VariantInit(&rv);
  rv.vt = VT_BYREF | VT_VARIANT;
  rv.pvarVal = &v;
  EXPECT_EQ(bytesOfVariant(rv), want);
  VariantClear(&v);
}

TEST(VariantBytes, TwoDimensionalVariantArrayGoesElementByElement) {
  SAFEARRAYBOUND bounds[2] = {{2, 0}, {2, 0}};
  SAFEARRAY* a = SafeArrayCreate(VT_VARIANT, 2, bounds);
  ASSERT_NE(a, nullptr);
  VARIANT* elems = static_cast<VARIANT*>(a->pvData);
  for (int i = 0; i < 4; ++i) elems[i] = makeI4(0x01010101 * (i + 1));
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_VARIANT;
  v.parray = a;
  const std::string want = py("struct.pack('<iiii', 0x01010101, 0x02020202, 0x03030303, 0x04040404)");
  EXPECT_EQ(bytesOfVariant(v), want);
  // The same array reached as a plain array road (features say VARIANT).
  DataBuffer out;
  safeArrayToDataBuffer(out, a);
  EXPECT_EQ(bytesOf(out), want);
  VariantClear(&v);
}

TEST(VariantBytes, PointerArraysNeverCopyPointers) {
  // BSTR array: the strings' units, not their addresses.
  SAFEARRAY* s = SafeArrayCreateVector(VT_BSTR, 0, 2);
  ASSERT_NE(s, nullptr);
  LONG i = 0;
  BSTR one = bstr(u"ab");
  BSTR two = bstr(u"\u00FF");
  ASSERT_EQ(SafeArrayPutElement(s, &i, one), S_OK);
  i = 1;
  ASSERT_EQ(SafeArrayPutElement(s, &i, two), S_OK);
  SysFreeString(one);
  SysFreeString(two);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_ARRAY | VT_BSTR;
  v.parray = s;
  EXPECT_EQ(bytesOfVariant(v), py("'ab\\u00ff'.encode('utf-16-le')"));
  VariantClear(&v);

  // IDispatch array: each object's default value.
  DefaultValueObject obj(u"Z");
  SAFEARRAY* d = SafeArrayCreateVector(VT_DISPATCH, 0, 2);
  ASSERT_NE(d, nullptr);
  i = 0;
  ASSERT_EQ(SafeArrayPutElement(d, &i, static_cast<IDispatch*>(&obj)), S_OK);
  i = 1;
  ASSERT_EQ(SafeArrayPutElement(d, &i, static_cast<IDispatch*>(&obj)), S_OK);
  v.vt = VT_ARRAY | VT_DISPATCH;
  v.parray = d;
  EXPECT_EQ(bytesOfVariant(v), py("'ZZ'.encode('utf-16-le')"));
  VariantClear(&v);
  EXPECT_EQ(obj.refs, 1u);

  // IUnknown array: nothing.
  SAFEARRAY* u = SafeArrayCreateVector(VT_UNKNOWN, 0, 1);
  i = 0;
  ASSERT_EQ(SafeArrayPutElement(u, &i, static_cast<IUnknown*>(&obj)), S_OK);
  v.vt = VT_ARRAY | VT_UNKNOWN;
  v.parray = u;
  EXPECT_EQ(bytesOfVariant(v), "");
  VariantClear(&v);
  EXPECT_EQ(obj.refs, 1u);
}

TEST(VariantBytes, ByReferenceFollowsOneLevelOnly) {
  BSTR s = bstr(u"hi");
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BYREF | VT_BSTR;
  v.pbstrVal = &s;
  DataBuffer out;
  bool isText = false;
  appendVariantBytes(out, v, 0, &isText);
  EXPECT_TRUE(isText);
  EXPECT_EQ(bytesOf(out), py("'hi'.encode('utf-16-le')"));

  LONG n = 5;
  v.vt = VT_BYREF | VT_I4;
  v.plVal = &n;
  EXPECT_EQ(bytesOfVariant(v), "");  // by-reference scalars give nothing

  VARIANT inner;
  VariantInit(&inner);
  inner.vt = VT_BSTR;
  inner.bstrVal = s;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_VARIANT;
  ref.pvarVal = &inner;
  EXPECT_EQ(bytesOfVariant(ref), py("'hi'.encode('utf-16-le')"));
  EXPECT_EQ(ref.vt, VT_BYREF | VT_VARIANT);  // the caller's VARIANT is unchanged

  // A reference to a reference to a VARIANT gives nothing; a null reference neither.
  VARIANT refref;
  VariantInit(&refref);
  refref.vt = VT_BYREF | VT_VARIANT;
  refref.pvarVal = &ref;
  EXPECT_EQ(bytesOfVariant(refref), "");
  ref.pvarVal = nullptr;
  EXPECT_EQ(bytesOfVariant(ref), "");
  SysFreeString(s);
}

TEST(VariantBytes, ObjectGivesItsDefaultValueAsksWithSystemLocaleAndStopsOnSelfReference) {
  DefaultValueObject obj(u"value");
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  v.pdispVal = &obj;
  EXPECT_EQ(bytesOfVariant(v), py("'value'.encode('utf-16-le')"));
  EXPECT_EQ(obj.lastLcid, static_cast<LCID>(LOCALE_SYSTEM_DEFAULT));
  EXPECT_EQ(obj.lastFlags, DISPATCH_METHOD | DISPATCH_PROPERTYGET);

  IDispatch* p = &obj;
  VARIANT r;
  VariantInit(&r);
  r.vt = VT_BYREF | VT_DISPATCH;
  r.ppdispVal = &p;
  EXPECT_EQ(bytesOfVariant(r), py("'value'.encode('utf-16-le')"));

  DefaultValueObject self(nullptr);
  v.pdispVal = &self;
  EXPECT_EQ(bytesOfVariant(v), "");
  EXPECT_GT(self.calls, 1);
  EXPECT_LT(self.calls, 100);  // bounded, not endless
  EXPECT_EQ(self.refs, 1u);    // every result was cleared
  v.pdispVal = nullptr;
  EXPECT_EQ(bytesOfVariant(v), "");
}

// ---- bytes to VARIANT ----

TEST(VariantBytes, DataBufferToVariantMakesAByteVectorCopy) {
  DataBuffer in;
  in.append("\x00\xFFxyz", 5);
  VARIANT v;
  dataBufferToVariant(in, &v);
  ASSERT_EQ(v.vt, VT_ARRAY | VT_UI1);
  ASSERT_NE(v.parray, nullptr);
  EXPECT_EQ(SafeArrayGetDim(v.parray), 1u);
  LONG lo = -1, hi = -1;
  SafeArrayGetLBound(v.parray, 1, &lo);
  SafeArrayGetUBound(v.parray, 1, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 4);
  EXPECT_EQ(bytesOfVariant(v), std::string("\x00\xFFxyz", 5));
  VariantClear(&v);

  DataBuffer empty;
  dataBufferToVariant(empty, &v);
  ASSERT_EQ(v.vt, VT_ARRAY | VT_UI1);
  ASSERT_NE(v.parray, nullptr);
  EXPECT_EQ(v.parray->rgsabound[0].cElements, 0u);
  VariantClear(&v);
}

// ---- VariantToString ----

TEST(VariantToString, DecodesBytesInTheNamedCharset) {
  struct Case {
    const char* charset;
    const char* pyCodec;
  } cases[] = {{"utf-8", "utf-8"},
               {"windows-1252", "cp1252"},
               {"Shift_JIS", "shift_jis"},
               {"iso-8859-7", "iso8859_7"},
               {"utf-16le", "utf-16-le"}};
  for (const Case& c : cases) {
    const std::string text = c.charset == std::string("iso-8859-7")     ? "'\\u0391\\u03b2\\u03b3 ok'"
                             : c.charset == std::string("windows-1252") ? "'Gr\\u00fc\\u00dfe \\u20ac'"
                             : c.charset == std::string("Shift_JIS")    ? "'\\u65e5\\u672c\\u8a9e'"
                                                                        : "'\\u00e9t\\u00e9 \\u65e5'";
    const std::string encoded = py(text + ".encode('" + c.pyCodec + "')");
    const std::string utf16 = py(text + ".encode('utf-16-le')");
    DataBuffer in;
    in.append(encoded.data(), static_cast<uint32_t>(encoded.size()));
    VARIANT data;
    dataBufferToVariant(in, &data);
    BSTR cs = ZvSysAllocStringUtf8(c.charset);
    BSTR out = variantToString(data, cs);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), SysStringByteLen(out)), utf16) << c.charset;
    SysFreeString(out);
    SysFreeString(cs);
    VariantClear(&data);
  }
}

TEST(VariantToString, UnknownCharsetGivesAnEmptyString) {
  VARIANT data = makeI4(0x41414141);
  BSTR cs = ZvSysAllocStringUtf8("no-such-charset");
  BSTR out = variantToString(data, cs);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(SysStringLen(out), 0u);
  SysFreeString(out);
  SysFreeString(cs);
  // A null charset is an empty name: unknown too.
  out = variantToString(data, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(SysStringLen(out), 0u);
  SysFreeString(out);
}
