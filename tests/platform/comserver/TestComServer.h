// Interfaces and identifiers of the small COM server the platform tests
// build as a shared library (TestComServer.cxx) and load through the registry.
#pragma once

#include "platform/com/ComBase.h"
#include "platform/com/Dispatch.h"

inline constexpr GUID LIBID_TestWidgetLib = {
    0x6D1F3A10, 0x2B4C, 0x4E8A, {0x9F, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x01}};
inline constexpr CLSID CLSID_TestWidget = {
    0x6D1F3A10, 0x2B4C, 0x4E8A, {0x9F, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02}};
inline constexpr IID IID_ITestWidget = {0x6D1F3A10, 0x2B4C, 0x4E8A, {0x9F, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x03}};
inline constexpr IID DIID__ITestWidgetEvents = {
    0x6D1F3A10, 0x2B4C, 0x4E8A, {0x9F, 0x01, 0x11, 0x22, 0x33, 0x44, 0x55, 0x04}};

// dispids: Add 1, Name 2, Describe 3, Ratio 4, Enabled 5, FireTicks 6,
// Echo 7, Fail 8, Bytes 9, ObjectCount 10.
struct ITestWidget : IDispatch {
  virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT put_Name(BSTR name) = 0;
  // The value as text (VariantChangeType with VARIANT_ALPHABOOL).
  virtual HRESULT Describe(VARIANT value, BSTR* text) = 0;
  virtual HRESULT get_Ratio(DOUBLE* ratio) = 0;
  virtual HRESULT put_Ratio(DOUBLE ratio) = 0;
  virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;
  virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
  // For i = 1..count: fires Tick(&abort) then Progress(i, &abort) to every
  // sink with one shared abort word; stops after a step that left it non-zero.
  virtual HRESULT FireTicks(LONG count, LONG* fired) = 0;
  virtual HRESULT Echo(VARIANT value, VARIANT* copy) = 0;
  virtual HRESULT Fail(LONG code) = 0;  // returns code as its HRESULT
  virtual HRESULT get_Bytes(VARIANT* bytes) = 0;  // Name in UTF-8 as VT_ARRAY|VT_UI1
  virtual HRESULT get_ObjectCount(LONG* count) = 0;  // the module's lock count
};

ZV_DECLARE_IID(ITestWidget, IID_ITestWidget);
