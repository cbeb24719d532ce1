#include "ssh/DssPublicKey.h"

#include <cstring>
#include <memory>

#include "core/DataBuffer.h"
#include "core/LogBase.h"
#include "crypto/ByteOrder.h"
#include "crypto/CryptIds.h"
#include "crypto/Hashing.h"
#include "ssh/SmallBignum.h"

DssPublicKey::DssPublicKey() { ready = mp_init_multi(&g, &q, &p, &x, &y, nullptr) == MP_OKAY; }

DssPublicKey::~DssPublicKey() {
  if (ready) mp_clear_multi(&g, &q, &p, &x, &y, nullptr);
}

namespace {
// One string of the blob at pos; false when it does not fit.
bool takeString(const DataBuffer& blob, uint32_t& pos, const uint8_t*& data, uint32_t& len) {
  uint32_t size = blob.getSize();
  if (pos > size || size - pos < 4) return false;
  len = byteorder::load32be(blob.getData() + pos);
  pos += 4;
  if (size - pos < len) return false;
  data = blob.getData() + pos;
  pos += len;
  return true;
}
}  // namespace

bool parseDssKeyBlob(const DataBuffer& blob, DssPublicKey& key) {
  key.reserved1 = key.reserved2 = 0;
  if (blob.getSize() == 0 || !key.ready) return false;
  uint32_t pos = 0;
  const uint8_t* data = nullptr;
  uint32_t len = 0;
  if (!takeString(blob, pos, data, len)) return false;
  mp_int* targets[4] = {&key.p, &key.q, &key.g, &key.y};
  for (mp_int* t : targets) {
    if (!takeString(blob, pos, data, len)) return false;
    if (len != 0 && (data[0] & 0x80) != 0) return false;
    static const uint8_t zero = 0;
    std::unique_ptr<SmallBignum> n(sbFromBytes(len == 0 ? &zero : data, len));
    if (!n || !sbToMpInt(n.get(), t)) return false;
  }
  return true;
}

bool verifyDssSignatureBlob(DssPublicKey& key, const uint8_t* signature, uint32_t signatureLength,
                            const uint8_t* hash, uint32_t hashLength, LogBase& log) {
  if (signature == nullptr) return false;
  uint32_t pos = 0;
  if (signatureLength != 40) {
    if (signatureLength < 4) return false;
    uint32_t nameLen = byteorder::load32be(signature);
    if (nameLen != 7 || signatureLength - 4 < 7 || std::memcmp(signature + 4, "ssh-dss", 7) != 0) return false;
    pos = 4 + 7;
    if (signatureLength - pos < 4) return false;
    pos += 4;
  }
  if (signatureLength - pos < 40) return false;
  DataBuffer digest;
  LogNull quiet;
  Hashing h;
  if (!h.sha1Bytes(hash, hashLength, digest, quiet)) return false;
  bool verified = false;
  if (!verifyDssSignature(signature + pos, signature + pos + 20, digest.getData(), digest.getSize(), key, verified,
                          log))
    return false;
  return verified;
}

bool verifyDssSignature(const uint8_t* r, const uint8_t* s, const uint8_t* digest, uint32_t digestLength,
                        DssPublicKey& key, bool& verifiedOut, LogBase& log) {
  verifiedOut = false;
  if (digest == nullptr || digestLength == 0) {
    log.logError("null hash input in DSA verify");
    return false;
  }
  mp_int mr, ms, w, u1, u2, v, t1, t2, hm;
  if (mp_init_multi(&mr, &ms, &w, &u1, &u2, &v, &t1, &t2, &hm, nullptr) != MP_OKAY) return false;
  bool ran = false;
  do {
    if (mp_from_ubin(&mr, r, 20) != MP_OKAY || mp_from_ubin(&ms, s, 20) != MP_OKAY ||
        mp_from_ubin(&hm, digest, digestLength) != MP_OKAY)
      break;
    if (mp_iszero(&mr) || mp_iszero(&ms) || mp_cmp(&mr, &key.q) != MP_LT || mp_cmp(&ms, &key.q) != MP_LT) {
      log.logError("Invalid r/s in DSA signature validation");
      break;
    }
    if (mp_invmod(&ms, &key.q, &w) != MP_OKAY) break;
    if (mp_mulmod(&hm, &w, &key.q, &u1) != MP_OKAY) break;
    if (mp_mulmod(&mr, &w, &key.q, &u2) != MP_OKAY) break;
    if (mp_exptmod(&key.g, &u1, &key.p, &t1) != MP_OKAY) break;
    if (mp_exptmod(&key.y, &u2, &key.p, &t2) != MP_OKAY) break;
    if (mp_mulmod(&t1, &t2, &key.p, &v) != MP_OKAY) break;
    if (mp_mod(&v, &key.q, &v) != MP_OKAY) break;
    verifiedOut = mp_cmp(&v, &mr) == MP_EQ;
    ran = true;
  } while (false);
  mp_clear_multi(&mr, &ms, &w, &u1, &u2, &v, &t1, &t2, &hm, nullptr);
  return ran;
}
