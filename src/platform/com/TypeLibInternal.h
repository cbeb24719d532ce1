// Pieces shared by the table type library's files.
#pragma once

#include "platform/com/TypeLibTable.h"

namespace zvtl {

// ASCII table name against a UTF-16 name, without regard to ASCII case.
bool sameName(const char* tableName, LPCOLESTR name);
// A BSTR of an ASCII table text (null text: null BSTR).
BSTR asciiBstr(const char* text);
// ITypeInfo::Invoke over one interface table.
HRESULT invokeTableMember(const ZvInterfaceDesc& itf, void* instance, MEMBERID memid, WORD flags, DISPPARAMS* params,
                          VARIANT* result, EXCEPINFO* exception, UINT* argError);

}  // namespace zvtl
