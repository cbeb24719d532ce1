// The key exchange and the re-keys the server starts: KEXINIT and the algorithm choice,
// the Diffie-Hellman groups, the host-key check, key derivation and activation.
#include <cstring>
#include <memory>

#include "core/LogBase.h"
#include "core/ZorvaneRand.h"
#include "crypto/CryptIds.h"
#include "crypto/Hashing.h"
#include "ssh/DssPublicKey.h"
#include "ssh/SmallBignum.h"
#include "ssh/SshTransport.h"
#include "ssh/SshTransportShared.h"
#include "ssh/SshWire.h"

using namespace sshtransport;

namespace {

// The largest group-exchange prime taken.
constexpr uint32_t kMaxGroupBits = 8192;
// The smallest group groupSizeForCipher asks for is 1024 bits and the largest 4096, so both limits
// leave room for a server that answers with exactly the requested size.
constexpr uint32_t kMinGroupBits = 1024;

// These lists go to the server in our order of preference. Each name needs an entry in the
// matching Choice table below, in the same order, because choose() walks the table and not this
// string.
const char* const kKexList =
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group-exchange-sha1,diffie-hellman-group1-sha1,"
    "diffie-hellman-group14-sha1";
const char* const kHostKeyList = "ssh-dss,ssh-rsa";
const char* const kCipherList = "aes256-cbc,aes128-cbc,twofish256-cbc,twofish128-cbc,blowfish-cbc,3des-cbc";
const char* const kMacList = "hmac-sha1,hmac-md5,none";

// One algorithm: the name as it appears in a name-list, the number the transport stores and
// switches on, and the line logged when it is picked.
struct Choice {
  const char* name;
  uint32_t value;
  const char* logLine;
};

const Choice kCiphers[] = {{"aes256-cbc", 1, "Encryption: 256-bit AES"},
                           {"aes128-cbc", 2, "Encryption: 128-bit AES"},
                           {"twofish256-cbc", 3, "Encryption: 256-bit Twofish"},
                           {"twofish128-cbc", 4, "Encryption: 128-bit Twofish"},
                           {"blowfish-cbc", 5, "Encryption: Blowfish"},
                           {"3des-cbc", 6, "Encryption: 3DES"}};
const Choice kMacs[] = {{"hmac-sha1", 1, "MAC: HMAC-SHA1"}, {"hmac-md5", 2, "MAC: HMAC-MD5"}, {"none", 0, "MAC: None"}};
const Choice kCompressions[] = {{"zlib", 1, "Compression: zlib"}, {"none", 0, "Compression: none"}};
const Choice kHostKeys[] = {{"ssh-dss", 2, "Host Key Algorithm: DSS"}, {"ssh-rsa", 1, "Host Key Algorithm: RSA"}};
const Choice kKexes[] = {{"diffie-hellman-group-exchange-sha256", 256, "Key Exchange: DH Group Exchange SHA256"},
                         {"diffie-hellman-group-exchange-sha1", 160, "Key Exchange: DH Group Exchange SHA1"},
                         {"diffie-hellman-group1-sha1", 1, "Key Exchange: DH Group 1"},
                         {"diffie-hellman-group14-sha1", 14, "Key Exchange: DH Group 14"}};

// Picks the first table entry that the server also lists, so our order decides and not the
// server's: a server sending "aes128-cbc,aes256-cbc" still gets value 1, AES 256. With no match it
// returns false and leaves out as it was.
template <size_t N>
bool choose(const Choice (&table)[N], const ExtPtrArray& serverList, bool skipZlib, uint32_t& out, LogBase& log) {
  for (const Choice& c : table) {
    // When compression is not allowed our KEXINIT offers only "none", so zlib must not be chosen
    // even if the server lists it.
    if (skipZlib && std::strcmp(c.name, "zlib") == 0) continue;
    if (nameInList(c.name, serverList)) {
      out = c.value;
      log.logInfo(c.logLine);
      return true;
    }
  }
  return false;
}


// Sizes in bytes of the IV and key to derive. They must agree with the bit lengths in setupCrypt:
// 3DES is 24 bytes here and 192 bits there. The 8-byte IVs also steer firstReadSize in
// activateKeys.
void ivAndKeySize(uint32_t cipher, uint32_t& iv, uint32_t& key) {
  switch (cipher) {
    case 1:
    case 3: iv = 16; key = 32; break;
    case 2:
    case 4: iv = 16; key = 16; break;
    case 5: iv = 8; key = 16; break;
    case 6: iv = 8; key = 24; break;
    default: iv = 16; key = 16; break;
  }
}

}  // namespace

