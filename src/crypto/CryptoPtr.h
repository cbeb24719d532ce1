// Holds the one cipher engine that lives across the chunks of a stream. Asking for an
// engine of another class deletes the current one, so at most one exists at a time.
// Apart from it, the AES engine of the one-shot calls is kept, so that its key schedule
// serves every call with the same key.
#pragma once

class Rijndael;
class Blowfish;
class Blowfish2;
class TwoFish;
class ZorvaneRc2;
class ZorvaneArc4;
class ZorvaneDes;

class CryptoPtr {
 public:
  CryptoPtr();
  virtual ~CryptoPtr();

  CryptoPtr(const CryptoPtr&) = delete;
  CryptoPtr& operator=(const CryptoPtr&) = delete;

  // Deletes whichever engine is present.
  void clearEngines();

  // The engine of that class: the present one with its state, or a new one (after the
  // other engine is deleted); null when it cannot be allocated.
  Rijndael* getRijndael();
  Blowfish* getBlowfish();
  Blowfish2* getBlowfish2();
  TwoFish* getTwoFish();
  ZorvaneRc2* getRc2();
  ZorvaneArc4* getArc4();
  ZorvaneDes* getDes();
  // The one-shot AES engine: kept until the holder goes, whatever clearEngines does; a
  // caller sets every setting before each use.
  Rijndael* getOneShotRijndael();

 private:
  Rijndael* rijndael;
  Blowfish* blowfish;
  Blowfish2* blowfish2;
  TwoFish* twofish;
  ZorvaneRc2* rc2;
  ZorvaneArc4* arc4;
  ZorvaneDes* des;
  Rijndael* oneShotRijndael;
};
