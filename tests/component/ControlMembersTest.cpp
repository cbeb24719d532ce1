// Every member of IZorvaneUpload, reached once by name through IDispatch (as a script
// does) and once through the interface's function table (as a compiled client does);
// each route's effect is read back through the other.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "component/ComponentHost.h"

using comtest::Script;

namespace {

struct LongProperty {
  const char* name;
  HRESULT (IZorvaneUpload::*get)(LONG*);
  HRESULT (IZorvaneUpload::*put)(LONG);
  LONG defaultValue;
};

struct TextProperty {
  const char* name;
  HRESULT (IZorvaneUpload::*get)(BSTR*);
  HRESULT (IZorvaneUpload::*put)(BSTR);
};

const LongProperty kLongProperties[] = {
    {"HeartbeatMs", &IZorvaneUpload::get_HeartbeatMs, &IZorvaneUpload::put_HeartbeatMs, 250},
    {"ChunkSize", &IZorvaneUpload::get_ChunkSize, &IZorvaneUpload::put_ChunkSize, 65535},
    {"IdleTimeoutMs", &IZorvaneUpload::get_IdleTimeoutMs, &IZorvaneUpload::put_IdleTimeoutMs, 30000},
    {"Port", &IZorvaneUpload::get_Port, &IZorvaneUpload::put_Port, 80},
    {"ProxyPort", &IZorvaneUpload::get_ProxyPort, &IZorvaneUpload::put_ProxyPort, 80},
    {"Ssl", &IZorvaneUpload::get_Ssl, &IZorvaneUpload::put_Ssl, 0},
    {"UploadInProgress", &IZorvaneUpload::get_UploadInProgress, nullptr, 0},
    {"UploadSuccess", &IZorvaneUpload::get_UploadSuccess, nullptr, 0},
    {"ResponseStatus", &IZorvaneUpload::get_ResponseStatus, nullptr, 0},
    {"TotalUploadSize", &IZorvaneUpload::get_TotalUploadSize, nullptr, 0},
    {"NumBytesSent", &IZorvaneUpload::get_NumBytesSent, nullptr, 0},
    {"PercentUploaded", &IZorvaneUpload::get_PercentUploaded, nullptr, 0},
};

const TextProperty kTextProperties[] = {
    {"Hostname", &IZorvaneUpload::get_Hostname, &IZorvaneUpload::put_Hostname},
    {"Path", &IZorvaneUpload::get_Path, &IZorvaneUpload::put_Path},
    {"ProxyDomain", &IZorvaneUpload::get_ProxyDomain, &IZorvaneUpload::put_ProxyDomain},
    {"Login", &IZorvaneUpload::get_Login, &IZorvaneUpload::put_Login},
    {"Password", &IZorvaneUpload::get_Password, &IZorvaneUpload::put_Password},
    {"ProxyLogin", &IZorvaneUpload::get_ProxyLogin, &IZorvaneUpload::put_ProxyLogin},
    {"ProxyPassword", &IZorvaneUpload::get_ProxyPassword, &IZorvaneUpload::put_ProxyPassword},
    {"ResponseHeader", &IZorvaneUpload::get_ResponseHeader, nullptr},
    {"LastErrorText", &IZorvaneUpload::get_LastErrorText, nullptr},
    {"LastErrorXml", &IZorvaneUpload::get_LastErrorXml, nullptr},
    {"LastErrorHtml", &IZorvaneUpload::get_LastErrorHtml, nullptr},
    {"Version", &IZorvaneUpload::get_Version, nullptr},
};

class ControlMembers : public ::testing::Test {
 protected:
  void SetUp() override {
    HRESULT hr = S_OK;
    disp_ = comtest::createControl("Zorvane.Upload.1", &hr);
    ASSERT_NE(disp_, nullptr) << std::hex << hr;
    ASSERT_EQ(disp_->QueryInterface(IID_IZorvaneUpload, reinterpret_cast<void**>(&vt_)), S_OK);
    script_ = std::make_unique<Script>(disp_);
  }
  void TearDown() override {
    if (vt_ != nullptr) vt_->Release();
    if (disp_ != nullptr) {
      EXPECT_EQ(disp_->Release(), 0u);
    }
  }

