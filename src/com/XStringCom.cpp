#include "com/XStringCom.h"

XStringCom::~XStringCom() = default;

void XStringCom::setFromBstr(BSTR b) {
  clear();
  const UINT n = b == nullptr ? 0 : SysStringLen(b);
  if (n == 0) return;
  static const uint8_t kZeroUnit[2] = {0, 0};
  utf16.clear();
  // A BSTR's length prefix is 32 bits of bytes, so 2n fits.
  utf16.append(b, n * 2u);
  utf16.append(kZeroUnit, 2);
  ansi.clear();
  utf8.clear();
  utf16Valid = utf16.getSize() == n * 2u + 2u;
  ansiValid = utf8Valid = false;
  ansiState = 0;
  if (!utf16Valid) clear();  // out of memory: keep a consistent empty string
}

BSTR XStringCom::getBstr() {
  const char16_t* units = getUnicode();
  const uint32_t size = utf16.getSize();
  const uint32_t n = size >= 2 ? size / 2 - 1 : 0;
  if (n == 0) return SysAllocStringLen(u"", 0);
  return SysAllocStringLen(units, n);
}
