// The message dispatcher that every read goes through, and the channel operations on
// top of it: open, send, read, window adjust, EOF and close.
#include <cstdio>

#include "core/LogBase.h"
#include "core/ProgressMonitor.h"
#include "crypto/ByteOrder.h"
#include "ssh/SshChannel.h"
#include "ssh/SshTransport.h"
#include "ssh/SshTransportShared.h"
#include "ssh/SshWire.h"

using namespace sshtransport;

namespace {

// The recipient channel of a channel message (types 91 to 100).
bool recipientOf(const DataBuffer& payload, uint32_t& recipient) {
  // Byte 0 of a payload is the message type, so the channel number starts at offset 1. A payload
  // too short for it makes the read return false.
  uint32_t pos = 1;
  return sshReadUint32(payload, pos, recipient);
}

// The server addresses this side by the number it was given in CHANNEL_OPEN, so the match is
// against clientChannel and not serverChannel. A null channel or a truncated payload matches
// nothing, and the dispatcher then queues the message for a later reader.
bool isForChannel(const DataBuffer& payload, const SshChannel* channel) {
  uint32_t r = 0;
  return channel != nullptr && recipientOf(payload, r) && r == channel->clientChannel;
}

}  // namespace

// ---------------- dispatcher ----------------

const char* SshTransport::sshMessageName(uint32_t type) {
  // The names serve traces and logs; dispatching goes by number. Number 31 has two meanings in
  // SSH: it also carries the group in a group exchange, and is still shown as KEXDH_REPLY then.
  switch (type) {
    case 1: return "DISCONNECT";
    case 2: return "IGNORE";
    case 3: return "UNIMPLEMENTED";
    case 4: return "DEBUG";
    case 5: return "SERVICE_REQUEST";
    case 6: return "SERVICE_ACCEPT";
    case 20: return "KEXINIT";
    case 21: return "NEWKEYS";
    case 30: return "KEXDH_INIT";
    case 31: return "KEXDH_REPLY";
    case 32: return "KEX_DH_GEX_INIT";
    case 33: return "KEX_DH_GEX_REPLY";
    case 50: return "USERAUTH_REQUEST";
    case 51: return "USERAUTH_FAILURE";
    case 52: return "USERAUTH_SUCCESS";
    case 53: return "USERAUTH_BANNER";
    case 60: return "USERAUTH_PK_OK";
    case 61: return "USERAUTH_INFO_RESPONSE";
    case 80: return "GLOBAL_REQUEST";
    case 81: return "REQUEST_SUCCESS";
    case 82: return "REQUEST_FAILURE";
    case 90: return "CHANNEL_OPEN";
    case 91: return "CHANNEL_OPEN_CONFIRMATION";
    case 92: return "CHANNEL_OPEN_FAILURE";
    case 93: return "CHANNEL_WINDOW_ADJUST";
    case 94: return "CHANNEL_DATA";
    case 95: return "CHANNEL_EXTENDED_DATA";
    case 96: return "CHANNEL_EOF";
    case 97: return "CHANNEL_CLOSE";
    case 98: return "CHANNEL_REQUEST";
    case 99: return "CHANNEL_SUCCESS";
    case 100: return "CHANNEL_FAILURE";
    default: break;
  }
  // Each unlisted number is formatted into the same static buffer, so the text must be used before
  // the next call that meets an unlisted number.
  static char unknown[32];
  std::snprintf(unknown, sizeof(unknown), "Unknown(%u)", type);
  return unknown;
}

// Queues a heap copy, because the dispatcher reuses its payload buffer for the next packet. The
// queue owns the copy until drainQueue() removes and deletes it. Appending at the end keeps the
// arrival order, on which channel data depends.
void SshTransport::queueMessage(const DataBuffer& payload) {
  DataBuffer* copy = new DataBuffer();
  copy->appendDb(payload);
  pendingMessages.appendPtr(copy);
}

