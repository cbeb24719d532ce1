// 32- and 64-bit words to and from bytes in either order, for the ciphers and digests.
#pragma once

#include <cstdint>

namespace byteorder {

inline uint32_t load32le(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline void store32le(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint32_t load32be(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline void store32be(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline uint64_t load64be(const uint8_t* p) {
  return (uint64_t(load32be(p)) << 32) | load32be(p + 4);
}

inline void store64be(uint8_t* p, uint64_t v) {
  store32be(p, uint32_t(v >> 32));
  store32be(p + 4, uint32_t(v));
}

inline uint64_t load64le(const uint8_t* p) { return uint64_t(load32le(p)) | (uint64_t(load32le(p + 4)) << 32); }

inline void store64le(uint8_t* p, uint64_t v) {
  store32le(p, uint32_t(v));
  store32le(p + 4, uint32_t(v >> 32));
}

}  // namespace byteorder
