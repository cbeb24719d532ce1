/*
 * Encrypts, decrypts and authenticates byte buffers with the settings held in one object:
 * algorithm, mode, padding, key, IV, password, certificates and the first/last chunk flags.
 * Encryption and decryption calls meet in chunked, which reads the flags and either hands the
 * whole input to oneShot or cuts it into whole units for runChunk, leaving the remainder in carry
 * for the next call. The one-shot path branches to symmetric ciphers, password-based encryption or
 * certificate messages, while a stream lives in the engines and chain buffers kept between calls.
 * Settings therefore belong before the first chunk and should stay put until the last. Results
 * travel as heap buffers owned by the receiver, where null means failure and an empty buffer is a
 * success.
 */
#include "crypto/ClsCrypt.h"

#include <cstring>
#include <memory>

#include "core/LogBase.h"
#include "crypto/Blowfish.h"
#include "crypto/Blowfish2.h"
#include "crypto/CipherBuffers.h"
#include "crypto/CryptStore.h"
#include "crypto/ZV_Crypt.h"
#include "crypto/Hmac.h"
#include "crypto/Pbes.h"
#include "crypto/Rijndael.h"
#include "crypto/TwoFish.h"
#include "crypto/ZorvaneArc4.h"
#include "crypto/ZorvaneDes.h"
#include "crypto/ZorvaneRc2.h"
#include "platform/WinCryptMsg.h"
#include "platform/WinKernel.h"

namespace {

// One row of a name table. The names are stored in lower case and without hyphens, because
// lookupName brings its input to that form and then compares exactly.
struct NameId {
  const char* name;
  int32_t id;
};

// In the order of comparison.
const NameId kAlgorithmNames[] = {
    {"aes", kCryptRijndael},   {"rijndael", kCryptRijndael}, {"rjindael", kCryptRijndael}, {"blowfish2", kCryptBlowfish2},
    {"blowfish", kCryptBlowfish}, {"pbes1", kCryptPbes1},     {"pbes2", kCryptPbes2},       {"twofish", kCryptTwofish},
    {"des", kCryptDes},        {"3des", kCryptDes},          {"tripledes", kCryptDes},     {"tdes", kCryptDes},
    {"rc2", kCryptRc2},        {"arc4", kCryptArc4},         {"arcfour", kCryptArc4},      {"pki", kCryptPki},
    {"none", kCryptNone},
};

// Read in both directions: lookupName goes from name to id, getHashAlgorithmName from id to name.
// A second spelling for an id must come after the first one, or the reported name changes.
const NameId kHashNames[] = {
    {"sha1", kHashSha1},           {"sha256", kHashSha256},       {"sha384", kHashSha384},
    {"sha512", kHashSha512},       {"md2", kHashMd2},             {"md4", kHashMd4},
    {"md5", kHashMd5},             {"ripemd128", kHashRipemd128}, {"ripemd160", kHashRipemd160},
    {"ripemd256", kHashRipemd256}, {"ripemd320", kHashRipemd320}, {"haval", kHashHaval},
};

// Normalises the name and takes the first exact match, so "SHA-256" is compared as "sha256" and
// "AES" as "aes". A null name is treated as an empty one, which matches no row.
int32_t lookupName(const char* name, const NameId* table, size_t count, int32_t fallback) {
  StringBuffer sb(name ? name : "");
  sb.removeChar('-');
  sb.trim2();
  sb.toLowerCase();
  for (size_t i = 0; i < count; ++i)
    if (sb.equals(table[i].name)) return table[i].id;
  // An unknown name is not reported as an error. The caller's fallback applies silently: AES for
  // ciphers, SHA-1 for hashes.
  return fallback;
}

// Gives one fixed name per id, although several spellings may select that id. Null comes back for
// ids such as PKI, whose name is set by the certificate code instead.
const char* algorithmNameOf(int32_t id) {
  switch (id) {
    case kCryptRijndael: return "rijndael";
    case kCryptBlowfish: return "blowfish";
    case kCryptTwofish: return "twofish";
    case kCryptBlowfish2: return "blowfish2";
    case kCryptDes: return "des";
    case kCryptRc2: return "rc2";
    case kCryptArc4: return "arc4";
    case kCryptPbes1: return "pbes1";
    case kCryptPbes2: return "pbes2";
    default: return nullptr;
  }
}

// A view of the first n bytes of a buffer, without copying them.
void borrowHead(const DataBuffer& from, uint32_t n, DataBuffer& view) {
  // Zero bytes are a normal case: when a call brings less than one unit, everything is carried and
  // no head remains. runChunk recognises this by the empty view.
  if (n == 0)
    view.clear();
  else
    view.borrowData(from.getData(), n);
}

// Any mode other than ECB ends up as CBC here, a CFB setting included. A null iv leaves the
// engine's present IV alone, so a reused engine must be given one explicitly.
void configure(Rijndael& r, int32_t keyLength, int32_t cipherMode, const DataBuffer& key, const uint8_t* iv,
               int32_t scheme, bool decrypt) {
  r.setKeyLength(keyLength);
  if (cipherMode == kCipherEcb)
    r.setModeEcb();
  else
    r.setModeCbc();
  r.setKey(key);
  if (iv) r.setIV(iv);
  r.setPaddingScheme(static_cast<uint32_t>(scheme));
  if (decrypt) r.setByteSwapOutput(false);
}

// This cipher receives neither cipherMode nor an IV from the object, so those two settings do not
// influence it, unlike Blowfish2 below.
void configure(Blowfish& b, int32_t keyLength, const DataBuffer& key, int32_t scheme, bool decrypt) {
  b.setKeyLength(keyLength);
  b.setKey(key);
  b.setPaddingScheme(static_cast<uint32_t>(scheme));
  if (decrypt) b.setByteSwapOutput(false);
}

// The one overload that tells three modes apart. ECB and CFB are matched by id and everything else
// becomes CBC.
void configure(Blowfish2& b, int32_t keyLength, int32_t cipherMode, const DataBuffer& key, const uint8_t* iv,
               int32_t scheme) {
  b.setKeyLength(keyLength);
  b.setKey(key);
  b.setPaddingScheme(static_cast<uint32_t>(scheme));
  if (cipherMode == kCipherEcb)
    b.setModeEcb();
  else if (cipherMode == kCipherCfb)
    b.setModeCfb();
  else
    b.setModeCbc();
  if (iv) b.setIV(iv);
}

void configure(TwoFish& t, int32_t keyLength, int32_t cipherMode, const DataBuffer& key, const uint8_t* iv,
               int32_t scheme, bool decrypt) {
  t.setKeyLength(keyLength);
  t.setKey(key);
  if (decrypt) t.setByteSwapOutput(false);
  if (cipherMode == kCipherEcb)
    t.setModeEcb();
  else
    t.setModeCbc();
  if (iv) t.setIV(iv);
  t.setPaddingScheme(static_cast<uint32_t>(scheme));
}

// clearIvWithout decides what a missing IV means. One-shot decryption passes true to reset the
// engine's IV; the other calls pass false and keep what the engine starts with.
void configure(ZorvaneDes& d, const DataBuffer& key, int32_t keyLength, int32_t cipherMode, int32_t scheme,
               const DataBuffer* iv, bool clearIvWithout, LogBase& log) {
  d.desSetKey(key, keyLength, log);
  d.setPaddingScheme(static_cast<uint32_t>(scheme));
  // ECB is passed as 1 and every other mode as 0, so CFB and CBC settings behave alike for DES.
  d.setMode(cipherMode == kCipherEcb ? 1 : 0);
  if (iv)
    d.setIV(*iv);
  else if (clearIvWithout)
    d.clearIV();
}

// Converts bits to whole bytes, rounding down: 128 gives 16, 40 gives 5 and 60 gives 7. Zero and
// negative lengths give 0, since casting a negative number to unsigned would yield a huge length.
uint32_t keyBytes(int32_t keyLength) { return keyLength > 0 ? static_cast<uint32_t>(keyLength / 8) : 0; }

// RC2 has two independent lengths: the number of key bytes used and the effective key bits that
// limit the key schedule. Negative effective bits are turned into 0 before the cast.
void configure(ZorvaneRc2& r, const DataBuffer& key, int32_t keyLength, int32_t effectiveBits, int32_t cipherMode,
               int32_t scheme, const DataBuffer* iv) {
  r.setKey(key, keyBytes(keyLength), effectiveBits > 0 ? static_cast<uint32_t>(effectiveBits) : 0);
  r.setPaddingScheme(static_cast<uint32_t>(scheme));
  r.setMode(cipherMode == kCipherEcb ? 1 : 0);
  if (iv) r.setIV(*iv);
}

// In CBC the last ciphertext block acts as the IV of the block after it, so it has to survive
// until the next chunk. From 48 bytes of output, bytes 32 to 47 are kept. The chain is cleared
// first, so a null result or one below 16 bytes leaves it empty.
void keepLast16(const DataBuffer* result, DataBuffer& chain) {
  chain.clear();
  if (result && result->getSize() >= 16) chain.append(result->getData() + result->getSize() - 16, 16);
}

}  // namespace

