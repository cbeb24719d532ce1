// The registrar: runs registry scripts for registration and removal.
//
//   HKCR
//   {
//     Widget.Widget.1 = s 'Widget'
//     {
//       CLSID = s '{...}'
//     }
//     NoRemove CLSID
//     {
//       ForceRemove {...} = s 'Widget'
//       {
//         InprocServer32 = s '%MODULE%'
//         {
//           val ThreadingModel = s 'Apartment'
//         }
//         'Programmable'
//       }
//     }
//   }
//
// Roots HKCR/HKCU/HKLM/HKU (or their long names). A key line is
// [ForceRemove|NoRemove|Delete] name [= type value] [{ ... }]; inside a key,
// "val name = type value" sets a named value. Types: s (REG_SZ), d
// (REG_DWORD, decimal or 0x hex), b (REG_BINARY, hex digits). Names and
// values are bare words or '...' with '' for a quote; a {GUID} is a word.
// %NAME% is replaced from the replacement map (%% is %); an unknown one is
// an error.
//
// Registration: ForceRemove deletes the key's old tree first, Delete only
// deletes the tree, other keys are created or opened and their values set.
// Removal: ForceRemove and Delete keys go with everything under them;
// NoRemove keys stay (their subkeys are processed); any other key loses the
// values the script gives it and then goes if nothing else is left in it,
// so what others put there survives.
//
// Script faults: DISP_E_EXCEPTION, registry failures HRESULT_FROM_WIN32;
// LastError() says where. A fault found while parsing changes nothing.
#pragma once

#include <map>
#include <string>

#include "platform/WinTypes.h"

namespace zvatl {

class CRegObject {
 public:
  void AddReplacement(const std::string& name, const std::string& value) { replacements_[name] = value; }
  void ClearReplacements() { replacements_.clear(); }
  HRESULT StringRegister(const std::string& script) { return run(script, true); }
  HRESULT StringUnregister(const std::string& script) { return run(script, false); }
  const std::string& LastError() const { return lastError_; }

 private:
  HRESULT run(const std::string& script, bool registering);

  std::map<std::string, std::string> replacements_;
  std::string lastError_;
};

}  // namespace zvatl
