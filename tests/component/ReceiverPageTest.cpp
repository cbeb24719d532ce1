// The upload receiver as an ASP page hosts it: created by ProgID, started with a
// scripting context over a request, members reached by name through IDispatch (and the
// page hooks through the function table, as ASP calls them). What the request's body
// yields is checked in ReceiverMembersTest; here the page's life, the size limit and the
// misbehaving request.
#include <gtest/gtest.h>

#include <string>

#include "component/ReceiverPage.h"

using comtest::ReceiverPage;
using comtest::Script;

namespace {

TEST(ReceiverPage, SizeLimitIsCheckedInWholeKilobytesBeforeReading) {
  struct Case {
    LONG limitKb;
    size_t bodySize;
    bool read;
  };
  const Case cases[] = {
      {1, 2047, true}, {1, 2048, false}, {0, 300000, true}, {-1, 300000, true}, {2, 3071, true}, {2, 3072, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limitKb) + " KB, " + std::to_string(c.bodySize) + " bytes");
    ReceiverPage page(comtest::multipartOfSize(c.bodySize));
    ASSERT_EQ(page.start(), S_OK);
    page.script().put("SizeLimitKB", c.limitKb);
    EXPECT_EQ(page.script().getLong("SizeLimitKB"), c.limitKb);
    page.consume();
    EXPECT_EQ(page.delivered(), c.read ? c.bodySize : 0u);
    if (!c.read) {
      EXPECT_EQ(page.lastSuccess(), 0);
      const std::string log = page.script().getText("LastErrorText");
      EXPECT_NE(log.find("Upload size exceeds maximum allowed by application."), std::string::npos) << log;
      EXPECT_NE(log.find("SizeLimitKB"), std::string::npos) << log;
      EXPECT_NE(log.find("UploadSizeKB: " + std::to_string(c.bodySize / 1024)), std::string::npos) << log;
    }
    EXPECT_TRUE(page.script().ok()) << page.script().error();
  }
}

// The receiver asks the Request for its CONTENT_TYPE: a url-encoded form is read into
// parameters, a type it does not read is refused before a byte of the body is read.
TEST(ReceiverPage, TheRequestsContentTypeDecidesHowTheBodyIsRead) {
  {
    ReceiverPage page("a=1&b=%C3%A9", {}, AspObject::None, "application/x-www-form-urlencoded");
    ASSERT_EQ(page.start(), S_OK);
    EXPECT_EQ(page.consume(), 1) << page.script().getText("LastErrorText");
    EXPECT_EQ(page.script().getLong("NumParams"), 2);
    EXPECT_EQ(page.script().getText("LastErrorText").find("neither"), std::string::npos);
    VARIANT r;
    VariantInit(&r);
    ASSERT_EQ(page.script().call("GetParam", {Script::text("b")}, &r), S_OK);
    ASSERT_EQ(r.vt, VT_BSTR);
    std::string value;
    ZvBstrToUtf8(r.bstrVal, value);
    VariantClear(&r);
    EXPECT_EQ(value, "\xC3\xA9");
  }
  {
    const std::string body = comtest::multipartOfSize(200);
    ReceiverPage page(body, {}, AspObject::None, "multipart/form-data; boundary=b");
    ASSERT_EQ(page.start(), S_OK);
    EXPECT_EQ(page.consume(), 1);
    EXPECT_EQ(page.script().getLong("NumFilesReceived"), 1);
  }
  for (const char* type : {"text/plain", "application/json"}) {
    ReceiverPage page("{\"a\": 1}", {}, AspObject::None, type);
    ASSERT_EQ(page.start(), S_OK);
    EXPECT_EQ(page.consume(), 0);
    EXPECT_EQ(page.delivered(), 0u);
    const std::string log = page.script().getText("LastErrorText");
    EXPECT_NE(log.find("neither multipart/form-data nor application/x-www-form-urlencoded"), std::string::npos)
        << log;
    EXPECT_NE(log.find(type), std::string::npos) << log;
  }
}

