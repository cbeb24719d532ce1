#include "ssh/SshWire.h"

#include <cstring>

#include "core/DataBuffer.h"
#include "core/ExtPtrArray.h"
#include "core/LogBase.h"
#include "core/StringBuffer.h"
#include "core/XString.h"
#include "crypto/ByteOrder.h"
#include "ssh/SmallBignum.h"

namespace {
constexpr uint32_t kMaxString = 65000;
constexpr uint32_t kMaxBinaryString = 99000000;
}  // namespace

void sshWriteUint32(uint32_t value, DataBuffer& out) {
  uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                  static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  out.append(b, 4);
}

void sshWriteBoolean(bool flag, DataBuffer& out) { out.appendByte(flag ? 1 : 0); }

void sshWriteBytes(const void* bytes, uint32_t count, DataBuffer& out) {
  sshWriteUint32(count, out);
  if (count != 0 && bytes != nullptr) out.append(bytes, count);
}

void sshWriteCString(const char* text, DataBuffer& out) {
  sshWriteBytes(text, text == nullptr ? 0 : static_cast<uint32_t>(std::strlen(text)), out);
}

void sshWriteStringBuffer(const StringBuffer& text, DataBuffer& out) {
  sshWriteBytes(text.getString(), static_cast<uint32_t>(text.getSize()), out);
}

void sshWriteDataBuffer(const DataBuffer& bytes, DataBuffer& out) {
  sshWriteBytes(bytes.getData(), bytes.getSize(), out);
}

void sshWriteMpint(const SmallBignum* number, DataBuffer& out) { sbWriteMpint(number, out); }

bool sshReadByte(const DataBuffer& payload, uint32_t& pos, uint8_t& out) {
  if (pos >= payload.getSize()) return false;
  out = payload.getData()[pos++];
  return true;
}

bool sshReadBoolean(const DataBuffer& payload, uint32_t& pos, bool& out) {
  uint8_t b = 0;
  if (!sshReadByte(payload, pos, b)) return false;
  out = b != 0;
  return true;
}

bool sshReadUint32(const DataBuffer& payload, uint32_t& pos, uint32_t& out) {
  out = 0;
  if (pos > payload.getSize() || payload.getSize() - pos < 4) return false;
  out = byteorder::load32be(payload.getData() + pos);
  pos += 4;
  return true;
}

bool sshReadBytes(const DataBuffer& payload, uint32_t& pos, uint32_t count, DataBuffer& out) {
  out.clear();
  if (pos >= payload.getSize() || payload.getSize() - pos < count) return false;
  out.append(payload.getData() + pos, count);
  pos += count;
  return true;
}

bool sshReadString(const DataBuffer& payload, uint32_t& pos, StringBuffer& out) {
  out.clear();
  uint32_t len = 0;
  uint32_t at = pos;
  if (!sshReadUint32(payload, at, len) || len > kMaxString) return false;
  pos = at;
  if (payload.getSize() - pos < len) return false;
  if (len != 0) out.appendN(payload.getData() + pos, static_cast<int>(len));
  pos += len;
  return true;
}

bool sshReadStringUtf8(const DataBuffer& payload, uint32_t& pos, XString& out) {
  StringBuffer sb;
  out.setFromUtf8("");
  if (!sshReadString(payload, pos, sb)) return false;
  out.setFromUtf8N(sb.getString(), static_cast<uint32_t>(sb.getSize()));
  return true;
}

bool sshReadNameList(const DataBuffer& payload, uint32_t& pos, ExtPtrArray& out, StringBuffer& text) {
  if (!sshReadString(payload, pos, text)) return false;
  if (text.getSize() == 0) {
    out.appendPtr(new StringBuffer());
    return true;
  }
  text.split(out, ',', true, true);
  return true;
}

bool sshReadBinaryString(const DataBuffer& payload, uint32_t& pos, DataBuffer& out, LogBase& log) {
  uint32_t sz = payload.getSize();
  if (pos >= sz) {
    log.logError("Error 1 parsing binary string");
    return false;
  }
  if (sz - pos < 4) {
    log.logError("Error 2 parsing binary string");
    log.logDataLong("sz", static_cast<int32_t>(sz));
    return false;
  }
  uint32_t len = byteorder::load32be(payload.getData() + pos);
  if (len > kMaxBinaryString) {
    log.logError("Error 3 parsing binary string");
    return false;
  }
  pos += 4;
  if (sz - pos < len) {
    log.logError("Error 4 parsing binary string");
    log.logDataLong("sz", static_cast<int32_t>(sz));
    log.logDataLong("sLen", static_cast<int32_t>(len));
    log.logDataLong("idx", static_cast<int32_t>(pos));
    return false;
  }
  if (len != 0) out.append(payload.getData() + pos, len);
  pos += len;
  return true;
}

SmallBignum* sshReadMpint(const DataBuffer& payload, uint32_t& pos, LogBase& log) {
  DataBuffer bytes;
  if (!sshReadBinaryString(payload, pos, bytes, log)) return nullptr;
  static const uint8_t zero = 0;
  return sbFromBytes(bytes.getSize() == 0 ? &zero : bytes.getData(), bytes.getSize());
}

uint32_t sshMessageType(const DataBuffer& payload) {
  return payload.getSize() == 0 ? 999999u : payload.getData()[0];
}

bool nameInList(const char* name, const ExtPtrArray& list) {
  if (name == nullptr) return false;
  for (int i = 0; i < list.getSize(); ++i) {
    const StringBuffer* sb = static_cast<const StringBuffer*>(list.elementAt(i));
    if (sb != nullptr && sb->equalsIgnoreCase(name)) return true;
  }
  return false;
}