// The defaults are 128-bit AES in CBC mode with PKCS padding. Both chunk flags start as true,
// which makes each call a complete message until a caller changes them.
ClsCrypt::ClsCrypt()
    : useLookupStores(true),
      keyLength(128),
      rc2EffectiveKeyLength(128),
      algorithm(kCryptRijndael),
      hashAlgorithm(kHashSha1),
      cipherMode(kCipherCbc),
      firstChunk(true),
      lastChunk(true),
      chunkInProgress(false),
      decryptChain{},
      decryptCertMachineKeyset(false),
      decryptCert(nullptr),
      lastDecryptCert(nullptr),
      iterationCount(1024),
      ivSet(false),
      paddingScheme(kPadPkcs),
      componentKind(0),
      verboseLogging(false),
      streamAlgorithm(0) {
  // Passwords are converted with the system's ANSI code page unless setPasswordCharset selects
  // another charset.
  charset.setByCodePage(static_cast<int>(GetACP()));
  pbesAlgorithm.setFromUtf8("des");
  algorithmName.setString(algorithmNameOf(algorithm));
}

// Releases the certificate references this object holds and overwrites key material before the
// memory goes back to the heap. The carry buffer is among the wiped ones because an abandoned
// encryption stream can leave plaintext in it.
ClsCrypt::~ClsCrypt() {
  engines.clearEngines();
  lookupStores.removeAllObjects();
  decryptStores.removeAllObjects();
  clearEncryptCerts();
  if (decryptCert != nullptr) CertFreeCertificateContext(decryptCert);
  if (lastDecryptCert != nullptr) CertFreeCertificateContext(lastDecryptCert);
  CipherBuffers::wipeBuffer(secretKey);
  CipherBuffers::wipeBuffer(hmacKey);
  CipherBuffers::wipeBuffer(iv);
  CipherBuffers::wipeBuffer(encryptChain);
  CipherBuffers::wipeBuffer(carry);
  CipherBuffers::wipe(decryptChain, sizeof decryptChain);
}

// Takes a reference of its own, so the caller still frees the context it passed in. If the list
// cannot store the pointer, that reference is released at once, as nothing else would do it later.
// Null is ignored.
void ClsCrypt::addEncryptCert(PCCERT_CONTEXT cert) {
  if (cert == nullptr) return;
  PCCERT_CONTEXT own = CertDuplicateCertificateContext(cert);
  if (!encryptionCerts.appendPtr(const_cast<CERT_CONTEXT*>(own))) CertFreeCertificateContext(own);
}

// Each entry stands for a reference taken by addEncryptCert, so the releases must come before the
// list forgets the pointers.
void ClsCrypt::clearEncryptCerts() {
  for (int i = 0; i < encryptionCerts.getSize(); ++i)
    CertFreeCertificateContext(static_cast<PCCERT_CONTEXT>(encryptionCerts.elementAt(i)));
  encryptionCerts.removeAll();
}

// Null removes the certificate, after which pkiDecrypt falls back to searching stores. The
// machineKeyset flag later decides whether the private key's container is sought in the machine's
// key set or the user's.
void ClsCrypt::setDecryptCert(PCCERT_CONTEXT cert, bool machineKeyset) {
  if (decryptCert != nullptr) CertFreeCertificateContext(decryptCert);
  decryptCert = cert != nullptr ? CertDuplicateCertificateContext(cert) : nullptr;
  decryptCertMachineKeyset = machineKeyset;
}

