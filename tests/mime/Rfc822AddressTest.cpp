// Address lists taken apart into display names and addresses, against
// Python's email.utils.getaddresses where the two readings meet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ExtPtrArray.h"
#include "core/StringBuffer.h"
#include "mime/MimeTestSupport.h"
#include "mime/Rfc822Address.h"

using mimetest::str;

namespace {

struct Parsed {
  int count = 0;
  std::vector<std::pair<std::string, std::string>> items;  // display name, address
};

Parsed parse(const std::string& list, bool dedupe = false) {
  ExtPtrArray out;
  Parsed p;
  p.count = parseAddressList(list.c_str(), out, dedupe);
  for (int i = 0; i < out.getSize(); ++i) {
    Rfc822Address* a = addressAt(out, i);
    StringBuffer name, addr;
    a->getDisplayName(name);
    a->getAddress(addr);
    p.items.emplace_back(str(name), str(addr));
  }
  out.removeAllObjects();
  return p;
}

using Items = std::vector<std::pair<std::string, std::string>>;

TEST(Rfc822Address, OneMailboxForms) {
  struct Case {
    const char* in;
    const char* name;
    const char* address;
  } cases[] = {
      {"John Doe <john@example.com>", "John Doe", "john@example.com"},
      {"\"John Doe\" <john@example.com>", "John Doe", "john@example.com"},
      {"  bare@example.com\t", "", "bare@example.com"},
      {"<only@x.org>", "", "only@x.org"},
      {"John Doe john@example.com", "John Doe", "john@example.com"},
      {"'Single' <s@x.org>", "Single", "s@x.org"},
      {"x@y.com <x@y.com>", "", "x@y.com"},
      {"John < j@x.org >", "John", "j@x.org"},
      {"=?utf-8?Q?J=C3=B6rg?= <j@x.org>", "J\xC3\xB6rg", "j@x.org"},
      {"nobody", "", "nobody"},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.in);
    ASSERT_EQ(p.count, 1) << c.in;
    EXPECT_EQ(p.items[0], std::make_pair(std::string(c.name), std::string(c.address))) << c.in;
  }
}

TEST(Rfc822Address, EightBitNamesAreHeldAsOneWord) {
  StringBuffer text("J\xC3\xB6rg M\xC3\xBCller <jm@x.org>");
  Rfc822Address a(&text);
  ASSERT_TRUE(a.valid);
  EXPECT_TRUE(a.displayName.is7bit(0));
  EXPECT_EQ(str(a.displayName), "=?utf-8?Q?J=C3=B6rg_M=C3=BCller?=");
  StringBuffer name;
  a.getDisplayName(name);
  EXPECT_EQ(str(name), "J\xC3\xB6rg M\xC3\xBCller");
  StringBuffer raw("=?8bit?Q?caf=C3=A9?= <c@x.org>");
  Rfc822Address b(&raw);
  name.clear();
  b.getDisplayName(name);
  EXPECT_EQ(str(name), "caf\xC3\xA9");
}

TEST(Rfc822Address, Lists) {
  EXPECT_EQ(parse("\"Doe, John\" <john@example.com>, jane@example.org").items,
            (Items{{"Doe, John", "john@example.com"}, {"", "jane@example.org"}}));
  EXPECT_EQ(parse("a@x.org,\r\n\tb@y.org").items, (Items{{"", "a@x.org"}, {"", "b@y.org"}}));
  EXPECT_EQ(parse("Undisclosed recipients:;").count, 0);
  EXPECT_EQ(parse("undisclosed-recipients: ;").count, 0);
  EXPECT_EQ(parse("CN=Alice, O=Org").items, (Items{{"", "CN=Alice"}, {"", "O=Org"}}));
  EXPECT_EQ(parse("\"A \\\" B, C\" <q@x.org>, d@x.org").items.size(), 2u);
  EXPECT_EQ(parse("").count, 0);
  EXPECT_EQ(parse(" , ,").count, 0);
  ExtPtrArray none;
  EXPECT_EQ(parseAddressList(nullptr, none, false), 0);

  Parsed d = parse("A <a@x.org>, B <A@X.ORG>, c@x.org", true);
  EXPECT_EQ(d.count, 3);
  EXPECT_EQ(d.items, (Items{{"A", "a@x.org"}, {"", "c@x.org"}}));
  EXPECT_EQ(parseOneAddress(nullptr), nullptr);
  StringBuffer empty;
  EXPECT_EQ(parseOneAddress(&empty), nullptr);
}

TEST(Rfc822Address, UnfoldHeaderText) {
  StringBuffer in("a\r\n\tb\r\n c\nd\te");
  StringBuffer out("old");
  unfoldHeaderText(in, out);
  EXPECT_EQ(str(out), "a b cd\te");
}

// Common, well-formed lists read the same way by Python. (Where the readings part:
// Python keeps the quotes of 'Single', refuses "x@y <x@y>", and takes a name without
// angle brackets as part of the address; those forms are checked above.)
TEST(Rfc822Address, AgreesWithPythonGetaddresses) {
  const std::vector<std::string> lists = {
      "John Doe <john@example.com>",
      "\"Doe, John\" <john@example.com>, jane@example.org",
      "A <a@x.org>, B <B@X.ORG>, \"C D\" <c@x.org>",
      "J\xC3\xB6rg M\xC3\xBCller <jm@x.org>, \"M\xC3\xBCller, J\xC3\xB6rg\" <mj@x.org>",
      "=?utf-8?Q?J=C3=B6rg?= <j@x.org>, =?iso-8859-1?Q?Fran=E7ois?= <f@x.org>",
      "first.last+tag@sub.example.com, <angle@x.org>, plain@x.org",
      "a@x.org,\r\n\tb@y.org, \"Quoted Name\"\r\n <q@z.org>",
  };
  std::vector<std::string> expect = mimetest::pythonMap(
      "    t = b.decode('utf-8')\n"
      "    r = []\n"
      "    for n, a in email.utils.getaddresses([t]):\n"
      "        n = str(make_header(decode_header(n))) if '=?' in n else n\n"
      "        r.append(n + '|' + a)\n"
      "    return '\\n'.join(r).encode('utf-8')\n",
      lists);
  for (size_t i = 0; i < lists.size() && i < expect.size(); ++i) {
    std::string ours;
    for (const auto& it : parse(lists[i]).items) ours += (ours.empty() ? "" : "\n") + it.first + "|" + it.second;
    EXPECT_EQ(ours, expect[i]) << lists[i];
  }
}

}  // namespace
