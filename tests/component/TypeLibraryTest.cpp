// The type library as a client reads it through ITypeLib and ITypeInfo: ZORVANEUPLOADLib
// 1.0 with IZorvaneUpload (48 members), _IZorvaneUploadEvents (2) and IUploadRcv (23),
// their dispatch identifiers, argument types, directions and help strings, and the two
// coclasses. The expected rows are the published interface, written out here.
#include <gtest/gtest.h>

#include <sstream>

#include "component/ComponentHost.h"

namespace {

// Members in function-table order: dispid, kind (F method, G get, P put), name, and the
// parameters as "type:direction" words (in, out, ret for [out,retval]).
struct Row {
  DISPID id;
  char kind;
  const char* name;
  const char* params;
};

const Row kUploadRows[] = {
    {1, 'F', "SleepMs", "I4:in"},
    {2, 'G', "Version", "BSTR:ret"},
    {3, 'G', "LastErrorText", "BSTR:ret"},
    {4, 'G', "LastErrorXml", "BSTR:ret"},
    {5, 'G', "LastErrorHtml", "BSTR:ret"},
    {6, 'F', "SaveLastError", "BSTR:in I4:ret"},
    {7, 'G', "HeartbeatMs", "I4:ret"},
    {7, 'P', "HeartbeatMs", "I4:in"},
    {8, 'G', "ChunkSize", "I4:ret"},
    {8, 'P', "ChunkSize", "I4:in"},
    {9, 'G', "IdleTimeoutMs", "I4:ret"},
    {9, 'P', "IdleTimeoutMs", "I4:in"},
    {10, 'G', "UploadInProgress", "I4:ret"},
    {11, 'G', "UploadSuccess", "I4:ret"},
    {12, 'F', "AddParam", "BSTR:in BSTR:in"},
    {13, 'F', "AddFileReference", "BSTR:in BSTR:in"},
    {14, 'G', "Port", "I4:ret"},
    {14, 'P', "Port", "I4:in"},
    {15, 'G', "Hostname", "BSTR:ret"},
    {15, 'P', "Hostname", "BSTR:in"},
    {16, 'G', "Path", "BSTR:ret"},
    {16, 'P', "Path", "BSTR:in"},
    {17, 'F', "BlockingUpload", "I4:ret"},
    {18, 'F', "UploadToMemory", "VARIANT:ret"},
    {19, 'F', "BeginUpload", "I4:ret"},
    {20, 'F', "AbortUpload", ""},
    {21, 'G', "ResponseStatus", "I4:ret"},
    {22, 'G', "ResponseHeader", "BSTR:ret"},
    {23, 'G', "ResponseBody", "VARIANT:ret"},
    {24, 'F', "VariantToString", "VARIANT:in BSTR:in BSTR:ret"},
    {25, 'F', "AddCustomHeader", "BSTR:in BSTR:in"},
    {26, 'G', "TotalUploadSize", "I4:ret"},
    {27, 'G', "NumBytesSent", "I4:ret"},
    {28, 'G', "PercentUploaded", "I4:ret"},
    {29, 'G', "ProxyPort", "I4:ret"},
    {29, 'P', "ProxyPort", "I4:in"},
    {30, 'G', "ProxyDomain", "BSTR:ret"},
    {30, 'P', "ProxyDomain", "BSTR:in"},
    {31, 'G', "Login", "BSTR:ret"},
    {31, 'P', "Login", "BSTR:in"},
    {32, 'G', "Password", "BSTR:ret"},
    {32, 'P', "Password", "BSTR:in"},
    {33, 'G', "ProxyLogin", "BSTR:ret"},
    {33, 'P', "ProxyLogin", "BSTR:in"},
    {34, 'G', "ProxyPassword", "BSTR:ret"},
    {34, 'P', "ProxyPassword", "BSTR:in"},
    {35, 'G', "Ssl", "I4:ret"},
    {35, 'P', "Ssl", "I4:in"},
};

const Row kEventRows[] = {
    {1, 'F', "Heartbeat", "I4:out"},
    {2, 'F', "PercentDone", "I4:in I4:out"},
};

const Row kReceiverRows[] = {
    {0x60020000, 'F', "OnStartPage", "UNKNOWN:in"},
    {0x60020001, 'F', "OnEndPage", ""},
    {1, 'F', "Consume", "I4:ret"},
    {2, 'G', "UploadDir", "BSTR:ret"},
    {2, 'P', "UploadDir", "BSTR:in"},
    {3, 'G', "NumFilesReceived", "I4:ret"},
    {4, 'F', "GetFilename", "I4:in BSTR:ret"},
    {5, 'F', "GetFileData", "I4:in VARIANT:ret"},
    {6, 'F', "GetFileSize", "I4:in I4:ret"},
    {7, 'G', "SizeLimitKB", "I4:ret"},
    {7, 'P', "SizeLimitKB", "I4:in"},
    {8, 'G', "NumParams", "I4:ret"},
    {9, 'F', "GetParam", "BSTR:in BSTR:ret"},
    {10, 'F', "GetParamName", "I4:in BSTR:ret"},
    {11, 'F', "GetParamValue", "I4:in BSTR:ret"},
    {12, 'G', "LastErrorText", "BSTR:ret"},
    {13, 'G', "LastErrorHtml", "BSTR:ret"},
    {14, 'G', "LastErrorXml", "BSTR:ret"},
    {15, 'F', "SaveLastError", "BSTR:in I4:ret"},
    {16, 'G', "IdleTimeoutMs", "I4:ret"},
    {16, 'P', "IdleTimeoutMs", "I4:in"},
    {17, 'G', "SaveToUploadDir", "I4:ret"},
    {17, 'P', "SaveToUploadDir", "I4:in"},
};

const char* vtName(VARTYPE vt) {
  switch (vt) {
    case VT_I4:
      return "I4";
    case VT_BSTR:
      return "BSTR";
    case VT_VARIANT:
      return "VARIANT";
    case VT_UNKNOWN:
      return "UNKNOWN";
    default:
      return "?";
  }
}

// The parameters of a FUNCDESC in the rows' notation.
std::string describeParams(const FUNCDESC* fd) {
  std::ostringstream out;
  for (SHORT i = 0; i < fd->cParams; ++i) {
    const ELEMDESC& e = fd->lprgelemdescParam[i];
    const USHORT flags = e.paramdesc.wParamFlags;
    const TYPEDESC* t = &e.tdesc;
    std::string dir = "in";
    if (flags & PARAMFLAG_FOUT) {
      dir = (flags & PARAMFLAG_FRETVAL) ? "ret" : "out";
      if (t->vt != VT_PTR) return "out parameter not a pointer";
      t = t->lptdesc;
    } else if (flags != PARAMFLAG_FIN) {
      return "bad flags";
    }
    if (i > 0) out << ' ';
    out << vtName(t->vt) << ':' << dir;
  }
  return out.str();
}

std::string docString(ITypeInfo* info, MEMBERID id, std::string* name = nullptr) {
  BSTR n = nullptr, doc = nullptr;
  if (FAILED(info->GetDocumentation(id, &n, &doc, nullptr, nullptr))) return "<none>";
  if (name != nullptr) *name = comtest::utf8(n);
  std::string d = doc == nullptr ? "<null>" : comtest::utf8(doc);
  SysFreeString(n);
  SysFreeString(doc);
  return d;
}

void checkInterface(ITypeLib* lib, REFIID iid, const char* name, const char* help, TYPEKIND kind, WORD flags,
                    const Row* rows, size_t count, bool pageHooksWithoutHelp = false) {
  SCOPED_TRACE(name);
  ITypeInfo* info = nullptr;
  ASSERT_EQ(lib->GetTypeInfoOfGuid(iid, &info), S_OK);
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
  EXPECT_EQ(attr->typekind, kind);
  EXPECT_EQ(attr->cFuncs, count);
  EXPECT_EQ(attr->wTypeFlags & flags, flags);
  std::string gotName;
  EXPECT_EQ(docString(info, MEMBERID_NIL, &gotName), help);
  EXPECT_EQ(gotName, name);
  const size_t n = std::min<size_t>(attr->cFuncs, count);
  for (size_t i = 0; i < n; ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    FUNCDESC* fd = nullptr;
    ASSERT_EQ(info->GetFuncDesc(static_cast<UINT>(i), &fd), S_OK);
    EXPECT_EQ(fd->memid, row.id);
    const INVOKEKIND kindWanted = row.kind == 'F'   ? INVOKE_FUNC
                                  : row.kind == 'G' ? INVOKE_PROPERTYGET
                                                    : INVOKE_PROPERTYPUT;
    EXPECT_EQ(fd->invkind, kindWanted);
    EXPECT_EQ(describeParams(fd), row.params);
    if (kind == TKIND_INTERFACE) {
      // Slots after IUnknown's three and IDispatch's four.
      EXPECT_EQ(fd->oVft, static_cast<SHORT>((7 + i) * sizeof(void*)));
    }
    std::string memberName;
    const std::string doc = docString(info, fd->memid, &memberName);
    EXPECT_EQ(memberName, row.name);
    if (pageHooksWithoutHelp && row.id >= 0x60020000) {
      EXPECT_EQ(doc, "<null>");
    } else {
      EXPECT_EQ(doc, std::string(row.kind == 'F' ? "method " : "property ") + row.name);
    }
    info->ReleaseFuncDesc(fd);
  }
  info->ReleaseTypeAttr(attr);
  info->Release();
}

}  // namespace