  LONG vtLong(HRESULT (IZorvaneUpload::*get)(LONG*), const char* name) {
    LONG v = -12345;
    EXPECT_EQ((vt_->*get)(&v), S_OK) << name;
    vtReached.insert({name, INVOKE_PROPERTYGET});
    return v;
  }
  std::string vtText(HRESULT (IZorvaneUpload::*get)(BSTR*), const char* name) {
    BSTR b = nullptr;
    EXPECT_EQ((vt_->*get)(&b), S_OK) << name;
    EXPECT_NE(b, nullptr) << name;  // empty texts are empty BSTRs
    std::string s = comtest::utf8(b);
    SysFreeString(b);
    vtReached.insert({name, INVOKE_PROPERTYGET});
    return s;
  }
  void vtPut(HRESULT (IZorvaneUpload::*put)(BSTR), const char* name, const std::string& value) {
    BSTR b = comtest::bstr(value);
    EXPECT_EQ((vt_->*put)(b), S_OK) << name;
    SysFreeString(b);
    vtReached.insert({name, INVOKE_PROPERTYPUT});
  }
  void vtMethod(const char* name) { vtReached.insert({name, INVOKE_FUNC}); }

  // Waits (bounded) until no upload runs; false when it still runs.
  bool waitIdle() {
    for (int i = 0; i < 1500; ++i) {
      LONG running = 1;
      vt_->get_UploadInProgress(&running);
      if (running == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  IDispatch* disp_ = nullptr;
  IZorvaneUpload* vt_ = nullptr;
  std::unique_ptr<Script> script_;
  std::set<std::pair<std::string, int>> vtReached;
};

// The multipart request as Python's email parser sees it: request line, header fields in
// order, and each part's name, filename and content, as JSON.
const char* const kParseRequest = R"(
import email.parser, email.policy, json, sys
raw = sys.stdin.buffer.read()
head, _, body = raw.partition(b'\r\n\r\n')
lines = head.split(b'\r\n')
msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(b'\r\n'.join(lines[1:]) + b'\r\n\r\n' + body)
parts = []
for p in msg.iter_parts():
    parts.append([p.get_param('name', header='content-disposition'), p.get_filename(),
                  p.get_payload(decode=True).decode('latin-1')])
print(json.dumps({'line': lines[0].decode(), 'headers': [[k.lower(), v] for k, v in msg.items()],
                  'bodyLength': len(body), 'parts': parts}, sort_keys=True))
)";

}  // namespace

TEST_F(ControlMembers, EveryMemberByNameAndThroughTheFunctionTable) {
  Script& s = *script_;
  zvtest::TempDir dir;

  // ---- defaults, read both ways ----
  for (const LongProperty& p : kLongProperties) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(s.getLong(p.name), p.defaultValue);
    EXPECT_EQ(vtLong(p.get, p.name), p.defaultValue);
  }
  EXPECT_EQ(s.getText("Version"), "1.3.3");
  for (const TextProperty& p : kTextProperties) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(s.getText(p.name), vtText(p.get, p.name));
  }
  EXPECT_EQ(vtText(&IZorvaneUpload::get_Version, "Version"), "1.3.3");
  EXPECT_EQ(s.getBytes("ResponseBody"), "");
  VARIANT body;
  VariantInit(&body);
  ASSERT_EQ(vt_->get_ResponseBody(&body), S_OK);
  EXPECT_EQ(body.vt, VT_ARRAY | VT_UI1);
  EXPECT_EQ(comtest::bytesOf(body), "");
  VariantClear(&body);
  vtReached.insert({"ResponseBody", INVOKE_PROPERTYGET});

