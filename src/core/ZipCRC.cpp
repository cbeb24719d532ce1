/*
 * Computes CRC-32 through zlib, either in steps or in one call, and can judge in the same call
 * whether a buffer looks binary. The running value is held uncomplemented, while zlib works with
 * the complemented one, so each update converts on the way in and out.
 */
#include "core/ZipCRC.h"

#include <zlib.h>

#include <mutex>

namespace {

uint32_t g_table[256];
std::once_flag g_tableOnce;

void buildTable() {
  for (uint32_t b = 0; b < 256; ++b) {
    // The byte is reflected, divided from the top bit down and reflected back. For b = 128 the
    // start is 0x01000000, only the eighth shift meets a set top bit, r becomes 0x04C11DB7, and
    // the entry is 0xEDB88320.
    uint32_t r = ZipCRC::reflectBits(b, 8) << 24;
    for (int i = 0; i < 8; ++i) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
    g_table[b] = ZipCRC::reflectBits(r, 32);
  }
}

// zlib's crc32 takes and returns the finished (complemented) value.
inline uint32_t feedRunning(uint32_t running, const uint8_t* data, uint32_t length) {
  // After resetCrc the running value 0xFFFFFFFF complements to 0, which is zlib's own starting
  // value.
  return ~static_cast<uint32_t>(crc32_z(~running & 0xFFFFFFFFu, data, length));
}

}  // namespace

ZipCRC::ZipCRC() : m_running(0) { crcTable(); }

ZipCRC::~ZipCRC() = default;

const uint32_t* ZipCRC::crcTable() {
  std::call_once(g_tableOnce, buildTable);
  return g_table;
}

uint32_t ZipCRC::reflectBits(uint32_t value, int32_t bits) {
  if (bits < 1) return 0;
  if (bits > 32) bits = 32;
  uint32_t out = 0;
  for (int32_t i = 0; i < bits; ++i) {
    out = (out << 1) | (value & 1u);
    value >>= 1;
  }
  return out;
}

void ZipCRC::resetCrc() { m_running = 0xFFFFFFFFu; }

void ZipCRC::updateCrc(const uint8_t* data, uint32_t length) {
  if (!data || length == 0) return;
  m_running = feedRunning(m_running, data, length);
}

uint32_t ZipCRC::getCrc() const { return ~m_running; }

uint32_t ZipCRC::crc32Buffer(const uint8_t* data, uint32_t length, uint16_t* isBinary) {
  // An empty buffer returns before the classification, so *isBinary keeps what it held.
  if (!data || length == 0) return 0;
  if (isBinary) {
    // Four histograms so that consecutive equal bytes do not serialise on one counter.
    uint32_t counts[4][256] = {};
    uint32_t i = 0;
    for (; i + 4 <= length; i += 4) {
      ++counts[0][data[i]];
      ++counts[1][data[i + 1]];
      ++counts[2][data[i + 2]];
      ++counts[3][data[i + 3]];
    }
    for (; i < length; ++i) ++counts[0][data[i]];
    uint64_t binary = 0, text = 0;
    for (int v = 0; v < 256; ++v) {
      uint64_t n = uint64_t(counts[0][v]) + counts[1][v] + counts[2][v] + counts[3][v];
      // Bytes 7 to 127 count as text. Binary wins above a quarter of the text count: with 100 text
      // bytes, 25 binary ones still give 0 and 26 give 1.
      if (v <= 6 || v >= 128)
        binary += n;
      else
        text += n;
    }
    *isBinary = (text / 4 < binary) ? 1 : 0;
  }
  return static_cast<uint32_t>(crc32_z(0, data, length));
}
