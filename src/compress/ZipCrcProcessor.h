// A pipeline stage that passes bytes on, computes their CRC-32 and, when its
// parameters ask for traditional encryption, encrypts them behind the 12-byte
// header (which then carries the parameters' crc, and getCrc reports that).
// CrcProcessor is this stage with the password ignored.
#pragma once

#include "compress/PassThroughStage.h"
#include "compress/PwdProtect.h"
#include "core/ZipCRC.h"

class ZipCrcProcessor : public PassThroughStage {
 public:
  explicit ZipCrcProcessor(int32_t unused = 0);
  ~ZipCrcProcessor() override;

  const char* getName() override;
  void beginProcessing() override;
  void endProcessing() override;

  uint32_t getCrc() const;

 protected:
  enum CrcOnly { kCrcOnly };
  // A stage that never encrypts and always reports the CRC it computed.
  explicit ZipCrcProcessor(CrcOnly);

  void onBytesTaken(const uint8_t* data, uint32_t count) override;
  bool beforeWrite(uint8_t* data, uint32_t count) override;
  bool beforeEnd() override;

 private:
  bool withPassword() const { return !m_crcOnly && passwordProtect != 0; }
  bool encrypting() const { return withPassword() && encryptionMethod == 0; }
  // Writes the encryption header once, ahead of the first byte out.
  bool writeHeaderOnce();

  PwdProtect cipher;
  uint32_t crcValue;
  ZipCRC runningCrc;
  bool m_crcOnly;
};
