// BSTR blocks: [DWORD byte count][text bytes][two NUL bytes], the BSTR
// pointing just past the count.
#include <cstring>

#include "platform/WinKernel.h"
#include "platform/ZvConvert.h"
#include "platform/com/OleAuto.h"

namespace {

const uint64_t kMaxBytes = 0x7FFFFFF0u;

BSTR allocBytes(const void* bytes, uint64_t byteCount) {
  if (byteCount > kMaxBytes) return nullptr;
  BYTE* block = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(byteCount) + 6));
  if (block == nullptr) return nullptr;
  DWORD count = static_cast<DWORD>(byteCount);
  std::memcpy(block, &count, 4);
  if (bytes != nullptr)
    std::memcpy(block + 4, bytes, static_cast<size_t>(byteCount));
  else
    std::memset(block + 4, 0, static_cast<size_t>(byteCount));
  block[4 + byteCount] = 0;
  block[5 + byteCount] = 0;
  return reinterpret_cast<BSTR>(block + 4);
}

BYTE* blockOf(BSTR text) { return reinterpret_cast<BYTE*>(text) - 4; }

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  return allocBytes(text, uint64_t(zvplat::utf16Length(text)) * 2);
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) { return allocBytes(text, uint64_t(length) * 2); }

BSTR SysAllocStringByteLen(LPCSTR bytes, UINT length) { return allocBytes(bytes, length); }

INT SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length) {
  if (target == nullptr) return FALSE;
  // The new text may lie inside the old one, so copy before freeing.
  BSTR fresh = SysAllocStringLen(text, length);
  if (fresh == nullptr) return FALSE;
  SysFreeString(*target);
  *target = fresh;
  return TRUE;
}

INT SysReAllocString(BSTR* target, const OLECHAR* text) {
  if (target == nullptr) return FALSE;
  if (text == nullptr) {
    SysFreeString(*target);
    *target = nullptr;
    return TRUE;
  }
  size_t n = zvplat::utf16Length(text);
  if (n > kMaxBytes / 2) return FALSE;
  return SysReAllocStringLen(target, text, static_cast<UINT>(n));
}

void SysFreeString(BSTR text) {
  if (text != nullptr) HeapFree(GetProcessHeap(), 0, blockOf(text));
}

UINT SysStringByteLen(BSTR text) {
  if (text == nullptr) return 0;
  DWORD count;
  std::memcpy(&count, blockOf(text), 4);
  return count;
}

UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / 2; }

BSTR ZvSysAllocStringUtf8(const char* utf8) {
  if (utf8 == nullptr) return nullptr;
  std::u16string wide;
  if (!zvplat::utf8ToUtf16(utf8, wide)) return nullptr;
  if (wide.size() > kMaxBytes / 2) return nullptr;
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

bool ZvBstrToUtf8(BSTR text, std::string& utf8) {
  return zvplat::utf16ToUtf8(std::u16string_view(text == nullptr ? u"" : text, SysStringLen(text)), utf8);
}
