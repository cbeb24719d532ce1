#include "component/ReceiverPage.h"

#include <gtest/gtest.h>

namespace comtest {

ReceiverPage::ReceiverPage(const std::string& body, const AspRequestFaults& faults, AspObject missing,
                           const std::string& contentType) {
  HRESULT hr = S_OK;
  disp_ = createControl("Zorvane.UploadRcv.1", &hr);
  EXPECT_NE(disp_, nullptr) << std::hex << hr;
  if (disp_ != nullptr) disp_->QueryInterface(IID_IUploadRcv, reinterpret_cast<void**>(&vt_));
  script_ = std::make_unique<Script>(disp_);
  newRequest(body, faults, missing, contentType);
}

ReceiverPage::~ReceiverPage() {
  if (vt_ != nullptr) vt_->Release();
  if (disp_ != nullptr) {
    EXPECT_EQ(disp_->Release(), 0u);
  }
  dropRequest();
}

void ReceiverPage::dropRequest() {
  if (context_ != nullptr) context_->Release();
  context_ = nullptr;
  if (request_ != nullptr) request_->Release();
  request_ = nullptr;
}

void ReceiverPage::newRequest(const std::string& body, const AspRequestFaults& faults, AspObject missing,
                              const std::string& contentType) {
  dropRequest();
  body_ = body;
  source_ = std::make_unique<AspMemoryBody>(body_.data(), static_cast<DWORD>(body_.size()));
  EXPECT_EQ(AspRequest::create(static_cast<DWORD>(body_.size()), source_.get(), faults, &request_,
                               contentType.empty() ? nullptr : contentType.c_str()),
            S_OK);
  EXPECT_EQ(AspScriptingContext::create(request_, missing, &context_), S_OK);
}

HRESULT ReceiverPage::start() {
  VARIANT a;
  VariantInit(&a);
  a.vt = VT_UNKNOWN;
  a.punkVal = context_;
  context_->AddRef();
  return script_->call("OnStartPage", {a});
}

LONG ReceiverPage::consume() {
  success_ = script_->callLong("Consume");
  return success_;
}

size_t ReceiverPage::delivered() const {
  return request_ == nullptr ? 0 : static_cast<AspRequest*>(request_)->bytesDelivered();
}

ULONG ReceiverPage::requestRefs() {
  request_->AddRef();
  return request_->Release();
}

std::string multipartOfSize(size_t n) {
  const std::string head = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.bin\"\r\n\r\n";
  const std::string tail = "\r\n--b--\r\n";
  std::string data;
  const size_t fixed = head.size() + tail.size();
  for (size_t i = 0; fixed + i < n; ++i) data.push_back(static_cast<char>('a' + i % 26));
  return head + data + tail;
}

}  // namespace comtest
