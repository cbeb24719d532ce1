// The binary packet protocol: padding, MAC, encryption and compression of the packets
// sent, and the reading and checking of the packets received.
#include <cstring>
#include <memory>

#include "core/LogBase.h"
#include "core/ZorvaneRand.h"
#include "crypto/ByteOrder.h"
#include "crypto/Hashing.h"
#include "ssh/SshTransport.h"
#include "ssh/SshTransportShared.h"
#include "ssh/SshWire.h"

using namespace sshtransport;

namespace {

// Longest packet_length accepted; far above the 35,000 bytes every peer must take.
constexpr uint32_t kMaxPacketLength = 256 * 1024;

uint32_t blockSizeOf(uint32_t cipher) { return cipher >= 1 && cipher <= 4 ? 16 : 8; }

}  // namespace

void SshTransport::macOver(Hmac& h, uint32_t sequence, const uint8_t* packet, uint32_t length, uint8_t* mac) {
  const uint8_t seq[4] = {static_cast<uint8_t>(sequence >> 24), static_cast<uint8_t>(sequence >> 16),
                          static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence)};
  // The sequence number is absorbed on a copy of the keyed state: no joined buffer.
  HashContext start = h.innerState();
  start.update(seq, 4);
  h.macFrom(start, packet, length, mac);
}

bool SshTransport::sshSendPacket(const char* traceName, const DataBuffer& payload, ProgressMonitor* monitor,
                                 LogBase& log) {
  traceLine("TRAN> ", traceName, "\r\n");
  if (verbose) log.logData("sendPacket", traceName);
  packetsSent++;

  const DataBuffer* body = &payload;
  DataBuffer compressed;
  if (outCompression != 0) {
    if (compressorFresh) {
      compressor.begin(compressed, log);
      compressorFresh = false;
    }
    if (!compressor.compressPacket(payload, compressed, log, nullptr)) {
      // The peer's inflater would lose its place: this connection cannot go on.
      disconnect(kDisconnectProtocolError, "compression failed", log);
      return false;
    }
    body = &compressed;
  }

  const uint32_t bs = blockSizeOf(outCipher);
  const uint32_t n = body->getSize() + 5;
  uint32_t padding = bs - (n % bs);
  if (padding < 4) padding += bs;
  if (n + padding < 16) padding += bs;

  const uint32_t macLen = outMac == 0 ? 0 : outHmac.macLength();
  DataBuffer packet;
  if (!packet.ensureCapacity(n + padding + macLen)) {
    log.logError("Out of memory for an SSH packet.");
    return false;
  }
  sshWriteUint32(n + padding - 4, packet);
  packet.appendByte(static_cast<uint8_t>(padding));
  packet.appendDb(*body);
  uint8_t pad[64];
  if (!ZorvaneRand::cryptGenRandomBytes(static_cast<int32_t>(padding), pad)) {
    log.logError("No random bytes for packet padding.");
    return false;
  }
  packet.append(pad, padding);

  uint8_t mac[HashContext::kMaxDigest];
  if (outMac != 0) macOver(outHmac, sendSequence, packet.getData(), packet.getSize(), mac);
  // The wire bytes go out of one buffer: the cipher's result, or the plain packet.
  std::unique_ptr<DataBuffer> enc;
  DataBuffer* wire = &packet;
  if (outCipher != 0) {
    outCrypt.setFirstChunk(outChainFresh);
    outCrypt.setLastChunk(false);
    outChainFresh = false;
    enc.reset(outCrypt.encryptChunked(packet, log));
    if (!enc || enc->getSize() != packet.getSize()) {
      log.logError("Size of encrypted data changed!");
      traceLine("TRAN* ", "Failed to encrypt.", "\r\n");
      wipe(packet);
      return false;
    }
    wipe(packet);
    wire = enc.get();
  }
  if (macLen != 0) wire->append(mac, macLen);

  bool ok = socket.sendAll(wire->getData(), wire->getSize(), heartbeatMs, monitor, log);
  sendSequence++;
  if (!ok) traceLine("TRAN* ", "Failed to send.", "\r\n");
  return ok;
}

