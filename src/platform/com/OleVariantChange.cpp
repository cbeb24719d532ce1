// VariantChangeType: coercion through one intermediate number (signed,
// unsigned or real) for the scalar types, and the object, text and byte
// array cases around it. Text is read and written in the C locale.
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/com/Dispatch.h"
#include "platform/com/OleAuto.h"
#include "platform/com/OleInternal.h"

namespace {

const int kMaxValueDepth = 8;  // an object whose default value is an object...

struct Number {
  enum Kind { Signed, Unsigned, Real } kind = Signed;
  int64_t s = 0;
  uint64_t u = 0;
  double r = 0;
};

bool isNumericType(VARTYPE t) {
  switch (t) {
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE: return true;
    default: return false;
  }
}

Number signedNumber(int64_t v) {
  Number n;
  n.kind = Number::Signed;
  n.s = v;
  return n;
}
Number unsignedNumber(uint64_t v) {
  Number n;
  n.kind = Number::Unsigned;
  n.u = v;
  return n;
}
Number realNumber(double v) {
  Number n;
  n.kind = Number::Real;
  n.r = v;
  return n;
}

double asReal(const Number& n) {
  switch (n.kind) {
    case Number::Signed: return static_cast<double>(n.s);
    case Number::Unsigned: return static_cast<double>(n.u);
    default: return n.r;
  }
}

bool asciiOf(BSTR text, std::string& out) {
  out.clear();
  UINT len = SysStringLen(text);
  for (UINT i = 0; i < len; ++i) {
    if (text[i] == 0 || text[i] > 127) return false;
    out += static_cast<char>(text[i]);
  }
  size_t b = out.find_first_not_of(" \t");
  if (b == std::string::npos) {
    out.clear();
    return true;
  }
  out = out.substr(b, out.find_last_not_of(" \t") - b + 1);
  return true;
}

// Position of the first significant digit relative to the decimal point
// (1 for "5", 0 for ".5", -1 for ".05"), exponent included, of an unsigned
// decimal text with at least one non-zero digit.
long long decimalExponent(const char* p, const char* end) {
  long long position = 0;
  bool seenPoint = false, significant = false;
  for (; p != end && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      seenPoint = true;
      continue;
    }
    if (!significant && *p == '0') {
      if (seenPoint) --position;
      continue;
    }
    if (!significant) {
      significant = true;
      if (seenPoint) break;
      position = 1;
      continue;
    }
    if (!seenPoint) ++position;
  }
  while (p != end && *p != 'e' && *p != 'E') ++p;
  long long exponent = 0;
  if (p != end) {
    ++p;
    bool negative = p != end && *p == '-';
    if (p != end && (*p == '+' || *p == '-')) ++p;
    for (; p != end && exponent < 100000; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative) exponent = -exponent;
  }
  return position + exponent;
}

// Decimal text: [sign] digits [. digits] [e [sign] digits], or . digits.
HRESULT parseNumber(BSTR text, Number& out) {
  std::string s;
  if (!asciiOf(text, s) || s.empty()) return DISP_E_TYPEMISMATCH;
  size_t i = 0;
  bool negative = false;
  if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
  size_t digitsStart = i, intDigits = 0, fracDigits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++intDigits;
  bool plainInteger = true;
  if (i < s.size() && s[i] == '.') {
    plainInteger = false;
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return DISP_E_TYPEMISMATCH;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    plainInteger = false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return DISP_E_TYPEMISMATCH;
  }
  if (i != s.size()) return DISP_E_TYPEMISMATCH;
  const char* first = s.data() + digitsStart;
  const char* last = s.data() + s.size();
  if (plainInteger) {
    uint64_t magnitude = 0;
    auto r = std::from_chars(first, last, magnitude);
    if (r.ec == std::errc() && r.ptr == last) {
      if (!negative) {
        out = magnitude <= uint64_t(INT64_MAX) ? signedNumber(int64_t(magnitude)) : unsignedNumber(magnitude);
        return S_OK;
      }
      if (magnitude <= uint64_t(INT64_MAX) + 1) {
        out = signedNumber(magnitude == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(magnitude));
        return S_OK;
      }
    }
  }
  double d = 0;
  auto r = std::from_chars(first, last, d);
  if (r.ptr != last) return DISP_E_TYPEMISMATCH;
  if (r.ec == std::errc::result_out_of_range) {
    // The value is left alone then: tell too large from too small by the text.
    if (decimalExponent(first, last) > 0) return DISP_E_OVERFLOW;
    d = 0;
  } else if (r.ec != std::errc()) {
    return DISP_E_TYPEMISMATCH;
  }
  out = realNumber(negative ? -d : d);
  return S_OK;
}

bool sameWordNoCase(const std::string& s, const char* word) {
  if (s.size() != std::strlen(word)) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if (c != word[i]) return false;
  }
  return true;
}