// Reads packets until the message the mode asks for arrives, and handles everything else on the
// way. Mode 1 waits for SERVICE_ACCEPT, 2 for NEWKEYS of an exchange the caller began, 3 for
// channel data, EOF or CLOSE, 4 for extended data, 5 for the answer to CHANNEL_OPEN, 6 for
// CHANNEL_SUCCESS or CHANNEL_FAILURE, 7 and 8 for a user authentication answer, and 9 for a window
// adjust. Channel messages that belong to another channel go to pendingMessages.
bool SshTransport::sshReadMessage(uint32_t mode, uint32_t timeoutMs, SshChannel* channel, bool& eofOut,
                                  bool& closeOut, DataBuffer& payloadOut, uint32_t& messageTypeOut,
                                  bool& disconnectedOut, ProgressMonitor* monitor, LogBase& log,
                                  SshReadStatus& statusOut, bool& deliveredOut) {
  messageTypeOut = 0;
  statusOut.clear();
  payloadOut.clear();
  eofOut = closeOut = disconnectedOut = deliveredOut = false;
  // This is a reference to the member, not a local copy: a read that times out in the middle of a
  // re-key leaves its progress here, and the next call carries on from it whatever its mode.
  KexRun& run = kexRun;
  // In mode 2 the caller sent its KEXINIT already.
  const bool callerKex = mode == 2;
  // Starting from a fresh KexRun drops leftovers of an earlier exchange. Setting running lets the
  // key-exchange cases below accept the server's messages.
  if (callerKex) {
    run = KexRun();
    run.running = true;
  }
  bool result = false;

  // Delivers a message now, or holds it while a re-key runs: the first one is handed
  // over after NEWKEYS, any later ones wait in the queue in arrival order.
  auto deliver = [&](DataBuffer& payload, uint32_t type) -> bool {
    // One call can hand over one message. If data for the channel arrives twice during a re-key,
    // the first fills payloadOut and the second is queued, to be found by the next read that
    // checks the queue.
    if (deliveredOut) {
      queueMessage(payload);
      return run.running;
    }
    // The next read refills payload from empty, so its block can be handed over.
    payloadOut.moveFrom(payload);
    messageTypeOut = type;
    deliveredOut = true;
    result = true;
    return run.running;  // keep reading only while a re-key runs
  };

  DataBuffer payload;
  for (;;) {
    // An abort returns false with every statusOut flag still clear, so the caller has to ask the
    // monitor itself to tell it from a read error.
    if (monitor != nullptr && monitor->abortRequested()) return false;
    // Channel data may go straight to the reader's buffer only when it is sure to be the
    // message this call delivers.
    dataSink = mode == 3 && channel != nullptr && !run.running && !deliveredOut ? channelReadTarget : nullptr;
    // The condition is worked out anew for each packet, since a KEXINIT handled in the last round
    // may have started a re-key. The sink is taken away right after the read, so it covers exactly
    // one packet.
    dataSinkChannel = channel != nullptr ? channel->clientChannel : 0;
    const bool readOk = sshReadPacket(payload, timeoutMs, monitor, log);
    dataSink = nullptr;
    if (!readOk) {
      // A message handed over already stays handed over; the re-key goes on next time.
      if (deliveredOut && (readTimedOut || readAborted)) return true;
      // The read flags live in the transport and are copied out here. A timeout or an abort is an
      // expected end of a wait and is not logged as an error.
      statusOut.connectionClosed = readConnectionClosed;
      statusOut.timedOut = readTimedOut;
      statusOut.aborted = readAborted;
      statusOut.fatalError = readFatalError;
      if (!readTimedOut && !readAborted) log.logError("Failed to read packet from SSH server.");
      return false;
    }
    // The type is taken from byte 0 below, so an empty payload has to be stopped first.
    if (payload.getSize() == 0) {
      log.logError("Payload is empty!");
      return false;
    }
    const uint32_t type = payload.getData()[0];
    traceLine("TRAN< ", sshMessageName(type), "\r\n");

    // While a re-key runs only transport messages may come; anything else is held.
    bool keepReading = true;
    switch (type) {
      case 1: {
        // The flag is set before parsing, so a malformed DISCONNECT still counts as one. The
        // message holds the type, a reason code and a text; a parse error costs only the details,
        // and the socket is closed in either case.
        disconnectedOut = true;
        log.logInfo("Received DISCONNECT message");
        uint32_t pos = 0;
        uint8_t t = 0;
        if (!sshReadByte(payload, pos, t) || t != 1) {
          log.logError("Error parsing disconnect (1)");
        } else if (!sshReadUint32(payload, pos, disconnectReason)) {
          log.logError("Error parsing disconnect (2)");
        } else if (!sshReadString(payload, pos, disconnectText)) {
          log.logError("Error parsing disconnect (3)");
        } else {
          log.logData("DisconnectReason", disconnectText.getString());
          traceLine("TRAN* Reason: ", disconnectText.getString(), "\r\n");
        }
        statusOut.connectionClosed = true;
        socket.close();
        return false;
      }
      case 2: break;
      case 3: log.logInfo("[SSH] Received UNIMPLEMENTED message"); break;
      case 4: log.logInfo("[SSH] Received DEBUG message"); break;
      case 6:
        if (mode == 1)
          keepReading = deliver(payload, type);
        else
          log.logInfo("Received unexpected SERVICE_ACCEPT message.");
        break;
      case 20:
        // The flag passed is true for the server's KEXINIT that answers one the caller sent in
        // mode 2, while no reply is expected yet. In the other modes the server began the
        // exchange.
        if (!kexOnServerInit(payload, callerKex && run.expectReply == 0, run, monitor, log)) return false;
        break;
      case 31:
        // Type 31 is either a plain Diffie-Hellman reply or the group of a group exchange. With
        // expectReply 31 it is the reply; with expectReply 33 and no public value in dhGroup yet
        // it is the group; a second one after that ends the exchange with an error. Once our
        // NEWKEYS is out, neither is acceptable.
        if (!run.running || (run.expectReply != 31 && run.expectReply != 33) || run.newKeysSent)
          return failKex("Unexpected key-exchange message.", log);
        if (run.expectReply == 33 && dhGroup.publicValue == nullptr) {
          if (!kexOnGroup(payload, run, monitor, log)) return false;
        } else if (run.expectReply == 33) {
          return failKex("Unexpected key-exchange message.", log);
        } else if (!kexOnReply(payload, run, monitor, log)) {
          return false;
        }
        break;
      case 33:
        // The group exchange reply makes sense only after the group arrived and our public value
        // was made from it, so an early 33 fails the exchange.
        if (!run.running || run.expectReply != 33 || dhGroup.publicValue == nullptr || run.newKeysSent)
          return failKex("Unexpected key-exchange message.", log);
        if (!kexOnReply(payload, run, monitor, log)) return false;
        break;
      case 21:
        // Only after ours went out under keys derived from this exchange.
        if (!run.running || !run.newKeysSent) {
          log.logError("Unexpected NEWKEYS message.");
          disconnect(kDisconnectProtocolError, "unexpected NEWKEYS", log);
          statusOut.connectionClosed = true;
          return false;
        }
        log.logInfo("[SSH] Received newkeys message");
        traceLine("TRAN* ", "SSH Key Exchange Success.", "\r\n");
        log.logInfo("SSH Key Exchange Success.");
        // The server encrypts whatever follows its NEWKEYS with the new keys, so they must be in
        // place before the next packet is read.
        activateKeys(log);
        // The case for type 31 tells a group from a reply by whether dhGroup holds a public value,
        // so the finished exchange must not leave one behind for the next.
        dhGroup.clear();
        keyExchangesDone++;
        // Clearing the run ends the re-key: messages are delivered without being held again, and
        // channel data may go straight to the reader's buffer.
        run = KexRun();
        // Here the exchange itself is what the caller waited for, so the NEWKEYS message is the
        // result.
        if (mode == 2) {
          payloadOut.clear();
          payloadOut.appendDb(payload);
          messageTypeOut = 21;
          deliveredOut = true;
          return true;
        }
        // A message held during the re-key can now be returned. Without one, the loop goes on
        // waiting for what the caller asked for, now under the new keys.
        if (deliveredOut) return true;
        break;
      case 51:
      case 52:
        if (mode == 7 || mode == 8)
          keepReading = deliver(payload, type);
        else
          queueMessage(payload);
        break;
      case 53: {
        log.logInfo("[SSH] Received USERAUTH_BANNER");
        uint32_t pos = 0;
        uint8_t t = 0;
        StringBuffer lang;
        // A banner may come at any point of the authentication and ends no wait: its text is kept
        // in bannerText and reading goes on.
        if (!sshReadByte(payload, pos, t) || t != 53)
          log.logError("Error parsing banner message (1)");
        else if (!sshReadStringUtf8(payload, pos, bannerText))
          log.logError("Error parsing banner message (2)");
        else if (!sshReadString(payload, pos, lang))
          log.logError("Error parsing banner message (3)");
        break;
      }
      case 60:
        if (mode == 7 || mode == 8)
          keepReading = deliver(payload, type);
        else
          log.logError("Received unexpected SSH2_MSG_USERAUTH_PK_OK message");
        break;
      case 80: {
        // Answer a request that wants a reply, or the server waits for it forever.
        uint32_t pos = 1;
        StringBuffer name;
        bool wantReply = false;
        // No global request is supported, so the reply is a refusal whatever the name. A request
        // that wants no reply is just logged.
        if (sshReadString(payload, pos, name) && sshReadBoolean(payload, pos, wantReply) && wantReply) {
          DataBuffer msg;
          msg.appendByte(82);
          if (!sshSendPacket("REQUEST_FAILURE", msg, monitor, log)) return false;
        }
        log.logInfo("Received GLOBAL_REQUEST");
        log.logData("requestName", name.getString());
        break;
      }
      case 91:
      case 92:
        // The answer to an open request ends the wait in mode 5. An answer for another channel is
        // queued.
        if (isForChannel(payload, channel)) {
          if (mode == 5) keepReading = deliver(payload, type);
        } else {
          queueMessage(payload);
        }
        break;
      case 93: {
        uint32_t pos = 1, recipient = 0, add = 0;
        if (!sshReadUint32(payload, pos, recipient) || !sshReadUint32(payload, pos, add)) {
          log.logError("Failed to parse WINDOW_ADJUST");
          break;
        }
        if (channel != nullptr) {
          if (recipient == channel->clientChannel) {
            // The sum is made in 64 bits and capped at the largest 32-bit value. With a window of
            // 4294967000 and an increase of 1000, a 32-bit sum would wrap to 704 and stall the
            // sender; here the window becomes 4294967295.
            uint64_t w = static_cast<uint64_t>(channel->peerWindow) + add;
            channel->peerWindow = w > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(w);
          } else {
            queueMessage(payload);
          }
        }
        // Any well-formed adjust ends this wait, even one for another channel. The sender
        // therefore looks at peerWindow again and waits once more if it is still zero. No payload
        // or type is handed over; deliveredOut alone reports the event, and during a re-key the
        // return is put off until NEWKEYS.
        if (mode == 9) {
          deliveredOut = true;
          result = true;
          keepReading = run.running;
        }
        break;
      }
      case 94:
      case 95:
        // Mode 3 takes ordinary data and mode 4 extended data. Data of the other kind, for another
        // channel, or arriving during some other wait is queued, so that nothing the server sent
        // is lost while, for example, a sender waits for window space.
        if (mode == (type == 94 ? 3u : 4u) && isForChannel(payload, channel))
          keepReading = deliver(payload, type);
        else
          queueMessage(payload);
        break;
      case 96:
        if (isForChannel(payload, channel)) {
          // The flag on the channel lasts, while eofOut reports the event for this call. Only a
          // mode 3 read ends on EOF; other waits record it and read on, since a server that has
          // finished sending can still accept data.
          channel->eofReceived = true;
          eofOut = true;
          if (mode == 3) {
            if (run.running) log.logInfo("Waiting for re-key to complete.");
            keepReading = deliver(payload, type);
          }
        } else {
          queueMessage(payload);
        }
        break;
      case 97:
        if (isForChannel(payload, channel)) {
          channel->closeReceived = true;
          closeOut = true;
          // SSH wants a CLOSE from both sides. If ours went out earlier, this is the server's
          // answer to it and must not be answered again; otherwise ours is sent now, before the
          // message is delivered.
          if (!channel->closeSent) {
            if (!sendChannelClose(*channel, monitor, log)) return false;
            if (monitor != nullptr && monitor->abortRequested()) return false;
          }
          if (mode == 3) keepReading = deliver(payload, type);
        } else {
          queueMessage(payload);
        }
        break;
      case 98: {
        log.logInfo("Received CHANNEL REQUEST message");
        uint32_t pos = 0, recipient = 0;
        uint8_t t = 0;
        StringBuffer reqType;
        if (!sshReadByte(payload, pos, t) || !sshReadUint32(payload, pos, recipient) ||
            !sshReadString(payload, pos, reqType)) {
          log.logError("Failed to parse CHANNEL_REQUEST");
          break;
        }
        log.logData("requestType", reqType.getString());
        traceLine("TRAN* Request Type: ", reqType.getString(), "\r\n");
        traceNumber("TRAN* Channel: ", recipient, "\r\n");
        bool wantReply = false;
        // The reply flag is read through a copy of the position, so pos stays just behind the
        // request type and the exit-status branch can parse from there. If the flag is missing,
        // wantReply stays false and no answer is sent.
        uint32_t afterType = pos;
        sshReadBoolean(payload, afterType, wantReply);
        if (reqType.equals("exit-status")) {
          if (channel != nullptr && recipient == channel->clientChannel) {
            channel->exitStatusReceived = true;
            uint32_t p2 = pos;
            bool wr = false;
            // An exit-status request carries the reply flag first and then the 32-bit code, so the
            // flag has to be read past to reach it.
            if (sshReadBoolean(payload, p2, wr) && sshReadUint32(payload, p2, channel->exitStatus))
              log.logDataLong("exitStatusCode", static_cast<int32_t>(channel->exitStatus));
          } else {
            queueMessage(payload);
          }
        }
        // No channel request from the server is carried out, so one that wants a reply gets
        // CHANNEL_FAILURE. The answer carries serverChannel, the number by which the server knows
        // the channel.
        if (wantReply && channel != nullptr && recipient == channel->clientChannel) {
          DataBuffer msg;
          msg.appendByte(100);
          sshWriteUint32(channel->serverChannel, msg);
          if (!sshSendPacket("CHANNEL_FAILURE", msg, monitor, log)) return false;
        }
        break;
      }
      case 99:
      case 100:
        if (isForChannel(payload, channel)) {
          if (mode == 6) keepReading = deliver(payload, type);
        } else {
          queueMessage(payload);
        }
        break;
      default: {
        log.logInfo("Received unexpected SSH message");
        log.logData("msgType", sshMessageName(type));
        // Key-exchange numbers 20 to 49 and the answers to global requests, 81 and 82, are passed
        // over silently. A type such as 192 is answered with UNIMPLEMENTED.
        if ((type < 20 || type > 49) && type != 81 && type != 82) {
          // Unknown to us: tell the server, and go on.
          DataBuffer msg;
          msg.appendByte(3);
          // UNIMPLEMENTED names the rejected packet by its sequence number, and these start at 0:
          // with packetsRead at 1 the number sent is 0.
          sshWriteUint32(packetsRead - 1, msg);
          if (!sshSendPacket("UNIMPLEMENTED", msg, monitor, log)) return false;
        }
        // The wait goes on for what the caller asked for.
        break;
      }
    }
    // Reading stops when a message was delivered and no re-key is running, and result is true by
    // then. The failures above return directly.
    if (!keepReading) return result;
  }
}

