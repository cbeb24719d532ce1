// One SSH-2 client connection that carries "direct-tcpip" channels for the connection
// object: the binary packet protocol, server-initiated re-keys, DSS host-key checks, the
// message dispatcher and the channel operations.
//
// establish() and authenticate() are the small set-up used to bring a connection up:
// TCP connect, identification strings, the first key exchange (its exchange hash becomes
// the session id) and "none" or password user authentication. Everything after that runs
// on the caller's thread through the channel entry points.
#pragma once

#include "core/DataBuffer.h"
#include "core/ExtPtrArray.h"
#include "core/StringBuffer.h"
#include "core/XString.h"
#include "crypto/ClsCrypt.h"
#include "crypto/Hmac.h"
#include "platform/WinTypes.h"
#include "ssh/SshCompressor.h"
#include "ssh/SshDecompressor.h"
#include "ssh/SshDhGroup.h"
#include "ssh/SshSocket.h"

class LogBase;
class ProgressMonitor;
class SshChannel;
struct SmallBignum;

// The socket status after a failed read, in this order.
struct SshReadStatus {
  bool connectionClosed = false;
  bool timedOut = false;
  bool aborted = false;
  bool fatalError = false;
  void clear() { connectionClosed = timedOut = aborted = fatalError = false; }
};

class SshTransport {
 public:
  SshTransport();
  virtual ~SshTransport();

  SshTransport(const SshTransport&) = delete;
  SshTransport& operator=(const SshTransport&) = delete;

  // ---- set-up ----
  // TCP connect, identification exchange and the first key exchange. trustedHostKey must
  // hold the server's host-key blob beforehand.
  bool establish(const char* host, uint32_t port, uint32_t timeoutMs, LogBase& log);
  // "ssh-userauth", then "none", then "password" when a password is given and the server
  // asks for it.
  bool authenticate(const char* user, const char* password, LogBase& log);

  // ---- the connection object's entry points ----
  void setHeartbeatMs(uint32_t ms) { heartbeatMs = ms; }
  uint32_t getHeartbeatMs() const { return heartbeatMs; }
  void sshSetIdleTimeout(uint32_t ms);
  uint32_t getIdleTimeoutMs() const { return socket.getIdleTimeoutMs(); }
  bool sshOpenDirectTcpip(SshChannel& channel, uint32_t& messageTypeOut, uint32_t& failureCodeOut,
                          StringBuffer& failureTextOut, ProgressMonitor* monitor, LogBase& log,
                          bool& disconnectedOut, SshReadStatus& statusOut);
  bool sshSendChannelData(SshChannel& channel, const void* bytes, uint32_t length, uint32_t packetSize,
                          ProgressMonitor* monitor, LogBase& log);
  bool sshReadChannelData(SshChannel& channel, bool checkQueueFirst, bool extended, uint32_t timeoutMs,
                          DataBuffer& out, bool& eofOut, bool& closeOut, ProgressMonitor* monitor, LogBase& log,
                          bool& disconnectedOut, SshReadStatus& statusOut);
  bool sshCloseChannel(SshChannel& channel, bool& disconnectedOut, SshReadStatus& statusOut,
                       ProgressMonitor* monitor, LogBase& log);

  // ---- packets ----
  bool sshSendPacket(const char* traceName, const DataBuffer& payload, ProgressMonitor* monitor, LogBase& log);
  bool sshReadPacket(DataBuffer& payloadOut, uint32_t timeoutMs, ProgressMonitor* monitor, LogBase& log);
  void traceLine(const char* prefix, const char* text, const char* suffix);
  void traceNumber(const char* prefix, uint32_t number, const char* suffix);
  // Sends DISCONNECT (best effort) and closes the socket.
  void disconnect(uint32_t reason, const char* text, LogBase& log);
  bool isConnected() const { return socket.isConnected(); }

  // ---- key exchange ----
  void buildKexInit(DataBuffer& out);
  bool sendKexInit(ProgressMonitor* monitor, LogBase& log);
  bool negotiateAlgorithms(const DataBuffer& serverKexInitPayload, LogBase& log);
  void groupSizeForCipher(uint32_t& numBits, uint32_t& pbits);
  void computeExchangeHash(uint32_t replyType, uint32_t pbits, LogBase& log);
  bool deriveAllKeys(LogBase& log);
  bool deriveKey(uint32_t length, char letter, DataBuffer& out, LogBase& log);
  void activateKeys(LogBase& log);

  // ---- dispatcher ----
  bool sshReadMessage(uint32_t mode, uint32_t timeoutMs, SshChannel* channel, bool& eofOut, bool& closeOut,
                      DataBuffer& payloadOut, uint32_t& messageTypeOut, bool& disconnectedOut,
                      ProgressMonitor* monitor, LogBase& log, SshReadStatus& statusOut, bool& deliveredOut);
  static const char* sshMessageName(uint32_t type);

  // ---- channel internals ----
  bool sendWindowAdjust(SshChannel& channel, ProgressMonitor* monitor, LogBase& log);
  bool sendChannelEof(uint32_t serverChannel, ProgressMonitor* monitor, LogBase& log);
  bool sendChannelClose(SshChannel& channel, ProgressMonitor* monitor, LogBase& log);
  bool waitForWindowAdjust(SshChannel& channel, bool checkQueue, bool& eofOut, bool& closeOut,
                           ProgressMonitor* monitor, LogBase& log, bool& disconnectedOut, SshReadStatus& statusOut);
  bool waitForChannelClose(SshChannel& channel, DataBuffer& scratch, ProgressMonitor* monitor, LogBase& log,
                           bool& disconnectedOut, SshReadStatus& statusOut);
  bool drainPendingForRead(SshChannel& channel, bool extended, DataBuffer& out, bool& eofOut, bool& closeOut,
                           ProgressMonitor* monitor, LogBase& log, bool& disconnectedOut);
  bool drainPendingForWindow(SshChannel& channel, bool& eofOut, bool& closeOut, ProgressMonitor* monitor,
                             LogBase& log, bool& disconnectedOut);

