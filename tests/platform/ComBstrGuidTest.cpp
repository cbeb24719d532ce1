#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/PlatformTestUtil.h"
#include "platform/TestSeams.h"
#include "platform/com/ComBase.h"
#include "platform/com/Guid.h"
#include "platform/com/OleAuto.h"

namespace {

using zvplattest::python;

DWORD prefixOf(BSTR s) {
  DWORD n;
  std::memcpy(&n, reinterpret_cast<BYTE*>(s) - 4, 4);
  return n;
}

std::string hexOf(const void* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    BYTE b = static_cast<const BYTE*>(p)[i];
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

TEST(BstrTest, CarriesItsByteCountBeforeTheTextAndANulAfterIt) {
  BSTR s = SysAllocString(u"abc");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(prefixOf(s), 6u);
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(SysStringByteLen(s), 6u);
  EXPECT_EQ(s[3], 0);
  SysFreeString(s);

  s = SysAllocStringLen(u"a\0bcdef", 3);  // units are taken as they are, zero included
  EXPECT_EQ(SysStringLen(s), 3u);
  EXPECT_EQ(std::u16string(s, 3), std::u16string(u"a\0b", 3));
  EXPECT_EQ(s[3], 0);
  SysFreeString(s);

  s = SysAllocStringLen(nullptr, 4);
  EXPECT_EQ(std::u16string(s, 5), std::u16string(5, u'\0'));
  SysFreeString(s);

  s = SysAllocStringLen(nullptr, 0);  // empty, not null
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 0u);
  SysFreeString(s);

  s = SysAllocStringByteLen("xyz", 3);
  EXPECT_EQ(SysStringByteLen(s), 3u);
  EXPECT_EQ(SysStringLen(s), 1u);
  EXPECT_EQ(std::memcmp(s, "xyz\0\0", 5), 0);
  SysFreeString(s);
}

TEST(BstrTest, NullIsEmptyAndHugeLengthsAreRefused) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x40000000u), nullptr);
  EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
  zvseam::failAllocationsAfter(0);
  BSTR s = SysAllocString(u"x");
  zvseam::failAllocationsAfter(-1);
  EXPECT_EQ(s, nullptr);
}

TEST(BstrTest, ReallocationMayTakeTextFromTheOldString) {
  BSTR s = SysAllocString(u"abcdef");
  ASSERT_EQ(SysReAllocString(&s, s + 2), TRUE);
  EXPECT_EQ(std::u16string(s), u"cdef");
  ASSERT_EQ(SysReAllocStringLen(&s, s, 2), TRUE);
  EXPECT_EQ(std::u16string(s), u"cd");
  EXPECT_EQ(SysStringLen(s), 2u);
  ASSERT_EQ(SysReAllocStringLen(&s, nullptr, 3), TRUE);
  EXPECT_EQ(std::u16string(s, 3), std::u16string(3, u'\0'));
  ASSERT_EQ(SysReAllocString(&s, nullptr), TRUE);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(SysReAllocString(nullptr, u"x"), FALSE);
}

TEST(BstrTest, Utf8ConversionsMatchPython) {
  const std::vector<std::string> texts = {"", "plain", "caf\xC3\xA9", "\xE2\x82\xAC 5", "\xF0\x9F\x98\x80 smile",
                                          std::string("nul\0inside", 10)};
  for (const std::string& t : texts) {
    BSTR s = ZvSysAllocStringUtf8(t.c_str());
    ASSERT_NE(s, nullptr);
    // The C string stops at the first NUL, as the helper's argument does.
    std::string cText(t.c_str());
    std::string hex = zvtest::runPython(
                          "import sys; sys.stdout.write(sys.stdin.buffer.read().decode('utf-8').encode('utf-16-le').hex())",
                          cText)
                          .out;
    EXPECT_EQ(hexOf(s, SysStringByteLen(s)), hex) << cText;
    std::string back;
    EXPECT_TRUE(ZvBstrToUtf8(s, back));
    EXPECT_EQ(back, cText);
    SysFreeString(s);
  }
  EXPECT_EQ(ZvSysAllocStringUtf8("\xC3"), nullptr);  // cut sequence
  BSTR lone = SysAllocStringLen(u"\xD800x", 2);
  std::string out;
  EXPECT_FALSE(ZvBstrToUtf8(lone, out));
  SysFreeString(lone);
  EXPECT_TRUE(ZvBstrToUtf8(nullptr, out));
  EXPECT_EQ(out, "");
}

TEST(GuidTest, TextFormMatchesPythonUuid) {
  const GUID guids[] = {
      {0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}},
      {0x6D1F3A10, 0x2B4C, 0x4E8A, {0x9F, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02}},
      {0xFFFFFFFF, 0xABCD, 0x0123, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}},
      GUID_NULL,
  };
  for (const GUID& g : guids) {
    std::string want = python("import uuid; print('{' + str(uuid.UUID(bytes_le=bytes.fromhex('" +
                              hexOf(&g, sizeof g) + "'))).upper() + '}')");
    OLECHAR text[39];
    ASSERT_EQ(StringFromGUID2(g, text, 39), 39);
    EXPECT_EQ(std::u16string(text), std::u16string(want.begin(), want.end()));
    EXPECT_EQ(ZvGuidToString(g), want);
    GUID back;
    ASSERT_EQ(IIDFromString(text, &back), S_OK);
    EXPECT_TRUE(IsEqualGUID(back, g));
    LPOLESTR allocated = nullptr;
    ASSERT_EQ(StringFromCLSID(g, &allocated), S_OK);
    EXPECT_EQ(std::u16string(allocated), std::u16string(text));
    CoTaskMemFree(allocated);
    // Lower-case digits read the same.
    std::string lower = want;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_TRUE(ZvGuidFromString(lower.c_str(), &back));
    EXPECT_TRUE(IsEqualGUID(back, g));
  }
  OLECHAR shortBuffer[38];
  EXPECT_EQ(StringFromGUID2(guids[0], shortBuffer, 38), 0);
}

TEST(GuidTest, MalformedTextIsRefused) {
  const char* bad[] = {
      "6D1F3A10-2B4C-4E8A-9F01-112233445502",    // no braces
      "{6D1F3A10-2B4C-4E8A-9F01-112233445502",   // no closing brace
      "{6D1F3A10-2B4C-4E8A-9F01-1122334455021}", // too long
      "{6D1F3A10-2B4C-4E8A-9F0-1112233445502}",  // dash in the wrong place
      "{6D1F3A10-2B4C-4E8A-9F01-11223344550G}",  // not hex
      "{6D1F3A10-2B4C-4E8A-9F01 112233445502}",  // blank for a dash
      "",
  };
  for (const char* t : bad) {
    GUID g = {1, 2, 3, {4}};
    GUID untouched = g;
    EXPECT_FALSE(ZvGuidFromString(t, &g)) << t;
    EXPECT_TRUE(IsEqualGUID(g, untouched));
    std::u16string wide(t, t + std::strlen(t));
    EXPECT_EQ(IIDFromString(wide.c_str(), &g), E_INVALIDARG) << t;
    EXPECT_TRUE(IsEqualGUID(g, IID_NULL));
    if (t[0] == '{') {
      EXPECT_EQ(CLSIDFromString(wide.c_str(), &g), CO_E_CLASSSTRING) << t;
    }
  }
}

}  // namespace
