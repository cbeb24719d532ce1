/*
 * Finds type information by GUID in the current module's type library, and fails when there is no
 * module.
 */
#include "platform/atl/AtlDispatch.h"

namespace zvatl {

HRESULT ModuleTypeInfo(REFGUID guid, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  CComModule* module = CurrentModule();
  if (module == nullptr) return TYPE_E_LIBNOTREGISTERED;
  return module->GetTypeInfoOfGuid(guid, info);
}

}  // namespace zvatl
