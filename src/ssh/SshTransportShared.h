// What the files of SshTransport share: the DISCONNECT reasons it sends and the wiping
// of key material and plaintext it is done with.
#pragma once

#include <cstdint>

#include "core/DataBuffer.h"
#include "crypto/CipherBuffers.h"

namespace sshtransport {

constexpr uint32_t kDisconnectProtocolError = 2;
constexpr uint32_t kDisconnectKexFailed = 3;
constexpr uint32_t kDisconnectMacError = 5;
constexpr uint32_t kDisconnectHostKeyNotVerifiable = 9;

inline void wipe(DataBuffer& db) {
  if (db.getData() != nullptr) CipherBuffers::wipe(db.getData(), db.getSize());
  db.clear();
}

}  // namespace sshtransport
