// Hostile header text: random mixes of the characters the parsers react to go through
// loading, lookups, address parsing and rendering in several charsets. Nothing may
// crash (the sanitizers watch), and a rendered field never holds a line break that
// is not a fold.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/DataBuffer.h"
#include "core/ExtPtrArray.h"
#include "core/StringBuffer.h"
#include "core/encoding/Charset.h"
#include "core/encoding/ContentCoding.h"
#include "mime/MimeField.h"
#include "mime/MimeHeader.h"
#include "mime/ParamString.h"
#include "mime/Rfc822Address.h"

namespace {

std::string randomHeader(std::mt19937& rng) {
  static const char* pieces[] = {
      "=?",    "?=",   "?Q?",  "?B?", "utf-8", "iso-2022-jp", "x-unknown", "8bit", "_",   "=E9", "=C3=A9", "YWJj",
      "<",     ">",    "@",    ",",   ";",     "\"",          "'",         "\\",   " ",   "\t",  "\r\n",   "\r\n ",
      "\n",    "\r",   ":",    "To",  "Cc",    "From",        "Subject",   "Content-Type", "Content-Disposition",
      "name=", "filename*=", "''", "%", "%E9", "\xC3\xA9", "\xE9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\x1b$B",
      "\x1b(B", "(B", "$)", "a", "bcd", "undisclosed recipients", "CN=", "O=", "<[[0]]>", "From ", "windows-1251",
      "=0D=0A", "=0A", "DQo=",
  };
  std::uniform_int_distribution<size_t> pick(0, sizeof pieces / sizeof pieces[0] - 1);
  std::uniform_int_distribution<int> len(1, 60);
  std::string s;
  int n = len(rng);
  for (int i = 0; i < n; ++i) s += pieces[pick(rng)];
  return s;
}

// Inside one rendered field every CR LF is a fold (followed by a tab or space) and
// there is no lone CR or LF.
void expectOnlyFolds(const std::string& field, const std::string& source) {
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\r') {
      ASSERT_TRUE(i + 2 < field.size() && field[i + 1] == '\n' && (field[i + 2] == '\t' || field[i + 2] == ' '))
          << source;
    } else if (field[i] == '\n') {
      ASSERT_TRUE(i > 0 && field[i - 1] == '\r') << source;
    }
  }
}

TEST(HeaderRobustness, RandomHeadersParseAndRenderSafely) {
  std::mt19937 rng(20240101);
  const int pages[] = {0, 1252, 28591, 65001, 932, 50220, 50225, 65000, 20127, 1200};
  for (int round = 0; round < 400; ++round) {
    std::string text;
    for (int line = 0; line < 4; ++line) text += randomHeader(rng) + (line % 2 ? ": " : "") + randomHeader(rng) + "\r\n";
    MimeHeader h;
    h.loadMimeHeader(text.c_str());
    StringBuffer scratch;
    h.getFieldValue("to", scratch);
    h.getFieldAttribute("content-disposition", "filename", scratch);
    h.getFieldAttribute("content-type", "name", scratch);
    // A value set directly may hold any line breaks.
    h.replaceOrAddField("X-Set", text.c_str());
    for (int cp : pages) {
      Charset cs;
      cs.setByCodePage(cp);
      for (int i = 0; i < h.getNumFields(); ++i) {
        StringBuffer field;
        h.getFieldAt(i)->emitField(field, cs);
        expectOnlyFolds(std::string(field.getString(), static_cast<size_t>(field.getSize())), text);
      }
      StringBuffer out;
      h.getMimeHeaderText(out, nullptr, cs);
      std::string rendered(out.getString(), static_cast<size_t>(out.getSize()));
      // What we write we can read again.
      MimeHeader again;
      again.loadMimeHeader(rendered.c_str());
    }
    h.removeFieldsByName("to");

    ExtPtrArray list;
    parseAddressList(text.c_str(), list, round % 2 == 0);
    for (int i = 0; i < list.getSize(); ++i) {
      StringBuffer name;
      addressAt(list, i)->getDisplayName(name);
    }
    list.removeAllObjects();

    StringBuffer words(text.c_str());
    ContentCoding::decodeWords(words);
    bool comma = false;
    StringBuffer commas(text.c_str());
    ContentCoding::decodeWordsComma(commas, &comma);
    DataBuffer raw;
    ContentCoding::decodeWordPayload(commas, raw);
    ContentCoding cc;
    StringBuffer built;
    cc.encodeQWords(text.data(), static_cast<int>(text.size()), "iso-2022-jp", built);
    cc.encodeBWords(text.data(), static_cast<int>(text.size()), "shift_jis", built);
    cc.encodeWord(text.data(), static_cast<int>(text.size()), "x-unknown", built);

    ParamString ps;
    ps.protectQuotedParams(text.c_str(), round % 3 == 0);
  }
}

}  // namespace