// ---------------- channels ----------------

bool SshTransport::sshOpenDirectTcpip(SshChannel& channel, uint32_t& messageTypeOut, uint32_t& failureCodeOut,
                                      StringBuffer& failureTextOut, ProgressMonitor* monitor, LogBase& log,
                                      bool& disconnectedOut, SshReadStatus& statusOut) {
  statusOut.clear();
  messageTypeOut = 0;
  failureCodeOut = 0;
  failureTextOut.clear();
  disconnectedOut = false;

  // Sends CHANNEL_OPEN and waits in mode 5 for the answer. The fields must stay in this order,
  // since the wire format has no tags: type name, our channel number, our window, our largest
  // packet, then the fields of that channel type.
  DataBuffer msg;
  msg.appendByte(90);
  sshWriteStringBuffer(channel.channelType, msg);
  sshWriteUint32(channel.clientChannel, msg);
  sshWriteUint32(channel.localWindow, msg);
  sshWriteUint32(channel.localMaxPacket, msg);
  log.logData("channelType", channel.channelType.getString());
  log.logDataLong("clientChannel", static_cast<int32_t>(channel.clientChannel));
  log.logDataLong("initialWindowSize", static_cast<int32_t>(channel.localWindow));
  log.logDataLong("maxPacketSize", static_cast<int32_t>(channel.localMaxPacket));
  if (channel.channelType.equals("direct-tcpip")) {
    sshWriteStringBuffer(channel.connectHost, msg);
    sshWriteUint32(channel.connectPort, msg);
    log.logData("directTcpHost", channel.connectHost.getString());
    log.logDataLong("directTcpPort", static_cast<int32_t>(channel.connectPort));
    // The target is followed by the originator's address and port, for which the local end of the
    // SSH socket is used.
    StringBuffer ip;
    uint32_t port = 0;
    socket.getLocalAddress(ip, port);
    sshWriteStringBuffer(ip, msg);
    sshWriteUint32(port, msg);
    log.logData("originatorIP", ip.getString());
    log.logDataLong("originatorPort", static_cast<int32_t>(port));
  } else if (channel.channelType.equals("x11")) {
    sshWriteStringBuffer(channel.x11OriginatorAddress, msg);
    sshWriteUint32(channel.x11OriginatorPort, msg);
  }
  // The server may use the whole announced window from the moment it confirms, so the count of
  // what is left starts full.
  channel.localWindowLeft = channel.localWindow;
  if (sshSendPacket("CHANNEL_OPEN", msg, monitor, log))
    log.logInfo("Sent open channel request");
  else
    log.logError("Error sending open channel request");

  DataBuffer reply;
  bool eof = false, closed = false, delivered = false;
  bool ok = sshReadMessage(5, socket.getIdleTimeoutMs(), &channel, eof, closed, reply, messageTypeOut,
                           disconnectedOut, monitor, log, statusOut, delivered);
  if (!ok || !delivered) return false;
  uint32_t pos = 0;
  uint8_t t = 0;
  uint32_t recipient = 0;
  // The confirmation holds our number, the server's number, its window and its largest packet. The
  // comma expressions log or store the field just read before the next one is parsed, so a short
  // message still leaves a record of the fields it did contain.
  if (messageTypeOut == 91) {
    if (!sshReadByte(reply, pos, t))
      log.logError("Error parsing channel open response (1)");
    else if (!sshReadUint32(reply, pos, recipient))
      log.logError("Error parsing channel open response (2)");
    else if (log.logDataLong("ClientChannelNum", static_cast<int32_t>(recipient)),
             !sshReadUint32(reply, pos, channel.serverChannel))
      log.logError("Error parsing channel open response (3)");
    else if (log.logDataLong("ServerChannelNum", static_cast<int32_t>(channel.serverChannel)),
             !sshReadUint32(reply, pos, channel.serverInitialWindow))
      log.logError("Error parsing channel open response (4)");
    else if (channel.peerWindow = channel.serverInitialWindow,
             log.logDataLong("ServerInitialWindowSize", static_cast<int32_t>(channel.serverInitialWindow)),
             !sshReadUint32(reply, pos, channel.serverMaxPacket))
      log.logError("Error parsing channel open response (5)");
    else
      log.logDataLong("ServerMaxPacketSize", static_cast<int32_t>(channel.serverMaxPacket));
    return true;
  }
  // The server refused the channel. The result is false as for a lost connection, but
  // messageTypeOut is 92 and the code and text tell why.
  if (messageTypeOut == 92) {
    if (!sshReadByte(reply, pos, t))
      log.logError("Error parsing channel open failure (1)");
    else if (!sshReadUint32(reply, pos, recipient))
      log.logError("Error parsing channel open failure (2)");
    else if (!sshReadUint32(reply, pos, failureCodeOut))
      log.logError("Error parsing channel open failure (3)");
    else if (!sshReadString(reply, pos, failureTextOut))
      log.logError("Error parsing channel open failure (4)");
    return false;
  }
  log.logError("Unexpected message type received in response to open channel request.");
  log.logDataLong("messageType", static_cast<int32_t>(messageTypeOut));
  return false;
}