// The scalar source's number; the object and array cases are handled before.
HRESULT numberOf(const VARIANT& v, Number& n) {
  switch (v.vt) {
    case VT_EMPTY: n = signedNumber(0); return S_OK;
    case VT_I1: n = signedNumber(static_cast<signed char>(v.cVal)); return S_OK;
    case VT_UI1: n = unsignedNumber(v.bVal); return S_OK;
    case VT_I2: n = signedNumber(v.iVal); return S_OK;
    case VT_UI2: n = unsignedNumber(v.uiVal); return S_OK;
    case VT_I4:
    case VT_INT: n = signedNumber(v.lVal); return S_OK;
    case VT_UI4:
    case VT_UINT: n = unsignedNumber(v.ulVal); return S_OK;
    case VT_I8: n = signedNumber(v.llVal); return S_OK;
    case VT_UI8: n = unsignedNumber(v.ullVal); return S_OK;
    case VT_R4: n = realNumber(v.fltVal); return S_OK;
    case VT_R8:
    case VT_DATE: n = realNumber(v.dblVal); return S_OK;
    case VT_CY: n = realNumber(static_cast<double>(v.cyVal.int64) / 10000.0); return S_OK;
    case VT_BOOL: n = signedNumber(v.boolVal != 0 ? -1 : 0); return S_OK;
    case VT_BSTR: {
      std::string s;
      if (asciiOf(v.bstrVal, s)) {
        if (sameWordNoCase(s, "true")) {
          n = signedNumber(-1);
          return S_OK;
        }
        if (sameWordNoCase(s, "false")) {
          n = signedNumber(0);
          return S_OK;
        }
      }
      return parseNumber(v.bstrVal, n);
    }
    default: return DISP_E_TYPEMISMATCH;
  }
}

// Rounds a real half to even into [lo, hi] (given as reals exactly representable or one past).
HRESULT roundReal(double r, double lo, double hiExclusive, double& out) {
  if (std::isnan(r)) return DISP_E_OVERFLOW;
  out = std::nearbyint(r);
  if (out < lo || out >= hiExclusive) return DISP_E_OVERFLOW;
  return S_OK;
}

HRESULT toSigned(const Number& n, int64_t lo, int64_t hi, int64_t& out) {
  switch (n.kind) {
    case Number::Signed:
      if (n.s < lo || n.s > hi) return DISP_E_OVERFLOW;
      out = n.s;
      return S_OK;
    case Number::Unsigned:
      if (n.u > uint64_t(hi)) return DISP_E_OVERFLOW;
      out = int64_t(n.u);
      return S_OK;
    default: {
      double r;
      double hiEx = hi == INT64_MAX ? 9223372036854775808.0 : static_cast<double>(hi) + 1;
      HRESULT hr = roundReal(n.r, static_cast<double>(lo), hiEx, r);
      if (FAILED(hr)) return hr;
      out = static_cast<int64_t>(r);
      return S_OK;
    }
  }
}

HRESULT toUnsigned(const Number& n, uint64_t hi, uint64_t& out) {
  switch (n.kind) {
    case Number::Signed:
      if (n.s < 0 || uint64_t(n.s) > hi) return DISP_E_OVERFLOW;
      out = uint64_t(n.s);
      return S_OK;
    case Number::Unsigned:
      if (n.u > hi) return DISP_E_OVERFLOW;
      out = n.u;
      return S_OK;
    default: {
      double r;
      double hiEx = hi == UINT64_MAX ? 18446744073709551616.0 : static_cast<double>(hi) + 1;
      HRESULT hr = roundReal(n.r, 0, hiEx, r);
      if (FAILED(hr)) return hr;
      out = static_cast<uint64_t>(r);
      return S_OK;
    }
  }
}

