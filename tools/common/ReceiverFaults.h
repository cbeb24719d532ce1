// Why a receiver failed, told in one line for the client, and whose fault it was: both
// receiver hosts read the receiver's log here so that their answers cannot drift apart.
// The log (user name, module date, paths) stays on the server; the client gets the
// receiver's own first word on what failed, and 500 or 507 when the server is to blame.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace rcvfaults {

inline std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

inline std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t' || s[a] == '\r' || s[a] == '\n')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n')) --b;
  return s.substr(a, b - a);
}

inline bool mentions(const std::string& text, const char* word) {
  return lower(text).find(word) != std::string::npos;
}

// What is wrong with the upload directory, or "" when files can be made in it.
inline std::string uploadDirProblem(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? "does not exist" : std::string("cannot be reached: ") + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  if (access(dir.c_str(), W_OK | X_OK) != 0) return "is not writable";
  return std::string();
}

// ---- the receiver's log, read as XML ----

struct XmlNode {
  std::string tag;
  std::string text;
  std::vector<std::unique_ptr<XmlNode>> children;
  const XmlNode* child(const char* name) const {
    for (const auto& c : children)
      if (c->tag == name) return c.get();
    return nullptr;
  }
};

inline void appendEntity(const std::string& x, size_t& i, std::string& out) {
  const size_t semi = x.find(';', i);
  if (semi == std::string::npos || semi - i > 10) {
    out.push_back('&');
    ++i;
    return;
  }
  const std::string name = x.substr(i + 1, semi - i - 1);
  unsigned long code = 0;
  bool numeric = false;
  if (name == "amp") out.push_back('&');
  else if (name == "lt") out.push_back('<');
  else if (name == "gt") out.push_back('>');
  else if (name == "quot") out.push_back('"');
  else if (name == "apos") out.push_back('\'');
  else if (name.size() > 1 && name[0] == '#') {
    numeric = true;
    code = name[1] == 'x' ? std::strtoul(name.c_str() + 2, nullptr, 16) : std::strtoul(name.c_str() + 1, nullptr, 10);
  } else {
    out.append(x, i, semi - i + 1);
  }
  if (numeric) {  // as UTF-8
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  i = semi + 1;
}

// The log's XML has elements without attributes, text with entities and CDATA sections.
inline std::unique_ptr<XmlNode> parseXml(const std::string& x) {
  auto root = std::make_unique<XmlNode>();
  std::vector<XmlNode*> stack{root.get()};
  size_t i = 0;
  while (i < x.size()) {
    if (x.compare(i, 9, "<![CDATA[") == 0) {
      const size_t end = x.find("]]>", i + 9);
      const size_t stop = end == std::string::npos ? x.size() : end;
      stack.back()->text.append(x, i + 9, stop - i - 9);
      i = end == std::string::npos ? x.size() : end + 3;
    } else if (x.compare(i, 2, "<?") == 0 || x.compare(i, 2, "<!") == 0) {
      const size_t end = x.find('>', i);
      i = end == std::string::npos ? x.size() : end + 1;
    } else if (x[i] == '<') {
      const size_t end = x.find('>', i);
      if (end == std::string::npos) break;
      std::string tag = x.substr(i + 1, end - i - 1);
      i = end + 1;
      if (!tag.empty() && tag[0] == '/') {
        if (stack.size() > 1) stack.pop_back();
      } else if (!tag.empty() && tag.back() == '/') {
        tag.pop_back();
        auto n = std::make_unique<XmlNode>();
        n->tag = tag;
        stack.back()->children.push_back(std::move(n));
      } else {
        auto n = std::make_unique<XmlNode>();
        n->tag = tag;
        XmlNode* raw = n.get();
        stack.back()->children.push_back(std::move(n));
        stack.push_back(raw);
      }
    } else if (x[i] == '&') {
      appendEntity(x, i, stack.back()->text);
    } else {
      stack.back()->text.push_back(x[i]);
      ++i;
    }
  }
  return root;
}

inline void collectErrors(const XmlNode& n, std::vector<std::string>& out) {
  for (const auto& c : n.children) {
    if (c->tag == "error") out.push_back(c->text);
    collectErrors(*c, out);
  }
}

// The receiver's own first word on what failed, as one line.
inline std::string firstError(const XmlNode& log) {
  std::vector<std::string> errors;
  collectErrors(log, errors);
  for (std::string e : errors) {
    for (char& c : e)
      if (c == '\r' || c == '\n' || c == '\t') c = ' ';
    e = trim(e);
    if (!e.empty() && e != "Failed.") return e;
  }
  return std::string();
}

// A failed save keeps the save's own log as the text of a "saveError" item: its first
// sentence, the cause, or "".
inline std::string saveCause(const XmlNode& n) {
  for (const auto& c : n.children) {
    if (c->tag == "saveError") {
      size_t pos = 0;
      while (pos < c->text.size()) {
        size_t eol = c->text.find('\n', pos);
        if (eol == std::string::npos) eol = c->text.size();
        const std::string line = trim(c->text.substr(pos, eol - pos));
        pos = eol + 1;
        if (!line.empty() && line.back() == '.' && line.find(": ") == std::string::npos) return line;
      }
    }
    const std::string inner = saveCause(*c);
    if (!inner.empty()) return inner;
  }
  return std::string();
}

// Why a failed take-in failed when saving: the upload directory's state tells a server
// fault (500) or a full disk (507) from a fault of the request. 0 when the directory is
// not to blame.
inline int saveFault(const std::string& uploadDir, long long length, const std::string& firstErrorText,
                     std::string& why) {
  const std::string problem = uploadDirProblem(uploadDir);
  if (!problem.empty()) {
    why = "the file could not be saved: the upload directory " + problem;
    return 500;
  }
  // The engine removes a file it could not finish, so the space is free again by now:
  // a body larger than the free space did not fit.
  bool aboutSaving = false;
  for (const char* word : {"file", "sav", "writ", "disk", "director", "link"})
    aboutSaving = aboutSaving || mentions(firstErrorText, word);
  struct statvfs fs;
  if (aboutSaving && statvfs(uploadDir.c_str(), &fs) == 0 &&
      (fs.f_bavail == 0 || fs.f_favail == 0 ||
       static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize < static_cast<unsigned long long>(length))) {
    why = "the file could not be saved: the upload directory's disk is full";
    return 507;
  }
  if (aboutSaving) {
    why = "the file could not be saved in the upload directory: " + firstErrorText;
    return 500;
  }
  return 0;
}

// The status and the one-line reason of a take-in that failed for neither its size nor
// its connection: 500 when the server has no memory for it or could not save it, 507
// when the upload directory's disk is full, else 400 (a fault of the request).
inline int failureStatus(const XmlNode& log, bool save, const std::string& uploadDir, long long length,
                         std::string& why) {
  const std::string first = firstError(log);
  if (mentions(first, "out of memory") || mentions(first, "does not fit in memory")) {
    why = "the server has no memory for this body";
    return 500;
  }
  if (save) {
    const std::string cause = saveCause(log);
    const int status = saveFault(uploadDir, length, cause.empty() ? first : cause, why);
    if (status != 0) return status;
  }
  why = first.empty() ? "the receiver could not read the body" : first;
  return 400;
}

inline const char* reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 500: return "Internal Server Error";
    case 507: return "Insufficient Storage";
    default: return "Bad Request";
  }
}

}  // namespace rcvfaults
