// The binary packet protocol: padding, MAC, encryption and compression of the packets
// sent, and the reading and checking of the packets received.
#include <cstring>
#include <memory>

#include "core/LogBase.h"
#include "core/ZorvaneRand.h"
#include "crypto/ByteOrder.h"
#include "crypto/CipherBuffers.h"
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

void SshTransport::macOver(Hmac& h, uint32_t sequence, const uint8_t* head, uint32_t headLength, const uint8_t* rest,
                           uint32_t restLength, uint8_t* mac) {
  uint8_t seq[4];
  byteorder::store32be(seq, sequence);
  HashContext start = h.innerState();
  start.update(seq, 4);
  start.update(head, headLength);
  h.macFrom(start, rest, restLength, mac);
}

bool SshTransport::sshSendPacket(const char* traceName, const DataBuffer& payload, ProgressMonitor* monitor,
                                 LogBase& log) {
  return sendPacketParts(traceName, payload.getData(), payload.getSize(), nullptr, 0, true, monitor, log);
}

bool SshTransport::takePadding(uint8_t* out, uint32_t n) {
  // Drawn in batches: one call to the random source serves many packets.
  if (padPoolLeft < n) {
    if (!ZorvaneRand::cryptGenRandomBytes(static_cast<int32_t>(sizeof(padPool)), padPool)) return false;
    padPoolLeft = sizeof(padPool);
  }
  std::memcpy(out, padPool + sizeof(padPool) - padPoolLeft, n);
  padPoolLeft -= n;
  return true;
}

bool SshTransport::sendPacketParts(const char* traceName, const uint8_t* head, uint32_t headLength,
                                   const uint8_t* data, uint32_t dataLength, bool wipeAfter, ProgressMonitor* monitor,
                                   LogBase& log) {
  traceLine("TRAN> ", traceName, "\r\n");
  if (verbose) log.logData("sendPacket", traceName);
  packetsSent++;

  DataBuffer compressed;
  if (outCompression != 0) {
    DataBuffer joined;
    joined.append(head, headLength);
    joined.append(data, dataLength);
    if (compressorFresh) {
      compressor.begin(compressed, log);
      compressorFresh = false;
    }
    const bool ok = compressor.compressPacket(joined, compressed, log, nullptr);
    wipe(joined);
    if (!ok) {
      // The peer's inflater would lose its place: this connection cannot go on.
      disconnect(kDisconnectProtocolError, "compression failed", log);
      return false;
    }
    head = compressed.getData();
    headLength = compressed.getSize();
    data = nullptr;
    dataLength = 0;
  }

  const uint32_t bs = blockSizeOf(outCipher);
  const uint32_t n = headLength + dataLength + 5;
  uint32_t padding = bs - (n % bs);
  if (padding < 4) padding += bs;
  if (n + padding < 16) padding += bs;

  // The packet is assembled once, in a buffer kept from packet to packet.
  const uint32_t macLen = outMac == 0 ? 0 : outHmac.macLength();
  txPacket.clear();
  if (!txPacket.ensureCapacity(n + padding + macLen)) {
    log.logError("Out of memory for an SSH packet.");
    return false;
  }
  uint8_t* at = txPacket.getData();
  byteorder::store32be(at, n + padding - 4);
  at[4] = static_cast<uint8_t>(padding);
  if (headLength != 0) std::memcpy(at + 5, head, headLength);
  if (dataLength != 0) std::memcpy(at + 5 + headLength, data, dataLength);
  if (!takePadding(at + n, padding)) {
    log.logError("No random bytes for packet padding.");
    return false;
  }
  txPacket.setSize(n + padding);
  wipe(compressed);

  uint8_t mac[HashContext::kMaxDigest];
  if (outMac != 0) macOver(outHmac, sendSequence, txPacket.getData(), txPacket.getSize(), mac);
  // The wire bytes go out of one buffer: the cipher's result, or the plain packet.
  std::unique_ptr<DataBuffer> enc;
  DataBuffer* wire = &txPacket;
  if (outCipher != 0) {
    outCrypt.setFirstChunk(outChainFresh);
    outCrypt.setLastChunk(false);
    outChainFresh = false;
    enc.reset(outCrypt.encryptChunked(txPacket, log));
    // Channel data is the caller's own and stays in its buffers anyway; anything else
    // (a password, key exchange values) is wiped.
    if (wipeAfter) CipherBuffers::wipe(txPacket.getData(), txPacket.getSize());
    if (!enc || enc->getSize() != txPacket.getSize()) {
      log.logError("Size of encrypted data changed!");
      traceLine("TRAN* ", "Failed to encrypt.", "\r\n");
      txPacket.clear();
      return false;
    }
    txPacket.clear();
    wire = enc.get();
  }
  if (macLen != 0) wire->append(mac, macLen);

  bool ok = socket.sendAll(wire->getData(), wire->getSize(), heartbeatMs, monitor, log);
  sendSequence++;
  if (wire == &txPacket) {
    if (wipeAfter) CipherBuffers::wipe(txPacket.getData(), txPacket.getSize());
    txPacket.clear();
  }
  if (!ok) traceLine("TRAN* ", "Failed to send.", "\r\n");
  return ok;
}

