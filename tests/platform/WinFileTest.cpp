#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/PlatformTestUtil.h"
#include "platform/TestSeams.h"
#include "platform/WinFile.h"
#include "platform/WinKernel.h"

namespace {

class WinFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
  void TearDown() override {
    zvseam::clearFileFaults();
    zvseam::recordCreateFileCalls(false);
    zvseam::useRealClock();
  }

  HANDLE open(const std::string& name, DWORD access, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    return CreateFileA(name.c_str(), access, FILE_SHARE_READ, nullptr, disposition, flags, nullptr);
  }
  void writeFile(const std::string& name, const std::string& bytes) {
    HANDLE h = open(name, GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
    ASSERT_EQ(n, bytes.size());
    CloseHandle(h);
  }
  std::string py(const std::string& expr) { return zvplattest::python("import os, sys\nprint(" + expr + ")\n"); }

  zvtest::TempDir dir;
};

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  char b[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

}  // namespace

TEST_F(WinFileTest, SparseFiveGibFileReportsItsSize) {
  const long long size = 5LL << 30;
  HANDLE h = open(zvplattest::win(dir.file("big.bin")), GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  LARGE_INTEGER at;
  at.QuadPart = size - 4;
  LARGE_INTEGER now;
  ASSERT_TRUE(SetFilePointerEx(h, at, &now, FILE_BEGIN));
  EXPECT_EQ(now.QuadPart, size - 4);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "tail", 4, &n, nullptr));

  DWORD high = 0;
  EXPECT_EQ(GetFileSize(h, &high), 0x40000000u);
  EXPECT_EQ(high, 1u);
  EXPECT_EQ(GetFileSize(h, nullptr), 0x40000000u);  // the low half only, as on Windows
  LARGE_INTEGER sz;
  ASSERT_TRUE(GetFileSizeEx(h, &sz));
  EXPECT_EQ(sz.QuadPart, size);
  EXPECT_EQ(py("os.path.getsize(" + std::string("'") + dir.file("big.bin") + "')"), std::to_string(size));

  // Back to the tail through the two 32-bit halves.
  LONG hi = static_cast<LONG>((size - 4) >> 32);
  SetLastError(99);
  EXPECT_EQ(SetFilePointer(h, static_cast<LONG>((size - 4) & 0xFFFFFFFF), &hi, FILE_BEGIN), 0x3FFFFFFCu);
  EXPECT_EQ(hi, 1);
  EXPECT_EQ(GetLastError(), 0u);
  char buf[8] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 4u);
  EXPECT_STREQ(buf, "tail");
  // A 32-bit move cannot report a position above 4 GiB - 2.
  EXPECT_EQ(SetFilePointer(h, 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  CloseHandle(h);
}

TEST_F(WinFileTest, WritesAndReadsRoundTripBySha256) {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  unsigned state = 12345;
  for (char& c : data) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 23);
  }
  HANDLE h = open(zvplattest::win(dir.file("data.bin")), GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  size_t pos = 0;
  const size_t pieces[] = {1, 4095, 65536, 1000003};
  for (int k = 0; pos < data.size(); ++k) {
    DWORD want = static_cast<DWORD>(std::min(pieces[k % 4], data.size() - pos));
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, data.data() + pos, want, &n, nullptr));
    ASSERT_EQ(n, want);
    pos += want;
  }
  CloseHandle(h);
  EXPECT_EQ(zvplattest::python("import hashlib\nprint(hashlib.sha256(open('" + dir.file("data.bin") +
                           "','rb').read()).hexdigest())\n"),
            sha256Hex(data));

  h = open(zvplattest::win(dir.file("data.bin")), GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::string back;
  std::vector<char> buf(65537);
  for (;;) {
    DWORD n = 1;
    ASSERT_TRUE(ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr));
    if (n == 0) break;
    back.append(buf.data(), n);
  }
  CloseHandle(h);
  EXPECT_TRUE(back == data);
}

