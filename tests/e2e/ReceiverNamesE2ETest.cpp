// Names a client may send that cannot be used as file names, quotes in names as forms
// escape them, and many requests saving one name at once: curl, urllib3 and requests
// against zvreceive and the CGI host (behind lighttpd, and run directly); Python's
// hashlib of the bytes sent is the reference.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/E2ePeers.h"
#include "e2e/ReceiverPeers.h"

namespace {

using e2e::HttpAnswer;

std::string bytesFor(int seed, size_t n) {
  std::string s;
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed) * 7919u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s.push_back(static_cast<char>(x));
  }
  return s;
}

struct Named {
  std::string sent;   // the client's file name
  std::string saved;  // the name it is saved under
};

std::vector<Named> unusableNames() {
  std::string accented, accentedCut;
  for (int i = 0; i < 148; ++i) accented += "\xC3\xBC";  // 296 bytes, 300 with ".txt"
  for (int i = 0; i < 125; ++i) accentedCut += "\xC3\xBC";
  return {{"notes 10:30.txt", "notes 10_30.txt"},
          {"ctl\x01name.txt", "ctl_name.txt"},
          {"..", "upload"},
          {accented + ".txt", accentedCut + ".txt"}};
}

// Sends the four files with curl -F to url; checks the manifest and the disk.
void sendUnusableNames(const std::string& url, const std::string& saveDir) {
  zvtest::TempDir files;
  const std::vector<Named> names = unusableNames();
  std::vector<std::string> argv{"/usr/bin/curl", "-s", "--max-time", "60"};
  std::vector<std::string> contents;
  for (size_t i = 0; i < names.size(); ++i) {
    contents.push_back(bytesFor(static_cast<int>(i), 5000 + i * 3001));
    const std::string path = files.file("f" + std::to_string(i));
    e2e::writeFile(path, contents.back());
    argv.push_back("-F");
    argv.push_back("f" + std::to_string(i) + "=@" + path + ";filename=" + names[i].sent);
  }
  argv.push_back(url);
  const zvtest::ProcessResult r = zvtest::runProcess(argv);
  ASSERT_EQ(r.exitCode, 0);
  const std::string manifest = r.out;
  ASSERT_EQ(e2e::manifestQuery(manifest, "(m['ok'], len(m['files']))"), "(True, 4)") << manifest;
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i].saved);
    const std::string f = "m['files'][" + std::to_string(i) + "]";
    const std::string oracle = e2e::sha256OfBytes(contents[i]);
    EXPECT_EQ(e2e::manifestQuery(manifest, f + "['filename'] == " + "bytes.fromhex('" +
                                               e2e::hex(names[i].sent) + "').decode()"),
              "True")
        << manifest;
    EXPECT_EQ(e2e::manifestQuery(manifest, f + "['saved_path']"), saveDir + "/" + names[i].saved) << manifest;
    EXPECT_EQ(e2e::manifestQuery(manifest, f + "['sha256']"), oracle);
    EXPECT_EQ(e2e::sha256OfBytes(e2e::readFile(saveDir + "/" + names[i].saved)), oracle);
  }
  // Nothing else is left in the directory: no temporary files.
  EXPECT_EQ(zvtest::runProcess({"/bin/sh", "-c", "ls -A '" + saveDir + "' | wc -l"}).out, "4\n");
}

TEST(ReceiverNamesE2E, UnusableNamesAreSavedUnderSafeNamesByteExact) {
  {
    SCOPED_TRACE("zvreceive");
    zvtest::TempDir saveDir;
    e2e::ZvReceive server;
    ASSERT_TRUE(server.start({"--quiet", "--save", "--upload-dir", saveDir.path()}));
    sendUnusableNames("http://127.0.0.1:" + std::to_string(server.port()) + "/", saveDir.path());
  }
  {
    SCOPED_TRACE("zvcgi behind lighttpd");
    zvtest::TempDir saveDir;
    e2e::Lighttpd cgi;
    ASSERT_TRUE(cgi.start({{"ZVCGI_UPLOAD_DIR", saveDir.path()}, {"ZVCGI_SAVE", "1"}}));
    sendUnusableNames("http://127.0.0.1:" + std::to_string(cgi.port()) + "/upload.cgi", saveDir.path());
  }
}