// Splits the data into packets that fit packetSize, the server's packet limit and its window, and
// waits for an adjust when the window is used up. It returns true once all bytes are sent. On
// failure the caller isn't told how many went out.
bool SshTransport::sshSendChannelData(SshChannel& channel, const void* bytes, uint32_t length, uint32_t packetSize,
                                      ProgressMonitor* monitor, LogBase& log) {
  // The floor of 1024 keeps the subtraction below from wrapping, and 64 bytes are kept back from
  // the data. A packetSize of 100 becomes 1024 and gives at most 960 data bytes per packet.
  if (packetSize < 1024) packetSize = 1024;
  const uint32_t maxData = packetSize - 64;
  if (length == 0) return true;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint32_t left = length;
  while (left > 0) {
    uint32_t n = left < maxData ? left : maxData;
    // A peer drops data packets above its maximum packet size.
    if (channel.serverMaxPacket != 0 && n > channel.serverMaxPacket) n = channel.serverMaxPacket;
    // For 3000 bytes, a maxData of 960, a server limit of 32768 and a window of 1500, the first
    // packet takes 960 and the second the remaining 540. The window is then 0, n becomes 0 with
    // 1500 bytes left, and the loop waits for an adjust.
    if (n > channel.peerWindow) n = channel.peerWindow;
    if (n > 0) {
      // The bytes go from the caller's buffer straight into the packet.
      uint8_t head[9];
      // The nine bytes are the message type, the server's channel number and the data length, the
      // numbers in big-endian order. The data follows directly.
      head[0] = 94;
      byteorder::store32be(head + 1, channel.serverChannel);
      byteorder::store32be(head + 5, n);
      if (!sendPacketParts("CHANNEL_DATA", head, sizeof(head), p, n, false, monitor, log)) {
        log.logError("Error sending data");
        return false;
      }
      traceNumber("TRAN* NumBytes: ", length, "\r\n");
      // The window shrinks only after a successful send. Since n was capped by peerWindow, the
      // subtraction can't go below zero.
      channel.peerWindow -= n;
      p += n;
      left -= n;
    } else {
      bool eof = false, closed = false, disc = false;
      SshReadStatus st;
      if (!waitForWindowAdjust(channel, false, eof, closed, monitor, log, disc, st)) {
        log.logError("Failed to read WINDOW_ADJUST...");
        return false;
      }
    }
  }
  return true;
}