// The list entry is a wrapper object around the handle, deleted here if it cannot be stored. These
// stores are searched only while no decrypt certificate is set and useLookupStores is off.
void ClsCrypt::addDecryptStore(HCERTSTORE store) {
  CryptStore* s = CryptStore::adopt(store, false);
  if (s != nullptr && !decryptStores.appendPtr(s)) delete s;
}

// The old key is wiped rather than just replaced, so it does not linger in memory. The append
// relies on wipeBuffer leaving the buffer empty; otherwise the new key would be joined to the old
// one.
void ClsCrypt::setSecretKey(const DataBuffer& key) {
  CipherBuffers::wipeBuffer(secretKey);
  secretKey.append(key.getData(), key.getSize());
}

void ClsCrypt::setHmacKey(const DataBuffer& key) {
  CipherBuffers::wipeBuffer(hmacKey);
  hmacKey.append(key.getData(), key.getSize());
}

// Keeps at most 16 bytes, the largest block size used here: a 20-byte value loses its last four.
// Even an empty value sets ivSet, which is what decides whether an engine is handed an IV.
void ClsCrypt::setIV(const DataBuffer& v) {
  iv.clear();
  iv.append(v.getData(), v.getSize() < 16 ? v.getSize() : 16);
  ivSet = true;
}

// Changing the algorithm between two chunks does not restart the stream. runChunk compares it with
// streamAlgorithm and fails the next chunk.
void ClsCrypt::setCryptAlgorithmByName(const char* name) {
  algorithm = lookupName(name, kAlgorithmNames, sizeof kAlgorithmNames / sizeof kAlgorithmNames[0], kCryptRijndael);
}

void ClsCrypt::setHashAlgorithmByName(const char* name) {
  hashAlgorithm = lookupName(name, kHashNames, sizeof kHashNames / sizeof kHashNames[0], kHashSha1);
}

void ClsCrypt::getHashAlgorithmName(XString& out) {
  for (const NameId& n : kHashNames)
    if (n.id == hashAlgorithm) {
      out.setFromUtf8(n.name);
      return;
    }
  // This getter can change the object: an id without a table row is reset to SHA-1, so that later
  // hashing agrees with the name reported here.
  hashAlgorithm = kHashSha1;
  out.setFromUtf8("sha1");
}

// The value also steers chunking. Zero marks algorithms that cannot be split, such as PKI and
// PBES, and 1 marks the stream cipher, which has no padding and leaves no remainder.
int ClsCrypt::getBlockSize() const {
  switch (algorithm) {
    case kCryptRijndael:
    case kCryptTwofish: return 16;
    case kCryptBlowfish:
    case kCryptBlowfish2:
    case kCryptDes:
    case kCryptRc2: return 8;
    case kCryptArc4: return 1;
    default: return 0;
  }
}

void ClsCrypt::setPassword(const XString& pw) { password.copyFrom(pw); }

// Also affects a password that is already stored, because the conversion to bytes happens only
// when pbesAll uses it.
void ClsCrypt::setPasswordCharset(const char* charsetName) { charset.setByName(charsetName); }

void ClsCrypt::setPbesAlgorithm(const char* name) { pbesAlgorithm.setFromUtf8(name); }

void ClsCrypt::setSalt(const DataBuffer& s) {
  salt.clear();
  salt.append(s.getData(), s.getSize());
}

// Depends on hmacKey and hashAlgorithm alone; the cipher settings and chunk flags play no part.
// Clearing out first keeps an earlier result from being extended or mistaken for this one.
bool ClsCrypt::HmacBytes(const DataBuffer& data, DataBuffer& out) {
  logMethodEntry("HmacBytes", static_cast<uint32_t>(componentKind));
  out.clear();
  bool ok = hmac(data.getData(), static_cast<int32_t>(data.getSize()), hmacKey.getData(),
                 static_cast<int32_t>(hmacKey.getSize()), hashAlgorithm, out, m_log);
  m_log.leaveContext();
  return ok;
}

// ---- entry points ----

bool ClsCrypt::encryptBytes(const DataBuffer& in, DataBuffer& out, LogBase& log) {
  // An empty result still counts as success. With AES and only the first flag set, 5 bytes of
  // input return true with no output while the bytes wait in carry.
  DataBuffer* r = encryptChunked(in, log);
  if (!r) {
    log.logError("Failed to encrypt data");
    return false;
  }
  // The returned object belongs to this function, so it is deleted once its contents are in out.
  // On failure out is not touched.
  out.takeData(r);
  delete r;
  return true;
}

bool ClsCrypt::decryptBytes(const DataBuffer& in, DataBuffer& out, LogBase& log) {
  DataBuffer* r = decryptChunked(in, log);
  if (!r) {
    log.logError("Failed to decrypt data");
    return false;
  }
  out.takeData(r);
  delete r;
  return true;
}

// Follows the same path as decryptBytes, but logs to the object's own log inside a context. Both
// exits have to leave that context, or later entries would be nested under this call.
bool ClsCrypt::Decrypt(const DataBuffer& in, DataBuffer& out) {
  logMethodEntry("Decrypt", static_cast<uint32_t>(componentKind));
  DataBuffer* r = decryptChunked(in, m_log);
  if (!r) {
    m_log.logError("Failed to decrypt data");
    m_log.leaveContext();
    return false;
  }
  out.takeData(r);
  delete r;
  // In a stream these sizes describe this call only. They need not correspond, since carried bytes
  // shift output from one call to the next.
  m_log.logDataLong("originalDataSize", static_cast<int32_t>(in.getSize()));
  m_log.logDataLong("decryptedDataSize", static_cast<int32_t>(out.getSize()));
  m_log.leaveContext();
  return true;
}

// Both directions share carry, the engines and chunkInProgress, so an encrypting and a decrypting
// stream cannot be interleaved on one object.
DataBuffer* ClsCrypt::encryptChunked(const DataBuffer& in, LogBase& log) { return chunked(true, in, log); }

DataBuffer* ClsCrypt::decryptChunked(const DataBuffer& in, LogBase& log) { return chunked(false, in, log); }

// ---- the dispatcher ----

