#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/PlatformTestUtil.h"
#include "platform/atl/AtlRegistrar.h"
#include "platform/com/RegistryTools.h"

namespace {

using zvatl::CRegObject;

const char kScript[] = R"(
HKCR
{
  Demo.Thing = s 'A ''quoted'' name'
  {
    CLSID = s '{0A0B0C0D-1111-2222-3333-444455556666}'
  }
  NoRemove CLSID
  {
    ForceRemove {0A0B0C0D-1111-2222-3333-444455556666} = s 'Thing'
    {
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Both'
      }
      'Empty Key'
      Numbers
      {
        val Count = d 42
        val Hex = d '0x1F'
        val Blob = b '00ff10'
      }
    }
  }
}
HKEY_CURRENT_USER
{
  NoRemove Software
  {
    Demo = s '100%%'
  }
}
)";

class RegistrarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hive = dir.file("registry");
    setenv("ZORVANE_REGISTRY", hive.c_str(), 1);
    ASSERT_EQ(zvcomreg::writeString(HKEY_CLASSES_ROOT, "CLSID", nullptr, nullptr), ERROR_SUCCESS);
    registrar.AddReplacement("MODULE", "/opt/it's here/lib.so");
  }
  void TearDown() override { unsetenv("ZORVANE_REGISTRY"); }
  std::string hiveText() {
    std::ifstream in(hive);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string text(HKEY root, const std::string& path, const char* name = nullptr) {
    std::string s;
    return zvcomreg::readString(root, path, name, s) ? s : "<missing>";
  }
  std::string raw(const std::string& path, const char* name, DWORD& type) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "<missing>";
    BYTE buf[64];
    DWORD size = sizeof buf;
    LONG rc = RegQueryValueExA(key, name, nullptr, &type, buf, &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? std::string(reinterpret_cast<char*>(buf), size) : "<missing>";
  }

  zvtest::TempDir dir;
  std::string hive;
  CRegObject registrar;
  const std::string cls = "CLSID\\{0A0B0C0D-1111-2222-3333-444455556666}";
};

TEST_F(RegistrarTest, RegistersKeysAndValuesOfEveryType) {
  ASSERT_EQ(registrar.StringRegister(kScript), S_OK) << registrar.LastError();
  EXPECT_EQ(text(HKEY_CLASSES_ROOT, "Demo.Thing"), "A 'quoted' name");
  EXPECT_EQ(text(HKEY_CLASSES_ROOT, "Demo.Thing\\CLSID"), "{0A0B0C0D-1111-2222-3333-444455556666}");
  EXPECT_EQ(text(HKEY_CLASSES_ROOT, cls), "Thing");
  EXPECT_EQ(text(HKEY_CLASSES_ROOT, cls + "\\InprocServer32"), "/opt/it's here/lib.so");
  EXPECT_EQ(text(HKEY_CLASSES_ROOT, cls + "\\InprocServer32", "ThreadingModel"), "Both");
  EXPECT_TRUE(zvcomreg::keyIsEmpty(HKEY_CLASSES_ROOT, cls + "\\Empty Key"));
  DWORD type = 0;
  EXPECT_EQ(raw(cls + "\\Numbers", "Count", type), std::string("\x2A\0\0\0", 4));
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(raw(cls + "\\Numbers", "Hex", type), std::string("\x1F\0\0\0", 4));
  EXPECT_EQ(raw(cls + "\\Numbers", "Blob", type), std::string("\x00\xFF\x10", 3));
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(raw(cls, nullptr, type), std::string("Thing\0", 6));
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(text(HKEY_CURRENT_USER, "Software\\Demo"), "100%");
}