// Lays out the payload as the type byte, a 16-byte cookie, ten name-lists, a boolean and a
// reserved uint32. The cookie is fresh on every call, so two calls never serve as the same
// message.
void SshTransport::buildKexInit(DataBuffer& out) {
  out.clear();
  out.appendByte(20);
  uint8_t cookie[16];
  if (!ZorvaneRand::cryptGenRandomBytes(16, cookie)) {
    // Without the OS source the cookie still has to be unpredictable enough to differ.
    DataBuffer r;
    ZorvaneRand::appendRandomBytes(16, r);
    std::memcpy(cookie, r.getData(), 16);
  }
  kexCookie.clear();
  kexCookie.append(cookie, 16);
  out.append(cookie, 16);
  const char* comp = compressionAllowed ? "zlib,none" : "none";
  // Positions are fixed by the protocol: key exchange, host key, then a client-to-server and
  // server-to-client pair each for cipher, MAC, compression and language. Both directions get the
  // same offer, and the languages stay empty.
  const char* lists[10] = {kKexList, kHostKeyList, kCipherList, kCipherList, kMacList, kMacList, comp, comp, "", ""};
  for (const char* l : lists) sshWriteCString(l, out);
  // False tells the server that no guessed key exchange packet follows this message.
  sshWriteBoolean(false, out);
  sshWriteUint32(0, out);
}

bool SshTransport::sendKexInit(ProgressMonitor* monitor, LogBase& log) {
  // The payload is kept in clientKexInit because computeExchangeHash needs the very bytes that
  // were sent. Building it again before the hash is made would change the cookie, and the server's
  // signature would no longer match.
  buildKexInit(clientKexInit);
  if (!sshSendPacket("KEXINIT", clientKexInit, monitor, log)) {
    log.logError("Error sending KEXINIT message to server");
    return false;
  }
  return true;
}