uint32_t ClsCrypt::chunkUnit() const {
  int bs = getBlockSize();
  // Blowfish has 8-byte blocks but is fed in units of 16, so 24 bytes send 16 to the engine and
  // carry 8. The closing padding in runChunk is sized by this unit as well.
  if (algorithm == kCryptBlowfish) return 16;
  // Falling back to 1 keeps the modulo in chunked from dividing by zero.
  return bs > 0 ? static_cast<uint32_t>(bs) : 1;
}

bool ClsCrypt::holdsBackFinalUnit(bool encrypt) const {
  // Only padding that is removed needs its block kept for the last chunk; a stream
  // without it (zero padding of packets) hands every whole block out at once.
  return !encrypt && getBlockSize() > 1 && (paddingScheme == kPadPkcs || paddingScheme == kPadRandomCount);
}

// The running-stream state and the two flags choose the path. Both flags together mean a single
// message. The first flag alone begins a stream. No flag continues one, or begins it if none is
// running. The last flag alone ends a running stream, or is handled as a single message when there
// is none.
DataBuffer* ClsCrypt::chunked(bool encrypt, const DataBuffer& in, LogBase& log) {
  const int bs = getBlockSize();
  const bool P = chunkInProgress, F = firstChunk, L = lastChunk;
  if (!encrypt && verboseLogging) {
    log.logDataLong("keyLengthInBits", keyLength);
    log.logDataLong("numBytes", static_cast<int32_t>(in.getSize()));
    log.logDataLong("paddingScheme", paddingScheme);
  }

  // Not in a stream and told this is the end: everything at once, carried bytes first.
  if (!P && !F && L) {
    // Bytes can be carried although no stream is running, when the calls so far were too short.
    // Five AES bytes sent with the first flag stay in carry, and if the last call adds 20, all 25
    // are processed in one go.
    if (carry.getSize() == 0) return oneShot(encrypt, in, log);
    DataBuffer joined;
    joined.appendDb(carry);
    joined.appendDb(in);
    // Emptied before the work starts, so these bytes cannot slip into a later message even if
    // oneShot fails.
    CipherBuffers::wipeBuffer(carry);
    DataBuffer* r = oneShot(encrypt, joined, log);
    CipherBuffers::wipeBuffer(joined);
    return r;
  }
  if (bs == 0 || (F && L)) {
    DataBuffer* r = oneShot(encrypt, in, log);
    if (!encrypt) {
      if (!r)
        log.logError("NULL output data buffer");
      else if (verboseLogging)
        log.logDataLong("outputSize", static_cast<int32_t>(r->getSize()));
    }
    return r;
  }

  // A stream begun with the first flag drops what an earlier one carried; otherwise the
  // bytes of this call follow the carried ones.
  if (F && !L) CipherBuffers::wipeBuffer(carry);
  // Used only if something was carried. Otherwise data keeps pointing at the caller's buffer and
  // no copy is made.
  DataBuffer joined;
  const DataBuffer* data = &in;
  if (carry.getSize() > 0) {
    joined.appendDb(carry);
    joined.appendDb(in);
    // The old bytes now live in joined. carry must be empty at this point, because the split below
    // appends the new remainder to it.
    CipherBuffers::wipeBuffer(carry);
    data = &joined;
  }

  DataBuffer* r = nullptr;
  // The last call passes on everything it has without a split, as there is no later call that
  // could pick up a remainder.
  if (P && !F && L) {
    r = runChunk(encrypt, Chunk::kLast, *data, log);
  } else {
    Chunk which = Chunk::kMiddle;
    // A call without the first flag can still be the real start. After 5 carried AES bytes, a
    // second call with 11 more makes 16, and only then does an engine get its first chunk.
    if (F || !P) {
      // Start of a stream (with or without the first flag).
      engines.clearEngines();
      chunkInProgress = false;
      // Remembered so that runChunk can notice a change of algorithm before the stream has ended.
      streamAlgorithm = algorithm;
      which = Chunk::kFirst;
    }
    const uint32_t unit = chunkUnit();
    uint32_t n = data->getSize() % unit;
    // With AES and PKCS padding, decrypting 40 bytes processes 32 and carries 8, which shows the
    // final block is still to come. With 32 bytes the remainder is 0 and the last 16 might be the
    // padded block, so they are held back. The size test matters for empty input, where head would
    // otherwise wrap below zero.
    if (n == 0 && holdsBackFinalUnit(encrypt) && data->getSize() >= unit) n = unit;
    const uint32_t head = data->getSize() - n;
    if (n > 0) carry.append(data->getData() + head, n);
    // The view points into data's memory without owning it, so joined or the caller's buffer must
    // stay unchanged until runChunk returns. That is why joined is wiped only afterwards.
    DataBuffer view;
    borrowHead(*data, head, view);
    r = runChunk(encrypt, which, view, log);
  }
  CipherBuffers::wipeBuffer(joined);
  return r;
}

// Applies the stream rules around the engine calls: what an empty chunk means, whether the
// algorithm is still the same, and how a stream is closed. in holds whole units except for the
// last chunk, which may have any length.
DataBuffer* ClsCrypt::runChunk(bool encrypt, Chunk which, const DataBuffer& in, LogBase& log) {
  if (which == Chunk::kFirst) {
    // Drops the last ciphertext block of a previous stream, which must not chain into this one.
    if (encrypt) encryptChain.clear();
    if (in.getSize() == 0) {
      // No whole unit has arrived, so no engine has been given a key yet. Leaving the stream
      // unmarked makes the next call a first chunk again, which does the configuring.
      chunkInProgress = false;
      return new DataBuffer();
    }
    chunkInProgress = true;
  } else if (algorithm != streamAlgorithm) {
    // The engine and chain state belong to the algorithm that began the stream, so a different one
    // has nothing to continue from.
    log.logError("The cipher algorithm was changed in the middle of a chunked stream");
    log.logDataLong("streamAlgorithm", streamAlgorithm);
    log.logDataLong("algorithm", algorithm);
    return nullptr;
  }
  if (encrypt && which != Chunk::kFirst && in.getSize() == 0) {
    // The call was too short to fill a unit. Its bytes are already in carry, so an empty success
    // is the right answer.
    if (which == Chunk::kMiddle) return new DataBuffer();
    // The end of a stream always carries its padding, also after an aligned end, so
    // that the stream equals the one-shot encryption of its bytes.
    if (getBlockSize() <= 1) return new DataBuffer();
    // Padding is built on an empty buffer. With PKCS, an AES stream that ended after exactly 32
    // bytes gets one more block of sixteen bytes, each with the value 16. It is already a whole
    // unit and is therefore sent as a middle chunk, which continues the chain.
    DataBuffer pad;
    pad.padForCipher(paddingScheme, static_cast<int>(chunkUnit()));
    // If the scheme adds nothing to an empty buffer, the stream simply ends without further
    // output.
    if (pad.getSize() == 0) return new DataBuffer();
    return checkEngineResult(encryptChunk(Chunk::kMiddle, pad, log), pad.getSize(), true, false, log);
  }
  // Tells checkEngineResult that an empty result may be legitimate. The padding schemes named here
  // must stay in step with holdsBackFinalUnit.
  const bool removesPadding = !encrypt && which == Chunk::kLast && getBlockSize() > 1 &&
                              (paddingScheme == kPadPkcs || paddingScheme == kPadRandomCount);
  DataBuffer* r = encrypt ? encryptChunk(which, in, log) : decryptChunk(which, in, log);
  return checkEngineResult(r, in.getSize(), encrypt, removesPadding, log);
}

