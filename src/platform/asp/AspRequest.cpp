#include "platform/asp/AspRequest.h"

#include <algorithm>
#include <cstring>

DWORD AspMemoryBody::read(BYTE* dest, DWORD n) {
  const DWORD take = std::min(n, size_ - pos_);
  if (take != 0) std::memcpy(dest, data_ + pos_, take);
  pos_ += take;
  return take;
}

namespace {

// The count goes back where it came from: through a script variable's reference, or as
// a plain VT_I4.
void setCount(VARIANT* count, LONG value) {
  if (count->vt == (VT_BYREF | VT_I4) && count->plVal != nullptr) {
    *count->plVal = value;
    return;
  }
  VariantClear(count);
  count->vt = VT_I4;
  count->lVal = value;
}

}  // namespace

HRESULT AspRequest::create(DWORD totalBytes, AspBodySource* body, const AspRequestFaults& faults, IRequest** out,
                           const char* contentType) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  zvatl::CComObject<AspRequest>* r = nullptr;
  HRESULT hr = zvatl::CComObject<AspRequest>::CreateInstance(&r);
  if (FAILED(hr)) return hr;
  r->total_ = totalBytes;
  r->body_ = body;
  r->faults_ = faults;
  if (contentType != nullptr) r->contentType_ = contentType;
  r->AddRef();
  *out = r;
  return S_OK;
}

HRESULT AspRequest::get_TotalBytes(LONG* pcbTotal) {
  if (pcbTotal == nullptr) return E_POINTER;
  *pcbTotal = static_cast<LONG>(total_);
  return S_OK;
}

HRESULT AspRequest::BinaryRead(VARIANT* pvarCountToRead, VARIANT* pvarReturn) {
  if (pvarCountToRead == nullptr || pvarReturn == nullptr) return E_POINTER;
  VariantInit(pvarReturn);
  VARIANT count;
  VariantInit(&count);
  HRESULT hr = VariantChangeType(&count, pvarCountToRead, 0, VT_I4);
  if (FAILED(hr)) return hr;
  if (count.lVal < 0) return E_INVALIDARG;

  setCount(pvarCountToRead, 0);
  if (faults_.binaryReadFails) return E_FAIL;

  const DWORD limit = std::min(total_, faults_.deliverAtMost);
  const DWORD want = std::min(static_cast<DWORD>(count.lVal), limit > delivered_ ? limit - delivered_ : 0);
  SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, want);
  if (a == nullptr) return E_OUTOFMEMORY;
  DWORD got = 0;
  if (want != 0) {
    void* data = nullptr;
    SafeArrayAccessData(a, &data);
    BYTE* dest = static_cast<BYTE*>(data);
    while (got < want && body_ != nullptr) {
      const DWORD n = body_->read(dest + got, want - got);
      if (n == 0) break;
      got += n;
    }
    if (got < want) {
      // The body ended early: hand out exactly what came.
      SAFEARRAY* shorter = SafeArrayCreateVector(VT_UI1, 0, got);
      if (shorter != nullptr && got != 0) {
        void* to = nullptr;
        SafeArrayAccessData(shorter, &to);
        std::memcpy(to, dest, got);
        SafeArrayUnaccessData(shorter);
      }
      SafeArrayUnaccessData(a);
      SafeArrayDestroy(a);
      a = shorter;
      if (a == nullptr) return E_OUTOFMEMORY;
    } else {
      SafeArrayUnaccessData(a);
    }
  }
  delivered_ += got;
  setCount(pvarCountToRead, static_cast<LONG>(got));
  pvarReturn->vt = VT_ARRAY | VT_UI1;
  pvarReturn->parray = a;
  return S_OK;
}

HRESULT AspRequest::get_ServerVariables(BSTR name, VARIANT* pvarValue) {
  if (pvarValue == nullptr) return E_POINTER;
  VariantInit(pvarValue);
  std::string key;
  if (name != nullptr) ZvBstrToUtf8(name, key);
  for (char& c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const std::string value = key == "CONTENT_TYPE" ? contentType_ : std::string();
  pvarValue->vt = VT_BSTR;
  pvarValue->bstrVal = ZvSysAllocStringUtf8(value.c_str());
  return pvarValue->bstrVal != nullptr ? S_OK : E_OUTOFMEMORY;
}
