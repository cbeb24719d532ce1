// The component's module: the object map of its two classes, its resources and the
// four exports of an in-process server.
#include "com/ModuleResources.h"
#include "com/ZorvaneUploadCtl.h"
#include "com/ZorvaneUploadLib.h"
#include "platform/atl/AtlModule.h"

namespace {

// The receiver's class comes with the receiver engine; until then its class object
// refuses to make instances, while its registration entries are already written.
HRESULT createReceiver(IUnknown*, REFIID, void** ppv) {
  if (ppv != nullptr) *ppv = nullptr;
  return CLASS_E_CLASSNOTAVAILABLE;
}

BEGIN_OBJECT_MAP(ObjectMap)
OBJECT_ENTRY(CLSID_ZorvaneUpload, ZorvaneUploadCtl, kResRegistryControl){&CLSID_UploadRcv, kResRegistryReceiver,
                                                                         &createReceiver},
    END_OBJECT_MAP()

        UINT resourceCount() {
  UINT n = 0;
  ModuleResources::table(&n);
  return n;
}

}  // namespace

zvatl::CComModule g_module(ObjectMap, ModuleResources::table(nullptr), resourceCount());

ZVATL_DLL_EXPORTS(g_module)