// Key, mode and IV go to the engine with the first chunk only; later chunks rely on what the kept
// engine remembers. Most block ciphers also pass the link between chunks through encryptChain,
// whereas Blowfish and ARC4 are called without it.
DataBuffer* ClsCrypt::encryptChunk(Chunk which, const DataBuffer& in, LogBase& log) {
  uint8_t ivb[16];
  ivBlock(ivb);
  const uint8_t* ivp = ivSet ? ivb : nullptr;
  if (which == Chunk::kFirst) recordAlgorithmName();
  switch (algorithm) {
    case kCryptRijndael: {
      Rijndael* r = engines.getRijndael();
      if (!r) break;
      DataBuffer* out = nullptr;
      if (which == Chunk::kFirst) {
        configure(*r, keyLength, cipherMode, secretKey, ivp, paddingScheme, false);
        out = r->encryptFirstChunk(in, log);
      } else if (which == Chunk::kMiddle) {
        out = r->encryptNextChunk(in, encryptChain, log);
      } else {
        return r->encryptLastChunk(in, encryptChain, log);
      }
      // The first-chunk call is not handed the chain, so the link is taken from the output here.
      // It must come after encryptNextChunk, which still needs the previous block. The last chunk
      // returns earlier because nothing follows it.
      keepLast16(out, encryptChain);
      return out;
    }
    case kCryptBlowfish: {
      Blowfish* b = engines.getBlowfish();
      if (!b) break;
      if (which == Chunk::kFirst) {
        configure(*b, keyLength, secretKey, paddingScheme, false);
        return b->encryptFirstChunk(in, log);
      }
      return which == Chunk::kMiddle ? b->encryptNextChunk(in, log) : b->encryptLastChunk(in, log);
    }
    case kCryptBlowfish2: {
      Blowfish2* b = engines.getBlowfish2();
      if (!b) break;
      if (which == Chunk::kFirst) {
        configure(*b, keyLength, cipherMode, secretKey, ivp, paddingScheme);
        return b->encryptFirstChunk(in, encryptChain, log);
      }
      return which == Chunk::kMiddle ? b->encryptNextChunk(in, encryptChain, log)
                                     : b->encryptLastChunk(in, encryptChain, log);
    }
    case kCryptTwofish: {
      TwoFish* t = engines.getTwoFish();
      if (!t) break;
      if (which == Chunk::kFirst) {
        configure(*t, keyLength, cipherMode, secretKey, ivp, paddingScheme, false);
        return t->encryptFirstChunk(in, encryptChain, log);
      }
      return which == Chunk::kMiddle ? t->encryptNextChunk(in, encryptChain, log)
                                     : t->encryptLastChunk(in, encryptChain, log);
    }
    case kCryptDes: {
      ZorvaneDes* d = engines.getDes();
      if (!d) break;
      if (which == Chunk::kFirst) {
        configure(*d, secretKey, keyLength, cipherMode, paddingScheme, ivSet ? &iv : nullptr, false, log);
        return d->encryptFirstChunk(in, encryptChain, log);
      }
      return which == Chunk::kMiddle ? d->encryptNextChunk(in, encryptChain, log)
                                     : d->encryptLastChunk(in, encryptChain, log);
    }
    case kCryptRc2: {
      ZorvaneRc2* r = engines.getRc2();
      if (!r) break;
      if (which == Chunk::kFirst) {
        configure(*r, secretKey, keyLength, rc2EffectiveKeyLength, cipherMode, paddingScheme, ivSet ? &iv : nullptr);
        return r->encryptFirstChunk(in, encryptChain, log);
      }
      return which == Chunk::kMiddle ? r->encryptNextChunk(in, encryptChain, log)
                                     : r->encryptLastChunk(in, encryptChain, log);
    }
    case kCryptArc4: {
      ZorvaneArc4* a = engines.getArc4();
      if (!a) break;
      // Setting the key restarts the keystream. Doing that for later chunks would encrypt them
      // with the same keystream bytes as the first.
      if (which == Chunk::kFirst) a->setKey(secretKey, keyBytes(keyLength));
      return a->crypt(in, log);
    }
    // These ids have block size 0 and chunked sends them to oneShot, so the messages only matter
    // if this method is reached by another route.
    case kCryptPki: log.logError("Cannot do public-key encryption in chunks."); return nullptr;
    case kCryptPbes1: log.logError("PBES1 not supported with chunks."); return nullptr;
    case kCryptPbes2: log.logError("PBES2 not supported with chunks."); return nullptr;
    default: log.logError("Unrecognized encryption method"); return nullptr;
  }
  // Reached through the breaks above, when the engine holder returned null.
  log.logError("Out of memory for the cipher engine");
  return nullptr;
}