TEST_F(WinFileTest, CreationDispositions) {
  const std::string f = zvplattest::win(dir.file("f.txt"));
  writeFile(f, "old content");

  SetLastError(0);
  EXPECT_EQ(open(f, GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);

  HANDLE h = open(f, GENERIC_READ, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(GetFileSize(h, nullptr), 11u);
  CloseHandle(h);

  h = open(f, GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(GetFileSize(h, nullptr), 0u);  // truncated: no old tail survives
  CloseHandle(h);

  h = open(zvplattest::win(dir.file("new1")), GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 0u);
  CloseHandle(h);
  h = open(zvplattest::win(dir.file("new2")), GENERIC_READ, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 0u);
  CloseHandle(h);

  EXPECT_EQ(open(zvplattest::win(dir.file("absent")), GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(open(zvplattest::win(dir.file("absent")), GENERIC_WRITE, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  writeFile(f, "again");
  EXPECT_EQ(open(f, GENERIC_READ, TRUNCATE_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  h = open(f, GENERIC_WRITE, TRUNCATE_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileSize(h, nullptr), 0u);
  CloseHandle(h);
  EXPECT_EQ(open(f, GENERIC_READ, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(open(f, GENERIC_READ, 6), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(WinFileTest, CreateNewRefusesASymbolicLink) {
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(open(zvplattest::win(dir.file("link")), GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(GetFileAttributesA(zvplattest::win(dir.file("target")).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(WinFileTest, OpenReparsePointNeverFollowsALink) {
  const std::string target = dir.file("target");
  ASSERT_EQ(symlink(target.c_str(), dir.file("dangling").c_str()), 0);
  std::FILE* t = std::fopen(dir.file("real").c_str(), "wb");
  ASSERT_TRUE(t);
  std::fputs("kept", t);
  std::fclose(t);
  ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("live").c_str()), 0);
  const DWORD noFollow = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  for (const char* name : {"dangling", "live"}) {
    for (DWORD disposition : {CREATE_ALWAYS, OPEN_ALWAYS, OPEN_EXISTING, TRUNCATE_EXISTING, CREATE_NEW}) {
      EXPECT_EQ(open(zvplattest::win(dir.file(name)), GENERIC_WRITE, disposition, noFollow), INVALID_HANDLE_VALUE)
          << name << " " << disposition;
      EXPECT_EQ(GetLastError(), ERROR_CANT_ACCESS_FILE) << name << " " << disposition;
    }
  }
  EXPECT_EQ(GetFileAttributesA(zvplattest::win(target).c_str()), INVALID_FILE_ATTRIBUTES);
  struct stat st;
  ASSERT_EQ(stat(dir.file("real").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
  // A plain file opens as usual.
  HANDLE h = open(zvplattest::win(dir.file("real")), GENERIC_READ, OPEN_EXISTING, noFollow);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
}

TEST_F(WinFileTest, ReadOnlyAttributeHoldsEvenForRoot) {
  const std::string f = zvplattest::win(dir.file("ro.txt"));
  writeFile(f, "keep");
  EXPECT_EQ(GetFileAttributesA(f.c_str()), FILE_ATTRIBUTE_ARCHIVE);
  ASSERT_TRUE(SetFileAttributesA(f.c_str(), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesA(f.c_str()), FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(py("oct(os.stat('" + dir.file("ro.txt") + "').st_mode & 0o222)"), "0o0");

  for (DWORD disposition : {OPEN_EXISTING, CREATE_ALWAYS, OPEN_ALWAYS, TRUNCATE_EXISTING}) {
    SetLastError(0);
    EXPECT_EQ(open(f, GENERIC_WRITE, disposition), INVALID_HANDLE_VALUE) << disposition;
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << disposition;
  }
  EXPECT_FALSE(DeleteFileA(f.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE h = open(f, GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);

  ASSERT_TRUE(SetFileAttributesA(f.c_str(), FILE_ATTRIBUTE_ARCHIVE));
  h = open(f, GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(DeleteFileA(f.c_str()));
  EXPECT_FALSE(DeleteFileA(f.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(WinFileTest, DirectoriesOpenOnlyWithBackupSemantics) {
  const std::string d = zvplattest::win(dir.file("sub"));
  ASSERT_TRUE(CreateDirectoryA(d.c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryA(d.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryA(zvplattest::win(dir.file("no\\such")).c_str(), nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(GetFileAttributesA(d.c_str()), FILE_ATTRIBUTE_DIRECTORY);

  EXPECT_EQ(open(d, GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(open(d, GENERIC_WRITE, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE h = open(d, GENERIC_READ, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME c, a, w;
  EXPECT_TRUE(GetFileTime(h, &c, &a, &w));
  EXPECT_EQ(GetFileSize(h, nullptr), 0u);
  char buf[4];
  DWORD n;
  EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  CloseHandle(h);
  EXPECT_FALSE(DeleteFileA(d.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(WinFileTest, HandleAccessAndValidity) {
  const std::string f = zvplattest::win(dir.file("a.txt"));
  writeFile(f, "abc");
  char buf[4];
  DWORD n;
  HANDLE w = open(f, GENERIC_WRITE, OPEN_EXISTING);
  EXPECT_FALSE(ReadFile(w, buf, 3, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  HANDLE r = open(f, GENERIC_READ, OPEN_EXISTING);
  EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ReadFile(r, buf, 3, &n, reinterpret_cast<LPOVERLAPPED>(buf)));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(ReadFile(r, buf, 3, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseHandle(w));
  EXPECT_TRUE(CloseHandle(r));
  EXPECT_FALSE(CloseHandle(r));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(ReadFile(r, buf, 3, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_EQ(GetFileSize(nullptr, nullptr), INVALID_FILE_SIZE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(WinFileTest, FilePointerMoves) {
  writeFile(zvplattest::win(dir.file("p.bin")), std::string(100, 'x'));
  HANDLE h = open(zvplattest::win(dir.file("p.bin")), GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  struct Case {
    LONG low;
    bool withHigh;
    LONG high;
    DWORD method;
    DWORD result;
    LONG highOut;
    DWORD error;
  } cases[] = {
      {10, false, 0, FILE_BEGIN, 10, 0, 0},
      {-4, false, 0, FILE_CURRENT, 6, 0, 0},
      {-1, false, 0, FILE_END, 99, 0, 0},
      {-200, false, 0, FILE_CURRENT, INVALID_SET_FILE_POINTER, 0, ERROR_NEGATIVE_SEEK},
      {-1, true, -1, FILE_BEGIN, INVALID_SET_FILE_POINTER, -1, ERROR_NEGATIVE_SEEK},
      {0, true, 1, FILE_BEGIN, 0, 1, 0},                    // 4 GiB, past the end
      {-1, true, 1, FILE_BEGIN, 0xFFFFFFFFu, 1, 0},          // 0x1FFFFFFFF: low half all ones
      {-1, true, -1, FILE_CURRENT, 0xFFFFFFFEu, 1, 0},       // one back
      {5, false, 0, 3, INVALID_SET_FILE_POINTER, 0, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    LONG hi = c.high;
    SetLastError(77);
    DWORD r = SetFilePointer(h, c.low, c.withHigh ? &hi : nullptr, c.method);
    EXPECT_EQ(r, c.result) << c.low << "/" << c.method;
    EXPECT_EQ(GetLastError(), c.error) << c.low << "/" << c.method;
    if (c.withHigh && c.error == 0) {
      EXPECT_EQ(hi, c.highOut);
    }
  }
  LARGE_INTEGER d, pos;
  d.QuadPart = -3;
  ASSERT_TRUE(SetFilePointerEx(h, d, &pos, FILE_END));
  EXPECT_EQ(pos.QuadPart, 97);
  d.QuadPart = -98;
  EXPECT_FALSE(SetFilePointerEx(h, d, &pos, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), ERROR_NEGATIVE_SEEK);
  CloseHandle(h);
}

TEST_F(WinFileTest, InjectedSharingViolationsCountAndRecord) {
  const std::string shared = zvplattest::win(dir.file("shared.txt"));
  writeFile(shared, "x");
  writeFile(zvplattest::win(dir.file("other.txt")), "y");
  zvseam::setFakeClock(1000);
  zvseam::recordCreateFileCalls(true);
  zvseam::injectFileError(zvseam::FileCall::Open, ERROR_SHARING_VIOLATION, 3, "shared");

  HANDLE o = open(zvplattest::win(dir.file("other.txt")), GENERIC_READ, OPEN_EXISTING);
  EXPECT_NE(o, INVALID_HANDLE_VALUE);
  CloseHandle(o);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(CreateFileW(u"shared.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                          0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    Sleep(50);
  }
  HANDLE h = open(shared, GENERIC_READ, OPEN_EXISTING);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);

  std::vector<zvseam::CreateFileCall> calls = zvseam::createFileCalls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_FALSE(calls[0].wide);
  EXPECT_EQ(calls[0].error, 0u);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(calls[i].wide);
    EXPECT_EQ(calls[i].name, "shared.txt");
    EXPECT_EQ(calls[i].share, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_EQ(calls[i].error, ERROR_SHARING_VIOLATION);
    EXPECT_EQ(calls[i].tickMs, 1000u + 50u * (i - 1));
  }
  EXPECT_EQ(calls[4].name, shared);
  EXPECT_EQ(calls[4].access, GENERIC_READ);
  EXPECT_EQ(calls[4].disposition, OPEN_EXISTING);
  EXPECT_EQ(calls[4].error, 0u);
}

TEST_F(WinFileTest, InjectedAccessDeniedOnNameCalls) {
  const std::string f = zvplattest::win(dir.file("secret.txt"));
  writeFile(f, "z");
  zvseam::injectFileError(zvseam::FileCall::GetAttributes, ERROR_ACCESS_DENIED, -1, "secret");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(GetFileAttributesA(f.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  }
  zvseam::injectFileError(zvseam::FileCall::Delete, ERROR_SHARING_VIOLATION, 1);
  zvseam::injectFileError(zvseam::FileCall::SetAttributes, ERROR_ACCESS_DENIED, 1);
  EXPECT_FALSE(SetFileAttributesA(f.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileA(f.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  zvseam::clearFileFaults();
  EXPECT_EQ(GetFileAttributesA(f.c_str()), FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_TRUE(DeleteFileA(f.c_str()));
}

TEST_F(WinFileTest, InjectedShortWriteAndReadFailure) {
  const std::string f = zvplattest::win(dir.file("short.bin"));
  HANDLE h = open(f, GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  zvseam::diskFullAfter(10);
  DWORD n = 99;
  EXPECT_FALSE(WriteFile(h, "0123456789abcdefghijklmno", 25, &n, nullptr));
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  EXPECT_FALSE(WriteFile(h, "p", 1, &n, nullptr));
  EXPECT_EQ(n, 0u);
  zvseam::diskFullAfter(-1);
  EXPECT_EQ(GetFileSize(h, nullptr), 10u);

  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  zvseam::injectFileError(zvseam::FileCall::Read, ERROR_READ_FAULT, 1, "short");
  char buf[16];
  n = 99;
  EXPECT_FALSE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(GetLastError(), ERROR_READ_FAULT);
  EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "0123456789");
  zvseam::injectFileError(zvseam::FileCall::Write, ERROR_WRITE_FAULT, 1);
  EXPECT_FALSE(WriteFile(h, "q", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);
  CloseHandle(h);
}

namespace {
void ignoreSignal(int) {}
}  // namespace

TEST_F(WinFileTest, ReadLoopsOverPartialTransfersAndInterruptions) {
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct sigaction sa, old;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = ignoreSignal;  // no SA_RESTART: a blocked read returns EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  std::string expected;
  for (int i = 0; i < 6000; ++i) expected.push_back(static_cast<char>('a' + i % 26));
  std::string got;
  BOOL ok = FALSE;
  std::thread reader([&] {
    HANDLE h = open(fifo, GENERIC_READ, OPEN_EXISTING);
    if (h == INVALID_HANDLE_VALUE) return;
    std::vector<char> buf(6000);
    DWORD n = 0;
    ok = ReadFile(h, buf.data(), 6000, &n, nullptr);
    got.assign(buf.data(), n);
    CloseHandle(h);
  });
  HANDLE w = open(fifo, GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  for (int k = 0; k < 6; ++k) {
    Sleep(20);
    pthread_kill(reader.native_handle(), SIGUSR1);
    Sleep(20);
    DWORD n;
    ASSERT_TRUE(WriteFile(w, expected.data() + k * 1000, 1000, &n, nullptr));
  }
  CloseHandle(w);
  reader.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(ok);
  EXPECT_EQ(got.size(), 6000u);
  EXPECT_TRUE(got == expected);
}

TEST_F(WinFileTest, AnsiAndWideNamesMeetAsUtf8OnDisk) {
  unsetenv("ZORVANE_ACP");  // 1252
  const std::string ansi = zvplattest::win(dir.file("caf\xE9.txt"));
  writeFile(ansi, "accent");
  EXPECT_EQ(zvplattest::python("import os\nprint(os.listdir('" + dir.path() + "')[0].encode('utf-8').hex())\n"),
            "636166c3a92e747874");  // "café.txt" in UTF-8
  std::u16string wide;
  for (char c : zvplattest::win(dir.file(""))) wide.push_back(static_cast<char16_t>(c));
  wide += u"caf\u00E9.txt";
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);

  char full[600];
  LPSTR part = nullptr;
  DWORD n = GetFullPathNameA(ansi.c_str(), sizeof full, full, &part);
  EXPECT_EQ(std::string(full, n), ansi);
  ASSERT_NE(part, nullptr);
  EXPECT_STREQ(part, "caf\xE9.txt");

  EXPECT_EQ(GetFileAttributesA(zvplattest::win(dir.file("bad\x81name")).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  const char16_t lone[] = {u'x', 0xD800, 0};
  EXPECT_EQ(GetFileAttributesW(lone), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
}

TEST_F(WinFileTest, PathCallsFollowTheWin32LengthRules) {
  std::string cwd = py("os.getcwd().replace('/', '\\\\')");
  DWORD need = GetCurrentDirectoryA(0, nullptr);
  EXPECT_EQ(need, cwd.size() + 1);
  std::vector<char> buf(need);
  EXPECT_EQ(GetCurrentDirectoryA(need, buf.data()), cwd.size());
  EXPECT_EQ(std::string(buf.data()), cwd);
  std::vector<char16_t> wbuf(need);
  EXPECT_EQ(GetCurrentDirectoryW(need, wbuf.data()), cwd.size());

  std::string expectFull = cwd + "\\x.txt";
  DWORD len = GetFullPathNameA("x.txt", 0, nullptr, nullptr);
  EXPECT_EQ(len, expectFull.size() + 1);
  std::vector<char> small(len - 1, '#');
  LPSTR part = nullptr;
  EXPECT_EQ(GetFullPathNameA("x.txt", len - 1, small.data(), &part), len);
  EXPECT_EQ(small[0], '#');
  EXPECT_EQ(part, nullptr);
  std::vector<char> exact(len);
  EXPECT_EQ(GetFullPathNameA("x.txt", len, exact.data(), &part), len - 1);
  EXPECT_EQ(std::string(exact.data()), expectFull);
  EXPECT_EQ(part, exact.data() + cwd.size() + 1);
  std::vector<char16_t> wide(len);
  LPWSTR wpart = nullptr;
  EXPECT_EQ(GetFullPathNameW(u"dir\\", len + 4, wide.data(), &wpart), cwd.size() + 5);
  EXPECT_EQ(wpart, nullptr);

  setenv("TMPDIR", dir.path().c_str(), 1);
  char tmp[600];
  std::string expectTmp = zvplattest::win(dir.file(""));
  EXPECT_EQ(GetTempPathA(sizeof tmp, tmp), expectTmp.size());
  EXPECT_EQ(std::string(tmp), expectTmp);
  EXPECT_EQ(GetTempPathA(3, tmp), expectTmp.size() + 1);
  unsetenv("TMPDIR");
  EXPECT_EQ(GetTempPathA(sizeof tmp, tmp), 5u);
  EXPECT_STREQ(tmp, "\\tmp\\");
  char16_t wtmp[16];
  EXPECT_EQ(GetTempPathW(16, wtmp), 5u);
  EXPECT_EQ(std::u16string(wtmp), u"\\tmp\\");
}

TEST_F(WinFileTest, FileTimesMatchTheFileSystem) {
  const std::string f = zvplattest::win(dir.file("t.txt"));
  writeFile(f, "t");
  // 2023-11-14 22:13:20.1234567 and 2001-09-09 01:46:40.5 UTC, set by Python.
  zvplattest::python("import os\nos.utime('" + dir.file("t.txt") + "', ns=(1000000000500000000, 1700000000123456700))\n");
  HANDLE h = open(f, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FILETIME c, a, w;
  ASSERT_TRUE(GetFileTime(h, &c, &a, &w));
  EXPECT_EQ(zvplat::fileTimeValue(w), 17000000001234567ull + zvplat::kUnixEpochTicks);
  EXPECT_EQ(zvplat::fileTimeValue(a), 10000000005000000ull + zvplat::kUnixEpochTicks);
  EXPECT_NE(zvplat::fileTimeValue(c), 0u);

  FILETIME nw = zvplat::makeFileTime(zvplat::kUnixEpochTicks + 12345678901234567ull);
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &nw));
  CloseHandle(h);
  EXPECT_EQ(py("os.stat('" + dir.file("t.txt") + "').st_mtime_ns"), "1234567890123456700");
  EXPECT_EQ(py("os.stat('" + dir.file("t.txt") + "').st_atime_ns"), "1000000000500000000");
  h = open(f, GENERIC_READ, OPEN_EXISTING);
  EXPECT_FALSE(SetFileTime(h, nullptr, nullptr, &nw));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
}

namespace {

std::u16string wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }

std::string contents(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "<missing>";
  std::string s;
  char b[256];
  for (size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;) s.append(b, n);
  std::fclose(f);
  return s;
}

}  // namespace

// MoveFileExW: a rename in one step, replacing a file (or a link, never its target) only
// when asked, and never a directory.
TEST_F(WinFileTest, MoveFileExReplacesOnlyWhenAskedAndNeverFollowsALink) {
  writeFile(dir.file("a"), "new");
  writeFile(dir.file("b"), "old");
  const std::u16string a = wide(zvplattest::win(dir.file("a"))), b = wide(zvplattest::win(dir.file("b")));
  EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(contents(dir.file("b")), "old");
  ASSERT_TRUE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(contents(dir.file("b")), "new");
  EXPECT_EQ(contents(dir.file("a")), "<missing>");

  writeFile(dir.file("c"), "into the link's place");
  writeFile(dir.file("target"), "target");
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("link").c_str()), 0);
  const std::u16string c = wide(zvplattest::win(dir.file("c"))), link = wide(zvplattest::win(dir.file("link")));
  ASSERT_TRUE(MoveFileExW(c.c_str(), link.c_str(), MOVEFILE_REPLACE_EXISTING));
  struct stat st;
  ASSERT_EQ(lstat(dir.file("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(contents(dir.file("target")), "target");

  ASSERT_EQ(mkdir(dir.file("d").c_str(), 0700), 0);
  const std::u16string d = wide(zvplattest::win(dir.file("d")));
  EXPECT_FALSE(MoveFileExW(b.c_str(), d.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING));  // a is gone
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}