bool SshTransport::waitForWindowAdjust(SshChannel& channel, bool checkQueue, bool& eofOut, bool& closeOut,
                                       ProgressMonitor* monitor, LogBase& log, bool& disconnectedOut,
                                       SshReadStatus& statusOut) {
  // Window adjusts that arrived while another channel was being read sit in the queue. If one is
  // found there the wait is over without touching the socket; an EOF or CLOSE found there ends it
  // as a failure.
  if (checkQueue) {
    bool consumed = drainPendingForWindow(channel, eofOut, closeOut, monitor, log, disconnectedOut);
    if (eofOut || closeOut || disconnectedOut) return false;
    if (consumed) return true;
  }
  DataBuffer scratch;
  uint32_t type = 0;
  bool delivered = false;
  bool ok = sshReadMessage(9, socket.getIdleTimeoutMs(), &channel, eofOut, closeOut, scratch, type, disconnectedOut,
                           monitor, log, statusOut, delivered);
  // A channel the server closed will never open its window again.
  if (channel.closeReceived) return false;
  return ok && delivered;
}

bool SshTransport::sshReadChannelData(SshChannel& channel, bool checkQueueFirst, bool extended, uint32_t timeoutMs,
                                      DataBuffer& out, bool& eofOut, bool& closeOut, ProgressMonitor* monitor,
                                      LogBase& log, bool& disconnectedOut, SshReadStatus& statusOut) {
  // Takes data from the queue first if asked, and otherwise reads one message from the socket. The
  // order matters: queued data arrived earlier than anything still in the socket, so reading the
  // socket first would hand bytes over out of order.
  eofOut = closeOut = disconnectedOut = false;
  statusOut.clear();
  // Data is appended to out, which may hold earlier bytes. Only the growth from this size counts
  // against the window.
  const uint32_t before = out.getSize();
  auto account = [&]() -> bool {
    // Subtracts the new bytes from the window and returns the used part to the server once it
    // exceeds 30000. With a localWindow of 100000 and 75000 left, reading 10000 leaves 65000;
    // 35000 are used, so an adjust for 35000 goes out and the count is full again. Smaller amounts
    // are saved up, which avoids an adjust for every packet. After the server's CLOSE none is
    // sent.
    uint32_t taken = out.getSize() - before;
    channel.localWindowLeft = taken > channel.localWindowLeft ? 0 : channel.localWindowLeft - taken;
    if (channel.localWindow - channel.localWindowLeft > 30000 && !channel.closeReceived)
      return sendWindowAdjust(channel, monitor, log);
    return true;
  };
  if (checkQueueFirst && drainPendingForRead(channel, extended, out, eofOut, closeOut, monitor, log, disconnectedOut))
    return account();
  if (disconnectedOut) return false;

  DataBuffer msg;
  uint32_t type = 0;
  bool delivered = false;
  channelReadTarget = extended ? nullptr : &out;
  dataWentToSink = false;
  const bool ok = sshReadMessage(extended ? 4 : 3, timeoutMs, &channel, eofOut, closeOut, msg, type, disconnectedOut,
                                 monitor, log, statusOut, delivered);
  // The pointer refers to the caller's buffer, so it is dropped as soon as the read ends, whatever
  // its result. A later read must not append to that buffer.
  channelReadTarget = nullptr;
  const bool dataInOut = dataWentToSink;
  dataWentToSink = false;
  if (!ok || !delivered) return false;
  uint32_t pos = 0;
  uint8_t t = 0;
  uint32_t recipient = 0;
  // Extended data has a 32-bit type code between the channel number and the bytes. The code is
  // read past but not returned.
  if (type == 95) {
    uint32_t code = 0;
    bool ok = sshReadByte(msg, pos, t) && sshReadUint32(msg, pos, recipient) && sshReadUint32(msg, pos, code) &&
              sshReadBinaryString(msg, pos, out, log);
    // Accounting comes before the parse check, so bytes that reached out are counted against the
    // window either way.
    if (!account()) return false;
    if (!ok) {
      log.logError("Failed to parse extended data payload");
      return false;
    }
    return true;
  }
  if (type == 94) {
    // The data went to out as the packet was read.
    if (dataInOut) return account();
    if (!sshReadByte(msg, pos, t) || t != 94) {
      log.logError("Parsing MSG_CHANNEL_DATA failed.");
      log.logDataLong("mType", t);
    }
    bool ok = sshReadUint32(msg, pos, recipient) && sshReadBinaryString(msg, pos, out, log);
    if (!account()) return false;
    if (!ok) {
      log.logError("Failed to parse data payload");
      return false;
    }
    return true;
  }
  // An EOF or CLOSE was delivered instead of data. The call succeeds with out unchanged, and the
  // caller learns of it from eofOut or closeOut.
  return true;
}