// Parses the server's KEXINIT and fills the pending algorithm numbers, kexMethod and
// hostKeyAlgorithm. The ciphers, MACs and compression in use stay untouched until activateKeys,
// since packets still travel under the old ones during a re-key.
bool SshTransport::negotiateAlgorithms(const DataBuffer& payload, LogBase& log) {
  // The whole payload is saved, cookie and type byte included, because the exchange hash covers it
  // unparsed.
  serverKexInit.clear();
  serverKexInit.appendDb(payload);
  uint32_t pos = 0;
  uint8_t type = 0;
  if (!sshReadByte(payload, pos, type) || type != 20) {
    log.logError("Unexpected message received.  Expected KEXINIT.");
    log.logDataLong("msgType", type);
    log.logDataBytes("payload", payload.getData(), payload.getSize());
    return false;
  }
  // One type byte and the 16-byte cookie come to 17, so the first name-list starts at offset 17. A
  // shorter payload skips the list loop and ends in the error below.
  bool ok = payload.getSize() >= 17;
  pos = 17;
  static const char* const traces[8] = {"TRAN* Key Algorithms: ", "TRAN* Host Key Algorithms: ",
                                        "TRAN* Out Encryption: ", "TRAN* In Encryption: ",
                                        "TRAN* Out MAC: ",        "TRAN* In MAC: ",
                                        "TRAN* Out Compress: ",   "TRAN* In Compress: "};
  static const char* const names[10] = {"KeyExchangeAlgs", "HostKeyAlgs", "EncCS",  "EncSC",  "MacCS",
                                        "MacSC",           "CompCS",      "CompSC", "LangCS", "LangSC"};
  ExtPtrArray lists[10];
  for (int i = 0; i < 10 && ok; ++i) {
    StringBuffer text;
    ok = sshReadNameList(payload, pos, lists[i], text);
    if (ok && i < 8) traceLine(traces[i], text.getString(), "\r\n");
  }
  bool guess = false;
  if (ok) ok = sshReadBoolean(payload, pos, guess);
  // The lists are logged before ok is tested, so a malformed message still shows the part that
  // could be read.
  for (int i = 0; i < 10; ++i) {
    log.enterContext(names[i], false);
    for (int j = 0; j < lists[i].getSize(); ++j)
      log.logData("algorithm", static_cast<StringBuffer*>(lists[i].elementAt(j))->getString());
    log.leaveContext();
  }
  if (!ok) {
    log.logError("Error in KEXINIT message from server");
    for (ExtPtrArray& l : lists) l.removeAllObjects();
    return false;
  }
  // Cleared first, so that a failed choice cannot leave a number from an earlier exchange behind.
  pendingInCipher = pendingOutCipher = pendingInMac = pendingOutMac = 0;
  pendingInCompression = pendingOutCompression = 0;
  bool all = true;
  const bool noZlib = !compressionAllowed;
  // Filling this array runs all eight choices, even after one has failed. The loop below can then
  // log every mismatch in one go instead of only the first.
  struct Step {
    bool done;
    const char* error;
  } steps[8] = {
      {choose(kCiphers, lists[3], false, pendingInCipher, log), "Unable to agree upon server-to-client encryption algorithm."},
      {choose(kCiphers, lists[2], false, pendingOutCipher, log), "Unable to agree upon client-to-server encryption algorithm."},
      {choose(kMacs, lists[5], false, pendingInMac, log), "Unable to agree upon server-to-client MAC algorithm."},
      {choose(kMacs, lists[4], false, pendingOutMac, log), "Unable to agree upon client-to-server MAC algorithm."},
      {choose(kCompressions, lists[7], noZlib, pendingInCompression, log), "Unable to agree upon server-to-client compression algorithm."},
      {choose(kCompressions, lists[6], noZlib, pendingOutCompression, log), "Unable to agree upon client-to-server compression algorithm."},
      {choose(kKexes, lists[0], false, kexMethod, log), "Unable to agree upon key exchange algorithm."},
      {choose(kHostKeys, lists[1], false, hostKeyAlgorithm, log), "Unable to agree upon host key algorithm."}};
  for (const Step& s : steps) {
    if (!s.done) {
      log.logError(s.error);
      all = false;
    }
  }
  for (ExtPtrArray& l : lists) l.removeAllObjects();
  return all;
}

// Turns the outgoing cipher into a strength in bits and a prime size to request. It reads
// pendingOutCipher and kexMethod, so negotiateAlgorithms must have succeeded first.
void SshTransport::groupSizeForCipher(uint32_t& numBits, uint32_t& pbits) {
  numBits = (pendingOutCipher == 1 || pendingOutCipher == 3) ? 256 : (pendingOutCipher == 6 ? 192 : 128);
  // The strength is held to the hash's output: 256 bits with SHA-256, 160 with the SHA-1 methods.
  const uint32_t cap = kexMethod == 256 ? 256 : 160;
  if (numBits > cap) numBits = cap;
  // The shift grows by one for each 64 bits of strength: 128 gives 127 >> 6 = 1 and 1024 bits, 160
  // and 192 give 2 and 2048, 256 gives 3 and 4096.
  pbits = 512u << ((numBits - 1) >> 6);
}

// Hashes everything both sides have seen, in the protocol's order. Any difference from the
// server's input, even one byte, makes the signature check in checkHostKey fail. The shared secret
// and serverPublic must be set before the call.
void SshTransport::computeExchangeHash(uint32_t replyType, uint32_t pbits, LogBase& log) {
  DataBuffer h;
  sshWriteStringBuffer(clientVersion, h);
  sshWriteStringBuffer(serverVersion, h);
  sshWriteDataBuffer(clientKexInit, h);
  sshWriteDataBuffer(serverKexInit, h);
  sshWriteDataBuffer(serverHostKey, h);
  // 33 marks a group exchange, where the requested size, the prime and the generator are hashed
  // too. The size must be the one sent in the request. Fixed groups (31) leave all three out.
  if (replyType == 33) {
    sshWriteUint32(pbits, h);
    sshWriteMpint(dhGroup.prime, h);
    sshWriteMpint(dhGroup.generator, h);
  }
  sshWriteMpint(dhGroup.publicValue, h);
  sshWriteMpint(serverPublic, h);
  sshWriteMpint(dhGroup.sharedSecret, h);
  exchangeHash.clear();
  if (kexMethod == 256) {
    log.logInfo("Using SHA256 for Exchange Hash");
    hashBytes(h.getData(), h.getSize(), kHashSha256, exchangeHash, log);
  } else {
    log.logInfo("Using SHA-1 for Exchange Hash");
    hashBytes(h.getData(), h.getSize(), kHashSha1, exchangeHash, log);
  }
  // The buffer holds the shared secret in the clear.
  wipe(h);
}