  // ---- long settings: written one way, read the other; clamps as the engine has them ----
  struct Put {
    const char* name;
    LONG value;
    LONG expected;
  } longPuts[] = {{"HeartbeatMs", 100, 100},
                  {"ChunkSize", 0, 65535},
                  {"ChunkSize", -7, 65535},
                  {"ChunkSize", 299, 300},
                  {"ChunkSize", 3000001, 3000000},
                  {"ChunkSize", 4096, 4096},
                  {"IdleTimeoutMs", 1234, 1234},
                  {"Port", 8080, 8080},
                  {"ProxyPort", 3128, 3128},
                  {"Ssl", 5, 1},
                  {"Ssl", 0, 0}};
  for (const Put& p : longPuts) {
    SCOPED_TRACE(std::string(p.name) + " = " + std::to_string(p.value));
    const LongProperty* prop = nullptr;
    for (const LongProperty& q : kLongProperties)
      if (std::string(q.name) == p.name) prop = &q;
    ASSERT_NE(prop, nullptr);
    s.put(p.name, p.value);
    EXPECT_EQ(vtLong(prop->get, p.name), p.expected);
    EXPECT_EQ((vt_->*prop->put)(p.value == 0 ? 1 : 0), S_OK);  // something else, by the table
    vtReached.insert({p.name, INVOKE_PROPERTYPUT});
    EXPECT_EQ((vt_->*prop->put)(p.value), S_OK);
    EXPECT_EQ(s.getLong(p.name), p.expected);
  }

  // ---- text settings ----
  struct TextPut {
    const char* name;
    const char* value;
    const char* expected;
  } textPuts[] = {
      {"Hostname", "HTTPS://Www.Example.COM:8443/path/x", "www.example.com:8443"},
      {"Path", "/up load/\xC3\xA9?x=1", "/up load/\xC3\xA9?x=1"},
      {"ProxyDomain", "Proxy.Local", "Proxy.Local"},
      {"Login", "us\xC3\xA9r", "us\xC3\xA9r"},
      {"Password", "p:w d", "p:w d"},
      {"ProxyLogin", "pl", "pl"},
      {"ProxyPassword", "pp\xE2\x82\xAC", "pp\xE2\x82\xAC"},
  };
  for (const TextPut& p : textPuts) {
    SCOPED_TRACE(p.name);
    const TextProperty* prop = nullptr;
    for (const TextProperty& q : kTextProperties)
      if (std::string(q.name) == p.name) prop = &q;
    ASSERT_NE(prop, nullptr);
    s.put(p.name, std::string(p.value));
    EXPECT_EQ(vtText(prop->get, p.name), p.expected);
    vtPut(prop->put, p.name, "");
    EXPECT_EQ(s.getText(p.name), "");
    vtPut(prop->put, p.name, p.value);
    EXPECT_EQ(s.getText(p.name), p.expected);
  }
  // A null BSTR counts as empty.
  EXPECT_EQ(vt_->put_ProxyDomain(nullptr), S_OK);
  EXPECT_EQ(s.getText("ProxyDomain"), "");
  s.put("Login", std::string());
  s.put("ProxyLogin", std::string());

  // ---- SleepMs ----
  EXPECT_EQ(s.call("SleepMs", {Script::number(1)}), S_OK);
  EXPECT_EQ(vt_->SleepMs(-5), S_OK);  // a negative wait is none
  vtMethod("SleepMs");