  // ---- state ----
  StringBuffer traceLog;
  bool traceLogOn = false;
  StringBuffer traceLog2;
  bool traceLog2On = false;
  // Per-packet trace lines go to the caller's log only when this is set.
  bool verbose = false;
  uint32_t packetsRead = 0;
  uint32_t packetsSent = 0;
  ExtPtrArray pendingMessages;

  SshSocket socket;
  bool readTimedOut = false;
  bool readAborted = false;
  bool readFatalError = false;
  bool readConnectionClosed = false;
  uint32_t heartbeatMs = 0;
  uint32_t sendSequence = 0;

  bool compressionAllowed = false;
  bool compressorFresh = false;
  bool decompressorFresh = false;
  SshCompressor compressor;
  SshDecompressor decompressor;

  XString bannerText;
  DataBuffer kexCookie;
  StringBuffer serverVersion;
  StringBuffer clientVersion;
  DataBuffer clientKexInit;
  DataBuffer serverKexInit;
  DataBuffer serverHostKey;
  DataBuffer hostKeySignature;
  DataBuffer trustedHostKey;
  SmallBignum* serverPublic = nullptr;
  uint32_t firstReadSize = 8;
  DataBuffer exchangeHash;
  DataBuffer sessionId;
  uint32_t inCompression = 0, outCompression = 0;
  uint32_t inMac = 0, outMac = 0;
  uint32_t kexMethod = 0;
  uint32_t hostKeyAlgorithm = 0;
  uint32_t inCipher = 0, outCipher = 0;
  uint32_t pendingInCipher = 0, pendingOutCipher = 0, pendingInMac = 0, pendingOutMac = 0;
  uint32_t pendingInCompression = 0, pendingOutCompression = 0;
  ClsCrypt outCrypt;
  ClsCrypt inCrypt;
  // Keyed from the same MAC keys at activation.
  Hmac outHmac;
  Hmac inHmac;
  DataBuffer ivClientToServer, ivServerToClient, keyClientToServer, keyServerToClient, macKeyClientToServer,
      macKeyServerToClient;
  SshDhGroup dhGroup;
  bool outChainFresh = false;
  bool inChainFresh = false;
  uint32_t disconnectReason = 0;
  StringBuffer disconnectText;
  // Re-keys completed on this connection (the first exchange counts).
  uint32_t keyExchangesDone = 0;

 private:
  // The state of a key exchange the server started; it outlives a read that stops
  // early (a timeout in the middle of a re-key), so that the next read goes on with it.
  struct KexRun {
    bool running = false;
    bool newKeysSent = false;
    uint32_t expectReply = 0;
    uint32_t numBits = 0;
    uint32_t pbits = 0;
  };

  KexRun kexRun;

  bool kexOnServerInit(const DataBuffer& payload, bool callerStarted, KexRun& run, ProgressMonitor* monitor,
                       LogBase& log);
  bool kexOnGroup(const DataBuffer& payload, KexRun& run, ProgressMonitor* monitor, LogBase& log);
  bool kexOnReply(const DataBuffer& payload, KexRun& run, ProgressMonitor* monitor, LogBase& log);
  bool checkHostKey(LogBase& log);
  bool sendE(uint8_t type, ProgressMonitor* monitor, LogBase& log);
  // Checks 1 < v < p - 1 for a group value.
  bool inGroupRange(const SmallBignum* v) const;
  void queueMessage(const DataBuffer& payload);
  void wipeKeys();
  bool failKex(const char* text, LogBase& log);
  static void macOver(Hmac& h, uint32_t sequence, const uint8_t* packet, uint32_t length, uint8_t* mac);
  // The MAC of a packet held in two pieces.
  static void macOver(Hmac& h, uint32_t sequence, const uint8_t* head, uint32_t headLength, const uint8_t* rest,
                      uint32_t restLength, uint8_t* mac);
  // Makes n bytes wait in the socket's buffer; what arrived stays there when the read
  // stops early. A broken stream closes the socket and drops the partial packet.
  bool fillOrStop(uint32_t n, ProgressMonitor* monitor);
  void resetPartialPacket();
  // One packet whose payload is head followed by data (either may be empty). wipeAfter
  // clears the plaintext copy once it is encrypted.
  bool sendPacketParts(const char* traceName, const uint8_t* head, uint32_t headLength, const uint8_t* data,
                       uint32_t dataLength, bool wipeAfter, ProgressMonitor* monitor, LogBase& log);
  bool takePadding(uint8_t* out, uint32_t n);

  DataBuffer txPacket;
  uint8_t padPool[512] = {};
  uint32_t padPoolLeft = 0;

  // The packet being read, kept across reads that stop early: its first block decrypted
  // and its length (the raw bytes wait in the socket's buffer).
  uint8_t rxHeadPlain[16] = {};
  bool rxHeadDone = false;
  uint32_t rxPacketLength = 0;

  // Set by a channel read while the dispatcher waits for that channel's data: a data
  // message for it is appended here straight from the decrypted packet, and the payload
  // handed on keeps only the message's fields.
  DataBuffer* channelReadTarget = nullptr;
  DataBuffer* dataSink = nullptr;
  uint32_t dataSinkChannel = 0;
  bool dataWentToSink = false;
};