HRESULT numberInto(const Number& n, VARTYPE vt, VARIANT& out) {
  int64_t s = 0;
  uint64_t u = 0;
  HRESULT hr = S_OK;
  out.vt = vt;
  switch (vt) {
    case VT_I1:
      if (SUCCEEDED(hr = toSigned(n, -128, 127, s))) out.cVal = static_cast<CHAR>(s);
      break;
    case VT_UI1:
      if (SUCCEEDED(hr = toUnsigned(n, 0xFF, u))) out.bVal = static_cast<BYTE>(u);
      break;
    case VT_I2:
      if (SUCCEEDED(hr = toSigned(n, INT16_MIN, INT16_MAX, s))) out.iVal = static_cast<SHORT>(s);
      break;
    case VT_UI2:
      if (SUCCEEDED(hr = toUnsigned(n, 0xFFFF, u))) out.uiVal = static_cast<USHORT>(u);
      break;
    case VT_I4:
    case VT_INT:
      if (SUCCEEDED(hr = toSigned(n, INT32_MIN, INT32_MAX, s))) out.lVal = static_cast<LONG>(s);
      break;
    case VT_UI4:
    case VT_UINT:
      if (SUCCEEDED(hr = toUnsigned(n, 0xFFFFFFFFu, u))) out.ulVal = static_cast<ULONG>(u);
      break;
    case VT_I8:
      if (SUCCEEDED(hr = toSigned(n, INT64_MIN, INT64_MAX, s))) out.llVal = s;
      break;
    case VT_UI8:
      if (SUCCEEDED(hr = toUnsigned(n, UINT64_MAX, u))) out.ullVal = u;
      break;
    case VT_R4: {
      double r = asReal(n);
      if (std::isfinite(r) && std::fabs(r) > FLT_MAX) return DISP_E_OVERFLOW;
      out.fltVal = static_cast<FLOAT>(r);
      break;
    }
    case VT_R8:
    case VT_DATE: out.dblVal = asReal(n); break;
    case VT_CY: {
      double r;
      if (SUCCEEDED(hr = roundReal(asReal(n) * 10000.0, -9223372036854775808.0, 9223372036854775808.0, r)))
        out.cyVal.int64 = static_cast<LONGLONG>(r);
      break;
    }
    case VT_BOOL:
      out.boolVal = (n.kind == Number::Real ? n.r != 0 : (n.kind == Number::Signed ? n.s != 0 : n.u != 0))
                        ? VARIANT_TRUE
                        : VARIANT_FALSE;
      break;
    default: return DISP_E_TYPEMISMATCH;
  }
  if (FAILED(hr)) VariantInit(&out);
  return hr;
}

std::string realText(double r, int digits, bool single) {
  if (r == 0) return "0";
  char buf[64];
  std::to_chars_result res = single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(r),
                                                    std::chars_format::general, digits)
                                    : std::to_chars(buf, buf + sizeof buf, r, std::chars_format::general, digits);
  std::string s(buf, res.ptr);
  for (char& c : s)
    if (c == 'e') c = 'E';
  return s;
}

HRESULT textInto(const VARIANT& v, USHORT flags, VARIANT& out) {
  std::string text;
  switch (v.vt) {
    case VT_EMPTY: break;
    case VT_BOOL:
      if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))
        text = v.boolVal != 0 ? "True" : "False";
      else
        text = v.boolVal != 0 ? "-1" : "0";
      break;
    case VT_R4: text = realText(v.fltVal, 7, true); break;
    case VT_R8: text = realText(v.dblVal, 15, false); break;
    case VT_CY: text = realText(static_cast<double>(v.cyVal.int64) / 10000.0, 15, false); break;
    case VT_BSTR: {
      out.vt = VT_BSTR;
      out.bstrVal =
          SysAllocStringByteLen(reinterpret_cast<LPCSTR>(v.bstrVal), SysStringByteLen(v.bstrVal));
      return out.bstrVal == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    default: {
      if (v.vt == VT_DATE || !isNumericType(v.vt)) return DISP_E_TYPEMISMATCH;
      Number n;
      HRESULT hr = numberOf(v, n);
      if (FAILED(hr)) return hr;
      text = n.kind == Number::Signed ? std::to_string(n.s) : std::to_string(n.u);
    }
  }
  out.vt = VT_BSTR;
  out.bstrVal = SysAllocStringLen(nullptr, static_cast<UINT>(text.size()));
  if (out.bstrVal == nullptr) return E_OUTOFMEMORY;
  for (size_t i = 0; i < text.size(); ++i) out.bstrVal[i] = static_cast<unsigned char>(text[i]);
  return S_OK;
}

HRESULT convert(const VARIANT& src, VARTYPE vt, USHORT flags, int depth, VARIANT& out);

// The referenced value as a VARIANT that shares its storage.
HRESULT readThrough(const VARIANT& src, VARIANT& shallow) {
  shallow = src;
  for (int level = 0; level < 2 && (shallow.vt & VT_BYREF); ++level) {
    if (shallow.byref == nullptr) return DISP_E_TYPEMISMATCH;
    VARTYPE base = shallow.vt & ~VT_BYREF;
    if (base == VT_VARIANT) {
      shallow = *shallow.pvarVal;
      continue;
    }
    VARIANT v;
    VariantInit(&v);
    v.vt = base;
    if (base & VT_ARRAY)
      v.parray = *shallow.pparray;
    else
      std::memcpy(&v.llVal, shallow.byref, zvole::valueSize(base));
    shallow = v;
  }
  return (shallow.vt & VT_BYREF) ? DISP_E_TYPEMISMATCH : S_OK;
}