TEST(ReceiverPage, WithoutAStartedPageConsumeIsEPointerAndWritesNothing) {
  ReceiverPage page(comtest::multipartOfSize(100));
  LONG success = 77;
  EXPECT_EQ(page.vt()->Consume(&success), E_POINTER);
  EXPECT_EQ(success, 77);
  EXPECT_EQ(page.vt()->OnStartPage(nullptr), E_POINTER);
  EXPECT_EQ(page.vt()->Consume(&success), E_POINTER);
  EXPECT_EQ(success, 77);
  EXPECT_EQ(page.delivered(), 0u);

  // By name the failure comes back as the member's exception.
  VARIANT r;
  EXCEPINFO ex = {};
  BSTR name = comtest::bstr("Consume");
  EXPECT_EQ(ZvDispatchInvoke(page.dispatch(), name, DISPATCH_METHOD, nullptr, 0, &r, &ex), DISP_E_EXCEPTION);
  SysFreeString(name);
  EXPECT_EQ(ex.scode, E_POINTER);

  // Started, then ended: the page's objects are let go and Consume refuses again.
  ASSERT_EQ(page.start(), S_OK);
  EXPECT_GT(page.requestRefs(), 2u);
  ASSERT_EQ(page.script().call("OnEndPage", {}), S_OK);
  EXPECT_EQ(page.requestRefs(), 2u);  // the page's and the context's
  EXPECT_EQ(page.vt()->Consume(&success), E_POINTER);
  EXPECT_EQ(success, 77);
  EXPECT_EQ(page.delivered(), 0u);
}

TEST(ReceiverPage, AnEmptyRequestLeavesTheLogAsItWas) {
  ReceiverPage page(comtest::multipartOfSize(5000));
  ASSERT_EQ(page.start(), S_OK);
  page.script().put("SizeLimitKB", 1);
  EXPECT_EQ(page.consume(), 0);
  const std::string refused = page.script().getText("LastErrorText");
  EXPECT_NE(refused.find("Upload size exceeds"), std::string::npos) << refused;
  // The next page brings an empty request: nothing is read and the log stays.
  ASSERT_EQ(page.script().call("OnEndPage", {}), S_OK);
  page.newRequest("");
  ASSERT_EQ(page.start(), S_OK);
  LONG success = 9;
  EXPECT_EQ(page.vt()->Consume(&success), S_OK);
  EXPECT_EQ(success, 0);
  EXPECT_EQ(page.script().getText("LastErrorText"), refused);
  EXPECT_TRUE(page.script().ok()) << page.script().error();
}

TEST(ReceiverPage, ARequestThatMisbehavesFailsConsumeWithAClearError) {
  const std::string body = comtest::multipartOfSize(4000);
  struct Case {
    const char* what;
    bool fails;
    DWORD atMost;
    const char* expected;
  };
  const Case cases[] = {
      {"BinaryRead fails", true, 0xFFFFFFFFu, "Request.BinaryRead failed."},
      {"the body ends early", false, 3000, "Request.BinaryRead delivered fewer bytes than Request.TotalBytes."},
      {"nothing of the body comes", false, 0, "Request.BinaryRead delivered fewer bytes than Request.TotalBytes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AspRequestFaults faults;
    faults.binaryReadFails = c.fails;
    faults.deliverAtMost = c.atMost;
    ReceiverPage page(body, faults);
    ASSERT_EQ(page.start(), S_OK);
    EXPECT_EQ(page.consume(), 0);
    const std::string log = page.script().getText("LastErrorText");
    EXPECT_NE(log.find(c.expected), std::string::npos) << log;
    EXPECT_NE(log.find("TotalBytes: 4000"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed."), std::string::npos) << log;
    // Nothing half-read is passed off as received.
    EXPECT_EQ(page.script().getLong("NumFilesReceived"), 0);
    EXPECT_EQ(page.script().getLong("NumParams"), 0);
    EXPECT_TRUE(page.script().ok()) << page.script().error();
  }
}

TEST(ReceiverPage, AMissingIntrinsicObjectFailsTheStartAndKeepsNothing) {
  const std::string body = comtest::multipartOfSize(100);
  for (AspObject missing :
       {AspObject::Request, AspObject::Response, AspObject::Server, AspObject::Session, AspObject::Application}) {
    SCOPED_TRACE(static_cast<int>(missing));
    ReceiverPage page(body, {}, missing);
    EXPECT_EQ(page.vt()->OnStartPage(page.context()), E_FAIL);
    EXPECT_EQ(page.requestRefs(), 2u);  // what was got in the failed start is let go
    LONG success = 5;
    EXPECT_EQ(page.vt()->Consume(&success), E_POINTER);
    EXPECT_EQ(success, 5);
  }
  // Something that is no scripting context at all.
  ReceiverPage page(body, {}, AspObject::Context);
  EXPECT_EQ(page.vt()->OnStartPage(page.context()), E_NOINTERFACE);
  LONG success = 5;
  EXPECT_EQ(page.vt()->Consume(&success), E_POINTER);
}

TEST(ReceiverPage, PropertiesKeepWhatIsPut) {
  ReceiverPage page("");
  Script& s = page.script();
  EXPECT_EQ(s.getText("UploadDir"), "");
  EXPECT_EQ(s.getLong("SizeLimitKB"), 0);
  EXPECT_EQ(s.getLong("IdleTimeoutMs"), 0);
  EXPECT_EQ(s.getLong("SaveToUploadDir"), 0);
  s.put("UploadDir", std::string("  /tmp/d\xc3\xa9j\xc3\xa0 \\ x  "));
  EXPECT_EQ(s.getText("UploadDir"), "  /tmp/d\xc3\xa9j\xc3\xa0 \\ x  ");  // stored as given
  s.put("SaveToUploadDir", 5);
  EXPECT_EQ(s.getLong("SaveToUploadDir"), 1);
  s.put("SaveToUploadDir", -1);
  EXPECT_EQ(s.getLong("SaveToUploadDir"), 1);
  s.put("SaveToUploadDir", 0);
  EXPECT_EQ(s.getLong("SaveToUploadDir"), 0);
  s.put("IdleTimeoutMs", -7);
  EXPECT_EQ(s.getLong("IdleTimeoutMs"), -7);
  s.put("SizeLimitKB", 123456);
  EXPECT_EQ(s.getLong("SizeLimitKB"), 123456);
  EXPECT_TRUE(s.ok()) << s.error();

  // The object answers its own interfaces and nothing of a control.
  void* p = nullptr;
  EXPECT_EQ(page.dispatch()->QueryInterface(IID_IZorvaneUpload, &p), E_NOINTERFACE);
  EXPECT_EQ(page.dispatch()->QueryInterface(IID_IConnectionPointContainer, &p), E_NOINTERFACE);
  IUnknown* u = nullptr;
  ASSERT_EQ(page.dispatch()->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u)), S_OK);
  u->Release();
}

}  // namespace