// Rijndael, Blowfish, Blowfish2 and Twofish are configured again for each chunk, so a key or
// padding changed in mid-stream would take effect at once. DES, RC2 and ARC4 keep what the first
// chunk set. Apart from Blowfish and ARC4, the link between chunks is held in decryptChain.
DataBuffer* ClsCrypt::decryptChunk(Chunk which, const DataBuffer& in, LogBase& log) {
  uint8_t ivb[16];
  ivBlock(ivb);
  const uint8_t* ivp = ivSet ? ivb : nullptr;
  // Does not switch configuring on or off. It only withholds the IV from Blowfish2 after the first
  // chunk, when decryptChain provides the link.
  const bool reconfigure = which != Chunk::kFirst;
  switch (algorithm) {
    case kCryptRijndael: {
      Rijndael* r = engines.getRijndael();
      if (!r) break;
      recordAlgorithmName();
      configure(*r, keyLength, cipherMode, secretKey, ivp, paddingScheme, true);
      if (which == Chunk::kFirst) return r->decryptFirstChunk(in, decryptChain, log);
      return which == Chunk::kMiddle ? r->decryptNextChunk(in, decryptChain, log)
                                     : r->decryptLastChunk(in, decryptChain, log);
    }
    case kCryptBlowfish: {
      Blowfish* b = engines.getBlowfish();
      if (!b) break;
      recordAlgorithmName();
      configure(*b, keyLength, secretKey, paddingScheme, true);
      if (which == Chunk::kFirst) return b->decryptFirstChunk(in, log);
      return which == Chunk::kMiddle ? b->decryptNextChunk(in, log) : b->decryptLastChunk(in, log);
    }
    case kCryptBlowfish2: {
      Blowfish2* b = engines.getBlowfish2();
      if (!b) break;
      recordAlgorithmName();
      configure(*b, keyLength, cipherMode, secretKey, reconfigure ? nullptr : ivp, paddingScheme);
      if (which == Chunk::kFirst) return b->decryptFirstChunk(in, decryptChain, log);
      return which == Chunk::kMiddle ? b->decryptNextChunk(in, decryptChain, log)
                                     : b->decryptLastChunk(in, decryptChain, log);
    }
    case kCryptTwofish: {
      TwoFish* t = engines.getTwoFish();
      if (!t) break;
      recordAlgorithmName();
      configure(*t, keyLength, cipherMode, secretKey, ivp, paddingScheme, true);
      if (which == Chunk::kFirst) return t->decryptFirstChunk(in, decryptChain, log);
      return which == Chunk::kMiddle ? t->decryptNextChunk(in, decryptChain, log)
                                     : t->decryptLastChunk(in, decryptChain, log);
    }
    case kCryptDes: {
      ZorvaneDes* d = engines.getDes();
      if (!d) break;
      if (which == Chunk::kFirst) {
        recordAlgorithmName();
        // Without an IV of its own a new engine's zero IV applies.
        configure(*d, secretKey, keyLength, cipherMode, paddingScheme, ivSet ? &iv : nullptr, false, log);
        return d->decryptFirstChunk(in, decryptChain, log);
      }
      return which == Chunk::kMiddle ? d->decryptNextChunk(in, decryptChain, log)
                                     : d->decryptLastChunk(in, decryptChain, log);
    }
    case kCryptRc2: {
      ZorvaneRc2* r = engines.getRc2();
      if (!r) break;
      if (which == Chunk::kFirst) {
        recordAlgorithmName();
        configure(*r, secretKey, keyLength, rc2EffectiveKeyLength, cipherMode, paddingScheme, ivSet ? &iv : nullptr);
        return r->decryptFirstChunk(in, decryptChain, log);
      }
      return which == Chunk::kMiddle ? r->decryptNextChunk(in, decryptChain, log)
                                     : r->decryptLastChunk(in, decryptChain, log);
    }
    case kCryptArc4: {
      ZorvaneArc4* a = engines.getArc4();
      if (!a) break;
      if (which == Chunk::kFirst) {
        recordAlgorithmName();
        a->setKey(secretKey, keyBytes(keyLength));
      }
      return a->crypt(in, log);
    }
    default: log.logError("Algorithm ID is unrecognized"); return nullptr;
  }
  log.logError("Out of memory for the cipher engine");
  return nullptr;
}

// Takes ownership of result and turns empty output for non-empty input into a failure, deleting
// the buffer, so that the caller does not take it for a valid empty message.
DataBuffer* ClsCrypt::checkEngineResult(DataBuffer* result, uint32_t inSize, bool encrypt, bool removesPadding,
                                        LogBase& log) {
  if (!result || inSize == 0 || result->getSize() > 0) return result;
  // Decrypting one whole padding unit can leave nothing; anything else is an engine
  // that refused its input.
  if (!encrypt && removesPadding && inSize == chunkUnit()) return result;
  log.logError(encrypt ? "The cipher produced no output for non-empty input"
                       : "The cipher produced no output for non-empty ciphertext");
  log.logDataLong("inputSize", static_cast<int32_t>(inSize));
  delete result;
  return nullptr;
}

// ---- one-shot ----

DataBuffer* ClsCrypt::oneShot(bool encrypt, const DataBuffer& in, LogBase& log) {
  return encrypt ? encryptAll(in, log) : decryptAll(in, log);
}

// Always yields 16 readable bytes: an 8-byte IV is followed by eight zeros. DES and RC2 are handed
// the iv buffer itself instead.
void ClsCrypt::ivBlock(uint8_t out[16]) const {
  std::memset(out, 0, 16);
  if (iv.getSize()) std::memcpy(out, iv.getData(), iv.getSize() < 16 ? iv.getSize() : 16);
}

// Also clears the subject left by an earlier certificate operation, so that it is not reported
// next to a symmetric algorithm.
void ClsCrypt::recordAlgorithmName() {
  certSubject.clear();
  const char* name = algorithmNameOf(algorithm);
  if (name) algorithmName.setString(name);
}

DataBuffer* ClsCrypt::encryptAll(const DataBuffer& in, LogBase& log) {
  if (algorithm == kCryptNone) {
    log.logData("algorithm", "none");
    // The receiver deletes the result, so even the pass-through case has to return a buffer of its
    // own.
    DataBuffer* copy = new DataBuffer();
    copy->appendDb(in);
    return copy;
  }
  // PKI works from certificates and PBES from a password, so they are exempt. The test precedes
  // the one for empty input, which means a missing key is reported even when there is nothing to
  // encrypt.
  if (algorithm != kCryptPki && algorithm != kCryptPbes1 && algorithm != kCryptPbes2 && secretKey.getSize() == 0) {
    log.logError("No secret key has been set.  Need a secret key for symmetric encryption algorithms");
    return nullptr;
  }
  // A public-key message envelopes empty content too: it still has its recipients.
  if (in.getSize() == 0 && algorithm != kCryptPki) return new DataBuffer();
  return symmetricAll(true, in, log);
}

