// The ASP stand-in: a scripting context and its Request, reached by name through
// IDispatch as a page script reaches them, and through their function tables as a
// compiled component does; the fault switches the receiver's tests rely on.
#include <gtest/gtest.h>

#include <string>

#include "platform/asp/AspRequest.h"
#include "platform/asp/AspScriptingContext.h"

namespace {

std::string arrayBytes(const VARIANT& v) {
  if (v.vt != (VT_ARRAY | VT_UI1) || v.parray == nullptr) return "<not a byte array>";
  void* data = nullptr;
  EXPECT_EQ(SafeArrayAccessData(v.parray, &data), S_OK);
  std::string out(static_cast<const char*>(data), v.parray->rgsabound[0].cElements);
  SafeArrayUnaccessData(v.parray);
  return out;
}

// BinaryRead by name with a VT_I4 count; the bytes, and the count that came back.
std::string readByName(IDispatch* request, LONG want, LONG* countBack, HRESULT* hr = nullptr) {
  VARIANT count;
  VariantInit(&count);
  count.vt = VT_I4;
  count.lVal = want;
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_BYREF | VT_VARIANT;
  arg.pvarVal = &count;
  VARIANT result;
  const HRESULT r = ZvDispatchInvoke(request, u"BinaryRead", DISPATCH_METHOD, &arg, 1, &result, nullptr);
  if (hr != nullptr) *hr = r;
  EXPECT_EQ(count.vt, VT_I4);
  *countBack = count.lVal;
  std::string bytes = SUCCEEDED(r) ? arrayBytes(result) : std::string();
  VariantClear(&result);
  return bytes;
}

IDispatch* property(IDispatch* object, const char16_t* name, HRESULT* hr = nullptr) {
  VARIANT result;
  const HRESULT r = ZvDispatchInvoke(object, name, DISPATCH_PROPERTYGET, nullptr, 0, &result, nullptr);
  if (hr != nullptr) *hr = r;
  if (FAILED(r) || result.vt != VT_DISPATCH) return nullptr;
  return result.pdispVal;  // the reference of the result
}

TEST(AspIntrinsics, ScriptReadsTheBodyInPiecesByName) {
  std::string body("--b\r\n\0\xff part", 12);
  AspMemoryBody source(body.data(), static_cast<DWORD>(body.size()));
  IRequest* request = nullptr;
  ASSERT_EQ(AspRequest::create(static_cast<DWORD>(body.size()), &source, {}, &request), S_OK);
  IUnknown* unknown = nullptr;
  ASSERT_EQ(AspScriptingContext::create(request, AspObject::None, &unknown), S_OK);
  IDispatch* context = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&context)), S_OK);

  IDispatch* byName = property(context, u"Request");
  ASSERT_NE(byName, nullptr);
  VARIANT total;
  ASSERT_EQ(ZvDispatchInvoke(byName, u"TotalBytes", DISPATCH_PROPERTYGET, nullptr, 0, &total, nullptr), S_OK);
  EXPECT_EQ(total.vt, VT_I4);
  EXPECT_EQ(total.lVal, 12);

  LONG back = -1;
  EXPECT_EQ(readByName(byName, 5, &back), body.substr(0, 5));
  EXPECT_EQ(back, 5);
  EXPECT_EQ(readByName(byName, 100, &back), body.substr(5));  // continues, clipped to the body
  EXPECT_EQ(back, 7);
  EXPECT_EQ(readByName(byName, 10, &back), "");
  EXPECT_EQ(back, 0);

  // The other four objects are there to be held.
  for (const char16_t* name : {u"Response", u"Server", u"Session", u"Application"}) {
    IDispatch* o = property(context, name);
    EXPECT_NE(o, nullptr);
    if (o != nullptr) o->Release();
  }
  byName->Release();
  context->Release();
  unknown->Release();
  EXPECT_EQ(request->Release(), 0u);
}

TEST(AspIntrinsics, FunctionTableTakesAnyIntegerCount) {
  const std::string body = "abcdef";
  AspMemoryBody source(body.data(), 6);
  IRequest* request = nullptr;
  ASSERT_EQ(AspRequest::create(6, &source, {}, &request), S_OK);
  VARIANT count, out;
  VariantInit(&count);
  count.vt = VT_BSTR;  // a script's text count is coerced
  count.bstrVal = ZvSysAllocStringUtf8("4");
  ASSERT_EQ(request->BinaryRead(&count, &out), S_OK);
  EXPECT_EQ(count.vt, VT_I4);
  EXPECT_EQ(count.lVal, 4);
  EXPECT_EQ(arrayBytes(out), "abcd");
  VariantClear(&out);

  count.vt = VT_I4;
  count.lVal = -1;
  EXPECT_EQ(request->BinaryRead(&count, &out), E_INVALIDARG);
  EXPECT_EQ(request->BinaryRead(nullptr, &out), E_POINTER);
  EXPECT_EQ(request->BinaryRead(&count, nullptr), E_POINTER);
  LONG total = 0;
  EXPECT_EQ(request->get_TotalBytes(nullptr), E_POINTER);
  EXPECT_EQ(request->get_TotalBytes(&total), S_OK);
  EXPECT_EQ(total, 6);
  request->Release();
}