namespace {

// A compiled caller that passes no place for a result gets E_POINTER, never a crash.
TEST(ReceiverPage, NullResultPointersAreEPointer) {
  ReceiverPage page(comtest::multipartOfSize(200));
  IUploadRcv* r = page.vt();
  ASSERT_EQ(page.start(), S_OK);
  EXPECT_EQ(r->Consume(nullptr), E_POINTER);
  EXPECT_EQ(page.delivered(), 0u);
  EXPECT_EQ(r->get_UploadDir(nullptr), E_POINTER);
  EXPECT_EQ(r->get_NumFilesReceived(nullptr), E_POINTER);
  EXPECT_EQ(r->GetFilename(0, nullptr), E_POINTER);
  EXPECT_EQ(r->GetFileData(0, nullptr), E_POINTER);
  EXPECT_EQ(r->GetFileSize(0, nullptr), E_POINTER);
  EXPECT_EQ(r->get_SizeLimitKB(nullptr), E_POINTER);
  EXPECT_EQ(r->get_NumParams(nullptr), E_POINTER);
  EXPECT_EQ(r->GetParam(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(r->GetParamName(0, nullptr), E_POINTER);
  EXPECT_EQ(r->GetParamValue(0, nullptr), E_POINTER);
  EXPECT_EQ(r->get_LastErrorText(nullptr), E_POINTER);
  EXPECT_EQ(r->get_LastErrorHtml(nullptr), E_POINTER);
  EXPECT_EQ(r->get_LastErrorXml(nullptr), E_POINTER);
  EXPECT_EQ(r->SaveLastError(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(r->get_IdleTimeoutMs(nullptr), E_POINTER);
  EXPECT_EQ(r->get_SaveToUploadDir(nullptr), E_POINTER);
  // A null BSTR argument counts as empty.
  EXPECT_EQ(r->put_UploadDir(nullptr), S_OK);
  BSTR dir = nullptr;
  EXPECT_EQ(r->get_UploadDir(&dir), S_OK);
  EXPECT_EQ(comtest::utf8(dir), "");
  SysFreeString(dir);
  LONG success = 3;
  EXPECT_EQ(r->Consume(&success), S_OK);
  EXPECT_EQ(success, 1);
}

}  // namespace