  // ---- the request: lists filled both ways, built both ways ----
  const std::string f1 = dir.file("one.txt"), f2 = dir.file("two.bin");
  ASSERT_TRUE(comtest::writeRandomFile(f1, 100, 1));
  ASSERT_TRUE(comtest::writeRandomFile(f2, 200000, 2));  // a six-digit Content-Length
  s.put("Hostname", std::string("example.com"));
  s.put("Port", 80);
  s.put("Path", std::string("/p"));
  EXPECT_EQ(s.call("AddParam", {Script::text("a"), Script::text("1")}), S_OK);
  BSTR n = comtest::bstr("b"), v = comtest::bstr("2 \xC3\xBC");
  EXPECT_EQ(vt_->AddParam(n, v), S_OK);
  vtMethod("AddParam");
  SysFreeString(n);
  SysFreeString(v);
  EXPECT_EQ(s.call("AddFileReference", {Script::text("f1"), Script::text(f1)}), S_OK);
  n = comtest::bstr("f2");
  v = comtest::bstr(f2);
  EXPECT_EQ(vt_->AddFileReference(n, v), S_OK);
  vtMethod("AddFileReference");
  SysFreeString(n);
  SysFreeString(v);
  EXPECT_EQ(s.call("AddCustomHeader", {Script::text(" X-One "), Script::text("1")}), S_OK);
  n = comtest::bstr("X-Two");
  v = comtest::bstr("2");
  EXPECT_EQ(vt_->AddCustomHeader(n, v), S_OK);
  vtMethod("AddCustomHeader");
  SysFreeString(n);
  SysFreeString(v);

  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(s.call("UploadToMemory", {}, &r), S_OK);
  ASSERT_EQ(r.vt, VT_ARRAY | VT_UI1);
  const std::string byName = comtest::bytesOf(r);
  VariantClear(&r);
  ASSERT_EQ(vt_->UploadToMemory(&r), S_OK);
  vtMethod("UploadToMemory");
  const std::string byTable = comtest::bytesOf(r);
  VariantClear(&r);
  ASSERT_FALSE(byName.empty());
  ASSERT_FALSE(byTable.empty());
  EXPECT_NE(byName, byTable);  // each request has a fresh boundary

