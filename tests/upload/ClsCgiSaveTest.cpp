// The receiver engine saving files under UploadDir: bytes on disk, names a
// client must not choose, two parts of one name, links, a full disk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/TestSeams.h"
#include "upload/ReceiverTestSupport.h"

using namespace rcvtest;

namespace {

const std::string kBoundary = "saveBoundary42";

struct SaveFixture : ::testing::Test {
  zvtest::TempDir tmp;
  std::string root;    // holds the upload directory and what lies around it
  std::string upload;  // UploadDir
  void SetUp() override {
    root = tmp.path();
    upload = root + "/up";
    std::filesystem::create_directories(upload);
    std::filesystem::create_directories(root + "/outside");
    std::FILE* f = std::fopen((root + "/outside/keep.txt").c_str(), "wb");
    std::fputs("untouched", f);
    std::fclose(f);
  }
  void TearDown() override { zvseam::clearFileFaults(); }
  bool consume(ClsCgi& cgi, const std::string& body) {
    cgi.UploadDir.setFromUtf8(upload.c_str());
    cgi.SaveToUploadDir = true;
    DataBuffer db;
    setBody(db, body);
    return cgi.Consume(db);
  }
};

}  // namespace

TEST_F(SaveFixture, AdversarialFilesAreSavedExactly) {
  std::vector<Part> parts;
  for (const auto& [label, content] : adversarialContents(kBoundary))
    parts.push_back(file("f", label + ".bin", content));
  ClsCgi cgi;
  ASSERT_TRUE(consume(cgi, buildBody(parts, kBoundary))) << logOf(cgi);
  ASSERT_EQ(cgi.get_NumFilesReceived(), static_cast<int>(parts.size()));
  size_t i = 0;
  for (const auto& [label, content] : adversarialContents(kBoundary)) {
    XString saved;
    ASSERT_TRUE(cgi.GetFileSavedPath(static_cast<int>(i), saved)) << label;
    EXPECT_EQ(utf8(saved), upload + "/" + label + ".bin");
    EXPECT_EQ(hex(readFile(upload + "/" + label + ".bin")), hex(content)) << label;
    DataBuffer back;
    ASSERT_TRUE(cgi.GetFileData(static_cast<int>(i), back));
    EXPECT_EQ(hex(bytes(back)), hex(content)) << label;
    EXPECT_EQ(cgi.GetFileSize(static_cast<int>(i)), content.size());
    ++i;
  }
}

