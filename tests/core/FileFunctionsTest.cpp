/*
 * Checks the path and file helpers against a recorded, scriptable Win32 layer: which CreateFile
 * form a name takes, how failures are retried and logged, and how files are measured, deleted and
 * given temporary names. Names go in as UTF-8; short names that fit the ANSI code page leave by
 * the ANSI call, long or other names by the wide call. Python, as a separate process, prepares and
 * inspects files, so the helpers are not judged by their own results. Injected faults last until
 * their count runs out or they are cleared, so the order of steps matters.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "core/FileFunctions.h"
#include "core/FileTestSupport.h"
#include "core/StringBuffer.h"
#include "core/XString.h"
#include "core/ZorvaneRand.h"
#include "platform/TestSeams.h"
#include "platform/WinFile.h"
#include "platform/WinHandle.h"
#include "platform/WinKernel.h"

using zvfiletest::FileTest;
using zvfiletest::python;
using zvfiletest::RecordingLog;
using zvfiletest::win;

namespace {

// An XString set from UTF-8 text.
struct X : XString {
  explicit X(const std::string& utf8) { setFromUtf8(utf8.c_str()); }
};

std::string utf8Of(XString& x) { return x.getUtf8(); }

// The full path the system reports for a name, in Windows form.
std::string fullPathOf(const std::string& name) {
  X in(name);
  XString out;
  getFullPath(in, out);
  return out.getUtf8();
}

void writeFile(const std::string& path, const std::string& bytes) {
  // Name and contents travel in one stdin stream that is split at the first NUL only, so the
  // contents may hold more of them. The separator is a std::string of length 1, because a plain
  // literal of one NUL would be appended as an empty string.
  python("import sys\nname, data = sys.stdin.buffer.read().split(b'\\0', 1)\nopen(name, 'wb').write(data)",
         path + std::string(1, '\0') + bytes);
}

std::string readFile(const std::string& path) {
  // Comes back as hex digits, so that any byte survives the text output: the contents "hello" are
  // returned as 68656c6c6f.
  return python("import sys\nsys.stdout.write(open(sys.stdin.read(), 'rb').read().hex())", path);
}

bool pythonExists(const std::string& path) {
  // lexists looks at the link itself, so a link that points nowhere still counts as existing.
  return python("import os, sys\nprint(os.path.lexists(sys.stdin.read()))", path) == "True";
}

}  // namespace

// ---------------- roads and name forms ----------------

TEST_F(FileTest, SlashesBecomeBackslashesBeforeTheCall) {
  zvseam::recordCreateFileCalls(true);
  RecordingLog log;
  // Starts at a value that is no expected kind, so the check below proves that the call wrote it.
  uint32_t kind = 99;
  X name("C:/data/a.txt");
  EXPECT_EQ(openFileForRead(name, &kind, &log), INVALID_HANDLE_VALUE);
  auto calls = zvseam::createFileCalls();
  // A single call shows that this error does not set off the retries that a sharing violation
  // does.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "C:\\data\\a.txt");
  EXPECT_FALSE(calls[0].wide);
  EXPECT_EQ(calls[0].access, GENERIC_READ);
  EXPECT_EQ(calls[0].share, FILE_SHARE_READ | FILE_SHARE_WRITE);
  EXPECT_EQ(calls[0].disposition, static_cast<DWORD>(OPEN_EXISTING));
  EXPECT_EQ(kind, kFileErrorPathNotFound);  // no drives here
  EXPECT_TRUE(log.has("H:WindowsError=0x3")) << log.all();
  EXPECT_EQ(utf8Of(name), "C:/data/a.txt");  // the caller's text is not changed
}

TEST_F(FileTest, LongAndNonAnsiNamesTakeTheWideRoadInLongForm) {
  // A real 300-character path: components below the system's 255 limit.
  std::string deep = dir.path() + "/" + std::string(120, 'a') + "/" + std::string(120, 'b');
  python("import os, sys\nos.makedirs(sys.stdin.read())", deep);
  // The last component fills the path up to 300 characters, past the 260 of MAX_PATH. With a
  // temporary path of 20 characters, deep has 20 + 242 = 262, which leaves 37 for this part.
  const std::string longName = deep + "/" + std::string(300 - deep.size() - 1, 'c');
  ASSERT_EQ(longName.size(), 300u);
  writeFile(longName, "long");
  const std::string cyrillic = dir.file("\xD0\xB4\xD0\xB0.txt");  // not in code page 1252
  writeFile(cyrillic, "wide");

  zvseam::recordCreateFileCalls(true);
  struct Case {
    std::string name;
    bool wide;
    std::string sent;
  } cases[] = {
      {longName, true, "\\\\?\\" + win(longName)},
      {cyrillic, true, "\\\\?\\" + win(cyrillic)},
      {dir.file("plain.txt"), false, win(dir.file("plain.txt"))},
  };
  // Has to exist before the loop opens it; the table above holds just its name.
  writeFile(dir.file("plain.txt"), "ansi");
  for (const Case& c : cases) {
    X name(c.name);
    HANDLE h = openFileForRead(name, nullptr, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << c.name;
    CloseHandle(h);
    auto calls = zvseam::createFileCalls();
    ASSERT_FALSE(calls.empty());
    // The record keeps growing through the loop, so the newest entry belongs to this case.
    EXPECT_EQ(calls.back().wide, c.wide) << c.name;
    EXPECT_EQ(calls.back().name, c.sent);
  }

  // Short non-ANSI names keep their own form on the roads that only lengthen long names.
  X name(cyrillic);
  HANDLE h = openFileOrDirectoryForRead(name, nullptr, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(zvseam::createFileCalls().back().wide);
  EXPECT_EQ(zvseam::createFileCalls().back().name, win(cyrillic));
  // CreateFile opens a directory only when given FILE_FLAG_BACKUP_SEMANTICS, so this function
  // passes it for plain files too.
  EXPECT_EQ(zvseam::createFileCalls().back().flags, FILE_FLAG_BACKUP_SEMANTICS);
}

TEST_F(FileTest, LongPathPrefixForms) {
  // Behind this prefix Windows takes a path literally, so slashes and dot parts must be resolved
  // before it is added. A network name swaps its two leading backslashes for the UNC form, and a
  // name that already has the prefix comes back as it is, not prefixed twice.
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"\\\\srv\\share\\x", "\\\\?\\UNC\\srv\\share\\x"},
      {"//srv/share/x", "\\\\?\\UNC\\srv\\share\\x"},
      {"\\\\?\\C:\\already\\there", "\\\\?\\C:\\already\\there"},
      {"C:/data/a.txt", "\\\\?\\C:\\data\\a.txt"},
      {"/tmp/x/../y", "\\\\?\\\\tmp\\y"},
  };
  for (const Case& c : cases) {
    X in(c.name);
    XString out;
    longPathPrefix(in, out);
    EXPECT_EQ(utf8Of(out), c.expected) << c.name;
  }
  X rel("rel/file.txt");
  XString out;
  // A relative name has to be completed with the current directory first, since a prefixed path
  // must be absolute.
  longPathPrefix(rel, out);
  const std::string cwd = python("import os\nprint(os.getcwd())");
  EXPECT_EQ(utf8Of(out), "\\\\?\\" + win(cwd) + "\\rel\\file.txt");
}

TEST_F(FileTest, PathsAndDirectories) {
  const std::string cwd = python("import os\nprint(os.getcwd())");
  XString cur;
  getCurrentDirectory(cur);
  EXPECT_EQ(utf8Of(cur), win(cwd));

  XString temp;
  getTempDirectory(temp);
  // The result ends in a separator, so a caller can append a file name directly.
  EXPECT_EQ(utf8Of(temp).back(), '\\');

  // The directory loses surrounding blanks and line breaks and ends up with exactly one separator.
  // Of the name, only the part after the last slash or backslash is kept. A blank directory adds
  // no separator, as that would turn report.txt into a file at the root.
  struct Join {
    const char* dir;
    const char* name;
    const char* expected;
  } joins[] = {
      {" \t/tmp/a/\r\n", "x/y/report.txt", "\\tmp\\a\\report.txt"},
      {"/tmp/a", "report.txt", "\\tmp\\a\\report.txt"},
      {"\\tmp\\a\\", "c:\\q\\report.txt", "\\tmp\\a\\report.txt"},
      {"  ", "x/y/report.txt", "report.txt"},
  };
  for (const Join& j : joins) {
    X d(j.dir), n(j.name); XString out;
    joinDirAndName(d, n, out);
    EXPECT_EQ(utf8Of(out), j.expected) << j.dir << " + " << j.name;
  }

  X endsInSep("/tmp/dir/"); XString part;
  // The old text shows that a path ending in a separator clears the output and does not leave it
  // alone.
  part.setFromUtf8("stale");
  getFileNamePart(endsInSep, part);
  EXPECT_EQ(utf8Of(part), "");
  X file("a/b/c.txt");
  getFileNamePart(file, part);
  EXPECT_EQ(utf8Of(part), "c.txt");
  EXPECT_EQ(fullPathOf("/tmp/./q/../r"), "\\tmp\\r");
}

// ---------------- sharing violations and retries ----------------

TEST_F(FileTest, AnsiSharingViolationIsRetriedThreeTimesWithWriteSharingAdded) {
  // The waits between tries run on this clock, so the gaps of 50 ms below come out exact and the
  // test takes no real time for them.
  zvseam::setFakeClock(1000000);
  zvseam::recordCreateFileCalls(true);
  zvseam::injectFileError(zvseam::FileCall::Open, ERROR_SHARING_VIOLATION, -1, "held");
  RecordingLog log;
  uint32_t lastError = 0;
  const std::string name = dir.file("held.txt");
  EXPECT_EQ(createFileWithRetry(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr,
                                &lastError, &log),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(lastError, ERROR_SHARING_VIOLATION);
  auto calls = zvseam::createFileCalls();
  // One first try and three repeats. The repeats add FILE_SHARE_WRITE, because a file that is held
  // open for writing cannot be opened by a caller who refuses to share writing.
  ASSERT_EQ(calls.size(), 4u);
  const DWORD shares[] = {FILE_SHARE_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(calls[i].share, shares[i]) << i;
    EXPECT_FALSE(calls[i].wide);
    if (i > 0) {
      EXPECT_EQ(calls[i].tickMs - calls[i - 1].tickMs, 50u) << i;
    }
  }
  EXPECT_TRUE(log.has("E:Failed to open file (2)")) << log.all();
  EXPECT_TRUE(log.has("D:filename=" + win(name)));
  EXPECT_TRUE(log.hasPrefix("D:osErrorInfo=The process cannot access the file"));
}

TEST_F(FileTest, WideSharingViolationKeepsItsShareModeAndSucceedsWhenReleased) {
  zvseam::setFakeClock(5000);
  zvseam::recordCreateFileCalls(true);
  // Two failures and then success: three calls in all, and lastError goes from 7 to 0.
  zvseam::injectFileError(zvseam::FileCall::Open, ERROR_SHARING_VIOLATION, 2, "held");
  // Widens the directory char by char, which is right only while the temporary path is ASCII.
  const std::u16string name = u"" + std::u16string(dir.path().begin(), dir.path().end()) + u"/held\u0436.txt";
  uint32_t lastError = 7;
  HANDLE h = createFileWithRetry(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr, &lastError, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(lastError, 0u);
  auto calls = zvseam::createFileCalls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    EXPECT_TRUE(c.wide);
    // The wide form repeats with the share mode it was given, so a caller who needs write sharing
    // has to ask for it.
    EXPECT_EQ(c.share, FILE_SHARE_READ);
  }

  // Failing for good: the wide form's own messages.
  zvseam::injectFileError(zvseam::FileCall::Open, ERROR_SHARING_VIOLATION, -1, "held");
  RecordingLog log;
  EXPECT_EQ(createFileWithRetry(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr, &lastError, &log),
            INVALID_HANDLE_VALUE);
  // The number tells the two forms apart in a log: (2) comes from the ANSI one, (3) from the wide
  // one.
  EXPECT_TRUE(log.has("E:Failed to open file (3)")) << log.all();
  EXPECT_TRUE(log.has("D:utf8Filename=" + win(dir.path()) + "\\held\xD0\xB6.txt"));
  EXPECT_TRUE(log.hasPrefix("D:osErrorInfo="));
}

TEST_F(FileTest, OtherErrorsAreNotRetried) {
  zvseam::recordCreateFileCalls(true);
  // The fault has no name filter and no end, so a repeat would fail and be recorded too; the
  // single call below shows that there was none.
  zvseam::injectFileError(zvseam::FileCall::Open, ERROR_ACCESS_DENIED, -1);
  uint32_t lastError = 0;
  const std::string name = dir.file("x.txt");
  EXPECT_EQ(createFileWithRetry(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr,
                                &lastError, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(lastError, ERROR_ACCESS_DENIED);
  EXPECT_EQ(zvseam::createFileCalls().size(), 1u);
}

// ---------------- writing, read-only files ----------------

TEST_F(FileTest, CreateForWriteClearsReadOnlyAndTruncates) {
  const std::string path = dir.file("ro.txt");
  writeFile(path, "old contents");
  // The platform layer reports mode 0444 as FILE_ATTRIBUTE_READONLY. The assertion below makes
  // sure of that, since otherwise the rest would test an ordinary file.
  python("import os, sys\nos.chmod(sys.stdin.read(), 0o444)", path);
  X name(path);
  uint32_t attributes = 0;
  ASSERT_TRUE(getAttributesByName(name, &attributes, nullptr, nullptr));
  ASSERT_TRUE(attributes & FILE_ATTRIBUTE_READONLY);

  zvseam::recordCreateFileCalls(true);
  RecordingLog log;
  uint32_t kind = 9;
  HANDLE h = createFileForWrite(name, &kind, &log);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << log.all();
  CloseHandle(h);
  EXPECT_EQ(kind, kFileErrorNone);
  auto calls = zvseam::createFileCalls();
  // The first open is refused because of the read-only attribute, which is then cleared before the
  // second. The error of the first try must not show up in kind.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].error, ERROR_ACCESS_DENIED);
  EXPECT_EQ(calls[1].error, 0u);
  EXPECT_EQ(calls[1].access, GENERIC_WRITE);
  EXPECT_EQ(calls[1].share, 0u);
  EXPECT_EQ(calls[1].disposition, static_cast<DWORD>(CREATE_ALWAYS));
  EXPECT_EQ(readFile(path), "");
  ASSERT_TRUE(getAttributesByName(name, &attributes, nullptr, nullptr));
  EXPECT_FALSE(attributes & FILE_ATTRIBUTE_READONLY);
}

TEST_F(FileTest, CreateForWriteReportsTheErrorKind) {
  struct Case {
    DWORD error;
    uint32_t kind;
  } cases[] = {{ERROR_ACCESS_DENIED, kFileErrorAccessDenied},
               {ERROR_PATH_NOT_FOUND, kFileErrorPathNotFound},
               {ERROR_DISK_FULL, kFileErrorOther}};
  const std::string path = dir.file("denied.txt");
  for (const Case& c : cases) {
    // Stays active for both calls of a round, the one with a log and the one without.
    zvseam::injectFileError(zvseam::FileCall::Open, c.error, -1, "denied");
    RecordingLog log;
    uint32_t kind = 0;
    X name(path);
    EXPECT_EQ(createFileForWrite(name, &kind, &log), INVALID_HANDLE_VALUE);
    EXPECT_EQ(kind, c.kind) << c.error;
    EXPECT_TRUE(log.has("D:Filename=" + win(path))) << log.all();
    // Without a log the kind stays 0.
    EXPECT_EQ(createFileForWrite(name, &kind, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(kind, kFileErrorNone);
  }
  X empty("");
  // An empty name fails and yet sets the kind to 0, the same value as success. Callers must
  // therefore test the handle and not the kind.
  uint32_t kind = 5;
  EXPECT_EQ(createFileForWrite(empty, &kind, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(kind, 0u);
}

TEST_F(FileTest, WholeFileWritesRoundTripBySha256) {
  // The 300,000 random bytes arrive as 600,000 hex digits and are decoded in pairs, so "4a"
  // becomes one byte of value 74.
  const std::string bytes = python("import os, sys\nsys.stdout.write(os.urandom(300000).hex())");
  std::string data;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) data.push_back(static_cast<char>(std::stoi(bytes.substr(i, 2), nullptr, 16)));
  const std::string want = zvfiletest::sha256OfBytes(data);
  // Three kinds of name: plain ASCII, one with an accented letter that code page 1252 can hold,
  // and one with letters it cannot.
  const std::string names[] = {dir.file("plain.bin"), dir.file("caf\xC3\xA9.bin"), dir.file("\xD0\xB4\xD0\xB0.bin")};
  for (const std::string& n : names) {
    RecordingLog log;
    ASSERT_TRUE(writeWholeFile(n.c_str(), data.data(), static_cast<uint32_t>(data.size()), &log)) << log.all();
    EXPECT_EQ(zvfiletest::sha256OfFile(n), want) << n;
  }
  // Rewriting with less leaves no old tail; length 0 truncates.
  ASSERT_TRUE(writeWholeFile(names[0].c_str(), "abc", 3, nullptr));
  EXPECT_EQ(readFile(names[0]), "616263");
  ASSERT_TRUE(writeWholeFile(names[0].c_str(), "abc", 0, nullptr));
  EXPECT_EQ(readFile(names[0]), "");
  // A null pointer means nothing to write, whatever the length says: the file is still created and
  // the call succeeds.
  ASSERT_TRUE(writeWholeFile(dir.file("new-empty").c_str(), nullptr, 10, nullptr));
  EXPECT_TRUE(pythonExists(dir.file("new-empty")));
}

TEST_F(FileTest, NonAnsiNameIsNeverWrittenUnderALossyAnsiName) {
  zvseam::recordCreateFileCalls(true);
  // A failing wide open must not lead to an attempt by the ANSI call. The Cyrillic letters would
  // be replaced there, and the data would land under another name.
  zvseam::injectFileError(zvseam::FileCall::Open, ERROR_ACCESS_DENIED, -1);
  RecordingLog log;
  const std::string name = dir.file("\xD0\xB4\xD0\xB0.bin");
  EXPECT_FALSE(writeWholeFile(name.c_str(), "x", 1, &log));
  for (const auto& c : zvseam::createFileCalls()) EXPECT_TRUE(c.wide) << c.name;
  // (6) stands for the failed wide open and (7) for the ANSI one, so the absence of (7) confirms
  // that the ANSI form was not tried.
  EXPECT_TRUE(log.has("E:Failed to write complete file (6)")) << log.all();
  EXPECT_TRUE(log.hasPrefix("D:utf8Filename="));
  EXPECT_FALSE(log.has("E:Failed to write complete file (7)"));
}

TEST_F(FileTest, WholeFileWriteFailures) {
  RecordingLog nullName, emptyName;
  EXPECT_FALSE(writeWholeFile(nullptr, "x", 1, &nullName));
  EXPECT_TRUE(nullName.has("E:NULL filename"));
  EXPECT_FALSE(writeWholeFile("", "x", 1, &emptyName));
  EXPECT_TRUE(emptyName.has("E:zero-length filename"));

  RecordingLog noDir;
  const std::string missing = dir.file("no/such/dir.bin");
  EXPECT_FALSE(writeWholeFile(missing.c_str(), "x", 1, &noDir));
  EXPECT_TRUE(noDir.has("E:Failed to write complete file (7)")) << noDir.all();
  EXPECT_TRUE(noDir.hasPrefix("D:ansiFilename="));

  const std::string data(5000, 'z');
  // Only 1,000 of the 5,000 bytes fit, so the open works and the write falls short. This is a
  // failure with its own number, (1) for ANSI and (3) for wide names, which sets it apart from the
  // (7) of a failed open.
  zvseam::diskFullAfter(1000);
  RecordingLog shortAnsi;
  EXPECT_FALSE(writeWholeFile(dir.file("short.bin").c_str(), data.data(), 5000, &shortAnsi));
  EXPECT_TRUE(shortAnsi.has("E:Failed to write complete file (1)")) << shortAnsi.all();
  EXPECT_TRUE(shortAnsi.hasPrefix("D:ansiFilename2="));
  EXPECT_TRUE(shortAnsi.has("E:There is not enough space on the disk.")) << shortAnsi.all();

  zvseam::diskFullAfter(1000);
  RecordingLog shortWide;
  EXPECT_FALSE(writeWholeFile(dir.file("\xD0\xB4.bin").c_str(), data.data(), 5000, &shortWide));
  EXPECT_TRUE(shortWide.has("E:Failed to write complete file (3)")) << shortWide.all();
  zvseam::diskFullAfter(-1);
}

TEST_F(FileTest, ReadWriteOpenCreatesWithoutTruncating) {
  const std::string path = dir.file("rw.txt");
  X name(path);
  HANDLE h = openFileForReadWrite(name, nullptr, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "hello", 5, &n, nullptr));
  CloseHandle(h);
  // The second open must leave the five bytes in place; a disposition that truncates would make
  // the file read back empty.
  h = openFileForReadWrite(name, nullptr, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(readFile(path), "68656c6c6f");

  zvseam::injectFileError(zvseam::FileCall::Open, ERROR_ACCESS_DENIED, -1);
  RecordingLog log;
  X wide(dir.file("\xD0\xB4.txt"));
  uint32_t kind = 0;
  EXPECT_EQ(openFileForReadWrite(wide, &kind, &log), INVALID_HANDLE_VALUE);
  EXPECT_EQ(kind, kFileErrorAccessDenied);
  EXPECT_TRUE(log.has("I:Filename contained non-ANSI chars.")) << log.all();
}

// ---------------- existence, attributes, deletion ----------------

TEST_F(FileTest, ExistenceByAttributes) {
  const std::string path = dir.file("here.txt");
  writeFile(path, "x");
  uint32_t err = 0;
  EXPECT_TRUE(fileExists(path.c_str(), &err));
  EXPECT_TRUE(fileExistsAnsi(path.c_str(), &err));
  EXPECT_FALSE(fileExists(dir.file("gone.txt").c_str(), &err));
  // The error separates a missing file in an existing directory from a missing directory, though
  // the answer is false for both.
  EXPECT_EQ(err, ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(fileExists(dir.file("nodir/gone.txt").c_str(), &err));
  EXPECT_EQ(err, ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(fileExists(nullptr, &err));
  EXPECT_FALSE(fileExists("", &err));

  // Access denied suggests that something is there, so the answer is true, whereas a device that
  // is not ready gives false. A true result therefore does not promise that the file can be
  // opened.
  zvseam::injectFileError(zvseam::FileCall::GetAttributes, ERROR_ACCESS_DENIED, -1, "secret");
  EXPECT_TRUE(fileExists(dir.file("secret.txt").c_str(), &err));  // can't be asked: counts as there
  EXPECT_EQ(err, ERROR_ACCESS_DENIED);
  zvseam::injectFileError(zvseam::FileCall::GetAttributes, ERROR_NOT_READY, -1, "secret");
  EXPECT_FALSE(fileExistsAnsi(dir.file("secret.txt").c_str(), &err));

  RecordingLog log;
  X empty("");
  uint32_t attributes = 0;
  EXPECT_FALSE(getAttributesByName(empty, &attributes, &err, &log));
  EXPECT_TRUE(log.has("E:GetAttributes: filename is empty"));
  // This value has all bits set, so a caller who tests one attribute without checking the result
  // would find it present.
  EXPECT_EQ(attributes, INVALID_FILE_ATTRIBUTES);
}

TEST_F(FileTest, DeletingFiles) {
  const std::string path = dir.file("del.txt");
  X missing(dir.file("missing.txt"));
  // These two functions only promise that the file is gone afterwards, so a missing file is a
  // success. deleteFileLogged treats the same case as a failure.
  EXPECT_TRUE(deleteFileX(missing));
  EXPECT_TRUE(deleteFile(dir.file("missing.txt").c_str()));

  RecordingLog log;
  EXPECT_FALSE(deleteFileLogged(dir.file("missing.txt").c_str(), &log));
  EXPECT_TRUE(log.has("I:Cannot delete file, file does not exist")) << log.all();
  EXPECT_TRUE(log.has("D:delete_filename_1=" + win(dir.file("missing.txt"))));
  EXPECT_TRUE(log.hasPrefix("D:WindowsError=The system cannot find the file specified."));

  writeFile(path, "x");
  EXPECT_TRUE(deleteFileLogged(path.c_str(), nullptr));
  EXPECT_FALSE(pythonExists(path));

  writeFile(path, "x");
  zvseam::injectFileError(zvseam::FileCall::Delete, ERROR_ACCESS_DENIED, -1);
  RecordingLog denied;
  EXPECT_FALSE(deleteFileLogged(path.c_str(), &denied));
  EXPECT_TRUE(denied.has("I:Cannot delete file"));
  // The tag ending in 1 belongs to a file that was missing, the one ending in 2 to a file that
  // exists but could not be deleted.
  EXPECT_TRUE(denied.has("D:delete_filename_2=" + win(path)));
  EXPECT_TRUE(denied.has("I:DeleteFile: Access is denied.")) << denied.all();
  X x(path);
  EXPECT_FALSE(deleteFileX(x));
  // The fault has neither a name filter nor an end, so the wide deletion further down would fail
  // if it stayed.
  zvseam::clearFileFaults();

  RecordingLog empty;
  EXPECT_FALSE(deleteFileLogged("", &empty));
  EXPECT_TRUE(empty.has("E:Cannot delete file, filename is null or empty"));

  const std::string wide = dir.file("\xD0\xB4.txt");
  writeFile(wide, "x");
  EXPECT_TRUE(deleteFile(wide.c_str()));
  EXPECT_FALSE(pythonExists(wide));
}

// ---------------- sizes ----------------

TEST_F(FileTest, SparseFiveGigabyteFileReportsItsSixtyFourBitSize) {
  // That is 5,368,709,120 bytes. The 32-bit functions must refuse it, because the low 32 bits
  // alone would pass for a believable 1,073,741,824. The files are sparse, so they need hardly any
  // disk space.
  const unsigned long long five = 5ull << 30;
  const std::string ansi = dir.file("big.bin");
  const std::string wide = dir.file("\xD0\xB1ig.bin");
  zvfiletest::sparseFile(ansi, five);
  zvfiletest::sparseFile(wide, five);
  ASSERT_EQ(python("import os, sys\nprint(os.path.getsize(sys.stdin.read()))", ansi), std::to_string(five));

  struct Case {
    std::string name;
    const char* lastError;
  } cases[] = {{ansi, "E:Failed to get file size."}, {wide, "E:Failed to get file size"}};
  for (const Case& c : cases) {
    RecordingLog log;
    // Set to the opposite of the expected answer, here and again before the 64-bit call, so a flag
    // that is left unwritten gets noticed.
    bool ok = true;
    EXPECT_EQ(fileSizeByName(c.name.c_str(), &log, &ok), 0u);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(log.has("E:File too large for 32-bits")) << log.all();
    EXPECT_TRUE(log.has("D:filename=" + win(c.name))) << log.all();
    // The ANSI and wide texts differ only in the full stop. Looking at the last line also fixes
    // the order: the cause is logged first, the general failure after it.
    EXPECT_EQ(log.lines.back(), c.lastError);

    ok = false;
    EXPECT_EQ(fileSize64ByName(c.name.c_str(), nullptr, &ok), static_cast<int64_t>(five));
    EXPECT_TRUE(ok);
  }
  X name(ansi);
  uint32_t kind = 0;
  HANDLE h = openFileForRead(name, &kind, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(fileSize64OfHandle(h, nullptr), static_cast<int64_t>(five));
  CloseHandle(h);

  RecordingLog bad;
  // By handle, a failure is -1. The functions that take a name return 0, so they need the flag to
  // tell a failure from an empty file.
  EXPECT_EQ(fileSize64OfHandle(INVALID_HANDLE_VALUE, &bad), -1);
  EXPECT_TRUE(bad.has("E:Failed to get file size (64)")) << bad.all();
}

TEST_F(FileTest, SizesOfSmallAndMissingFiles) {
  const std::string path = dir.file("small.bin");
  writeFile(path, std::string(12345, 'q'));
  bool ok = false;
  EXPECT_EQ(fileSize32Ansi(path.c_str(), nullptr, &ok), 12345u);
  EXPECT_TRUE(ok);
  const std::u16string wide(path.begin(), path.end());
  ok = false;
  EXPECT_EQ(fileSize32Wide(wide.c_str(), nullptr, &ok), 12345u);
  EXPECT_TRUE(ok);
  ok = false;
  EXPECT_EQ(fileSize64Wide(wide.c_str(), nullptr, &ok), 12345);
  EXPECT_TRUE(ok);

  RecordingLog log;
  EXPECT_EQ(fileSizeByName(dir.file("missing").c_str(), &log, &ok), 0u);
  EXPECT_FALSE(ok);
  // The code is logged in hexadecimal; 0x2 is ERROR_FILE_NOT_FOUND.
  EXPECT_TRUE(log.has("H:WindowsError=0x2")) << log.all();
  EXPECT_EQ(fileSize64Ansi(dir.file("missing").c_str(), nullptr, &ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(fileSize64ByName("", nullptr, &ok), 0);
  EXPECT_FALSE(ok);
  EXPECT_EQ(fileSize32Ansi(nullptr, nullptr, &ok), 0u);

  RecordingLog emptyName;
  X empty("");
  EXPECT_EQ(openFileForRead(empty, nullptr, &emptyName), INVALID_HANDLE_VALUE);
  EXPECT_TRUE(emptyName.has("E:Cannot open file, filename is empty."));
}

// ---------------- temporary names ----------------

TEST_F(FileTest, UniqueTempNamesAreCreatedOnTheSpot) {
  // The random part goes in before the first dot, so two.dots.txt becomes two_ABCD.dots.txt.
  // Without a dot the extension is .tmp, and an empty prefix becomes x. The character set has 26
  // letters and 9 digits, 35 in all, because 9 is left out.
  struct Case {
    const char* prefix;
    const char* pattern;
  } cases[] = {
      {"report.dat", "report_[A-Z0-8]{4}\\.dat"},
      {"", "x_[A-Z0-8]{4}\\.tmp"},
      {"plain", "plain_[A-Z0-8]{4}\\.tmp"},
      {"two.dots.txt", "two_[A-Z0-8]{4}\\.dots\\.txt"},
  };
  for (const Case& c : cases) {
    X prefix(c.prefix), d(dir.path()); XString out;
    ASSERT_TRUE(makeUniqueTempFilename(prefix, d, out));
    const std::string name = utf8Of(out);
    const std::string expectedDir = win(dir.path()) + "\\";
    ASSERT_EQ(name.substr(0, expectedDir.size()), expectedDir) << name;
    EXPECT_TRUE(std::regex_match(name.substr(expectedDir.size()), std::regex(c.pattern))) << name;
    // The file is there, empty, and is ours to write.
    EXPECT_EQ(python("import os, sys\nprint(os.path.getsize(sys.stdin.read()))", dir.path() + "/" +
                                                                                   name.substr(expectedDir.size())),
              "0");
  }
}

TEST_F(FileTest, TakenTempNamesAreDrawnAgainWithExclusiveCreation) {
  zvseam::recordCreateFileCalls(true);
  // Only the first open finds its name taken, so the second draw has to go through.
  zvseam::injectFileError(zvseam::FileCall::Open, ERROR_FILE_EXISTS, 1);
  X prefix("report.dat"), d(dir.path()); XString out;
  ASSERT_TRUE(makeUniqueTempFilename(prefix, d, out));
  auto calls = zvseam::createFileCalls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    // CREATE_NEW makes the test for an existing file and the creation one step. With a separate
    // check, another process could create the name in between.
    EXPECT_EQ(c.disposition, static_cast<DWORD>(CREATE_NEW));
    EXPECT_EQ(c.share, 0u);
  }
  // With 35 to the power of 4, or 1,500,625, possible endings, two equal draws in a row are too
  // rare to disturb the test.
  EXPECT_NE(calls[0].name, calls[1].name);
  EXPECT_EQ(calls[1].name, win(utf8Of(out)));

  // Every name taken: 201 tries, then nothing.
  zvseam::recordCreateFileCalls(true);
  zvseam::injectFileError(zvseam::FileCall::Open, ERROR_FILE_EXISTS, -1);
  // A failure must empty the output, so that no caller mistakes an old name for a new one.
  out.setFromUtf8("stale");
  EXPECT_FALSE(makeUniqueTempFilename(prefix, d, out));
  // Switching the recording on again started a new list, so the two calls from before are not
  // counted. The limit keeps the search from running forever when no name is free.
  EXPECT_EQ(zvseam::createFileCalls().size(), 201u);
  EXPECT_EQ(utf8Of(out), "");

  // Any other failure ends the search at once.
  zvseam::clearFileFaults();
  zvseam::recordCreateFileCalls(true);
  X nowhere(dir.file("no/such/dir"));
  // A missing directory would fail for any name, so drawing again could not help.
  EXPECT_FALSE(makeUniqueTempFilename(prefix, nowhere, out));
  EXPECT_EQ(zvseam::createFileCalls().size(), 1u);
}

// Without the system's random source the characters come from rand(), so
// the candidates can be foreseen: the first three are taken beforehand (a
// file, a link to a file, a link to nowhere) and the fourth must be chosen,
// with none of the three followed or overwritten.
TEST_F(FileTest, TakenNamesAndLinksAreSkippedNeverFollowed) {
  const DWORD tick = 4242;
  const unsigned seed = 777;
  // Both sources of chance are pinned: rand() follows the seeds set below, and the fixed clock
  // supplies the seed when the generator seeds itself again.
  zvseam::failCryptGenRandom(true);
  zvseam::setFakeClock(tick);
  // Bring the range counter to a known point: draw until rand() is re-seeded.
  crt_srand(12345);
  // A copy of the runtime's rand(), which relies on 32-bit wraparound and returns bits 16 to 30. A
  // range of 32768 leaves the drawn value unscaled, so the first draw that differs from the copy
  // shows that the generator has just been seeded again and its counter has started over.
  uint32_t x = 12345;
  bool reseeded = false;
  for (int i = 0; i < 3002 && !reseeded; ++i) {
    x = x * 214013u + 2531011u;
    reseeded = ZorvaneRand::randomInRange(0, 32768) != ((x >> 16) & 0x7FFFu);
  }
  ASSERT_TRUE(reseeded);
  // Set after the loop, whose draws would otherwise have moved the generator away from this seed.
  crt_srand(seed);
  // The model scales a draw r as r * 35 / 32768: 20000 gives 21, the letter V, and 30000 gives 32,
  // the digit 6. The first name comes from seed 777. After that it restarts from tick 4242, drops
  // 750 draws and takes three more names, so a change in how the generator seeds or draws must be
  // repeated here.
  const std::string predicted = python(R"PY(
import sys
seed, tick = map(int, sys.stdin.read().split())
class LCG:
    def __init__(s, v): s.x = v
    def rand(s):
        s.x = (s.x * 214013 + 2531011) & 0xFFFFFFFF
        return (s.x >> 16) & 0x7FFF
def chars(g):
    out = ''
    for _ in range(4):
        v = int(g.rand() * 35 / 32768)
        out += chr(ord('A') + v) if v <= 25 else chr(ord('0') + v - 26)
    return out
names = [chars(LCG(seed))]
g = LCG(tick)
for _ in range(750): g.rand()
names += [chars(g) for _ in range(3)]
print(' '.join(names))
)PY",
                                       std::to_string(seed) + " " + std::to_string(tick));
  std::vector<std::string> names;
  // Each name takes four characters and a space, so they start at 0, 5, 10 and 15. The prefix z
  // has no dot and therefore gets .tmp.
  for (size_t p = 0; p < predicted.size(); p += 5) names.push_back("z_" + predicted.substr(p, 4) + ".tmp");
  ASSERT_EQ(names.size(), 4u);
  python("import os, sys\nd, a, b, c = sys.stdin.read().split('\\n')\n"
         "open(os.path.join(d, 'target'), 'w').write('keep')\n"
         "open(os.path.join(d, a), 'w').write('mine')\n"
         "os.symlink(os.path.join(d, 'target'), os.path.join(d, b))\n"
         "os.symlink(os.path.join(d, 'nowhere'), os.path.join(d, c))\n",
         dir.path() + "\n" + names[0] + "\n" + names[1] + "\n" + names[2]);

  X prefix("z"), d(dir.path()); XString out;
  ASSERT_TRUE(makeUniqueTempFilename(prefix, d, out));
  EXPECT_EQ(utf8Of(out), dir.path() + "/" + names[3]);
  // The hex digits here and in the next line spell "keep" and "mine": neither the link's target
  // nor the plain file was truncated. Had the dangling link been followed, nowhere would now
  // exist.
  EXPECT_EQ(readFile(dir.file("target")), "6b656570");
  EXPECT_EQ(readFile(dir.file(names[0])), "6d696e65");
  EXPECT_FALSE(pythonExists(dir.file("nowhere")));
  EXPECT_EQ(readFile(dir.file(names[3])), "");
}

TEST_F(FileTest, TempFilenamesInTheTempDirectoryAndInAGivenOne) {
  // The temporary directory follows TMPDIR, which belongs to the whole process, so the variable is
  // removed again right after the call.
  setenv("TMPDIR", dir.path().c_str(), 1);
  StringBuffer out("[");
  ASSERT_TRUE(getTempFilename("zvZ.dat", out, nullptr));
  unsetenv("TMPDIR");
  const std::string name = out.getString();
  // The name is appended to what the buffer already holds, so the bracket stays in front. The 5
  // covers the separator and the four characters zvZ_.
  EXPECT_EQ(name.substr(0, 1 + win(dir.path()).size() + 5), "[" + win(dir.path()) + "\\zvZ_");

  python("import os, sys\nos.makedirs(sys.stdin.read())", dir.file("sub/dir"));
  StringBuffer inDir;
  ASSERT_TRUE(getTempFilenameInDir("zvFile.dat", dir.file("sub/dir").c_str(), inDir, nullptr));
  const std::string got = inDir.getString();
  // The directory was given with forward slashes, and all of them must have been turned into
  // backslashes.
  EXPECT_EQ(got.find('/'), std::string::npos) << got;
  EXPECT_TRUE(std::regex_match(got, std::regex(".*\\\\sub\\\\dir\\\\zvFile_[A-Z0-8]{4}\\.dat"))) << got;

  StringBuffer chars;
  for (int i = 0; i < 200; ++i) appendRandomChars(chars);
  // Each call appends four characters to the same buffer, 200 * 4 = 800, so the pattern below gets
  // a sample large enough to show a stray character.
  EXPECT_EQ(chars.getSize(), 800);
  EXPECT_TRUE(std::regex_match(chars.getString(), std::regex("[A-Z0-8]+")));
}