DataBuffer* ClsCrypt::decryptAll(const DataBuffer& in, LogBase& log) {
  if (algorithm == kCryptNone) {
    log.logData("algorithm", "none");
    DataBuffer* copy = new DataBuffer();
    copy->appendDb(in);
    return copy;
  }
  return symmetricAll(false, in, log);
}

// Apart from Rijndael, the engines are local to the call and end with it, so no cipher state
// passes from one message to the next.
DataBuffer* ClsCrypt::symmetricAll(bool encrypt, const DataBuffer& in, LogBase& log) {
  uint8_t ivb[16];
  ivBlock(ivb);
  const uint8_t* ivp = ivSet ? ivb : nullptr;
  const bool removesPadding = !encrypt && getBlockSize() > 1 && (paddingScheme == kPadPkcs || paddingScheme == kPadRandomCount);
  DataBuffer* r = nullptr;
  switch (algorithm) {
    case kCryptRijndael: {
      log.logData("algorithm", "aes");
      recordAlgorithmName();
      // The kept engine: its schedule is expanded again only for another key. A message
      // without an IV of its own takes the zero IV, as a fresh engine would.
      Rijndael* e = engines.getOneShotRijndael();
      if (!e) {
        log.logError("Out of memory for the cipher engine");
        break;
      }
      static const uint8_t kZeroIv[16] = {};
      configure(*e, keyLength, cipherMode, secretKey, ivp ? ivp : kZeroIv, paddingScheme, !encrypt);
      r = encrypt ? e->encryptAll(in, log) : e->decryptAll(in, log);
      break;
    }
    case kCryptBlowfish: {
      log.logData("algorithm", "blowfish");
      recordAlgorithmName();
      Blowfish e;
      configure(e, keyLength, secretKey, paddingScheme, !encrypt);
      r = encrypt ? e.encryptAll(in, log) : e.decryptAll(in, log);
      break;
    }
    case kCryptBlowfish2: {
      log.logData("algorithm", "blowfish2");
      recordAlgorithmName();
      Blowfish2 e;
      configure(e, keyLength, cipherMode, secretKey, ivp, paddingScheme);
      r = encrypt ? e.encryptAll(in, log) : e.decryptAll(in, log);
      break;
    }
    case kCryptTwofish: {
      log.logData("algorithm", "twofish");
      recordAlgorithmName();
      std::unique_ptr<TwoFish> e(new TwoFish());
      configure(*e, keyLength, cipherMode, secretKey, ivp, paddingScheme, !encrypt);
      r = encrypt ? e->encryptAll(in, log) : e->decryptAll(in, log);
      break;
    }
    case kCryptDes: {
      if (encrypt) {
        // Up to 64 bits is logged as single DES and longer keys, such as 192 bits, as triple DES.
        // Both run through the same engine class.
        log.logData("algorithm", keyLength <= 64 ? "des" : "3des");
        log.logDataLong("keyLength", keyLength);
      } else {
        log.logData("algorithm", "des");
      }
      recordAlgorithmName();
      ZorvaneDes e;
      configure(e, secretKey, keyLength, cipherMode, paddingScheme, ivSet ? &iv : nullptr, !encrypt, log);
      r = encrypt ? e.encryptAll(in, log) : e.decryptAll(in, log);
      break;
    }
    case kCryptRc2: {
      log.logData("algorithm", "rc2");
      recordAlgorithmName();
      ZorvaneRc2 e;
      configure(e, secretKey, keyLength, rc2EffectiveKeyLength, cipherMode, paddingScheme, ivSet ? &iv : nullptr);
      r = encrypt ? e.encryptAll(in, log) : e.decryptAll(in, log);
      break;
    }
    case kCryptArc4: {
      log.logData("algorithm", "arc4");
      recordAlgorithmName();
      ZorvaneArc4 e;
      e.setKey(secretKey, keyBytes(keyLength));
      r = e.crypt(in, log);
      break;
    }
    // The PBES and PKI helpers report failure with null themselves, so their results bypass
    // checkEngineResult.
    case kCryptPbes1:
    case kCryptPbes2: return pbesAll(encrypt, in, log);
    case kCryptPki: return encrypt ? pkiEncrypt(in, log) : pkiDecrypt(in, log);
    default:
      log.logError(encrypt ? "Unrecognized encryption method" : "Algorithm ID is unrecognized");
      return nullptr;
  }
  return checkEngineResult(r, in.getSize(), encrypt, removesPadding, log);
}

// Builds one message for the whole certificate list. The subject and algorithm name reported
// afterwards come from the first certificate only.
DataBuffer* ClsCrypt::pkiEncrypt(const DataBuffer& in, LogBase& log) {
  log.logData("algorithm", "pki");
  if (encryptionCerts.getSize() == 0) {
    log.logError("No encryption certificates were specified.");
    return nullptr;
  }
  auto first = static_cast<PCCERT_CONTEXT>(encryptionCerts.elementAt(0));
  if (first != nullptr) {
    ZV_Crypt::certSubjectSimpleName(first, certSubject);
    ZV_Crypt::certKeyAlgorithmName(first, algorithmName);
  }
  DataBuffer* result = new DataBuffer();
  ZV_Crypt zv;
  zv.acquireCsp(cspSettings, true, log);
  if (!zv.encryptData(in.getData(), in.getSize(), *result, encryptionCerts, log)) {
    delete result;
    return nullptr;
  }
  return result;
}

