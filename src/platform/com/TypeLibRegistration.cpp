/*
 * Writes and removes the registry entries that describe a type library and its automation
 * interfaces. Registration reads the library's attributes and documentation, writes the library's
 * keys first and then walks the type infos, adding an Interface key for those the automation
 * marshaller can serve. Removal goes the other way: interfaces that point back to this library and
 * version, then the version's key, then the library's key if it is empty. Both directions build
 * the version text with the same helper, so the keys and comparisons agree.
 */
#include "platform/com/TypeLibRegistration.h"

#include <string>

#include "platform/ZvConvert.h"
#include "platform/com/RegistryTools.h"

namespace {

// Lower-case hex without prefix or padding. The loop runs at least once, so 0 gives "0", and 0x409
// gives "409".
std::string hexText(unsigned v) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  do {
    s.insert(s.begin(), digits[v & 15]);
    v >>= 4;
  } while (v != 0);
  return s;
}

// Both halves are hexadecimal: version 1, 10 becomes "1.a".
std::string versionText(WORD major, WORD minor) { return hexText(major) + "." + hexText(minor); }

// A null BSTR counts as empty text and succeeds; false means the conversion failed.
bool utf8Of(BSTR s, std::string& out) {
  out.clear();
  return s == nullptr || ZvBstrToUtf8(s, out);
}

// Frees a BSTR at scope end. The address operator exposes the raw pointer for use as an out
// parameter and does not free an earlier string, so pass each object to one call only.
class Bstr {
 public:
  ~Bstr() { SysFreeString(s_); }
  BSTR* operator&() { return &s_; }
  BSTR get() const { return s_; }

 private:
  BSTR s_ = nullptr;
};

// Folds every Win32 error into TYPE_E_REGISTRYACCESS; the original code is lost here.
HRESULT fail(LONG rc) { return rc == ERROR_SUCCESS ? S_OK : TYPE_E_REGISTRYACCESS; }

}  // namespace

