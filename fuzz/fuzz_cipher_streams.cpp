// Hostile settings and ciphertext through the encryption object: decryption one-shot and
// in chunks must fail cleanly or succeed, and a round trip of the same bytes through
// every block engine, whole or in chunks, must give them back. AES decrypts the same on
// the CPU's AES instructions and on the tables.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/DataBuffer.h"
#include "core/LogBase.h"
#include "crypto/AesInstructions.h"
#include "crypto/ClsCrypt.h"

namespace {

const char* const kNames[] = {"aes", "twofish", "blowfish", "blowfish2", "des", "3des", "rc2", "arc4", "none"};

void runStream(ClsCrypt& c, bool encrypt, const uint8_t* data, size_t size, const std::vector<size_t>& cuts,
               std::vector<uint8_t>& out, bool& ok) {
  LogNull log;
  size_t pos = 0;
  ok = true;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    size_t end = i < cuts.size() ? cuts[i] : size;
    c.setFirstChunk(i == 0);
    c.setLastChunk(i == cuts.size());
    DataBuffer in, chunk;
    in.append(data + pos, static_cast<uint32_t>(end - pos));
    if (encrypt ? c.encryptBytes(in, chunk, log) : c.decryptBytes(in, chunk, log)) {
      if (chunk.getSize()) out.insert(out.end(), chunk.getData(), chunk.getData() + chunk.getSize());
    } else {
      ok = false;
    }
    pos = end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const char* name = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
  const int mode = data[1] % 3;
  const int scheme = data[2] % 6;  // 5 adds no padding at all
  const int keyBits = 32 + 8 * (data[3] % 28);
  const size_t cutCount = data[4] % 4;
  const uint8_t keyByte = data[5];
  data += 6;
  size -= 6;
  std::vector<size_t> cuts;
  for (size_t i = 0; i < cutCount; ++i) cuts.push_back(size ? (keyByte * (i + 7)) % (size + 1) : 0);
  for (size_t i = 1; i < cuts.size(); ++i)
    if (cuts[i] < cuts[i - 1]) cuts[i] = cuts[i - 1];

  auto setUp = [&](ClsCrypt& c) {
    c.setCryptAlgorithmByName(name);
    c.setCipherMode(mode);
    c.setPaddingScheme(scheme);
    c.setKeyLength(keyBits);
    DataBuffer key, iv;
    for (int i = 0; i < 56; ++i) key.appendByte(static_cast<uint8_t>(keyByte + i));
    iv.append(key.getData(), 16);
    c.setSecretKey(key);
    c.setIV(iv);
  };

  // Hostile ciphertext: whatever comes back is fine as long as nothing breaks, and the
  // same on both AES paths.
  {
    std::vector<uint8_t> first;
    bool firstOk = false;
    for (bool tables : {false, true}) {
      aesni::forceTablesForTesting(tables);
      ClsCrypt c;
      setUp(c);
      std::vector<uint8_t> out;
      bool ok;
      runStream(c, false, data, size, cuts, out, ok);
      if (tables && (ok != firstOk || out != first)) std::abort();
      first = out;
      firstOk = ok;
    }
    aesni::forceTablesForTesting(false);
  }

  // A round trip of the bytes under padding that can be removed.
  if (scheme <= 1) {
    ClsCrypt e, d;
    setUp(e);
    setUp(d);
    std::vector<uint8_t> ct, pt;
    bool ok1, ok2;
    runStream(e, true, data, size, cuts, ct, ok1);
    runStream(d, false, ct.data(), ct.size(), {}, pt, ok2);
    if (!ok1 || !ok2 || pt.size() != size || (size && std::memcmp(pt.data(), data, size) != 0)) std::abort();
  }
  return 0;
}
