// The web-server configurations of examples/ as a user runs them: nginx in front of
// zvreceive and lighttpd running zvcgi, each serving the example form page and taking
// an upload from zvupload; the files that arrive are compared with the originals by
// SHA-256 (sha256sum).
#include <gtest/gtest.h>

#include <string>

#include "e2e/E2ePeers.h"
#include "e2e/ReceiverPeers.h"
#include "support/BackgroundProcess.h"
#include "support/Subprocess.h"

namespace {

std::string shq(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string sh(const std::string& command) { return zvtest::runProcess({"/bin/sh", "-c", command}).out; }

// GET / answers the form page, byte for byte; POST /upload takes a file from zvupload.
void checkServer(int port, const std::string& savedUnder) {
  e2e::registerComponentOnce();  // for zvupload
  zvtest::TempDir files;
  const std::string page = sh("curl -s http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(page, e2e::readFile(e2e::examplesDir() + "/upload-form.html"));
  const std::string photo = files.file("photo.bin");
  e2e::makeFile(photo, 300000, 31);
  const zvtest::ProcessResult r = zvtest::runProcess(
      {"/bin/sh", "-c",
       shq(ZV_ZVUPLOAD_PATH) + " --quiet --param title=Holiday --file pic=" + shq(photo) + " http://127.0.0.1:" +
           std::to_string(port) + "/upload 2>&1"});
  ASSERT_EQ(r.exitCode, 0) << r.out;
  ASSERT_EQ(r.out.compare(0, 4, "200\n"), 0) << r.out;
  const std::string manifest = r.out.substr(4);
  EXPECT_EQ(e2e::manifestQuery(manifest, "[(f['field'], f['filename'], f['size'], f['sha256']) for f in m['files']]"),
            "[('pic', 'photo.bin', 300000, '" + sh("sha256sum " + shq(photo) + " | cut -c1-64 | tr -d '\\n'") + "')]");
  EXPECT_EQ(e2e::manifestQuery(manifest, "[(p['name'], p['value']) for p in m['params']]"), "[('title', 'Holiday')]");
  EXPECT_EQ(zvtest::runProcess({"/usr/bin/cmp", photo, savedUnder + "/photo.bin"}).exitCode, 0);
}

}  // namespace

TEST(ExampleConfigs, NginxSendsUploadsToZvreceiveAndServesTheFormPage) {
  zvtest::TempDir saved, dir;
  e2e::ZvReceive receiver;
  ASSERT_TRUE(receiver.start({"--quiet", "--save", "--upload-dir", saved.path()}));
  const int port = e2e::freePort();
  ASSERT_EQ(zvtest::runProcess({"/bin/mkdir", dir.file("www")}).exitCode, 0);
  e2e::writeFile(dir.file("www/upload-form.html"), e2e::readFile(e2e::examplesDir() + "/upload-form.html"));
  const std::string conf = e2e::exampleConfig(
      "nginx.conf", {{"PORT", std::to_string(port)}, {"ZVRECEIVE_PORT", std::to_string(receiver.port())},
                     {"DOCROOT", dir.file("www")}, {"LOG_DIR", dir.path()}});
  ASSERT_FALSE(conf.empty());
  e2e::writeFile(dir.file("nginx.conf"), conf);
  zvtest::BackgroundProcess nginx;
  ASSERT_TRUE(nginx.start({"/bin/sh", "-c",
                           "echo started; exec /usr/sbin/nginx -e " + shq(dir.file("error.log")) + " -p " +
                               shq(dir.path()) + " -c " + shq(dir.file("nginx.conf")) +
                               " -g 'daemon off; master_process off;'"}));
  ASSERT_TRUE(e2e::waitForPort(port, 10000)) << e2e::readFile(dir.file("error.log"));
  checkServer(port, saved.path());
}

TEST(ExampleConfigs, LighttpdRunsZvcgiForUploadsAndServesTheFormPage) {
  zvtest::TempDir saved;
  e2e::Lighttpd server;
  ASSERT_TRUE(server.start({{"ZVCGI_UPLOAD_DIR", saved.path()}, {"ZVCGI_SAVE", "1"}}));
  checkServer(server.port(), saved.path());
}