HRESULT RegisterTypeLib(ITypeLib* lib, LPCOLESTR fullPath, LPCOLESTR helpDir) {
  if (lib == nullptr || fullPath == nullptr) return E_INVALIDARG;
  std::string path, help;
  if (!zvplat::utf16ToUtf8(fullPath, path) || (helpDir != nullptr && !zvplat::utf16ToUtf8(helpDir, help)))
    return E_INVALIDARG;
  if (helpDir == nullptr) {
    // Without a help folder, "/opt/app/lib.tlb" yields "/opt/app", and a path without a slash
    // yields an empty text.
    size_t slash = path.find_last_of('/');
    help = slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
  TLIBATTR* attr = nullptr;
  HRESULT hr = lib->GetLibAttr(&attr);
  if (FAILED(hr)) return hr;
  // The attributes are copied so that the library's block can be given back at once, before any of
  // the early returns below.
  TLIBATTR a = *attr;
  lib->ReleaseTLibAttr(attr);

  Bstr name, doc;
  hr = lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr);
  if (FAILED(hr)) return hr;
  std::string title;
  if (!utf8Of(doc.get() != nullptr ? doc.get() : name.get(), title)) return E_INVALIDARG;

  std::string libid = ZvGuidToString(a.guid);
  std::string version = versionText(a.wMajorVerNum, a.wMinorVerNum);
  std::string base = "TypeLib\\" + libid + "\\" + version;
  // Each write runs only if the one before succeeded. Keys written before a failure stay in place.
  hr = fail(zvcomreg::writeString(HKEY_CLASSES_ROOT, base, nullptr, title.c_str()));
  if (SUCCEEDED(hr))
    hr = fail(zvcomreg::writeString(HKEY_CLASSES_ROOT, base + "\\" + hexText(a.lcid) + "\\win32", nullptr,
                                    path.c_str()));
  if (SUCCEEDED(hr))
    hr = fail(zvcomreg::writeString(HKEY_CLASSES_ROOT, base + "\\FLAGS", nullptr, std::to_string(a.wLibFlags).c_str()));
  if (SUCCEEDED(hr)) hr = fail(zvcomreg::writeString(HKEY_CLASSES_ROOT, base + "\\HELPDIR", nullptr, help.c_str()));
  if (FAILED(hr)) return hr;

  UINT count = lib->GetTypeInfoCount();
  for (UINT i = 0; i < count; ++i) {
    ITypeInfo* info = nullptr;
    if (FAILED(hr = lib->GetTypeInfo(i, &info))) return hr;
    TYPEATTR* ta = nullptr;
    hr = info->GetTypeAttr(&ta);
    if (FAILED(hr)) {
      info->Release();
      return hr;
    }
    TYPEKIND kind = ta->typekind;
    WORD flags = ta->wTypeFlags;
    GUID iid = ta->guid;
    // The needed fields were copied out above, because ta is invalid after this call.
    info->ReleaseTypeAttr(ta);
    Bstr typeName;
    hr = info->GetDocumentation(MEMBERID_NIL, &typeName, nullptr, nullptr, nullptr);
    info->Release();
    if (FAILED(hr)) return hr;
    // Plain custom interfaces are skipped: without the dual or OLE-automation flag the automation
    // marshaller does not apply to them.
    bool automation = kind == TKIND_DISPATCH ||
                      (kind == TKIND_INTERFACE && (flags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION)) != 0);
    if (!automation) continue;
    std::string text;
    if (!utf8Of(typeName.get(), text)) return E_INVALIDARG;
    std::string key = "Interface\\" + ZvGuidToString(iid);
    std::string proxy = ZvGuidToString(kind == TKIND_DISPATCH ? CLSID_PSDispatch : CLSID_PSOAInterface);
    hr = fail(zvcomreg::writeString(HKEY_CLASSES_ROOT, key, nullptr, text.c_str()));
    if (SUCCEEDED(hr)) hr = fail(zvcomreg::writeString(HKEY_CLASSES_ROOT, key + "\\ProxyStubClsid", nullptr, proxy.c_str()));
    if (SUCCEEDED(hr))
      hr = fail(zvcomreg::writeString(HKEY_CLASSES_ROOT, key + "\\ProxyStubClsid32", nullptr, proxy.c_str()));
    if (SUCCEEDED(hr)) hr = fail(zvcomreg::writeString(HKEY_CLASSES_ROOT, key + "\\TypeLib", nullptr, libid.c_str()));
    if (SUCCEEDED(hr))
      hr = fail(zvcomreg::writeString(HKEY_CLASSES_ROOT, key + "\\TypeLib", "Version", version.c_str()));
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT UnRegisterTypeLib(REFGUID libidGuid, WORD major, WORD minor, LCID, SYSKIND) {
  std::string libid = ZvGuidToString(libidGuid);
  std::string version = versionText(major, minor);
  std::string libKey = "TypeLib\\" + libid;
  // This test comes first so that an unregistered version changes nothing.
  if (!zvcomreg::keyExists(HKEY_CLASSES_ROOT, libKey + "\\" + version)) return TYPE_E_REGISTRYACCESS;
  HRESULT hr = S_OK;
  // subkeys returns a finished list, so deleting keys inside the loop does not disturb the
  // iteration.
  for (const std::string& iid : zvcomreg::subkeys(HKEY_CLASSES_ROOT, "Interface")) {
    std::string key = "Interface\\" + iid;
    std::string owner, ownerVersion;
    if (!zvcomreg::readString(HKEY_CLASSES_ROOT, key + "\\TypeLib", nullptr, owner)) continue;
    GUID ownerGuid;
    // The GUIDs are compared in binary form, so differences in the letter case of the stored text
    // do not matter.
    if (!ZvGuidFromString(owner.c_str(), &ownerGuid) || !IsEqualGUID(ownerGuid, libidGuid)) continue;
    // An interface since registered for another version is left alone. One without a Version value
    // is treated as belonging to this version.
    if (zvcomreg::readString(HKEY_CLASSES_ROOT, key + "\\TypeLib", "Version", ownerVersion) && ownerVersion != version)
      continue;
    // A failure is remembered but does not stop the loop, so as much as possible is removed.
    if (zvcomreg::deleteTree(HKEY_CLASSES_ROOT, key) != ERROR_SUCCESS) hr = TYPE_E_REGISTRYACCESS;
  }
  if (zvcomreg::deleteTree(HKEY_CLASSES_ROOT, libKey + "\\" + version) != ERROR_SUCCESS) hr = TYPE_E_REGISTRYACCESS;
  // Other registered versions are subkeys here, and they keep the library's key alive.
  if (zvcomreg::keyIsEmpty(HKEY_CLASSES_ROOT, libKey) && zvcomreg::deleteTree(HKEY_CLASSES_ROOT, libKey) != ERROR_SUCCESS)
    hr = TYPE_E_REGISTRYACCESS;
  return hr;
}