bool SshTransport::sendWindowAdjust(SshChannel& channel, ProgressMonitor* monitor, LogBase& log) {
  // Gives back everything used since the last adjust, which brings the server's allowance up to
  // the full localWindow. The amount has to be taken before the count is reset on the next line.
  uint32_t add = channel.localWindow - channel.localWindowLeft;
  channel.localWindowLeft = channel.localWindow;
  DataBuffer msg;
  msg.appendByte(93);
  sshWriteUint32(channel.serverChannel, msg);
  sshWriteUint32(add, msg);
  bool ok = sshSendPacket("WINDOW_ADJUST", msg, monitor, log);
  if (!ok) log.logError("Error sending window-adjust request");
  return ok;
}

// Tells the server that no more data will come from this side. The channel stays open for data in
// the other direction until CLOSE.
bool SshTransport::sendChannelEof(uint32_t serverChannel, ProgressMonitor* monitor, LogBase& log) {
  DataBuffer msg;
  msg.appendByte(96);
  sshWriteUint32(serverChannel, msg);
  if (!sshSendPacket("CHANNEL_EOF", msg, monitor, log)) {
    log.logError("Error sending EOF");
    return false;
  }
  log.logInfo("Sent SSH Channel EOF");
  traceNumber("TRAN* svrChannel=", serverChannel, "\r\n");
  return true;
}

