// A page of the ASP stand-in hosting one upload receiver: the receiver by ProgID, and a
// Request and scripting context over a body the test gives.
#pragma once

#include <memory>
#include <string>

#include "component/ComponentHost.h"
#include "platform/asp/AspRequest.h"
#include "platform/asp/AspScriptingContext.h"

namespace comtest {

class ReceiverPage {
 public:
  // contentType: the request's Content-Type (its CONTENT_TYPE server variable).
  explicit ReceiverPage(const std::string& body, const AspRequestFaults& faults = {},
                        AspObject missing = AspObject::None, const std::string& contentType = "");
  ~ReceiverPage();
  ReceiverPage(const ReceiverPage&) = delete;
  ReceiverPage& operator=(const ReceiverPage&) = delete;

  // A new request (and context) for the same receiver, as the next page would bring.
  void newRequest(const std::string& body, const AspRequestFaults& faults = {}, AspObject missing = AspObject::None,
                  const std::string& contentType = "");

  // OnStartPage by name with the context.
  HRESULT start();
  // Consume by name; its success value (-12345 when the call failed).
  LONG consume();
  LONG lastSuccess() const { return success_; }

  Script& script() { return *script_; }
  IDispatch* dispatch() { return disp_; }
  IUploadRcv* vt() { return vt_; }
  IUnknown* context() { return context_; }
  // Body bytes the receiver has read through BinaryRead.
  size_t delivered() const;
  // References the Request has now (the page's and the context's included).
  ULONG requestRefs();

 private:
  void dropRequest();

  std::string body_;
  std::unique_ptr<AspMemoryBody> source_;
  IRequest* request_ = nullptr;
  IUnknown* context_ = nullptr;
  IDispatch* disp_ = nullptr;
  IUploadRcv* vt_ = nullptr;
  std::unique_ptr<Script> script_;
  LONG success_ = -12345;
};

// A multipart/form-data body (boundary "b") of exactly n bytes (n >= 90): one file part.
std::string multipartOfSize(size_t n);

}  // namespace comtest
