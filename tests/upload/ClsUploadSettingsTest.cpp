// Settings, lists and their defaults, seen through the engine's getters and
// through the request they produce.
#include <gtest/gtest.h>

#include <string>

#include "upload/UploadTestSupport.h"

using uploadtest::ParsedHead;
using uploadtest::TestUpload;

TEST(ClsUploadSettings, Defaults) {
  TestUpload up;
  EXPECT_EQ(up.get_ChunkSize(), 65535u);
  EXPECT_EQ(up.IdleTimeoutMs.load(), 30000u);
  EXPECT_EQ(up.HeartbeatMs.load(), 250u);
  EXPECT_EQ(up.Port.load(), 80u);
  EXPECT_EQ(up.get_ProxyPort(), 80u);
  EXPECT_FALSE(up.get_Ssl());
  EXPECT_EQ(up.fileBlockSize, 2048u);
  EXPECT_EQ(up.componentKind.load(), 0u);
  EXPECT_FALSE(up.UploadInProgress.load());
  EXPECT_FALSE(up.UploadSuccess.load());
  EXPECT_EQ(up.TotalUploadSize.load(), 0u);
  EXPECT_EQ(up.NumBytesSent.load(), 0u);
  EXPECT_EQ(up.ResponseStatus.load(), 0u);
  EXPECT_EQ(up.get_PercentUploaded(), 0);
  EXPECT_EQ(up.hostname(), "");
  EXPECT_EQ(up.eventSink, nullptr);
  EXPECT_EQ(up.output, nullptr);

  // The default user agent, as the request carries it.
  ParsedHead head = uploadtest::parseHead(up.toMemoryRequest());
  ASSERT_EQ(head.error, "");
  const std::string ua = head.field("User-Agent");
  EXPECT_EQ(ua.rfind("ZorvaneUpload/2.0 (", 0), 0u) << ua;
  EXPECT_EQ(ua.back(), ')');
}

TEST(ClsUploadSettings, ChunkSizeClamp) {
  const struct {
    int32_t in;
    DWORD out;
  } cases[] = {{0, 65535},      {-1, 65535},     {INT32_MIN, 65535}, {1, 300},
               {299, 300},      {300, 300},      {301, 301},         {65536, 65536},
               {3000000, 3000000}, {3000001, 3000000}, {INT32_MAX, 3000000}};
  TestUpload up;
  for (const auto& c : cases) {
    up.put_ChunkSize(c.in);
    EXPECT_EQ(up.get_ChunkSize(), c.out) << c.in;
  }
}

TEST(ClsUploadSettings, SslStoresNonZero) {
  TestUpload up;
  up.put_Ssl(5);
  EXPECT_TRUE(up.get_Ssl());
  up.put_Ssl(0);
  EXPECT_FALSE(up.get_Ssl());
  up.put_Ssl(-1);
  EXPECT_TRUE(up.get_Ssl());
}

TEST(ClsUploadSettings, HostnameNormalised) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://WWW.Example.COM:8080/path/x", "www.example.com:8080"},
      {"HTTPS://Host.Example/a", "host.example"},
      {"HTTP://Host.Example", "host.example"},
      // Only the first "http://" goes; the cut at the first '/' leaves the second scheme word.
      {"http://http://host.example/path", "http:"},
      {"plain.example", "plain.example"},
      {"", ""},
      {"/leading", ""},
      {"host.example:81", "host.example:81"},
      // Non-ASCII names keep their characters, also when a prefix is removed.
      {"HTTP://\xC3\x9C" "BER.Example/x", "\xC3\xBC" "ber.example"},
      {"http://\xD0\x9F\xD0\xA0\xD0\x98.\xD1\x80\xD1\x84/", "\xD0\xBF\xD1\x80\xD0\xB8.\xD1\x80\xD1\x84"},
  };
  for (const auto& c : cases) {
    TestUpload up;
    up.setHostname(c.in);
    EXPECT_EQ(up.hostname(), c.out) << c.in;
  }
}

TEST(ClsUploadSettings, TextSettingsKeptExactly) {
  TestUpload up;
  XString out;
  up.put_Login(TestUpload::x(" User "));
  up.get_Login(out);
  EXPECT_STREQ(out.getUtf8(), " User ");
  up.put_Password(TestUpload::x("p\xC3\xA9"));
  up.get_Password(out);
  EXPECT_STREQ(out.getUtf8(), "p\xC3\xA9");
  up.put_ProxyDomain(TestUpload::x("Proxy.Example"));
  up.get_ProxyDomain(out);
  EXPECT_STREQ(out.getUtf8(), "Proxy.Example");
  up.put_ProxyLogin(TestUpload::x("pl"));
  up.get_ProxyLogin(out);
  EXPECT_STREQ(out.getUtf8(), "pl");
  up.put_ProxyPassword(TestUpload::x("pp"));
  up.get_ProxyPassword(out);
  EXPECT_STREQ(out.getUtf8(), "pp");
  up.put_Path(TestUpload::x("No/Slash?q=1"));
  up.get_Path(out);
  EXPECT_STREQ(out.getUtf8(), "No/Slash?q=1");
  up.put_ProxyPort(3128);
  EXPECT_EQ(up.get_ProxyPort(), 3128u);
}

TEST(ClsUploadSettings, CustomHeaderLastValueWinsUnderLowerCaseName) {
  TestUpload up;
  up.header(" \tX-My-Header\r\n ", "1");
  up.header("x-my-header", "2");
  ParsedHead head = uploadtest::parseHead(up.toMemoryRequest());
  ASSERT_EQ(head.error, "");
  EXPECT_EQ(head.countField("x-my-header"), 1);
  bool found = false;
  for (const auto& f : head.fields)
    if (f.first == "x-my-header") {
      found = true;
      EXPECT_EQ(f.second, "2");
    }
  EXPECT_TRUE(found) << "the name is sent in lower case";
}

TEST(ClsUploadSettings, UserAgentThroughCustomHeader) {
  for (const char* name : {"User-Agent", "USER-AGENT", " user-agent "}) {
    TestUpload up;
    up.header(name, "Agent V");
    ParsedHead head = uploadtest::parseHead(up.toMemoryRequest());
    ASSERT_EQ(head.error, "");
    EXPECT_EQ(head.countField("user-agent"), 1) << name;
    EXPECT_EQ(head.field("User-Agent"), "Agent V") << name;
  }
}

TEST(ClsUploadSettings, ListsOnlyGrow) {
  TestUpload up;
  up.param("first", "1");
  const std::string one = up.toMemoryRequest();
  up.param("second", "2");
  const std::string two = up.toMemoryRequest();
  EXPECT_EQ(uploadtest::checkMultipart(one, {{"first", false, "", "", "1", ""}}), "");
  EXPECT_EQ(uploadtest::checkMultipart(two, {{"first", false, "", "", "1", ""}, {"second", false, "", "", "2", ""}}),
            "");
}

TEST(ClsUploadSettings, PercentUploaded) {
  TestUpload up;
  EXPECT_EQ(up.get_PercentUploaded(), 0);
  up.param("a", "b");
  const std::string request = up.toMemoryRequest();
  EXPECT_EQ(up.TotalUploadSize.load(), request.size());
  EXPECT_EQ(up.NumBytesSent.load(), request.size());
  EXPECT_EQ(up.get_PercentUploaded(), 100);
  up.TotalUploadSize = 3;
  up.NumBytesSent = 2;
  EXPECT_EQ(up.get_PercentUploaded(), 66);
}
