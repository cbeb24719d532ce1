#include "platform/PathMap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "platform/WinKernel.h"

namespace zvplat {

namespace {

bool isSep(char c) { return c == '\\' || c == '/'; }

bool isDriveName(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

bool startsWithPrefix(std::string_view s, char third) {
  return s.size() >= 4 && isSep(s[0]) && isSep(s[1]) && s[2] == third && isSep(s[3]);
}

// Resolves "." and ".." textually below root; keeps one trailing '\' when
// the name had one.
std::string canonical(const std::string& root, std::string_view rest) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= rest.size()) {
    size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    std::string_view part = rest.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  bool trailing = !rest.empty() && isSep(rest.back());
  std::string out = root;
  out.push_back('\\');
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('\\');
    out.append(parts[k]);
  }
  if (trailing && !parts.empty()) out.push_back('\\');
  return out;
}

bool getCwd(std::string& out) {
  std::vector<char> buf(512);
  for (;;) {
    if (getcwd(buf.data(), buf.size()) != nullptr) {
      out.assign(buf.data());
      return true;
    }
    if (errno != ERANGE || buf.size() > (1u << 20)) return false;
    buf.resize(buf.size() * 2);
  }
}

std::string windowsForm(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

}  // namespace

DWORD posixPathFromWindows(std::string_view s, std::string& out) {
  out.clear();
  if (s.empty()) return ERROR_PATH_NOT_FOUND;
  if (startsWithPrefix(s, '?')) {
    std::string_view rest = s.substr(4);
    if (rest.size() >= 3 && (rest[0] == 'U' || rest[0] == 'u') && (rest[1] == 'N' || rest[1] == 'n') &&
        (rest[2] == 'C' || rest[2] == 'c') && (rest.size() == 3 || isSep(rest[3])))
      return ERROR_PATH_NOT_FOUND;  // no network shares here
    s = rest;
    if (s.empty()) return ERROR_PATH_NOT_FOUND;
  }
  if (s.size() >= 2 && isSep(s[0]) && isSep(s[1])) return ERROR_PATH_NOT_FOUND;  // UNC or device
  if (isDriveName(s)) return ERROR_PATH_NOT_FOUND;
  out.assign(s);
  for (char& c : out)
    if (c == '\\') c = '/';
  return ERROR_SUCCESS;
}

DWORD windowsFullPath(std::string_view name, std::string& out, size_t& fileStart) {
  out.clear();
  fileStart = std::string::npos;
  if (name.empty()) return ERROR_INVALID_NAME;
  std::string s = windowsForm(std::string(name));
  if (startsWithPrefix(s, '?')) {
    out = s;
  } else if (s.size() >= 2 && isSep(s[0]) && isSep(s[1])) {
    // \\server\share stays the root of a UNC name.
    size_t server = s.find('\\', 2);
    size_t share = server == std::string::npos ? std::string::npos : s.find('\\', server + 1);
    if (share == std::string::npos) {
      out = s;
    } else {
      out = canonical(s.substr(0, share), std::string_view(s).substr(share));
    }
  } else if (isDriveName(s)) {
    std::string root = s.substr(0, 2);
    root[0] = static_cast<char>(root[0] >= 'a' && root[0] <= 'z' ? root[0] - 32 : root[0]);
    out = canonical(root, std::string_view(s).substr(2));
  } else if (isSep(s[0])) {
    out = canonical("", s);
  } else {
    std::string cwd;
    if (!getCwd(cwd)) return ZvWin32FromErrno(errno);
    out = canonical("", windowsForm(cwd) + "\\" + s);
  }
  size_t last = out.rfind('\\');
  if (last != std::string::npos && last + 1 < out.size()) fileStart = last + 1;
  return ERROR_SUCCESS;
}

DWORD windowsCurrentDirectory(std::string& out) {
  std::string cwd;
  if (!getCwd(cwd)) return ZvWin32FromErrno(errno);
  out = windowsForm(cwd);
  return ERROR_SUCCESS;
}

DWORD windowsTempDirectory(std::string& out) {
  const char* env = std::getenv("TMPDIR");
  std::string dir = (env != nullptr && env[0] == '/') ? env : "/tmp";
  size_t fileStart;
  DWORD err = windowsFullPath(windowsForm(dir), out, fileStart);
  if (err != ERROR_SUCCESS) return err;
  if (out.empty() || out.back() != '\\') out.push_back('\\');
  return ERROR_SUCCESS;
}

DWORD win32ErrorForPath(int err, const std::string& posixPath) {
  if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
  if (err != ENOENT) return ZvWin32FromErrno(err);
  std::string parent = posixPath;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  size_t slash = parent.rfind('/');
  if (slash == std::string::npos) return ERROR_FILE_NOT_FOUND;  // the current directory exists
  parent.resize(slash == 0 ? 1 : slash);
  struct stat st;
  if (stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_FILE_NOT_FOUND;
  return ERROR_PATH_NOT_FOUND;
}

}  // namespace zvplat