TEST(AspIntrinsics, FaultSwitches) {
  const std::string body(100, 'x');
  {  // BinaryRead fails and delivers nothing
    AspMemoryBody source(body.data(), 100);
    AspRequestFaults faults;
    faults.binaryReadFails = true;
    IRequest* request = nullptr;
    ASSERT_EQ(AspRequest::create(100, &source, faults, &request), S_OK);
    LONG back = -1;
    HRESULT hr = S_OK;
    readByName(request, 100, &back, &hr);
    EXPECT_EQ(hr, DISP_E_EXCEPTION);
    EXPECT_EQ(back, 0);
    request->Release();
  }
  {  // the body ends before TotalBytes
    AspMemoryBody source(body.data(), 100);
    AspRequestFaults faults;
    faults.deliverAtMost = 60;
    IRequest* request = nullptr;
    ASSERT_EQ(AspRequest::create(100, &source, faults, &request), S_OK);
    LONG back = -1;
    EXPECT_EQ(readByName(request, 100, &back).size(), 60u);
    EXPECT_EQ(back, 60);
    request->Release();
  }
  // A missing object: its property fails with null; the others still answer.
  for (AspObject missing :
       {AspObject::Request, AspObject::Response, AspObject::Server, AspObject::Session, AspObject::Application}) {
    AspMemoryBody source(body.data(), 100);
    IRequest* request = nullptr;
    ASSERT_EQ(AspRequest::create(100, &source, {}, &request), S_OK);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(AspScriptingContext::create(request, missing, &unknown), S_OK);
    IScriptingContext* context = nullptr;
    ASSERT_EQ(unknown->QueryInterface(IID_IScriptingContext, reinterpret_cast<void**>(&context)), S_OK);
    IRequest* r = reinterpret_cast<IRequest*>(1);
    IResponse* rs = reinterpret_cast<IResponse*>(1);
    IServer* sv = reinterpret_cast<IServer*>(1);
    ISessionObject* ss = reinterpret_cast<ISessionObject*>(1);
    IApplicationObject* ap = reinterpret_cast<IApplicationObject*>(1);
    const HRESULT hrs[5] = {context->get_Request(&r), context->get_Response(&rs), context->get_Server(&sv),
                            context->get_Session(&ss), context->get_Application(&ap)};
    IUnknown* got[5] = {r, rs, sv, ss, ap};
    for (int i = 0; i < 5; ++i) {
      const bool isMissing = static_cast<int>(missing) == i + 1;
      EXPECT_EQ(hrs[i], isMissing ? E_FAIL : S_OK) << i;
      EXPECT_EQ(got[i] == nullptr, isMissing) << i;
      if (got[i] != nullptr) got[i]->Release();
    }
    context->Release();
    unknown->Release();
    request->Release();
  }
  {  // no context at all: the object handed over is something else
    IUnknown* unknown = nullptr;
    ASSERT_EQ(AspScriptingContext::create(nullptr, AspObject::Context, &unknown), S_OK);
    void* context = reinterpret_cast<void*>(1);
    EXPECT_EQ(unknown->QueryInterface(IID_IScriptingContext, &context), E_NOINTERFACE);
    EXPECT_EQ(context, nullptr);
    unknown->Release();
  }
}

}  // namespace

namespace {

std::string serverVariable(IDispatch* request, const char* name) {
  VARIANT arg;
  VariantInit(&arg);
  arg.vt = VT_BSTR;
  arg.bstrVal = ZvSysAllocStringUtf8(name);
  VARIANT result;
  VariantInit(&result);
  const HRESULT hr = ZvDispatchInvoke(request, u"ServerVariables", DISPATCH_PROPERTYGET | DISPATCH_METHOD, &arg, 1,
                                      &result, nullptr);
  VariantClear(&arg);
  std::string out = "<failed>";
  if (SUCCEEDED(hr) && result.vt == VT_BSTR) ZvBstrToUtf8(result.bstrVal, out);
  VariantClear(&result);
  return out;
}

// Request.ServerVariables("CONTENT_TYPE") answers the Content-Type the request came with.
TEST(AspIntrinsics, ServerVariablesAnswerTheRequestsContentType) {
  AspMemoryBody source("", 0);
  for (const char* type : {"multipart/form-data; boundary=\"x y\"", "application/x-www-form-urlencoded", ""}) {
    IRequest* request = nullptr;
    ASSERT_EQ(AspRequest::create(0, &source, {}, &request, *type ? type : nullptr), S_OK);
    IDispatch* byName = nullptr;
    ASSERT_EQ(request->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&byName)), S_OK);
    EXPECT_EQ(serverVariable(byName, "CONTENT_TYPE"), type);
    EXPECT_EQ(serverVariable(byName, "content_type"), type);
    EXPECT_EQ(serverVariable(byName, "HTTP_HOST"), "");
    VARIANT direct;
    EXPECT_EQ(request->get_ServerVariables(nullptr, nullptr), E_POINTER);
    ASSERT_EQ(request->get_ServerVariables(nullptr, &direct), S_OK);
    EXPECT_EQ(direct.vt, VT_BSTR);
    VariantClear(&direct);
    byName->Release();
    request->Release();
  }
}

}  // namespace
