#include "platform/com/Guid.h"

#include "platform/com/ComActivation.h"
#include "platform/com/ComBase.h"

namespace {

int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` hex digits at text[pos].
template <class Char>
bool readHex(const Char* text, int pos, int digits, unsigned long long& value) {
  value = 0;
  for (int i = 0; i < digits; ++i) {
    int c = static_cast<int>(text[pos + i]);
    int v = c < 128 ? hexValue(c) : -1;
    if (v < 0) return false;
    value = (value << 4) | static_cast<unsigned>(v);
  }
  return true;
}

template <class Char>
bool parseBraced(const Char* text, GUID& out) {
  if (text == nullptr) return false;
  for (int i = 0; i < 38; ++i)
    if (text[i] == 0) return false;
  if (text[38] != 0 || text[0] != '{' || text[37] != '}' || text[9] != '-' || text[14] != '-' || text[19] != '-' ||
      text[24] != '-')
    return false;
  unsigned long long v;
  GUID g;
  if (!readHex(text, 1, 8, v)) return false;
  g.Data1 = static_cast<DWORD>(v);
  if (!readHex(text, 10, 4, v)) return false;
  g.Data2 = static_cast<WORD>(v);
  if (!readHex(text, 15, 4, v)) return false;
  g.Data3 = static_cast<WORD>(v);
  static const int bytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!readHex(text, bytePos[i], 2, v)) return false;
    g.Data4[i] = static_cast<BYTE>(v);
  }
  out = g;
  return true;
}

void format(REFGUID g, char out[39]) {
  static const char digits[] = "0123456789ABCDEF";
  int p = 0;
  auto put = [&](unsigned long long value, int count) {
    for (int i = count - 1; i >= 0; --i) out[p++] = digits[(value >> (4 * i)) & 0xF];
  };
  out[p++] = '{';
  put(g.Data1, 8);
  out[p++] = '-';
  put(g.Data2, 4);
  out[p++] = '-';
  put(g.Data3, 4);
  out[p++] = '-';
  put(g.Data4[0], 2);
  put(g.Data4[1], 2);
  out[p++] = '-';
  for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
  out[p++] = '}';
  out[p] = 0;
}

HRESULT allocText(REFGUID g, LPOLESTR* text) {
  if (text == nullptr) return E_INVALIDARG;
  *text = static_cast<LPOLESTR>(CoTaskMemAlloc(39 * sizeof(OLECHAR)));
  if (*text == nullptr) return E_OUTOFMEMORY;
  StringFromGUID2(g, *text, 39);
  return S_OK;
}

}  // namespace

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax) {
  if (buffer == nullptr || cchMax < 39) return 0;
  char text[39];
  format(guid, text);
  for (int i = 0; i < 39; ++i) buffer[i] = static_cast<OLECHAR>(text[i]);
  return 39;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) { return allocText(clsid, text); }
HRESULT StringFromIID(REFIID iid, LPOLESTR* text) { return allocText(iid, text); }

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) {
  if (clsid == nullptr) return E_INVALIDARG;
  if (text == nullptr) {
    *clsid = CLSID_NULL;
    return S_OK;
  }
  if (text[0] == '{') {
    if (parseBraced(text, *clsid)) return S_OK;
    *clsid = CLSID_NULL;
    return CO_E_CLASSSTRING;
  }
  HRESULT hr = CLSIDFromProgID(text, clsid);
  if (FAILED(hr)) *clsid = CLSID_NULL;
  return FAILED(hr) ? CO_E_CLASSSTRING : S_OK;
}

HRESULT IIDFromString(LPCOLESTR text, LPIID iid) {
  if (iid == nullptr) return E_INVALIDARG;
  if (text == nullptr) {
    *iid = IID_NULL;
    return S_OK;
  }
  if (parseBraced(text, *iid)) return S_OK;
  *iid = IID_NULL;
  return E_INVALIDARG;
}

std::string ZvGuidToString(REFGUID guid) {
  char text[39];
  format(guid, text);
  return std::string(text, 38);
}

bool ZvGuidFromString(const char* text, GUID* guid) {
  GUID g;
  if (guid == nullptr || !parseBraced(text, g)) return false;
  *guid = g;
  return true;
}