bool SshTransport::sendChannelClose(SshChannel& channel, ProgressMonitor* monitor, LogBase& log) {
  if (channel.closeSent) {
    log.logError("Sending CHANNEL_CLOSE again?");
    log.logDataLong("channelNum", static_cast<int32_t>(channel.serverChannel));
  }
  DataBuffer msg;
  msg.appendByte(97);
  sshWriteUint32(channel.serverChannel, msg);
  if (!sshSendPacket("CHANNEL_CLOSE", msg, monitor, log)) {
    log.logError("Error sending CLOSE");
    return false;
  }
  // Set only after the send succeeded. The dispatcher, the queue walks and sshCloseChannel() look
  // at this flag to decide whether a CLOSE is still owed.
  channel.closeSent = true;
  log.logInfo("Sent SSH Channel CLOSE");
  traceNumber("TRAN* svrChannel=", channel.serverChannel, "\r\n");
  return true;
}

bool SshTransport::waitForChannelClose(SshChannel& channel, DataBuffer& scratch, ProgressMonitor* monitor,
                                       LogBase& log, bool& disconnectedOut, SshReadStatus& statusOut) {
  // Reads and throws away data until the server's CLOSE is recorded. The queue is checked in each
  // round, because the CLOSE may already have been put there by a read for another channel.
  while (!channel.closeReceived) {
    bool eof = false, closed = false;
    scratch.clear();
    if (!sshReadChannelData(channel, true, false, socket.getIdleTimeoutMs(), scratch, eof, closed, monitor, log,
                            disconnectedOut, statusOut))
      return channel.closeReceived;
    if (disconnectedOut || (monitor != nullptr && monitor->abortRequested())) return false;
  }
  return true;
}