HRESULT objectValue(const VARIANT& src, VARTYPE vt, USHORT flags, int depth, VARIANT& out) {
  if ((flags & VARIANT_NOVALUEPROP) || depth >= kMaxValueDepth || src.punkVal == nullptr) return DISP_E_TYPEMISMATCH;
  IDispatch* disp = nullptr;
  if (src.vt == VT_DISPATCH) {
    disp = src.pdispVal;
    disp->AddRef();
  } else if (FAILED(src.punkVal->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&disp))) || disp == nullptr) {
    return DISP_E_TYPEMISMATCH;
  }
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  VARIANT value;
  VariantInit(&value);
  HRESULT hr = disp->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &value, nullptr,
                            nullptr);
  disp->Release();
  if (FAILED(hr)) {
    VariantClear(&value);
    return DISP_E_TYPEMISMATCH;
  }
  hr = convert(value, vt, flags, depth + 1, out);
  VariantClear(&value);
  return hr;
}

HRESULT convert(const VARIANT& original, VARTYPE vt, USHORT flags, int depth, VARIANT& out) {
  VariantInit(&out);
  VARIANT src;
  HRESULT hr = readThrough(original, src);
  if (FAILED(hr)) return hr;
  if (!zvole::isValidVariantType(src.vt)) return DISP_E_BADVARTYPE;

  if (vt == VT_EMPTY) return S_OK;
  if (vt == VT_NULL) {
    if (src.vt != VT_NULL) return DISP_E_TYPEMISMATCH;
    out.vt = VT_NULL;
    return S_OK;
  }
  if (src.vt == VT_NULL) return DISP_E_TYPEMISMATCH;

  if (vt & VT_ARRAY) {
    if (src.vt == vt) {
      out.vt = vt;
      return src.parray == nullptr ? S_OK : SafeArrayCopy(src.parray, &out.parray);
    }
    if (vt == (VT_ARRAY | VT_UI1) && src.vt == VT_BSTR) {
      UINT bytes = SysStringByteLen(src.bstrVal);
      SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, bytes);
      if (a == nullptr) return E_OUTOFMEMORY;
      if (bytes != 0) std::memcpy(a->pvData, src.bstrVal, bytes);
      out.vt = vt;
      out.parray = a;
      return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
  }
  if (src.vt & VT_ARRAY) {
    if (vt != VT_BSTR || src.vt != (VT_ARRAY | VT_UI1)) return DISP_E_TYPEMISMATCH;
    uint64_t bytes = 0;
    if (src.parray != nullptr) {
      bytes = 1;
      for (USHORT d = 0; d < src.parray->cDims; ++d) bytes *= src.parray->rgsabound[d].cElements;
    }
    out.bstrVal = SysAllocStringByteLen(src.parray != nullptr ? static_cast<LPCSTR>(src.parray->pvData) : nullptr,
                                        static_cast<UINT>(bytes));
    if (out.bstrVal == nullptr) return E_OUTOFMEMORY;
    out.vt = VT_BSTR;
    return S_OK;
  }

  if (vt == VT_DISPATCH || vt == VT_UNKNOWN) {
    if (src.vt != VT_DISPATCH && src.vt != VT_UNKNOWN) return DISP_E_TYPEMISMATCH;
    out.vt = vt;
    if (src.punkVal == nullptr) return S_OK;
    if (src.vt == vt) {
      src.punkVal->AddRef();
      out.punkVal = src.punkVal;
      return S_OK;
    }
    hr = src.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown,
                                     reinterpret_cast<void**>(&out.punkVal));
    if (FAILED(hr)) VariantInit(&out);
    return hr;
  }
  if (src.vt == VT_DISPATCH || src.vt == VT_UNKNOWN) return objectValue(src, vt, flags, depth, out);

  if (vt == VT_ERROR || src.vt == VT_ERROR) {
    if (vt != src.vt) return DISP_E_TYPEMISMATCH;
    out = src;
    return S_OK;
  }
  if (vt == VT_BSTR) return textInto(src, flags, out);
  if (!isNumericType(vt) && vt != VT_BOOL) return DISP_E_BADVARTYPE;
  Number n;
  hr = numberOf(src, n);
  if (FAILED(hr)) return hr;
  return numberInto(n, vt, out);
}

}  // namespace

HRESULT VariantChangeType(VARIANTARG* dest, const VARIANTARG* src, USHORT flags, VARTYPE vt) {
  if (dest == nullptr || src == nullptr) return E_INVALIDARG;
  if ((vt & VT_BYREF) || !zvole::isValidVariantType(vt))
    return DISP_E_BADVARTYPE;
  VARIANT result;
  HRESULT hr = convert(*src, vt, flags, 0, result);
  if (FAILED(hr)) return hr;
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  *dest = result;
  return S_OK;
}

HRESULT VariantChangeTypeEx(VARIANTARG* dest, const VARIANTARG* src, LCID, USHORT flags, VARTYPE vt) {
  return VariantChangeType(dest, src, flags, vt);
}
