// The XString through which the COM members take BSTR arguments and hand out new BSTRs.
// Lives on the stack of one member call.
#pragma once

#include "core/XString.h"
#include "platform/com/OleAuto.h"

class XStringCom : public XString {
 public:
  XStringCom() = default;
  ~XStringCom() override;

  // The BSTR's code units as the UTF-16 form, zero units inside included; a null or
  // empty BSTR leaves the string empty.
  void setFromBstr(BSTR b);
  // A new BSTR the caller owns; an empty string gives an empty BSTR, never null
  // (unless the allocation fails).
  BSTR getBstr();
};