// Derives length bytes from the shared secret K, the exchange hash H, the letter and the session
// id. If one digest is too short, further ones over K, H and the output so far are appended. A
// 32-byte key with SHA-1 takes two digests, 40 bytes, and loses the last 8; with SHA-256 one
// digest is enough.
bool SshTransport::deriveKey(uint32_t length, char letter, DataBuffer& out, LogBase& log) {
  wipe(out);
  const int hashId = kexMethod == 256 ? kHashSha256 : kHashSha1;
  DataBuffer k;
  sshWriteMpint(dhGroup.sharedSecret, k);
  DataBuffer in;
  in.appendDb(k);
  in.appendDb(exchangeHash);
  in.appendByte(static_cast<uint8_t>(letter));
  in.appendDb(sessionId);
  DataBuffer digest;
  hashBytes(in.getData(), in.getSize(), hashId, digest, log);
  out.appendDb(digest);
  int digests = 1;
  // At most three digests are made, which covers 60 bytes with SHA-1 and 96 with SHA-256. A longer
  // request wipes the output and returns false.
  while (out.getSize() < length && digests < 3) {
    wipe(in);
    in.appendDb(k);
    in.appendDb(exchangeHash);
    in.appendDb(out);
    hashBytes(in.getData(), in.getSize(), hashId, digest, log);
    out.appendDb(digest);
    ++digests;
  }
  wipe(in);
  wipe(k);
  wipe(digest);
  if (out.getSize() < length) {
    wipe(out);
    return false;
  }
  out.shorten(out.getSize() - length);
  return true;
}

// Each letter gives an independent value: A and B the IVs, C and D the cipher keys, E and F the
// MAC keys, with the client-to-server one first in each pair. sessionId must already be set,
// because it goes into every one of them.
bool SshTransport::deriveAllKeys(LogBase& log) {
  uint32_t ivOut = 0, keyOut = 0, ivIn = 0, keyIn = 0;
  ivAndKeySize(pendingOutCipher, ivOut, keyOut);
  ivAndKeySize(pendingInCipher, ivIn, keyIn);
  deriveKey(ivOut, 'A', ivClientToServer, log);
  deriveKey(ivIn, 'B', ivServerToClient, log);
  deriveKey(keyOut, 'C', keyClientToServer, log);
  deriveKey(keyIn, 'D', keyServerToClient, log);
  deriveKey(pendingOutMac == 1 ? 20 : 16, 'E', macKeyClientToServer, log);
  deriveKey(pendingInMac == 1 ? 20 : 16, 'F', macKeyServerToClient, log);
  return true;
}

namespace {
// Loads one direction's cipher, key, IV and MAC settings into its engine. Cipher 0 falls through
// to the name "none", and MAC 0 leaves the engine's hash choice as it stands.
void setupCrypt(ClsCrypt& c, uint32_t cipher, uint32_t mac, const DataBuffer& key, const DataBuffer& iv,
                const DataBuffer& macKey) {
  const char* name = "none";
  int32_t bits = 256;
  switch (cipher) {
    case 1: name = "aes"; bits = 256; break;
    case 2: name = "aes"; bits = 128; break;
    case 3: name = "twofish"; bits = 256; break;
    case 4: name = "twofish"; bits = 128; break;
    case 5: name = "blowfish2"; bits = 128; break;
    case 6: name = "3des"; bits = 192; break;
    default: break;
  }
  c.setCryptAlgorithmByName(name);
  c.setKeyLength(bits);
  c.setSecretKey(key);
  c.setCipherMode(0);
  c.setIV(iv);
  c.setPaddingScheme(kPadZero);
  if (mac == 1) c.setHashAlgorithmByName("sha1");
  if (mac == 2) c.setHashAlgorithmByName("md5");
  c.setHmacKey(macKey);
}
}  // namespace