  zvtest::ProcessResult a = zvtest::runPython(kParseRequest, byName);
  zvtest::ProcessResult b = zvtest::runPython(kParseRequest, byTable);
  ASSERT_EQ(a.exitCode, 0) << a.out;
  ASSERT_EQ(b.exitCode, 0) << b.out;
  zvtest::ProcessResult files =
      zvtest::runPython("import json\nprint(json.dumps([open('" + f1 + "','rb').read().decode('latin-1'), open('" + f2 +
                        "','rb').read().decode('latin-1')]))\n");
  const std::string check = R"(
import json, sys
req, files = sys.stdin.read().split('\n', 1)
req, files = json.loads(req), json.loads(files)
h = dict(req['headers'])
assert req['line'] == 'POST /p HTTP/1.1', req['line']
assert h['host'] == 'example.com', h['host']
assert h['x-one'] == '1' and h['x-two'] == '2', h
assert int(h['content-length']) == req['bodyLength'], (h['content-length'], req['bodyLength'])
names = [p[0] for p in req['parts']]
assert names == ['a', 'b', 'f1', 'f2'], names
assert req['parts'][0][2] == '1'
assert req['parts'][1][2] == '2 \u00c3\u00bc'
assert req['parts'][2][1] == 'one.txt' and req['parts'][2][2] == files[0]
assert req['parts'][3][1] == 'two.bin' and req['parts'][3][2] == files[1]
print('ok')
)";
  EXPECT_EQ(zvtest::runPython(check, a.out + files.out).out, "ok\n") << a.out;
  EXPECT_EQ(zvtest::runPython(check, b.out + files.out).out, "ok\n") << b.out;
  // The counters of the last build: its size, and every byte counted as sent.
  EXPECT_EQ(s.getLong("TotalUploadSize"), static_cast<LONG>(byTable.size()));
  EXPECT_EQ(s.getLong("NumBytesSent"), static_cast<LONG>(byName.size() + byTable.size()));

  // ---- the log, both ways ----
  const std::string text = s.getText("LastErrorText");
  EXPECT_NE(text.find("UploadToMemory"), std::string::npos) << text;
  EXPECT_EQ(text, vtText(&IZorvaneUpload::get_LastErrorText, "LastErrorText"));
  EXPECT_EQ(s.getText("LastErrorXml"), vtText(&IZorvaneUpload::get_LastErrorXml, "LastErrorXml"));
  EXPECT_EQ(s.getText("LastErrorHtml"), vtText(&IZorvaneUpload::get_LastErrorHtml, "LastErrorHtml"));
  const std::string xmlFile = dir.file("log.xml");
  EXPECT_EQ(s.callLong("SaveLastError", {Script::text(xmlFile)}), 1);
  EXPECT_EQ(zvtest::runPython("import xml.etree.ElementTree as E\nE.parse('" + xmlFile + "')\nprint('ok')\n").out,
            "ok\n");
  LONG saved = -1;
  BSTR blank = comtest::bstr("   ");
  EXPECT_EQ(vt_->SaveLastError(blank, &saved), S_OK);
  vtMethod("SaveLastError");
  SysFreeString(blank);
  EXPECT_EQ(saved, 0);

  // ---- VariantToString ----
  SAFEARRAY* sa = SafeArrayCreateVector(VT_UI1, 0, 5);
  std::memcpy(sa->pvData,
              "Gr\xFC\xDF"
              "e",
              5);  // "Grüße" in windows-1252
  VARIANT bytes;
  VariantInit(&bytes);
  bytes.vt = VT_ARRAY | VT_UI1;
  bytes.parray = sa;
  VARIANT copy;
  VariantInit(&copy);
  VariantCopy(&copy, &bytes);
  ASSERT_EQ(s.call("VariantToString", {copy, Script::text("windows-1252")}, &r), S_OK);
  EXPECT_EQ(r.vt, VT_BSTR);
  EXPECT_EQ(comtest::utf8(r.bstrVal),
            "Gr\xC3\xBC\xC3\x9F"
            "e");
  VariantClear(&r);
  BSTR cs = comtest::bstr("no-such-charset"), out = nullptr;
  EXPECT_EQ(vt_->VariantToString(bytes, cs, &out), S_OK);
  vtMethod("VariantToString");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(SysStringLen(out), 0u);
  SysFreeString(out);
  SysFreeString(cs);
  VariantClear(&bytes);

  // ---- the network members against the loopback server ----
  comtest::LoopbackServer server;
  ASSERT_TRUE(server.start());
  s.put("Hostname", std::string("127.0.0.1"));
  s.put("Port", server.port());
  s.put("ProxyDomain", std::string());
  s.put("IdleTimeoutMs", 20000);
  EXPECT_EQ(s.callLong("BlockingUpload"), 1) << s.getText("LastErrorText");
  EXPECT_EQ(s.getLong("ResponseStatus"), 200);
  EXPECT_EQ(s.getLong("UploadSuccess"), 1);
  EXPECT_EQ(s.getLong("PercentUploaded"), 100);
  const std::string response = s.getBytes("ResponseBody");
  EXPECT_NE(response.find("param a = 1"), std::string::npos) << response;
  EXPECT_NE(response.find("file f2: two.bin (200000 bytes"), std::string::npos) << response;
  EXPECT_NE(s.getText("ResponseHeader").find("Content-Length"), std::string::npos);
  EXPECT_EQ(server.report("[p['name'] for p in r['params']] + [f['name'] for f in r['files']]"),
            "['a', 'b', 'f1', 'f2']");

  LONG ok = -1;
  EXPECT_EQ(vt_->BlockingUpload(&ok), S_OK);
  vtMethod("BlockingUpload");
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(s.call("AbortUpload", {}), S_OK);  // nothing runs: nothing happens
  EXPECT_EQ(vt_->AbortUpload(), S_OK);
  vtMethod("AbortUpload");

  EXPECT_EQ(s.callLong("BeginUpload"), 1);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(s.getLong("UploadSuccess"), 1) << s.getText("LastErrorText");
  ok = -1;
  EXPECT_EQ(vt_->BeginUpload(&ok), S_OK);
  vtMethod("BeginUpload");
  EXPECT_EQ(ok, 1);
  ASSERT_TRUE(waitIdle());
  EXPECT_EQ(s.getLong("ResponseStatus"), 200);

  // An empty Hostname is reported, not attempted.
  s.put("Hostname", std::string());
  EXPECT_EQ(s.callLong("BlockingUpload"), 0);
  EXPECT_NE(s.getText("LastErrorText").find("Hostname is empty"), std::string::npos);

  // ---- coverage: all 48 members were reached both ways ----
  ASSERT_TRUE(s.ok()) << s.error();
  ITypeInfo* info = nullptr;
  ASSERT_EQ(disp_->GetTypeInfo(0, 0, &info), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->cFuncs, 48);
  for (UINT i = 0; i < attr->cFuncs; ++i) {
    FUNCDESC* fd = nullptr;
    ASSERT_EQ(info->GetFuncDesc(i, &fd), S_OK);
    BSTR name = nullptr;
    UINT got = 0;
    info->GetNames(fd->memid, &name, 1, &got);
    const std::pair<std::string, int> key{comtest::utf8(name), fd->invkind};
    SysFreeString(name);
    EXPECT_TRUE(s.reached().count(key)) << "by name: " << key.first << " kind " << key.second;
    EXPECT_TRUE(vtReached.count(key)) << "by table: " << key.first << " kind " << key.second;
    info->ReleaseFuncDesc(fd);
  }
  info->ReleaseTypeAttr(attr);
  info->Release();
}

