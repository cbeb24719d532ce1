#include "crypto/CryptoPtr.h"

#include <new>

#include "crypto/Blowfish.h"
#include "crypto/Blowfish2.h"
#include "crypto/Rijndael.h"
#include "crypto/TwoFish.h"
#include "crypto/ZorvaneArc4.h"
#include "crypto/ZorvaneDes.h"
#include "crypto/ZorvaneRc2.h"

CryptoPtr::CryptoPtr() : rijndael(nullptr), blowfish(nullptr), blowfish2(nullptr), twofish(nullptr), rc2(nullptr), arc4(nullptr), des(nullptr), oneShotRijndael(nullptr) {}

CryptoPtr::~CryptoPtr() {
  clearEngines();
  delete oneShotRijndael;
}

void CryptoPtr::clearEngines() {
  delete rijndael;
  rijndael = nullptr;
  delete blowfish;
  blowfish = nullptr;
  delete blowfish2;
  blowfish2 = nullptr;
  delete twofish;
  twofish = nullptr;
  delete rc2;
  rc2 = nullptr;
  delete arc4;
  arc4 = nullptr;
  delete des;
  des = nullptr;
}

namespace {

template <typename T>
T* getOrMake(T*& slot, CryptoPtr& holder) {
  if (slot) return slot;
  holder.clearEngines();
  slot = new (std::nothrow) T();
  return slot;
}

}  // namespace

Rijndael* CryptoPtr::getRijndael() { return getOrMake(rijndael, *this); }
Blowfish* CryptoPtr::getBlowfish() { return getOrMake(blowfish, *this); }
Blowfish2* CryptoPtr::getBlowfish2() { return getOrMake(blowfish2, *this); }
TwoFish* CryptoPtr::getTwoFish() { return getOrMake(twofish, *this); }
ZorvaneRc2* CryptoPtr::getRc2() { return getOrMake(rc2, *this); }
ZorvaneArc4* CryptoPtr::getArc4() { return getOrMake(arc4, *this); }
ZorvaneDes* CryptoPtr::getDes() { return getOrMake(des, *this); }

Rijndael* CryptoPtr::getOneShotRijndael() {
  if (!oneShotRijndael) oneShotRijndael = new (std::nothrow) Rijndael();
  return oneShotRijndael;
}