TEST(TypeLibrary, DescribesTheLibraryItsInterfacesAndClasses) {
  IDispatch* control = comtest::createControl();
  ASSERT_NE(control, nullptr);
  ITypeInfo* info = nullptr;
  ASSERT_EQ(control->GetTypeInfo(0, 0, &info), S_OK);
  ITypeLib* lib = nullptr;
  UINT index = 0;
  ASSERT_EQ(info->GetContainingTypeLib(&lib, &index), S_OK);
  info->Release();

  TLIBATTR* la = nullptr;
  ASSERT_EQ(lib->GetLibAttr(&la), S_OK);
  EXPECT_TRUE(IsEqualGUID(la->guid, LIBID_ZORVANEUPLOADLib));
  EXPECT_EQ(la->wMajorVerNum, 1);
  EXPECT_EQ(la->wMinorVerNum, 0);
  lib->ReleaseTLibAttr(la);
  BSTR name = nullptr, doc = nullptr;
  ASSERT_EQ(lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr), S_OK);
  EXPECT_EQ(comtest::utf8(name), "ZORVANEUPLOADLib");
  EXPECT_EQ(comtest::utf8(doc), "Zorvane Upload");
  SysFreeString(name);
  SysFreeString(doc);
  EXPECT_EQ(lib->GetTypeInfoCount(), 5u);

  const WORD dual = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION | TYPEFLAG_FDISPATCHABLE;
  checkInterface(lib, IID_IZorvaneUpload, "IZorvaneUpload", "IZorvaneUpload Interface", TKIND_INTERFACE, dual,
                 kUploadRows, sizeof kUploadRows / sizeof kUploadRows[0]);
  checkInterface(lib, DIID__IZorvaneUploadEvents, "_IZorvaneUploadEvents", "_IZorvaneUploadEvents Interface",
                 TKIND_DISPATCH, 0, kEventRows, sizeof kEventRows / sizeof kEventRows[0]);
  checkInterface(lib, IID_IUploadRcv, "IUploadRcv", "IUploadRcv Interface", TKIND_INTERFACE, dual, kReceiverRows,
                 sizeof kReceiverRows / sizeof kReceiverRows[0], true);

  struct Coclass {
    const CLSID* clsid;
    const char* name;
    const char* help;
    std::vector<std::pair<const IID*, INT>> impls;
  } classes[] = {
      {&CLSID_ZorvaneUpload,
       "ZorvaneUpload",
       "Zorvane Upload",
       {{&IID_IZorvaneUpload, IMPLTYPEFLAG_FDEFAULT},
        {&DIID__IZorvaneUploadEvents, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}}},
      {&CLSID_UploadRcv, "UploadRcv", "Zorvane Upload Receiver", {{&IID_IUploadRcv, IMPLTYPEFLAG_FDEFAULT}}},
  };
  for (const Coclass& c : classes) {
    SCOPED_TRACE(c.name);
    ITypeInfo* ci = nullptr;
    ASSERT_EQ(lib->GetTypeInfoOfGuid(*c.clsid, &ci), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(ci->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->typekind, TKIND_COCLASS);
    EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FCANCREATE);
    ASSERT_EQ(attr->cImplTypes, c.impls.size());
    std::string n;
    EXPECT_EQ(docString(ci, MEMBERID_NIL, &n), c.help);
    EXPECT_EQ(n, c.name);
    for (UINT i = 0; i < attr->cImplTypes; ++i) {
      INT flags = 0;
      EXPECT_EQ(ci->GetImplTypeFlags(i, &flags), S_OK);
      EXPECT_EQ(flags, c.impls[i].second);
      HREFTYPE ref = 0;
      ASSERT_EQ(ci->GetRefTypeOfImplType(i, &ref), S_OK);
      ITypeInfo* ii = nullptr;
      ASSERT_EQ(ci->GetRefTypeInfo(ref, &ii), S_OK);
      TYPEATTR* ia = nullptr;
      ASSERT_EQ(ii->GetTypeAttr(&ia), S_OK);
      EXPECT_TRUE(IsEqualGUID(ia->guid, *c.impls[i].first));
      ii->ReleaseTypeAttr(ia);
      ii->Release();
    }
    ci->ReleaseTypeAttr(attr);
    ci->Release();
  }
  lib->Release();
  control->Release();
}

TEST(TypeLibrary, TheRegisteredLibraryPointsAtTheModule) {
  const std::string libKey = "TypeLib\\" + ZvGuidToString(LIBID_ZORVANEUPLOADLib) + "\\1.0";
  std::string value;
  ASSERT_TRUE(comtest::readClassesString(libKey, nullptr, value));
  EXPECT_EQ(value, "Zorvane Upload");
  ASSERT_TRUE(comtest::readClassesString(libKey + "\\0\\win32", nullptr, value));
  EXPECT_EQ(comtest::runRealpath(value), comtest::runRealpath(comtest::componentPath()));
  for (const IID* iid : {&IID_IZorvaneUpload, &DIID__IZorvaneUploadEvents, &IID_IUploadRcv}) {
    const std::string k = "Interface\\" + ZvGuidToString(*iid) + "\\TypeLib";
    ASSERT_TRUE(comtest::readClassesString(k, nullptr, value)) << k;
    EXPECT_EQ(value, ZvGuidToString(LIBID_ZORVANEUPLOADLib));
  }
}