// urllib3 and requests write '"' in a field or file name as %22 (and CR, LF as %0D,
// %0A): the manifest shows the names as the client meant them, and the file is saved
// under its own name. A NUL in a field's value stays in it.
TEST(ReceiverNamesE2E, QuotesInNamesFromUrllib3AndRequests) {
  zvtest::TempDir saveDir;
  e2e::ZvReceive server;
  ASSERT_TRUE(server.start({"--quiet", "--save", "--upload-dir", saveDir.path()}));
  e2e::Lighttpd cgi;
  ASSERT_TRUE(cgi.start({{"ZVCGI_UPLOAD_DIR", saveDir.path()}, {"ZVCGI_SAVE", "1"}}));
  for (const std::string& url : {"http://127.0.0.1:" + std::to_string(server.port()) + "/",
                                 "http://127.0.0.1:" + std::to_string(cgi.port()) + "/upload.cgi"}) {
    SCOPED_TRACE(url);
    const zvtest::ProcessResult r = zvtest::runPython(
        "import json, sys, urllib3, requests\n"
        "url = '" + url + "'\n"
        "body, ctype = urllib3.encode_multipart_formdata([\n"
        "    ('na\"me', 'quoted field'),\n"
        "    ('fi\"le', ('say \"hi\".txt', b'from urllib3', 'text/plain'))])\n"
        "assert b'name=\"na%22me\"' in body and b'filename=\"say %22hi%22.txt\"' in body, body\n"
        "a = urllib3.PoolManager().request('POST', url, body=body, headers={'Content-Type': ctype})\n"
        "b = requests.post(url, data={'line\\r\\nname': 'v', 'nul': 'a\\x00b'},\n"
        "                  files={'up': ('two \"quotes\" here.bin', b'from requests')}, timeout=60)\n"
        "print(json.dumps([json.loads(a.data), b.json()]))\n");
    ASSERT_EQ(r.exitCode, 0) << r.out;
    EXPECT_EQ(e2e::manifestQuery(r.out, "[(f['field'], f['filename'], f['saved_path'].rsplit('/', 1)[1]) "
                                        "for x in m for f in x['files']]"),
              "[('fi\"le', 'say \"hi\".txt', 'say \"hi\".txt'), "
              "('up', 'two \"quotes\" here.bin', 'two \"quotes\" here.bin')]")
        << r.out;
    EXPECT_EQ(e2e::manifestQuery(r.out, "[(p['name'], p['value']) for x in m for p in x['params']]"),
              "[('na\"me', 'quoted field'), ('line\\r\\nname', 'v'), ('nul', 'a\\x00b')]")
        << r.out;
    EXPECT_EQ(e2e::readFile(saveDir.path() + "/say \"hi\".txt"), "from urllib3");
  }
}

// Twenty requests saving different contents under one name at the same time: the name
// ends holding one whole upload, and no temporary file is left.
TEST(ReceiverNamesE2E, ConcurrentSavesOfOneNameLeaveOneWholeFile) {
  zvtest::TempDir work, saveDir;
  const int n = 20;
  std::vector<std::string> contents;
  std::string script = "set -e\n";
  for (int i = 0; i < n; ++i) {
    contents.push_back(bytesFor(100 + i, 1u << 20));
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"same.bin\"\r\n\r\n" +
                             contents.back() + "\r\n--b--\r\n";
    const std::string file = work.file("body" + std::to_string(i));
    e2e::writeFile(file, body);
    script += "CONTENT_LENGTH=" + std::to_string(body.size()) + " '" + ZV_ZVCGI_PATH + "' < '" + file + "' > '" +
              work.file("out" + std::to_string(i)) + "' &\n";
  }
  script += "wait\n";
  setenv("REQUEST_METHOD", "POST", 1);
  setenv("CONTENT_TYPE", "multipart/form-data; boundary=b", 1);
  setenv("ZVCGI_SAVE", "1", 1);
  setenv("ZVCGI_UPLOAD_DIR", saveDir.path().c_str(), 1);
  const zvtest::ProcessResult r = zvtest::runProcess({"/usr/bin/timeout", "240", "/bin/sh", "-c", script});
  for (const char* v : {"REQUEST_METHOD", "CONTENT_TYPE", "ZVCGI_SAVE", "ZVCGI_UPLOAD_DIR"}) unsetenv(v);
  ASSERT_EQ(r.exitCode, 0);
  for (int i = 0; i < n; ++i)
    EXPECT_NE(e2e::readFile(work.file("out" + std::to_string(i))).find("Status: 200"), std::string::npos) << i;
  const std::string saved = e2e::sha256OfBytes(e2e::readFile(saveDir.path() + "/same.bin"));
  int matches = 0;
  for (const std::string& c : contents) matches += e2e::sha256OfBytes(c) == saved ? 1 : 0;
  EXPECT_EQ(matches, 1);
  EXPECT_EQ(zvtest::runProcess({"/bin/sh", "-c", "ls -A '" + saveDir.path() + "'"}).out, "same.bin\n");
}

}  // namespace

namespace {

// A url-encoded form (curl -d, a form without enctype) is read into parameters.
TEST(ReceiverNamesE2E, UrlEncodedFormsGiveTheirParameters) {
  e2e::ZvReceive server;
  ASSERT_TRUE(server.start({"--quiet"}));
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  const zvtest::ProcessResult curl = zvtest::runProcess({"/usr/bin/curl", "-s", "--max-time", "60", "-d",
                                                         "a=1&b=%C3%A9", url});
  ASSERT_EQ(curl.exitCode, 0);
  EXPECT_EQ(e2e::manifestQuery(curl.out, "(m['ok'], [(p['name'], p['value']) for p in m['params']])"),
            "(True, [('a', '1'), ('b', '\xC3\xA9')])")
      << curl.out;
  // What a browser sends for a form without enctype, by urllib3's encoder of such forms.
  const zvtest::ProcessResult form = zvtest::runPython(
      "import urllib3\n"
      "r = urllib3.PoolManager().request_encode_body('POST', '" + url + "',\n"
      "    fields={'title': 'Gr\\u00fc\\u00dfe & more', 'n': '42'}, encode_multipart=False)\n"
      "print(r.data.decode())\n");
  ASSERT_EQ(form.exitCode, 0);
  EXPECT_EQ(e2e::manifestQuery(form.out, "[(p['name'], p['value']) for p in m['params']]"),
            "[('title', 'Gr\xC3\xBC\xC3\x9f" "e & more'), ('n', '42')]")
      << form.out;
}

}  // namespace