// Every file asked to be saved is saved: under the client's name when it can be used
// as given, else under a safe form of it; never outside UploadDir.
TEST_F(SaveFixture, ClientPathsNeverLeaveUploadDirAndUnsafeNamesAreMadeSafe) {
  struct Case {
    std::string sent;    // the filename parameter as written
    std::string saved;   // the name in UploadDir
    std::string header;  // a Content-Disposition written whole instead, when not empty
  };
  const std::string longName(300, 'n');
  std::string accented;  // 148 two-byte characters and ".txt": 300 bytes
  for (int i = 0; i < 148; ++i) accented += "\xC3\xA9";
  std::string accentedCut;  // 251 bytes of room for the stem: 125 whole characters
  for (int i = 0; i < 125; ++i) accentedCut += "\xC3\xA9";
  std::vector<Case> cases = {
      {"../escape1.txt", "escape1.txt", ""},
      {"..\\\\escape2.txt", "escape2.txt", ""},
      {"/etc/escape3.txt", "escape3.txt", ""},
      {"C:\\\\Windows\\\\escape4.txt", "escape4.txt", ""},
      {"../../outside/keep.txt", "keep.txt", ""},
      {"c:escape5.txt", "c_escape5.txt", ""},
      {"notes 10:30.txt", "notes 10_30.txt", ""},
      {"..", "upload", ""},
      {"dir/..", "upload_2", ""},
      {"dir/.", "upload_3", ""},
      {longName, std::string(255, 'n'), ""},
      {accented + ".txt", accentedCut + ".txt", ""},
      {"ctl\x01.txt", "ctl_.txt", ""},
      {"del\x7F.txt", "del_.txt", ""},
      {"tab\there.txt", "tab here.txt", ""},  // a tab in a name reads as a blank
      {"", "nul_byte.txt", "Content-Disposition: form-data; name=\"f\"; filename*=utf-8''nul%00byte.txt"},
      {"", "q_nul.txt", "Content-Disposition: form-data; name=\"f\"; filename=\"=?utf-8?Q?q=00nul.txt?=\""},
      {"", "escape6.txt", "Content-Disposition: form-data; name=\"f\"; filename*=utf-8''..%2F..%2Fescape6.txt"},
  };
  const auto before = listTree(root);
  std::string body;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    body += "--" + kBoundary + "\r\n";
    body += c.header.empty() ? "Content-Disposition: form-data; name=\"f\"; filename=\"" + c.sent + "\"" : c.header;
    body += "\r\n\r\ncontent " + std::to_string(i) + " of " + c.sent + "\r\n";
  }
  body += "--" + kBoundary + "--\r\n";
  ClsCgi cgi;
  ASSERT_TRUE(consume(cgi, body)) << logOf(cgi);
  const std::string log = logOf(cgi);
  EXPECT_NE(log.find("made safe"), std::string::npos) << log;
  EXPECT_NE(log.find("safeFilename: notes 10_30.txt"), std::string::npos) << log;
  EXPECT_NE(log.find("cut, keeping its extension"), std::string::npos) << log;
  ASSERT_EQ(cgi.get_NumFilesReceived(), static_cast<int>(cases.size()));

  std::set<std::string> expectedNew;
  for (size_t i = 0; i < cases.size(); ++i) {
    XString saved;
    ASSERT_TRUE(cgi.GetFileSavedPath(static_cast<int>(i), saved)) << i;
    EXPECT_EQ(utf8(saved), upload + "/" + cases[i].saved) << i;
    const std::string content = "content " + std::to_string(i) + " of " + cases[i].sent;
    EXPECT_EQ(readFile(upload + "/" + cases[i].saved), content) << i;
    expectedNew.insert("up/" + cases[i].saved + " " + std::to_string(content.size()));
  }
  // The client's name is still what GetFilename answers.
  XString fn;
  ASSERT_TRUE(cgi.GetFilename(6, fn));
  EXPECT_EQ(utf8(fn), "notes 10:30.txt");
  ASSERT_TRUE(cgi.GetFilename(11, fn));
  EXPECT_EQ(utf8(fn), accented + ".txt");
  auto after = listTree(root);
  for (const std::string& e : before) after.erase(e);
  EXPECT_EQ(after, expectedNew);
  EXPECT_EQ(readFile(root + "/outside/keep.txt"), "untouched");
}

TEST(ClsCgiSafeName, RulesForNamesThatCannotBeUsedAsGiven) {
  struct Case {
    std::string in, out;
    bool changed;
  };
  const std::string ext(200, 'e');  // an "extension" too long to keep beside a stem
  const std::vector<Case> cases = {
      {"plain.txt", "plain.txt", false},
      {"say \"hi\".txt", "say \"hi\".txt", false},
      {std::string("a\0b", 3), "a_b", true},
      {"a/b\\c:d", "a_b_c_d", true},
      {"line\r\nend", "line__end", true},
      {"", "upload", true},
      {".", "upload", true},
      {"..", "upload", true},
      {"...", "...", false},
      {std::string(255, 'x'), std::string(255, 'x'), false},
      {std::string(256, 'x') + ".tar", std::string(251, 'x') + ".tar", true},
      {"s." + ext + std::string(60, 'x'), ("s." + ext + std::string(60, 'x')).substr(0, 255), true},
  };
  for (const Case& c : cases) {
    StringBuffer in;
    in.appendN(c.in.data(), static_cast<int>(c.in.size()));
    StringBuffer safe, changes;
    EXPECT_EQ(ClsCgi::makeSafeFileName(in, safe, changes), c.changed) << c.in;
    EXPECT_EQ(std::string(safe.getString(), safe.getSize()), c.out) << c.in;
    EXPECT_LE(safe.getSize(), 255);
  }
}

TEST_F(SaveFixture, LinksInUploadDirAreReplacedNeverFollowed) {
  std::filesystem::create_symlink(root + "/outside/keep.txt", upload + "/link.txt");
  std::filesystem::create_symlink(root + "/outside/nothing-yet.txt", upload + "/dangling.txt");
  for (const char* name : {"link.txt", "dangling.txt"}) {
    ClsCgi cgi;
    ASSERT_TRUE(consume(cgi, buildBody({file("f", name, "attack")}, kBoundary))) << name << logOf(cgi);
    // The name now holds the upload itself; what the link pointed at is untouched.
    EXPECT_FALSE(std::filesystem::is_symlink(upload + "/" + name)) << name;
    EXPECT_EQ(readFile(upload + "/" + name), "attack");
  }
  EXPECT_EQ(readFile(root + "/outside/keep.txt"), "untouched");
  EXPECT_FALSE(std::filesystem::exists(root + "/outside/nothing-yet.txt"));

  // A hard link is replaced by a new file; the file it shared contents with keeps them.
  std::filesystem::create_hard_link(root + "/outside/keep.txt", upload + "/hard.txt");
  ClsCgi cgi;
  ASSERT_TRUE(consume(cgi, buildBody({file("f", "hard.txt", "replaced")}, kBoundary))) << logOf(cgi);
  EXPECT_EQ(readFile(upload + "/hard.txt"), "replaced");
  EXPECT_EQ(readFile(root + "/outside/keep.txt"), "untouched");
}