TEST_F(RegistrarTest, RemovalKeepsWhatOthersAddedAndWhatIsMarkedNoRemove) {
  ASSERT_EQ(zvcomreg::writeString(HKEY_CURRENT_USER, "Software\\Vendor", nullptr, "theirs"), ERROR_SUCCESS);
  ASSERT_EQ(registrar.StringRegister(kScript), S_OK) << registrar.LastError();
  ASSERT_EQ(zvcomreg::writeString(HKEY_CLASSES_ROOT, "Demo.Thing\\Foreign", nullptr, "x"), ERROR_SUCCESS);
  ASSERT_EQ(zvcomreg::writeString(HKEY_CLASSES_ROOT, "Demo.Thing", "Other", "kept"), ERROR_SUCCESS);
  ASSERT_EQ(zvcomreg::writeString(HKEY_CLASSES_ROOT, cls + "\\Foreign", nullptr, "gone"), ERROR_SUCCESS);
  ASSERT_EQ(registrar.StringUnregister(kScript), S_OK) << registrar.LastError();
  // A plain key loses what the script gave it and stays for what others put there.
  EXPECT_EQ(text(HKEY_CLASSES_ROOT, "Demo.Thing\\Foreign"), "x");
  EXPECT_EQ(text(HKEY_CLASSES_ROOT, "Demo.Thing", "Other"), "kept");
  EXPECT_EQ(text(HKEY_CLASSES_ROOT, "Demo.Thing"), "<missing>");
  EXPECT_FALSE(zvcomreg::keyExists(HKEY_CLASSES_ROOT, "Demo.Thing\\CLSID"));
  // A ForceRemove key goes whole; a NoRemove key stays.
  EXPECT_FALSE(zvcomreg::keyExists(HKEY_CLASSES_ROOT, cls));
  EXPECT_TRUE(zvcomreg::keyExists(HKEY_CLASSES_ROOT, "CLSID"));
  EXPECT_FALSE(zvcomreg::keyExists(HKEY_CURRENT_USER, "Software\\Demo"));
  EXPECT_EQ(text(HKEY_CURRENT_USER, "Software\\Vendor"), "theirs");
  // Removing again finds nothing and is no error.
  EXPECT_EQ(registrar.StringUnregister(kScript), S_OK);
}

TEST_F(RegistrarTest, ForceRemoveReplacesTheOldTreeAndDeleteRemovesOne) {
  ASSERT_EQ(zvcomreg::writeString(HKEY_CLASSES_ROOT, cls + "\\Stale\\Deep", nullptr, "old"), ERROR_SUCCESS);
  ASSERT_EQ(zvcomreg::writeString(HKEY_CLASSES_ROOT, "Old\\Tree\\Deep", nullptr, "old"), ERROR_SUCCESS);
  ASSERT_EQ(registrar.StringRegister(kScript), S_OK) << registrar.LastError();
  EXPECT_FALSE(zvcomreg::keyExists(HKEY_CLASSES_ROOT, cls + "\\Stale"));
  EXPECT_EQ(text(HKEY_CLASSES_ROOT, cls), "Thing");
  ASSERT_EQ(registrar.StringRegister("HKCR { Delete Old { Tree = s 'ignored' } }"), S_OK) << registrar.LastError();
  EXPECT_FALSE(zvcomreg::keyExists(HKEY_CLASSES_ROOT, "Old"));
}

TEST_F(RegistrarTest, FaultyScriptsChangeNothingAndSayWhere) {
  ASSERT_EQ(registrar.StringRegister(kScript), S_OK);
  const std::string before = hiveText();
  struct Case {
    const char* script;
    const char* error;
  };
  const Case cases[] = {
      {"HKCR\n{\n  a = s 'open\n}", "line 3: unterminated quoted text"},
      {"HKCR { a = q 'x' }", "line 1: unknown value type 'q'"},
      {"HKXX { a }", "line 1: expected a root key, not 'HKXX'"},
      {"HKCR { a = s '%NOPE%' }", "line 1: no replacement for %NOPE%"},
      {"HKCR { a = s 'x%' }", "line 1: '%' without its closing '%'"},
      {"HKCR\n{\n  a\n  {\n    b\n}", "line 6: missing '}' of HKCR"},
      {"HKCR { a { b ", "line 1: missing '}' of key a"},
      {"HKCR { a = d 'zz' }", "line 1: bad number 'zz'"},
      {"HKCR { a = d 4294967296 }", "line 1: number out of range '4294967296'"},
      {"HKCR { a = b 'abc' }", "line 1: odd count of hex digits"},
      {"HKCR { a\\b }", "line 1: bad key name 'a\\b'"},
      {"HKCR { val x = s 'y' }", "line 1: a value belongs inside a key, not under a root"},
      {"HKCR { a { val x s 'y' } }", "line 1: expected '=' after value x"},
      {"HKCR { = s 'y' }", "line 1: expected a key name"},
      {"HKCR a", "line 1: expected '{' after HKCR"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(registrar.StringRegister(c.script), DISP_E_EXCEPTION) << c.script;
    EXPECT_EQ(registrar.LastError(), c.error) << c.script;
    EXPECT_EQ(registrar.StringUnregister(c.script), DISP_E_EXCEPTION) << c.script;
  }
  EXPECT_EQ(hiveText(), before);
}

}  // namespace