TEST_F(ControlMembers, UnknownNamesAndWrongArgumentsAreRefused) {
  BSTR name = comtest::bstr("NoSuchMember");
  LPOLESTR names[1] = {name};
  DISPID id = 0;
  EXPECT_EQ(disp_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), DISP_E_UNKNOWNNAME);
  SysFreeString(name);
  // Names match without regard to case, as scripts expect.
  name = comtest::bstr("hOSTnAME");
  names[0] = name;
  EXPECT_EQ(disp_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  EXPECT_EQ(id, 15);
  SysFreeString(name);
  // A read-only property cannot be written; a method needs its arguments.
  VARIANT arg = Script::number(1);
  BSTR ver = comtest::bstr("Version");
  EXPECT_TRUE(FAILED(ZvDispatchInvoke(disp_, ver, DISPATCH_PROPERTYPUT, &arg, 1, nullptr)));
  SysFreeString(ver);
  BSTR add = comtest::bstr("AddParam");
  EXPECT_EQ(ZvDispatchInvoke(disp_, add, DISPATCH_METHOD, &arg, 1, nullptr), DISP_E_BADPARAMCOUNT);
  SysFreeString(add);
  // Null out pointers through the function table are refused, not written.
  EXPECT_EQ(vt_->get_Version(nullptr), E_POINTER);
  EXPECT_EQ(vt_->get_Port(nullptr), E_POINTER);
  EXPECT_EQ(vt_->UploadToMemory(nullptr), E_POINTER);
}

TEST_F(ControlMembers, UploadToMemoryWithoutHostnameStillGivesTheWholeRequest) {
  Script& s = *script_;
  s.call("AddParam", {Script::text("k"), Script::text("v")});
  VARIANT r;
  VariantInit(&r);
  ASSERT_EQ(s.call("UploadToMemory", {}, &r), S_OK);
  const std::string request = comtest::bytesOf(r);
  VariantClear(&r);
  zvtest::ProcessResult parsed = zvtest::runPython(kParseRequest, request);
  ASSERT_EQ(parsed.exitCode, 0);
  const std::string check = R"(
import json, sys
req = json.loads(sys.stdin.read())
h = dict(req['headers'])
print(req['line'], repr(h['host']), [p[0] for p in req['parts']], int(h['content-length']) == req['bodyLength'])
)";
  EXPECT_EQ(zvtest::runPython(check, parsed.out).out, "POST / HTTP/1.1 '' ['k'] True\n");
  // No network road ran: no events, no result, and the log names the in-memory road.
  EXPECT_EQ(s.getLong("UploadSuccess"), 0);
  EXPECT_NE(s.getText("LastErrorText").find("UploadToMemory"), std::string::npos);
}