bool SshTransport::sshReadPacket(DataBuffer& payloadOut, uint32_t timeoutMs, ProgressMonitor* monitor,
                                 LogBase& log) {
  const uint32_t sequence = packetsRead++;
  readTimedOut = readAborted = readFatalError = readConnectionClosed = false;
  payloadOut.clear();

  struct RestoreTimeout {
    SshSocket& s;
    uint32_t saved;
    bool active;
    ~RestoreTimeout() {
      if (active) s.setIdleTimeoutMs(saved);
    }
  } restore{socket, socket.getIdleTimeoutMs(), timeoutMs != 0};
  if (timeoutMs != 0) socket.setIdleTimeoutMs(timeoutMs);

  uint8_t first[16];
  uint32_t count = 0;
  if (!socket.readExact(first, firstReadSize, heartbeatMs, monitor, count, readTimedOut, readAborted,
                        readFatalError, readConnectionClosed)) {
    if (count != 0 || readConnectionClosed) {
      socket.close();
      readConnectionClosed = true;
    }
    if (!readTimedOut) log.logError("Failed to read data on SSH connection.");
    return false;
  }

  DataBuffer plain;
  if (inCipher != 0) {
    inCrypt.setFirstChunk(inChainFresh);
    inCrypt.setLastChunk(false);
    inChainFresh = false;
    DataBuffer raw;
    raw.borrowData(first, firstReadSize);
    std::unique_ptr<DataBuffer> dec(inCrypt.decryptChunked(raw, log));
    if (!dec || dec->getSize() != firstReadSize) {
      log.logError("Size of decrypted packet length changed!");
      return false;
    }
    plain.moveFrom(*dec);
  } else {
    plain.append(first, firstReadSize);
  }

  const uint8_t* h = plain.getData();
  const uint32_t packetLength = byteorder::load32be(h);
  const uint32_t bs = blockSizeOf(inCipher);
  if (packetLength > kMaxPacketLength || packetLength < 12 || (packetLength + 4) % bs != 0) {
    log.logError(packetLength < 12 ? "Packet smaller than minimum size." : "Invalid SSH packet length.");
    log.logDataLong("packetLen", static_cast<int32_t>(packetLength));
    disconnect(kDisconnectProtocolError, "bad packet length", log);
    return false;
  }

  if (packetLength > firstReadSize - 4) {
    const uint32_t more = packetLength - (firstReadSize - 4);
    if (!plain.ensureCapacity(packetLength + 4)) {
      log.logError("Out of memory reading an SSH packet.");
      return false;
    }
    DataBuffer rest;
    if (!rest.ensureCapacity(more)) {
      log.logError("Out of memory reading an SSH packet.");
      return false;
    }
    if (!socket.readExact(rest.getData(), more, heartbeatMs, monitor, count, readTimedOut, readAborted,
                          readFatalError, readConnectionClosed)) {
      socket.close();
      readConnectionClosed = true;
      log.logError("Failed to read more data on SSH connection.");
      return false;
    }
    rest.setSize(more);
    if (inCipher != 0) {
      inCrypt.setFirstChunk(false);
      inCrypt.setLastChunk(false);
      std::unique_ptr<DataBuffer> dec(inCrypt.decryptChunked(rest, log));
      if (!dec || dec->getSize() != more) {
        log.logError("Size of decrypted packet changed!");
        return false;
      }
      plain.appendDb(*dec);
    } else {
      plain.appendDb(rest);
    }
  }

  if (inMac != 0) {
    const uint32_t macLen = inMac == 1 ? 20 : 16;
    uint8_t mac[20];
    if (!socket.readExact(mac, macLen, heartbeatMs, monitor, count, readTimedOut, readAborted, readFatalError,
                          readConnectionClosed)) {
      socket.close();
      readConnectionClosed = true;
      log.logError(inMac == 1 ? "Failed to read HMAC_SHA1" : "Failed to read HMAC_MD5");
      return false;
    }
    uint8_t expect[HashContext::kMaxDigest];
    macOver(inHmac, sequence, plain.getData(), plain.getSize(), expect);
    if (inHmac.macLength() != macLen || std::memcmp(expect, mac, macLen) != 0) {
      log.logError("The MAC of a received SSH packet does not match.");
      log.logDataLong("sequence", static_cast<int32_t>(sequence));
      disconnect(kDisconnectMacError, "MAC error", log);
      return false;
    }
  }

  const uint32_t bodyLen = plain.getSize() - 4;
  const uint8_t* body = plain.getData() + 4;
  if (bodyLen < 12) {
    log.logError("Packet smaller than minimum size.");
    log.logDataLong("packetLen", static_cast<int32_t>(bodyLen));
    return false;
  }
  const uint32_t padding = body[0];
  if (padding < 4) {
    log.logError("SSH packet padding is shorter than 4 bytes.");
    disconnect(kDisconnectProtocolError, "bad padding", log);
    return false;
  }
  if (bodyLen <= padding + 1) {
    log.logError("Payload is empty");
    return false;
  }
  const uint32_t payloadLen = bodyLen - padding - 1;
  if (inCompression == 0) {
    payloadOut.append(body + 1, payloadLen);
    wipe(plain);
    if (verbose) log.logDataLong("receivedPacket", static_cast<int32_t>(sshMessageType(payloadOut)));
    return true;
  }
  DataBuffer payload;
  payload.append(body + 1, payloadLen);
  wipe(plain);

  if (inCompression != 0 && payload.getSize() != 0) {
    bool ok = decompressorFresh ? decompressor.beginInflate(payload, payloadOut, log)
                                : decompressor.inflatePacket(payload, payloadOut, log);
    decompressorFresh = false;
    if (!ok) {
      // The inflater's history is lost with this packet: the stream cannot go on.
      log.logError("Failed to decompress an SSH packet.");
      disconnect(kDisconnectProtocolError, "decompression failed", log);
      return false;
    }
  } else {
    payloadOut.appendDb(payload);
  }
  if (verbose) log.logDataLong("receivedPacket", static_cast<int32_t>(sshMessageType(payloadOut)));
  return true;
}

void SshTransport::disconnect(uint32_t reason, const char* text, LogBase& log) {
  if (socket.isConnected()) {
    DataBuffer msg;
    msg.appendByte(1);
    sshWriteUint32(reason, msg);
    sshWriteCString(text, msg);
    sshWriteCString("", msg);
    LogNull quiet;
    sshSendPacket("DISCONNECT", msg, nullptr, quiet);
  }
  socket.close();
  readConnectionClosed = true;
}

