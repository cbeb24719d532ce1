/*
 * Runs registry scripts, either to write the keys they describe or to take them away. Parser cuts
 * the text into tokens, fills in the %NAME% replacements token by token and builds a tree of Root,
 * Key and Value. Runner then walks that tree depth first and calls the zvcomreg functions. The
 * whole script is parsed before the registry is touched, so a syntax error changes nothing. Parser
 * and Runner write to one error text, which starts empty for each run.
 */
#include "platform/atl/AtlRegistrar.h"

#include <vector>

#include "platform/com/OleAuto.h"
#include "platform/com/RegistryTools.h"

namespace zvatl {

namespace {

// What a word before the key name asks for. ForceRemove clears the key's tree before writing it
// and deletes the tree on removal. NoRemove is written like Plain but stays on removal. Delete
// removes the tree in both directions and writes nothing.
enum class Disposition { Plain, ForceRemove, NoRemove, Delete };

// The type tells which member counts: number for REG_DWORD, data for the other two.
struct Value {
  DWORD type = REG_SZ;
  std::string data;  // text for REG_SZ, bytes for REG_BINARY
  DWORD number = 0;
};

struct Named {
  std::string name;
  Value value;
};

// One key of the script with everything nested in it. The defaultValue has meaning only when
// hasDefault is set.
struct Key {
  std::string name;
  Disposition disposition = Disposition::Plain;
  bool hasDefault = false;
  Value defaultValue;
  std::vector<Named> values;
  std::vector<Key> children;
};

struct Root {
  HKEY key;
  std::vector<Key> keys;
};

// The line is the one where the token starts and is used for error messages.
struct Token {
  enum Kind { Word, Quoted, Open, Close, Equals, End } kind;
  std::string text;
  int line;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Folds ASCII letters only. The loop stops at the shorter text, so both ends are checked
// afterwards: "val" against "value" stops at 3 and is unequal.
bool sameNoCase(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// %NAME% inside one word or quoted text, so a replacement cannot change the
// script's structure (a module path with a quote in it stays one text).
bool replace(const std::string& script, const std::map<std::string, std::string>& map, int line, std::string& out,
             std::string& error) {
  out.clear();
  for (size_t i = 0; i < script.size(); ++i) {
    char c = script[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // The text between two percent signs is the name, looked up with its case as written. An empty
    // name stands for the sign itself, so 100%% becomes 100%.
    size_t end = script.find('%', i + 1);
    if (end == std::string::npos) {
      error = "line " + std::to_string(line) + ": '%' without its closing '%'";
      return false;
    }
    std::string name = script.substr(i + 1, end - i - 1);
    if (name.empty()) {
      out += '%';
    } else {
      auto it = map.find(name);
      if (it == map.end()) {
        error = "line " + std::to_string(line) + ": no replacement for %" + name + "%";
        return false;
      }
      out += it->second;
    }
    // Going on behind the closing sign means that inserted text is not searched again, so a
    // percent sign in a module path does no harm.
    i = end;
  }
  return true;
}

// Recursive descent over a finished token list. The list does not change after tokenize, so the
// token references held during parsing stay valid. The script and the replacements are held by
// reference and must outlive the parser.
class Parser {
 public:
  Parser(const std::string& text, const std::map<std::string, std::string>& replacements)
      : text_(text), replacements_(replacements) {}

  // Reads root blocks until the end token. The same root may appear in several blocks; each
  // becomes its own Root, in script order.
  bool parse(std::vector<Root>& roots, std::string& error) {
    if (!tokenize(error)) return false;
    while (peek().kind != Token::End) {
      const Token& t = next();
      Root root;
      if (t.kind != Token::Word || !rootOf(t.text, root.key)) return fail(t, "expected a root key, not '" + t.text + "'", error);
      // The position minus one is the token just taken. At the end of the script next does not
      // advance, so it is the root's name instead.
      if (next().kind != Token::Open) return fail(tokens_[pos_ - 1], "expected '{' after " + t.text, error);
      while (peek().kind != Token::Close) {
        if (peek().kind == Token::End) return fail(peek(), "missing '}' of " + t.text, error);
        // Only the bare word is a keyword; a key with this name can be written in quotes.
        if (peek().kind == Token::Word && sameNoCase(peek().text, "val"))
          return fail(peek(), "a value belongs inside a key, not under a root", error);
        Key key;
        if (!parseKey(key, error)) return false;
        root.keys.push_back(std::move(key));
      }
      next();
      roots.push_back(std::move(root));
    }
    return true;
  }

 private:
  static bool rootOf(const std::string& name, HKEY& key) {
    if (sameNoCase(name, "HKCR") || sameNoCase(name, "HKEY_CLASSES_ROOT")) key = HKEY_CLASSES_ROOT;
    else if (sameNoCase(name, "HKCU") || sameNoCase(name, "HKEY_CURRENT_USER")) key = HKEY_CURRENT_USER;
    else if (sameNoCase(name, "HKLM") || sameNoCase(name, "HKEY_LOCAL_MACHINE")) key = HKEY_LOCAL_MACHINE;
    else if (sameNoCase(name, "HKU") || sameNoCase(name, "HKEY_USERS")) key = HKEY_USERS;
    else return false;
    return true;
  }

  bool fail(const Token& t, const std::string& what, std::string& error) {
    error = "line " + std::to_string(t.line) + ": " + what;
    return false;
  }

  const Token& peek() const { return tokens_[pos_]; }
  // The end token is never consumed, so reading on after it returns it again and the position
  // stays inside the list.
  const Token& next() {
    const Token& t = tokens_[pos_];
    if (t.kind != Token::End) ++pos_;
    return t;
  }

  bool tokenize(std::string& error) {
    int line = 1;
    size_t i = 0;
    while (i < text_.size()) {
      char c = text_[i];
      if (c == '\n') ++line;
      if (isSpace(c)) {
        ++i;
        continue;
      }
      if (c == '{') {
        // An opening brace can begin a block or a GUID used as a key name. It is read as one word
        // when a non-space follows it directly and no space, brace, quote or equals sign comes
        // before the closing brace. In "CLSID { {12-AB} }" the first brace opens a block and
        // {12-AB} is a word. A block's brace therefore needs white space after it.
        size_t close = text_.find('}', i);
        bool guidWord = i + 1 < text_.size() && !isSpace(text_[i + 1]) && close != std::string::npos;
        for (size_t k = i + 1; guidWord && k < close; ++k)
          if (isSpace(text_[k]) || text_[k] == '{' || text_[k] == '\'' || text_[k] == '=') guidWord = false;
        if (guidWord) {
          if (!push(Token::Word, text_.substr(i, close - i + 1), line, error)) return false;
          i = close + 1;
        } else {
          tokens_.push_back({Token::Open, "{", line});
          ++i;
        }
        continue;
      }
      if (c == '}' || c == '=') {
        tokens_.push_back({c == '}' ? Token::Close : Token::Equals, std::string(1, c), line});
        ++i;
        continue;
      }
      if (c == '\'') {
        std::string s;
        // Quoted text may span lines, so errors in it are reported at its opening quote.
        int startLine = line;
        ++i;
        for (;;) {
          if (i >= text_.size()) {
            error = "line " + std::to_string(startLine) + ": unterminated quoted text";
            return false;
          }
          if (text_[i] == '\'') {
            // Two quotes in a row stand for one: 'it''s' gives it's.
            if (i + 1 < text_.size() && text_[i + 1] == '\'') {
              s += '\'';
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          if (text_[i] == '\n') ++line;
          s += text_[i++];
        }
        if (!push(Token::Quoted, s, startLine, error)) return false;
        continue;
      }
      // The first character is known to be neither space nor punctuation, so the word has at least
      // one character and the outer loop moves on.
      size_t start = i;
      while (i < text_.size() && !isSpace(text_[i]) && text_[i] != '{' && text_[i] != '}' && text_[i] != '=' &&
             text_[i] != '\'')
        ++i;
      if (!push(Token::Word, text_.substr(start, i - start), line, error)) return false;
    }
    // The parsing methods rely on this last token to stop; an empty script consists of it alone.
    tokens_.push_back({Token::End, "end of script", line});
    return true;
  }

  // Reads a type letter and its data: s for text, d for a 32-bit number, b for hex bytes. The
  // letter may be in either case, and the data may be a word or quoted text.
  bool parseValue(Value& v, std::string& error) {
    const Token& type = next();
    const Token& data = next();
    if (type.kind != Token::Word) return fail(type, "expected a value type", error);
    if (data.kind != Token::Word && data.kind != Token::Quoted) return fail(data, "expected a value", error);
    if (sameNoCase(type.text, "s")) {
      v.type = REG_SZ;
      v.data = data.text;
      return true;
    }
    if (sameNoCase(type.text, "d")) {
      v.type = REG_DWORD;
      const std::string& s = data.text;
      unsigned long long n = 0;
      // The prefix counts only with a digit behind it. A bare 0x is read as decimal and fails at
      // the x.
      bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
      size_t k = hex ? 2 : 0;
      if (k >= s.size()) return fail(data, "bad number '" + s + "'", error);
      for (; k < s.size(); ++k) {
        char c = s[k];
        int digit = c >= '0' && c <= '9' ? c - '0' : (hex && c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                   : (hex && c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (digit < 0) return fail(data, "bad number '" + s + "'", error);
        n = n * (hex ? 16 : 10) + static_cast<unsigned>(digit);
        // Testing after each digit keeps n within 32 bits before the next step, so the 64-bit
        // product cannot overflow. 4294967295 passes, while 4294967296 fails at its last digit;
        // 0x1F gives 1 * 16 + 15 = 31.
        if (n > 0xFFFFFFFFull) return fail(data, "number out of range '" + s + "'", error);
      }
      v.number = static_cast<DWORD>(n);
      return true;
    }
    if (sameNoCase(type.text, "b")) {
      v.type = REG_BINARY;
      const std::string& s = data.text;
      // Two digits make one byte, so 01ff gives the bytes 1 and 255. Empty text is accepted and
      // gives no bytes.
      if (s.size() % 2 != 0) return fail(data, "odd count of hex digits", error);
      v.data.clear();
      for (size_t k = 0; k < s.size(); k += 2) {
        auto hexDigit = [](char c) {
          return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        };
        int hi = hexDigit(s[k]), lo = hexDigit(s[k + 1]);
        if (hi < 0 || lo < 0) return fail(data, "bad hex digits '" + s + "'", error);
        v.data += static_cast<char>(hi * 16 + lo);
      }
      return true;
    }
    return fail(type, "unknown value type '" + type.text + "'", error);
  }

  // Reads an optional disposition word, the name, an optional default value and an optional block,
  // in that order. Nested keys are read by recursion.
  bool parseKey(Key& key, std::string& error) {
    const Token* t = &next();
    if (t->kind == Token::Word) {
      // Only bare words are tested here, so a quoted 'Delete' is an ordinary key name.
      if (sameNoCase(t->text, "ForceRemove")) key.disposition = Disposition::ForceRemove;
      else if (sameNoCase(t->text, "NoRemove")) key.disposition = Disposition::NoRemove;
      else if (sameNoCase(t->text, "Delete")) key.disposition = Disposition::Delete;
      if (key.disposition != Disposition::Plain) t = &next();
    }
    if (t->kind != Token::Word && t->kind != Token::Quoted) return fail(*t, "expected a key name", error);
    // Runner joins names with backslashes, so one inside a name would add a level. An empty name
    // at the top would make the path that of the root itself.
    if (t->text.empty() || t->text.find('\\') != std::string::npos)
      return fail(*t, "bad key name '" + t->text + "'", error);
    key.name = t->text;
    if (peek().kind == Token::Equals) {
      next();
      key.hasDefault = true;
      if (!parseValue(key.defaultValue, error)) return false;
    }
    // A key without a block ends here, and the token just seen is left for the caller.
    if (peek().kind != Token::Open) return true;
    next();
    for (;;) {
      const Token& n = peek();
      if (n.kind == Token::Close) {
        next();
        return true;
      }
      if (n.kind == Token::End) return fail(n, "missing '}' of key " + key.name, error);
      if (n.kind == Token::Word && sameNoCase(n.text, "val")) {
        next();
        const Token& name = next();
        if (name.kind != Token::Word && name.kind != Token::Quoted) return fail(name, "expected a value name", error);
        if (next().kind != Token::Equals) return fail(name, "expected '=' after value " + name.text, error);
        Named v;
        v.name = name.text;
        if (!parseValue(v.value, error)) return false;
        key.values.push_back(std::move(v));
        continue;
      }
      Key child;
      if (!parseKey(child, error)) return false;
      key.children.push_back(std::move(child));
    }
  }

  // Replacement comes after the token has been cut out, so braces or spaces in the inserted text
  // stay part of this one token.
  bool push(Token::Kind kind, const std::string& text, int line, std::string& error) {
    std::string replaced;
    if (!replace(text, replacements_, line, replaced, error)) return false;
    tokens_.push_back({kind, replaced, line});
    return true;
  }

  const std::string& text_;
  const std::map<std::string, std::string>& replacements_;
  std::vector<Token> tokens_;
  size_t pos_ = 0;
};

// A null name addresses the key's default value.
LONG setValue(HKEY root, const std::string& path, const char* name, const Value& v) {
  switch (v.type) {
    case REG_DWORD: return zvcomreg::writeDword(root, path, name, v.number);
    case REG_BINARY: return zvcomreg::writeBinary(root, path, name, v.data);
    default: return zvcomreg::writeString(root, path, name, v.data.c_str());
  }
}

// Applies one key and its subtree at a time; parent is the path below the root, empty for a
// top-level key.
class Runner {
 public:
  explicit Runner(std::string& error) : error_(error) {}

  HRESULT add(HKEY root, const std::string& parent, const Key& k) {
    std::string path = parent.empty() ? k.name : parent + "\\" + k.name;
    if (k.disposition == Disposition::ForceRemove || k.disposition == Disposition::Delete) {
      LONG rc = zvcomreg::deleteTree(root, path);
      // A tree that is not there is already in the wanted state, so a first registration passes.
      if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return registryFault(rc, "removing", path);
      if (k.disposition == Disposition::Delete) return S_OK;
    }
    // The key itself is written before its named values and children. The first failure ends the
    // walk and leaves what was written so far.
    LONG rc = k.hasDefault ? setValue(root, path, nullptr, k.defaultValue)
                           : zvcomreg::writeString(root, path, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return registryFault(rc, "writing", path);
    for (const Named& v : k.values) {
      rc = setValue(root, path, v.name.c_str(), v.value);
      if (rc != ERROR_SUCCESS) return registryFault(rc, "writing a value of", path);
    }
    for (const Key& child : k.children) {
      HRESULT hr = add(root, path, child);
      if (FAILED(hr)) return hr;
    }
    return S_OK;
  }

  // Removal goes on past a failure and reports the first.
  HRESULT remove(HKEY root, const std::string& parent, const Key& k) {
    std::string path = parent.empty() ? k.name : parent + "\\" + k.name;
    // A key that is already gone counts as removed, so running the removal twice succeeds.
    if (!zvcomreg::keyExists(root, path)) return S_OK;
    if (k.disposition == Disposition::ForceRemove || k.disposition == Disposition::Delete) {
      // The whole tree goes, including entries the script does not name.
      LONG rc = zvcomreg::deleteTree(root, path);
      return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? S_OK : registryFault(rc, "removing", path);
    }
    HRESULT first = S_OK;
    // Children go first, so that this key can be empty by the time it is tested below.
    for (const Key& child : k.children) {
      HRESULT hr = remove(root, path, child);
      if (SUCCEEDED(first)) first = hr;
    }
    // The key and its values stay although its children were handled. With NoRemove CLSID around
    // ForceRemove {12-AB}, only {12-AB} is deleted.
    if (k.disposition == Disposition::NoRemove) return first;
    if (k.hasDefault) zvcomreg::deleteValue(root, path, nullptr);
    for (const Named& v : k.values) zvcomreg::deleteValue(root, path, v.name.c_str());
    // A plain key is deleted only when it is reported empty. One that still holds something stays,
    // and that is not an error.
    if (zvcomreg::keyIsEmpty(root, path)) {
      LONG rc = zvcomreg::deleteTree(root, path);
      if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND && SUCCEEDED(first))
        first = registryFault(rc, "removing", path);
    }
    return first;
  }

 private:
  HRESULT registryFault(LONG rc, const char* what, const std::string& path) {
    // Only the first message is kept, so during removal the text describes the same failure as the
    // code that is returned.
    if (error_.empty()) error_ = std::string(what) + " " + path + " failed with error " + std::to_string(rc);
    return HRESULT_FROM_WIN32(rc);
  }

  std::string& error_;
};

}  // namespace

// Registration stops at the first failure. Removal goes through all roots and keys and returns the
// first failure it met. A script that cannot be parsed gives DISP_E_EXCEPTION, with the line and
// the reason in the error text.
HRESULT CRegObject::run(const std::string& script, bool registering) {
  lastError_.clear();
  std::vector<Root> roots;
  Parser parser(script, replacements_);
  if (!parser.parse(roots, lastError_)) return DISP_E_EXCEPTION;
  Runner runner(lastError_);
  HRESULT first = S_OK;
  for (const Root& root : roots)
    for (const Key& key : root.keys) {
      HRESULT hr = registering ? runner.add(root.key, "", key) : runner.remove(root.key, "", key);
      if (FAILED(hr)) {
        if (registering) return hr;
        if (SUCCEEDED(first)) first = hr;
      }
    }
  return first;
}

}  // namespace zvatl