// Switches both directions to the negotiated algorithms and keys at once, so it belongs after the
// NEWKEYS messages, which still travel under the old keys. The packet sequence numbers are not
// reset here; they run on across a re-key.
void SshTransport::activateKeys(LogBase& log) {
  // sshReadPacket reads this much first to learn a packet's length, so it has to be one whole
  // cipher block: 8 for Blowfish and 3DES, otherwise 16. It is taken from the IV's size and so
  // must come before wipeKeys.
  firstReadSize = ivServerToClient.getSize() == 8 ? 8 : 16;
  inMac = pendingInMac;
  outMac = pendingOutMac;
  inCipher = pendingInCipher;
  outCipher = pendingOutCipher;
  inCompression = pendingInCompression;
  outCompression = pendingOutCompression;
  // A fresh flag makes the next packet in that direction start a new compression stream instead of
  // continuing the old one.
  compressorFresh = outCompression != 0;
  decompressorFresh = inCompression != 0;

  setupCrypt(outCrypt, outCipher, outMac, keyClientToServer, ivClientToServer, macKeyClientToServer);
  switch (outCipher) {
    case 1: log.logInfo("Outgoing encryption is now AES 256"); break;
    case 2: log.logInfo("Outgoing encryption is now AES 128"); break;
    case 3: log.logInfo("Outgoing encryption is now Twofish 256"); break;
    case 4: log.logInfo("Outgoing encryption is now Twofish 128"); break;
    case 5: break;
    case 6: log.logInfo("Outgoing encryption is now 3DES"); break;
    default: log.logInfo("Outgoing encryption is now NONE"); break;
  }
  setupCrypt(inCrypt, inCipher, inMac, keyServerToClient, ivServerToClient, macKeyServerToClient);
  // The MAC pads are keyed once per key set, not per packet.
  if (outMac != 0)
    outHmac.setKey(outCrypt.getHashAlgorithm(), macKeyClientToServer.getData(), macKeyClientToServer.getSize(), log);
  if (inMac != 0)
    inHmac.setKey(inCrypt.getHashAlgorithm(), macKeyServerToClient.getData(), macKeyServerToClient.getSize(), log);
  // The first packet under the new keys must start from the new IV; later packets chain on from
  // the one before.
  outChainFresh = true;
  inChainFresh = true;
  // The engines hold their own copies now.
  wipeKeys();
}

// Logs, sends a disconnect message if the socket is still connected, and closes it. The result is
// always false, so callers can return it directly.
bool SshTransport::failKex(const char* text, LogBase& log) {
  log.logError(text);
  disconnect(kDisconnectKexFailed, "key exchange failed", log);
  return false;
}

// True only for 1 < v < p - 1. With p = 23 that accepts 2 to 21. The values 1 and p - 1 are shut
// out because their powers are only 1 or p - 1, which would make the shared secret guessable. A
// null value or a missing prime counts as out of range.
bool SshTransport::inGroupRange(const SmallBignum* v) const {
  if (v == nullptr || dhGroup.prime == nullptr) return false;
  const uint8_t one = 1;
  std::unique_ptr<SmallBignum> lo(sbFromBytes(&one, 1));
  // p - 1: p is odd, so clearing bit 0 subtracts one.
  std::unique_ptr<SmallBignum> hi(sbCopy(dhGroup.prime));
  sbSetBit(hi.get(), 0, false);
  return sbCompare(v, lo.get()) > 0 && sbCompare(v, hi.get()) < 0;
}

// Sends our public value. The type is 30 for a fixed group and 32 in a group exchange, though the
// trace name is the same for both. The exponent must have been generated first.
bool SshTransport::sendE(uint8_t type, ProgressMonitor* monitor, LogBase& log) {
  DataBuffer msg;
  msg.appendByte(type);
  sshWriteMpint(dhGroup.publicValue, msg);
  if (!sshSendPacket("KEXDH_INIT", msg, monitor, log)) {
    log.logError("Error sending e to server");
    return false;
  }
  return true;
}