bool SshTransport::sshCloseChannel(SshChannel& channel, bool& disconnectedOut, SshReadStatus& statusOut,
                                   ProgressMonitor* monitor, LogBase& log) {
  disconnectedOut = false;
  statusOut.clear();
  // After the server's CLOSE the channel is gone on its side: nothing more is sent to it.
  if (!channel.closeReceived && !sendChannelEof(channel.serverChannel, monitor, log)) return false;
  // If the server closed first, the dispatcher has normally answered already: closeSent is set,
  // nothing goes out here, and the wait below returns at once. Otherwise the order is EOF, CLOSE,
  // then the wait for the server's CLOSE.
  if (!channel.closeSent && !sendChannelClose(channel, monitor, log)) return false;
  DataBuffer scratch;
  return waitForChannelClose(channel, scratch, monitor, log, disconnectedOut, statusOut);
}

namespace {
// Walks the queue, letting take() consume entries; returns whether any was consumed.
template <class Fn>
bool drainQueue(ExtPtrArray& queue, Fn take) {
  bool consumed = false;
  // The index moves on only past entries that are kept. After a removal the next entry sits at the
  // same index, so with A, B and C queued and A taken, B is looked at next at index 0.
  for (int i = 0; i < queue.getSize();) {
    DataBuffer* m = static_cast<DataBuffer*>(queue.elementAt(i));
    int r = take(*m);  // 0 keep, 1 consumed, 2 removed without counting, -1 stop with failure
    // The entry at which take() stopped stays in the queue, and entries consumed before it still
    // count.
    if (r < 0) return consumed;
    if (r == 0) {
      ++i;
      continue;
    }
    queue.removeAt(i);
    // The entry is freed as soon as take() is done with it, so take() must copy out what it needs
    // and keep no reference.
    delete m;
    if (r == 1) consumed = true;
  }
  return consumed;
}
}  // namespace

bool SshTransport::drainPendingForRead(SshChannel& channel, bool extended, DataBuffer& out, bool& eofOut,
                                       bool& closeOut, ProgressMonitor* monitor, LogBase& log,
                                       bool& disconnectedOut) {
  disconnectedOut = false;
  bool failed = false;
  // One pass takes all queued data of the wanted kind for this channel, in arrival order, along
  // with any EOF or CLOSE. A single call can therefore return data and set eofOut and closeOut
  // together. Entries for other channels, and other types for this one, stay queued.
  bool consumed = drainQueue(pendingMessages, [&](DataBuffer& m) -> int {
    if (!isForChannel(m, &channel)) return 0;
    uint32_t type = sshMessageType(m);
    if (type == 97) {
      channel.closeReceived = true;
      closeOut = true;
      if (!channel.closeSent) {
        if (!sendChannelClose(channel, monitor, log)) {
          log.logError("Failed to send CHANNEL_CLOSE in response.");
          failed = true;
          return -1;
        }
        if (monitor != nullptr && monitor->abortRequested()) {
          log.logError("App aborted when sending CHANNEL_CLOSE in response.");
          failed = true;
          return -1;
        }
      }
      return 1;
    }
    if (type == 96) {
      channel.eofReceived = true;
      eofOut = true;
      return 1;
    }
    if ((type == 94 && !extended) || (type == 95 && extended)) {
      // Five bytes are skipped: the type and the 32-bit channel number, which isForChannel() has
      // already checked.
      uint32_t pos = 5;
      if (type == 95) {
        uint32_t code = 0;
        if (!sshReadUint32(m, pos, code)) {
          log.logError("Failed to parse data payload");
          // A malformed entry is dropped, or it would fail again on every later read. It isn't
          // counted, so if nothing else was found the caller goes on to the socket.
          return 2;
        }
      }
      if (!sshReadBinaryString(m, pos, out, log)) {
        log.logError("Failed to parse data payload");
        return 2;
      }
      return 1;
    }
    return 0;
  });
  // drainQueue() may report earlier entries as consumed even when the walk was stopped, so a
  // failed CLOSE is tracked separately and turns the result to false.
  return consumed && !failed;
}

bool SshTransport::drainPendingForWindow(SshChannel& channel, bool& eofOut, bool& closeOut,
                                         ProgressMonitor* monitor, LogBase& log, bool& disconnectedOut) {
  disconnectedOut = false;
  // Takes the adjusts, EOF and CLOSE of this channel and leaves its data queued for the next
  // sshReadChannelData(). Several queued adjusts are added up in one pass.
  return drainQueue(pendingMessages, [&](DataBuffer& m) -> int {
    if (!isForChannel(m, &channel)) return 0;
    uint32_t type = sshMessageType(m);
    if (type == 97) {
      channel.closeReceived = true;
      closeOut = true;
      if (!channel.closeSent && !sendChannelClose(channel, monitor, log)) {
        log.logError("Failed to send CHANNEL_CLOSE in response.");
        return -1;
      }
      return 1;
    }
    if (type == 96) {
      channel.eofReceived = true;
      eofOut = true;
      return 1;
    }
    if (type == 93) {
      uint32_t pos = 5, add = 0;
      if (sshReadUint32(m, pos, add)) {
        // The same 64-bit sum and cap as in the dispatcher, so an adjust has the same effect
        // whether it was queued or read directly.
        uint64_t w = static_cast<uint64_t>(channel.peerWindow) + add;
        channel.peerWindow = w > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(w);
      }
      return 1;
    }
    return 0;
  });
}