void SshTransport::resetPartialPacket() {
  rxHeadDone = false;
  rxPacketLength = 0;
}

bool SshTransport::fillOrStop(uint32_t n, ProgressMonitor* monitor) {
  if (socket.fill(n, heartbeatMs, monitor, readTimedOut, readAborted, readFatalError, readConnectionClosed))
    return true;
  if (readTimedOut || readAborted) return false;
  // The stream is broken: what was read of the packet goes with it.
  socket.close();
  readConnectionClosed = true;
  resetPartialPacket();
  return false;
}

// A read may stop at any byte (the idle timeout, an abort): the bytes that arrived wait in
// the socket's buffer, and the first block, once decrypted, in the packet's state; the
// next read goes on from them, so that nothing is lost or read twice and the sequence
// number counts only packets that arrived whole (RFC 4253 6.4).
bool SshTransport::sshReadPacket(DataBuffer& payloadOut, uint32_t timeoutMs, ProgressMonitor* monitor,
                                 LogBase& log) {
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

  const uint32_t macLen = inMac == 0 ? 0 : (inMac == 1 ? 20 : 16);
  if (!rxHeadDone) {
    if (!fillOrStop(firstReadSize, monitor)) {
      if (!readTimedOut && !readAborted) log.logError("Failed to read data on SSH connection.");
      return false;
    }
    if (inCipher != 0) {
      inCrypt.setFirstChunk(inChainFresh);
      inCrypt.setLastChunk(false);
      inChainFresh = false;
      DataBuffer raw;
      raw.borrowData(socket.peek(), firstReadSize);
      std::unique_ptr<DataBuffer> dec(inCrypt.decryptChunked(raw, log));
      if (!dec || dec->getSize() != firstReadSize) {
        log.logError("Size of decrypted packet length changed!");
        disconnect(kDisconnectProtocolError, "decryption failed", log);
        return false;
      }
      std::memcpy(rxHeadPlain, dec->getData(), firstReadSize);
      CipherBuffers::wipe(dec->getData(), dec->getSize());
    } else {
      std::memcpy(rxHeadPlain, socket.peek(), firstReadSize);
    }
    socket.consume(firstReadSize);
    const uint32_t packetLength = byteorder::load32be(rxHeadPlain);
    const uint32_t bs = blockSizeOf(inCipher);
    if (packetLength > kMaxPacketLength || packetLength < 12 || (packetLength + 4) % bs != 0 ||
        packetLength + 4 < firstReadSize) {
      log.logError(packetLength < 12 ? "Packet smaller than minimum size." : "Invalid SSH packet length.");
      log.logDataLong("packetLen", static_cast<int32_t>(packetLength));
      disconnect(kDisconnectProtocolError, "bad packet length", log);
      return false;
    }
    rxPacketLength = packetLength;
    rxHeadDone = true;
  }

  // The rest of the packet and its MAC, decrypted and checked where they wait.
  const uint32_t more = rxPacketLength + 4 - firstReadSize;
  if (!fillOrStop(more + macLen, monitor)) {
    if (!readTimedOut && !readAborted) {
      if (socket.buffered() < more || macLen == 0)
        log.logError("Failed to read more data on SSH connection.");
      else
        log.logError(inMac == 1 ? "Failed to read HMAC_SHA1" : "Failed to read HMAC_MD5");
    }
    return false;
  }
  // The whole packet is here: it takes its sequence number, whatever its checks say.
  const uint32_t sequence = packetsRead++;
  const uint32_t packetLength = rxPacketLength;
  resetPartialPacket();
  const uint8_t* wire = socket.peek();
  uint8_t receivedMac[20];
  std::memcpy(receivedMac, wire + more, macLen);
  socket.consume(more + macLen);

  std::unique_ptr<DataBuffer> dec;
  const uint8_t* rest = wire;
  if (inCipher != 0 && more != 0) {
    inCrypt.setFirstChunk(false);
    inCrypt.setLastChunk(false);
    DataBuffer raw;
    raw.borrowData(wire, more);
    dec.reset(inCrypt.decryptChunked(raw, log));
    if (!dec || dec->getSize() != more) {
      log.logError("Size of decrypted packet changed!");
      disconnect(kDisconnectProtocolError, "decryption failed", log);
      return false;
    }
    rest = dec->getData();
  }
  // Whatever leaves this function, the plaintext it decrypted does not stay behind,
  // except channel data handed to the reader (its own bytes).
  struct WipeOnExit {
    uint8_t* head;
    DataBuffer* dec;
    ~WipeOnExit() {
      CipherBuffers::wipe(head, 16);
      if (dec != nullptr) CipherBuffers::wipe(dec->getData(), dec->getSize());
    }
  } wipeOnExit{rxHeadPlain, dec.get()};

  if (macLen != 0) {
    uint8_t expect[HashContext::kMaxDigest];
    macOver(inHmac, sequence, rxHeadPlain, firstReadSize, rest, more, expect);
    if (inHmac.macLength() != macLen || std::memcmp(expect, receivedMac, macLen) != 0) {
      log.logError("The MAC of a received SSH packet does not match.");
      log.logDataLong("sequence", static_cast<int32_t>(sequence));
      disconnect(kDisconnectMacError, "MAC error", log);
      return false;
    }
  }

  const uint32_t padding = rxHeadPlain[4];
  if (padding < 4) {
    log.logError("SSH packet padding is shorter than 4 bytes.");
    disconnect(kDisconnectProtocolError, "bad padding", log);
    return false;
  }
  if (packetLength <= padding + 1) {
    log.logError("Payload is empty");
    return false;
  }
  // The payload begins in the first block and goes on in the rest.
  const uint32_t payloadLen = packetLength - padding - 1;
  const uint32_t inHead = payloadLen < firstReadSize - 5 ? payloadLen : firstReadSize - 5;
  const uint8_t* headPart = rxHeadPlain + 5;
  auto payloadByte = [&](uint32_t i) { return i < inHead ? headPart[i] : rest[i - inHead]; };

  // Data for the channel a reader waits on goes straight to its buffer; the payload
  // keeps the message's first 9 bytes (type, recipient, length).
  if (inCompression == 0 && dataSink != nullptr && payloadLen >= 9 && payloadByte(0) == 94) {
    uint8_t fields[9];
    for (uint32_t i = 0; i < 9; ++i) fields[i] = payloadByte(i);
    if (byteorder::load32be(fields + 1) == dataSinkChannel && byteorder::load32be(fields + 5) == payloadLen - 9) {
      payloadOut.append(fields, 9);
      if (!dataSink->ensureCapacity(dataSink->getSize() + payloadLen - 9)) {
        log.logError("Out of memory reading an SSH packet.");
        return false;
      }
      if (inHead > 9) dataSink->append(headPart + 9, inHead - 9);
      const uint32_t skip = inHead < 9 ? 9 - inHead : 0;
      dataSink->append(rest + skip, payloadLen - inHead - skip);
      dataWentToSink = true;
      wipeOnExit.dec = nullptr;
      if (verbose) log.logDataLong("receivedPacket", 94);
      return true;
    }
  }

  DataBuffer compressedPayload;
  DataBuffer& target = inCompression == 0 ? payloadOut : compressedPayload;
  if (!target.ensureCapacity(payloadLen)) {
    log.logError("Out of memory reading an SSH packet.");
    return false;
  }
  target.append(headPart, inHead);
  target.append(rest, payloadLen - inHead);
  if (inCompression == 0) {
    if (verbose) log.logDataLong("receivedPacket", static_cast<int32_t>(sshMessageType(payloadOut)));
    return true;
  }

  const bool ok = decompressorFresh ? decompressor.beginInflate(compressedPayload, payloadOut, log)
                                    : decompressor.inflatePacket(compressedPayload, payloadOut, log);
  decompressorFresh = false;
  wipe(compressedPayload);
  if (!ok) {
    // The inflater's history is lost with this packet: the stream cannot go on.
    log.logError("Failed to decompress an SSH packet.");
    disconnect(kDisconnectProtocolError, "decompression failed", log);
    return false;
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
  resetPartialPacket();
}

