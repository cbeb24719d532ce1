#include "platform/com/OleControl.h"

#include <cstdlib>

#include "platform/ZvConvert.h"
#include "platform/com/RegistryTools.h"

HRESULT OleRegGetMiscStatus(REFCLSID clsid, DWORD aspect, DWORD* status) {
  if (status == nullptr) return E_POINTER;
  *status = 0;
  std::string key = "CLSID\\" + ZvGuidToString(clsid);
  if (!zvcomreg::keyExists(HKEY_CLASSES_ROOT, key)) return REGDB_E_CLASSNOTREG;
  std::string text;
  if (!zvcomreg::readString(HKEY_CLASSES_ROOT, key + "\\MiscStatus\\" + std::to_string(aspect), nullptr, text) &&
      !zvcomreg::readString(HKEY_CLASSES_ROOT, key + "\\MiscStatus", nullptr, text))
    return S_OK;
  *status = static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 10));
  return S_OK;
}

HRESULT OleRegGetUserType(REFCLSID clsid, DWORD, LPOLESTR* userType) {
  if (userType == nullptr) return E_POINTER;
  *userType = nullptr;
  std::string text;
  std::u16string wide;
  if (!zvcomreg::readString(HKEY_CLASSES_ROOT, "CLSID\\" + ZvGuidToString(clsid), nullptr, text) ||
      !zvplat::utf8ToUtf16(text, wide))
    return REGDB_E_CLASSNOTREG;
  *userType = ZvCoTaskStrDup(wide.c_str());
  return *userType == nullptr ? E_OUTOFMEMORY : S_OK;
}
