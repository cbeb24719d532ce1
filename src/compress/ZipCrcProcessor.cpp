#include "compress/ZipCrcProcessor.h"

ZipCrcProcessor::ZipCrcProcessor(int32_t) : crcValue(0), m_crcOnly(false) { runningCrc.resetCrc(); }

ZipCrcProcessor::ZipCrcProcessor(CrcOnly) : crcValue(0), m_crcOnly(true) { runningCrc.resetCrc(); }

ZipCrcProcessor::~ZipCrcProcessor() = default;

const char* ZipCrcProcessor::getName() { return "CrcProcessor"; }

void ZipCrcProcessor::beginProcessing() {
  PassThroughStage::beginProcessing();
  crcValue = 0;
  if (!withPassword()) runningCrc.resetCrc();
}

void ZipCrcProcessor::endProcessing() {
  if (!withPassword()) crcValue = runningCrc.getCrc();
}

uint32_t ZipCrcProcessor::getCrc() const { return withPassword() ? crc : crcValue; }

void ZipCrcProcessor::onBytesTaken(const uint8_t* data, uint32_t count) {
  if (!withPassword()) runningCrc.updateCrc(data, count);
}

bool ZipCrcProcessor::writeHeaderOnce() {
  if (!encrypting() || bytesOut != 0) return true;
  cipher.setPassword(password.getString());
  uint8_t header[12];
  if (!cipher.makeEncryptionHeader(crc, header)) return false;
  bytesOut += 12;
  return next->write(header, 12);
}

bool ZipCrcProcessor::beforeWrite(uint8_t* data, uint32_t count) {
  if (!encrypting()) return true;
  if (!writeHeaderOnce()) return false;
  cipher.encryptBytes(data, count);
  return true;
}

// An empty entry still carries its header.
bool ZipCrcProcessor::beforeEnd() { return writeHeaderOnce(); }