TEST_F(SaveFixture, SameNameTwiceGetsASecondFileAndExistingFilesAreReplaced) {
  std::FILE* f = std::fopen((upload + "/old.txt").c_str(), "wb");
  std::fputs("old contents that are longer", f);
  std::fclose(f);
  ClsCgi cgi;
  ASSERT_TRUE(consume(cgi, buildBody({file("a", "same.txt", "first"), file("b", "dir/same.txt", "second"),
                                      file("c", "same.txt", "third"), file("d", "old.txt", "new")},
                                     kBoundary)))
      << logOf(cgi);
  ASSERT_EQ(cgi.get_NumFilesReceived(), 4);
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {
    XString fn, saved;
    ASSERT_TRUE(cgi.GetFilename(i, fn));
    EXPECT_EQ(utf8(fn), i == 3 ? "old.txt" : "same.txt");
    ASSERT_TRUE(cgi.GetFileSavedPath(i, saved));
    paths.push_back(utf8(saved));
  }
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), 4u);
  EXPECT_EQ(readFile(paths[0]), "first");
  EXPECT_EQ(readFile(paths[1]), "second");
  EXPECT_EQ(readFile(paths[2]), "third");
  EXPECT_EQ(readFile(upload + "/old.txt"), "new");
}

TEST_F(SaveFixture, EmptyUploadDirSavesNothingAndFails) {
  const auto before = listTree(root);
  ClsCgi cgi;
  cgi.UploadDir.setFromUtf8("  ");
  cgi.SaveToUploadDir = true;
  DataBuffer db;
  setBody(db, buildBody({file("f", "x.txt", "data"), field("p", "v")}, kBoundary));
  EXPECT_FALSE(cgi.Consume(db));
  EXPECT_NE(logOf(cgi).find("UploadDir is empty"), std::string::npos) << logOf(cgi);
  EXPECT_EQ(cgi.get_NumFilesReceived(), 0);
  EXPECT_EQ(listTree(root), before);
}

TEST_F(SaveFixture, DiskFullFailsThePartAndRemovesTheFile) {
  zvseam::injectFileError(zvseam::FileCall::Write, ERROR_DISK_FULL, 1, "second.bin");
  ClsCgi cgi;
  EXPECT_FALSE(consume(cgi, buildBody({file("a", "first.bin", "one"), file("b", "second.bin", std::string(5000, 'x')),
                                       file("c", "third.bin", "three")},
                                      kBoundary)));
  EXPECT_NE(logOf(cgi).find("Failed to save to output file."), std::string::npos) << logOf(cgi);
  EXPECT_EQ(cgi.get_NumFilesReceived(), 1);
  EXPECT_TRUE(std::filesystem::exists(upload + "/first.bin"));
  EXPECT_FALSE(std::filesystem::exists(upload + "/second.bin"));
  EXPECT_FALSE(std::filesystem::exists(upload + "/third.bin"));
}

TEST_F(SaveFixture, WindowsStyleUploadDirMapsUnderTheRealDirectory) {
  ClsCgi cgi;
  std::string windowsForm = upload;
  for (char& c : windowsForm)
    if (c == '/') c = '\\';
  cgi.UploadDir.setFromUtf8((windowsForm + "\\").c_str());
  cgi.SaveToUploadDir = true;
  DataBuffer db;
  setBody(db, buildBody({file("f", "C:\\dir\\photo.jpg", "JPEG")}, kBoundary));
  ASSERT_TRUE(cgi.Consume(db)) << logOf(cgi);
  EXPECT_EQ(readFile(upload + "/photo.jpg"), "JPEG");
  EXPECT_NE(logOf(cgi).find("saveToFilePath: " + windowsForm + "\\photo.jpg"), std::string::npos) << logOf(cgi);
}