// Handles the server's KEXINIT and takes the first step of the chosen method. callerStarted means
// that our own KEXINIT is already out; otherwise the server began and ours is sent here as the
// answer, before the choice is made, so that clientKexInit holds this exchange's message.
bool SshTransport::kexOnServerInit(const DataBuffer& payload, bool callerStarted, KexRun& run,
                                   ProgressMonitor* monitor, LogBase& log) {
  log.logInfo("Received key exchange init message");
  if (run.running && !callerStarted) return failKex("KEXINIT received during a key exchange.", log);
  if (!callerStarted) {
    if (!sendKexInit(monitor, log)) return false;
  }
  // Reset only after the running check above, which needs the old state.
  run = KexRun();
  run.running = true;
  if (!negotiateAlgorithms(payload, log)) return failKex("Algorithm negotiation failed.", log);
  groupSizeForCipher(run.numBits, run.pbits);
  log.logDataLong("numBits", static_cast<int32_t>(run.numBits));
  log.logDataLong("pbits", static_cast<int32_t>(run.pbits));
  // In a group exchange the prime is not known yet, so only its wanted size is sent, and the
  // exponent waits for kexOnGroup.
  if (kexMethod == 256 || kexMethod == 160) {
    DataBuffer msg;
    msg.appendByte(30);
    sshWriteUint32(run.pbits, msg);
    if (!sshSendPacket("KEX_DH_GEX_REQUEST", msg, monitor, log)) {
      log.logError("Error sending KEX_DH_GEX_REQUEST message to server");
      return false;
    }
    // This value later reaches computeExchangeHash, where 33 brings the group's parameters into
    // the hash.
    run.expectReply = 33;
    return true;
  }
  dhGroup.setFixedGroup(kexMethod == 14 ? 14 : 1);
  // Twice the strength: AES 256 with a SHA-1 method is capped at 160, so 320 is passed.
  if (!dhGroup.generateExponent(2 * run.numBits)) return failKex("Failed to generate the DH exponent.", log);
  run.expectReply = 31;
  return sendE(30, monitor, log);
}

// Takes the server's prime and generator, checks both, and answers with our public value.
bool SshTransport::kexOnGroup(const DataBuffer& payload, KexRun& run, ProgressMonitor* monitor, LogBase& log) {
  log.logInfo("Received KEX_DH_GEX_GROUP");
  uint32_t pos = 0;
  uint8_t type = 0;
  SmallBignum* p = nullptr;
  SmallBignum* g = nullptr;
  if (!sshReadByte(payload, pos, type) || (p = sshReadMpint(payload, pos, log)) == nullptr ||
      (g = sshReadMpint(payload, pos, log)) == nullptr) {
    // On either failure g is still null, so only p can need freeing, and deleting a null p does
    // nothing.
    delete p;
    return failKex("Failed to parse KEX_DH_GEX_GROUP.", log);
  }
  const uint32_t bits = sbBitLength(p);
  // The upper limit bounds the cost of the arithmetic a server can cause. The prime must also be
  // odd, because inGroupRange gets p - 1 by clearing its lowest bit.
  if (bits < kMinGroupBits || bits > kMaxGroupBits || (sbByteAt(p, 0) & 1) == 0) {
    delete p;
    delete g;
    log.logDataLong("primeBits", static_cast<int32_t>(bits));
    return failKex("The server's group-exchange prime has an unacceptable size.", log);
  }
  dhGroup.clear();
  // From here on p and g are held by dhGroup, so the later failure exits do not delete them. The
  // range check below also reads the prime from there.
  dhGroup.setPrime(p);
  dhGroup.setGenerator(g);
  if (!inGroupRange(dhGroup.generator)) return failKex("The server's group-exchange generator is out of range.", log);
  dhGroup.deriveSubgroupBounds();
  if (!dhGroup.generateExponent(2 * run.numBits)) return failKex("Failed to generate the DH exponent.", log);
  run.expectReply = 33;
  return sendE(32, monitor, log);
}

