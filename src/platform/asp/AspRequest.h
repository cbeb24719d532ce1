// The ASP Request object over a body that arrives from elsewhere (a socket, a buffer):
// TotalBytes is what the host announced, BinaryRead hands out the body's bytes in
// order, continuing across calls. Test hosts can make it misbehave: BinaryRead failing,
// or the body ending before TotalBytes.
#pragma once

#include "platform/asp/AspTypeLibrary.h"
#include "platform/atl/AtlBase.h"

#include <string>

// Where the body's bytes come from.
class AspBodySource {
 public:
  virtual ~AspBodySource() = default;
  // Up to n bytes into dest; 0 at the end of the body or on a failure.
  virtual DWORD read(BYTE* dest, DWORD n) = 0;
};

// A body already in memory (borrowed, not copied).
class AspMemoryBody : public AspBodySource {
 public:
  AspMemoryBody(const void* data, DWORD size) : data_(static_cast<const BYTE*>(data)), size_(size) {}
  DWORD read(BYTE* dest, DWORD n) override;

 private:
  const BYTE* data_;
  DWORD size_;
  DWORD pos_ = 0;
};

struct AspRequestFaults {
  bool binaryReadFails = false;   // BinaryRead answers E_FAIL and delivers nothing
  DWORD deliverAtMost = 0xFFFFFFFFu;  // the body ends after this many bytes, whatever TotalBytes says
};

class AspRequest : public zvatl::CComObjectRootEx<zvatl::CComSingleThreadModel>, public AspDispatchImpl<IRequest> {
 public:
  BEGIN_COM_MAP(AspRequest)
  COM_INTERFACE_ENTRY(IRequest)
  COM_INTERFACE_ENTRY2(IDispatch, IRequest)
  END_COM_MAP()

  // A new Request with one reference, over a borrowed source that must outlive it;
  // contentType is the request's Content-Type header (CONTENT_TYPE), when it had one.
  static HRESULT create(DWORD totalBytes, AspBodySource* body, const AspRequestFaults& faults, IRequest** out,
                        const char* contentType = nullptr);

  HRESULT get_TotalBytes(LONG* pcbTotal) override;
  HRESULT BinaryRead(VARIANT* pvarCountToRead, VARIANT* pvarReturn) override;
  // CONTENT_TYPE (any case) answers contentType(); every other name an empty text.
  HRESULT get_ServerVariables(BSTR name, VARIANT* pvarValue) override;

  // What BinaryRead has handed out so far.
  DWORD bytesDelivered() const { return delivered_; }
  // The request's CONTENT_TYPE server variable ("" when the request had none).
  const std::string& contentType() const { return contentType_; }

 private:
  DWORD total_ = 0;
  DWORD delivered_ = 0;
  AspBodySource* body_ = nullptr;
  AspRequestFaults faults_;
  std::string contentType_;
};