// Looks for the private key in a fixed order: the specific decrypt certificate, then the lookup
// stores if enabled, then the stores added by the caller. The first source that applies is the
// only one used.
DataBuffer* ClsCrypt::pkiDecrypt(const DataBuffer& in, LogBase& log) {
  log.logData("algorithm", "pki");
  certSubject.clear();
  algorithmName.setString("pki");
  ExtPtrArray tempList;
  // Stays null when stores are searched directly, which makes the later delete do nothing in those
  // cases.
  CryptStore* temp = nullptr;
  ExtPtrArray* stores = nullptr;
  if (decryptCert != nullptr) {
    log.logInfo("Using specific decrypt certificate.");
    temp = CryptStore::openMemoryStore(log);
    if (temp == nullptr) {
      log.logError("Failed to create in-memory temporary cert store");
      return nullptr;
    }
    // The certificate's SHA-1 in hex serves as the name of the key container, so the private key
    // must have been placed in a container of that name.
    StringBuffer thumb;
    ZV_Crypt::certSha1Hex(decryptCert, thumb);
    // A context of its own, so the key link does not touch the caller's certificate.
    PCCERT_CONTEXT fresh =
        CertCreateCertificateContext(decryptCert->dwCertEncodingType, decryptCert->pbCertEncoded,
                                     decryptCert->cbCertEncoded);
    // Receives the store's own copy of the certificate. The key link has to be set on this copy,
    // because a property set on fresh afterwards would not reach the store.
    PCCERT_CONTEXT added = nullptr;
    bool linked = fresh != nullptr && CertAddCertificateContextToStore(temp->getStoreHandle(), fresh,
                                                                        CERT_STORE_ADD_REPLACE_EXISTING, &added);
    if (linked) {
      XString container, provider;
      container.appendAnsi(thumb.getString());
      provider.appendAnsi("Microsoft Base Cryptographic Provider v1.0");
      CRYPT_KEY_PROV_INFO info{};
      info.pwszContainerName = const_cast<LPWSTR>(container.getUnicode());
      info.pwszProvName = const_cast<LPWSTR>(provider.getUnicode());
      info.dwProvType = PROV_RSA_FULL;
      info.dwFlags = decryptCertMachineKeyset ? CRYPT_MACHINE_KEYSET : 0u;
      info.dwKeySpec = AT_KEYEXCHANGE;
      linked = CertSetCertificateContextProperty(added, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) != FALSE;
      if (!linked) log.logWindowsError(GetLastError());
    }
    // Both references are released on success too, as the store holds its own.
    if (added != nullptr) CertFreeCertificateContext(added);
    if (fresh != nullptr) CertFreeCertificateContext(fresh);
    if (!linked) {
      log.logError("Failed to add decrypt cert to memory store.");
      delete temp;
      return nullptr;
    }
    tempList.appendPtr(temp);
    stores = &tempList;
  } else if (useLookupStores) {
    // Built at the first decryption that needs them and kept in the object, so later calls search
    // the same stores without opening them again.
    if (lookupStores.getSize() == 0) {
      int localMachinePos = -1, currentUserPos = -1;
      buildLookupStores(lookupStores, true, localMachinePos, currentUserPos, log);
    }
    stores = &lookupStores;
  } else {
    stores = &decryptStores;
  }
  ZV_Crypt zv;
  zv.acquireCsp(cspSettings, false, log);
  zv.setLookupStoresOnly();
  DataBuffer* result = new DataBuffer();
  // A certificate handed back here is owned by this method: it is either freed on failure or
  // passed on to lastDecryptCert.
  PCCERT_CONTEXT cert = nullptr;
  bool wasSigned = false;
  bool ok = zv.decrypt(in.getData(), in.getSize(), *result, stores, &cert, log, wasSigned);
  // Has to wait until decryption is over, since the certificate with its key link lives in this
  // store.
  delete temp;
  // Only an enveloped message that one of our keys opened counts as decrypted.
  if (ok && zv.getMessageType() != CMSG_ENVELOPED) {
    log.logError(wasSigned ? "The message is signed, not encrypted: nothing was decrypted"
                           : "The message is plain data, not encrypted: nothing was decrypted");
    ok = false;
  }
  if (!ok) {
    if (cert != nullptr) CertFreeCertificateContext(cert);
    delete result;
    return nullptr;
  }
  if (cert != nullptr) {
    ZV_Crypt::certSubjectSimpleName(cert, certSubject);
    ZV_Crypt::certKeyAlgorithmName(cert, algorithmName);
    // The reference from the previous message is released before the new one takes its place,
    // leaving one for the destructor.
    if (lastDecryptCert != nullptr) CertFreeCertificateContext(lastDecryptCert);
    lastDecryptCert = cert;
  }
  return result;
}

// Both versions derive their key from the password, salt, iteration count and hash. PBES2 is
// additionally given the effective RC2 key length and the IV.
DataBuffer* ClsCrypt::pbesAll(bool encrypt, const DataBuffer& in, LogBase& log) {
  const bool v1 = algorithm == kCryptPbes1;
  log.logData("algorithm", v1 ? "pbes1" : "pbes2");
  log.logData("pbesAlgorithm", pbesAlgorithm.getUtf8());
  recordAlgorithmName();
  // The password as bytes of its charset, with its length: a NUL inside is part of it.
  DataBuffer pw;
  password.getConverted(charset, pw);
  XString hashName;
  // Going through this getter settles an unrecognised hash id to SHA-1 before its name is used.
  getHashAlgorithmName(hashName);
  DataBuffer* result = new DataBuffer();
  bool ok;
  if (v1)
    ok = encrypt ? pbes1Encrypt(pw.getData(), pw.getSize(), hashName.getUtf8(), pbesAlgorithm.getUtf8(), keyLength,
                                salt, iterationCount, in, *result, log)
                 : pbes1Decrypt(pw.getData(), pw.getSize(), hashName.getUtf8(), pbesAlgorithm.getUtf8(), keyLength,
                                salt, iterationCount, in, *result, log);
  else
    ok = encrypt ? pbes2Encrypt(pw.getData(), pw.getSize(), hashName.getUtf8(), pbesAlgorithm.getUtf8(), keyLength,
                                rc2EffectiveKeyLength, salt, iterationCount, iv, in, *result, log)
                 : pbes2Decrypt(pw.getData(), pw.getSize(), hashName.getUtf8(), pbesAlgorithm.getUtf8(), keyLength,
                                rc2EffectiveKeyLength, salt, iterationCount, iv, in, *result, log);
  // Done before ok is examined, so the converted password is wiped on the failure path as well.
  CipherBuffers::wipeBuffer(pw);
  if (!ok) {
    delete result;
    return nullptr;
  }
  return result;
}