// Two separate proofs are needed. The signature over the exchange hash shows that the server holds
// the private key for the blob it sent; the comparison shows that this blob is the key we expect.
// The first alone would accept any server with a key of its own.
bool SshTransport::checkHostKey(LogBase& log) {
  DssPublicKey key;
  if (!parseDssKeyBlob(serverHostKey, key)) {
    log.logError("Failed to parse DSS host key");
    return false;
  }
  log.logInfo("DSS host key parsed successfully.");
  if (!verifyDssSignatureBlob(key, hostKeySignature.getData(), hostKeySignature.getSize(), exchangeHash.getData(),
                              exchangeHash.getSize(), log)) {
    log.logError("DSS signature verification failure.");
    return false;
  }
  traceLine("TRAN* ", "DSS signature verified", "\r\n");
  // With no key configured the connection is refused; a key is not accepted on first sight.
  if (trustedHostKey.getSize() == 0) {
    log.logError("No trusted host key is set for this SSH server.");
    return false;
  }
  // Sizes are compared first, so memcmp never reads past the shorter buffer.
  if (trustedHostKey.getSize() != serverHostKey.getSize() ||
      std::memcmp(trustedHostKey.getData(), serverHostKey.getData(), serverHostKey.getSize()) != 0) {
    log.logError("The SSH server's host key is not the trusted host key.");
    return false;
  }
  return true;
}

// Finishes the exchange: parse, range check, shared secret, exchange hash, host-key check, key
// derivation, NEWKEYS. Each step uses results of those before it, so the order is fixed. The new
// keys are derived here but not yet put to use.
bool SshTransport::kexOnReply(const DataBuffer& payload, KexRun& run, ProgressMonitor* monitor, LogBase& log) {
  uint32_t pos = 0;
  uint8_t type = 0;
  // These members still hold the previous exchange's values during a re-key.
  serverHostKey.clear();
  hostKeySignature.clear();
  delete serverPublic;
  serverPublic = nullptr;
  bool ok = sshReadByte(payload, pos, type) && sshReadBinaryString(payload, pos, serverHostKey, log);
  DataBuffer fBytes;
  if (ok) ok = sshReadBinaryString(payload, pos, fBytes, log);
  // Refused before any arithmetic: f wider than the group.
  if (ok && (fBytes.getSize() > (sbBitLength(dhGroup.prime) + 7) / 8 + 1)) {
    // For a 2048-bit prime the limit is 256 + 1 = 257 bytes; the extra byte allows for the zero
    // that an mpint puts before a set top bit.
    return failKex("The server's DH value is larger than the group.", log);
  }
  if (ok) {
    static const uint8_t zero = 0;
    serverPublic = sbFromBytes(fBytes.getSize() ? fBytes.getData() : &zero, fBytes.getSize());
    ok = serverPublic != nullptr;
  }
  if (ok) ok = sshReadBinaryString(payload, pos, hostKeySignature, log);
  if (!ok) return failKex("Failed to parse server host key.", log);
  // Must come before the shared secret is computed, so that no degenerate value gets into it.
  if (!inGroupRange(serverPublic)) return failKex("The server's DH value f is out of range.", log);
  if (!dhGroup.computeSharedSecret(serverPublic)) return failKex("Failed to compute the shared secret.", log);
  // The signature checked below covers this hash, so it has to exist first.
  computeExchangeHash(run.expectReply, run.pbits, log);
  if (hostKeyAlgorithm != 2) return failKex("ssh-rsa host key algorithm is not yet supported.", log);
  if (!checkHostKey(log)) {
    log.logError("Host key verification failed.");
    disconnect(kDisconnectHostKeyNotVerifiable, "host key not verifiable", log);
    return false;
  }
  // The first exchange names the session.
  if (sessionId.getSize() == 0) sessionId.appendDb(exchangeHash);
  // Comes after the session id is set, since every derived key includes it. In a re-key the id
  // stays that of the first exchange, while the exchange hash is new.
  deriveAllKeys(log);
  log.logInfo("[SSH] Sending newkeys to server...");
  DataBuffer msg;
  msg.appendByte(21);
  if (!sshSendPacket("NEWKEYS", msg, monitor, log)) {
    log.logError("Error sending newkeys to server");
    return false;
  }
  // Records that our half of the switch is announced; the server's own NEWKEYS, type 21, is what
  // is expected next.
  run.newKeysSent = true;
  run.expectReply = 21;
  log.logInfo("Expecting newkeys from server...");
  return true;
}

