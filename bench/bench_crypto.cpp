// Digests, HMAC, PBKDF2 and the cipher engines beside OpenSSL in the same run.
//
// --paired: the one-shot calls against OpenSSL's EVP, interleaved (ours, OpenSSL, ours,
// ...) on 16 KiB and 1 MiB buffers, each line the median and minimum of OpenSSL's time
// over ours (1.0 = as fast as OpenSSL). Both sides use whatever the CPU offers.
// --paired --tables: our AES code without the AES instructions (the byte-shuffle code,
// or with ZV_AES_PATH=ssse3 its one-block-per-register form, =tables the tables) and the
// SHA word code forced; run it with
// OPENSSL_ia32cap="~0x200000200000000:~0x20020000000" (AES-NI and PCLMULQDQ, the SHA
// extensions and VAES masked) so that OpenSSL runs its code for CPUs without them.
// Without --paired: the Google Benchmark cases below, each side on its own.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <random>
#include <vector>

#include "BenchRuns.h"
#include "core/DataBuffer.h"
#include "core/LogBase.h"
#include "crypto/AesInstructions.h"
#include "crypto/Blowfish2.h"
#include "crypto/ClsCrypt.h"
#include "crypto/CryptIds.h"
#include "crypto/Hashing.h"
#include "crypto/ShaCompress.h"
#include "crypto/Hmac.h"
#include "crypto/Pbkdf.h"
#include "crypto/Rijndael.h"
#include "crypto/Sha1.h"
#include "crypto/Sha2.h"
#include "crypto/WinZipAesPrimitives.h"
#include "crypto/ZorvaneArc4.h"
#include "crypto/ZorvaneDes.h"

namespace {

const size_t kBuf = 16 * 1024;

// Filled once from a fixed seed and shared by the digest, HMAC and cipher cases, so that both
// sides work on the same 16 KiB.
const std::vector<uint8_t>& input() {
  static const std::vector<uint8_t> v = [] {
    std::vector<uint8_t> b(kBuf);
    std::mt19937 rng(1);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  return v;
}

// Counts kBuf bytes per iteration, so it only suits a loop that goes through the whole of input()
// once each time. The PBKDF2 cases leave it out and report time alone.
void bytes(benchmark::State& state) { state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBuf)); }

void BM_Sha256_ours(benchmark::State& state) {
  const auto& v = input();
  Sha2 ctx;
  ctx.init(Sha2::kSha256);
  uint8_t d[32];
  for (auto _ : state) {
    ctx.sha2Update(v.data(), uint32_t(v.size()));
    ctx.sha2Final(d);
    benchmark::DoNotOptimize(d);
  }
  bytes(state);
}
BENCHMARK(BM_Sha256_ours);

// The buffer of 64 bytes covers the digests asked for here, 20 bytes for SHA-1 and 32 for SHA-256.
void evpDigest(benchmark::State& state, const EVP_MD* md) {
  const auto& v = input();
  uint8_t d[64];
  unsigned n = 0;
  for (auto _ : state) {
    EVP_Digest(v.data(), v.size(), d, &n, md, nullptr);
    benchmark::DoNotOptimize(d);
  }
  bytes(state);
}

void BM_Sha256_openssl(benchmark::State& state) { evpDigest(state, EVP_sha256()); }
BENCHMARK(BM_Sha256_openssl);

void BM_Sha1_ours(benchmark::State& state) {
  const auto& v = input();
  Sha1 h;
  DataBuffer out;
  for (auto _ : state) {
    // Emptying the buffer and starting the digest anew make each iteration one complete hash of
    // the input.
    out.clear();
    h.initDigest();
    h.updateDigest(v.data(), uint32_t(v.size()));
    h.finalDigest(out);
    benchmark::DoNotOptimize(out.getData());
  }
  bytes(state);
}
BENCHMARK(BM_Sha1_ours);

void BM_Sha1_openssl(benchmark::State& state) { evpDigest(state, EVP_sha1()); }
BENCHMARK(BM_Sha1_openssl);

void BM_HmacSha1_ours(benchmark::State& state) {
  const auto& v = input();
  LogNull log;
  DataBuffer out;
  for (auto _ : state) {
    hmac(v.data(), int32_t(v.size()), "a key of some length", 20, kHashSha1, out, log);
    benchmark::DoNotOptimize(out.getData());
  }
  bytes(state);
}
BENCHMARK(BM_HmacSha1_ours);

void BM_HmacSha1_openssl(benchmark::State& state) {
  const auto& v = input();
  uint8_t mac[20];
  unsigned n = 0;
  for (auto _ : state) {
    // The same 20-byte key as in our case. The key is passed on every call, so its set-up is timed
    // along with the data.
    HMAC(EVP_sha1(), "a key of some length", 20, v.data(), v.size(), mac, &n);
    benchmark::DoNotOptimize(mac);
  }
  bytes(state);
}
BENCHMARK(BM_HmacSha1_openssl);

// 10,000 rounds for a 20-byte key: one block.
void BM_Pbkdf2Sha1_10000_ours(benchmark::State& state) {
  LogNull log;
  DataBuffer salt, out;
  salt.append("saltsaltsaltsalt", 16);
  for (auto _ : state) {
    // Password, salt, round count and key length must stay the same in the three PBKDF2 cases, or
    // their times can no longer be compared.
    pbkdf2("password", 8, "sha1", salt, 10000, 20, out, log);
    benchmark::DoNotOptimize(out.getData());
  }
}
BENCHMARK(BM_Pbkdf2Sha1_10000_ours)->Unit(benchmark::kMillisecond);

void BM_Pbkdf2Sha1_10000_winZipPrimitives(benchmark::State& state) {
  uint8_t key[20];
  for (auto _ : state) {
    deriveKeyPbkdf2(reinterpret_cast<const uint8_t*>("password"), 8, reinterpret_cast<const uint8_t*>("saltsaltsaltsalt"),
                    16, 10000, key, 20);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Pbkdf2Sha1_10000_winZipPrimitives)->Unit(benchmark::kMillisecond);

void BM_Pbkdf2Sha1_10000_openssl(benchmark::State& state) {
  uint8_t key[20];
  for (auto _ : state) {
    PKCS5_PBKDF2_HMAC_SHA1("password", 8, reinterpret_cast<const uint8_t*>("saltsaltsaltsalt"), 16, 10000, 20, key);
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_Pbkdf2Sha1_10000_openssl)->Unit(benchmark::kMillisecond);

void BM_DesEde3Cbc_ours(benchmark::State& state) {
  const auto& v = input();
  LogNull log;
  DataBuffer key, iv, in, chain;
  key.append("0123456789abcdefghijklmn", 24);
  iv.append("initvect", 8);
  in.append(v.data(), uint32_t(v.size()));
  ZorvaneDes des;
  // 192 bits are the 24 bytes of three DES keys. Key, mode and IV are set before the loop, so only
  // the encryption is timed.
  des.desSetKey(key, 192, log);
  des.setMode(0);
  des.setIV(iv);
  for (auto _ : state) {
    // The call hands over a new buffer that the caller owns; the unique_ptr frees it within the
    // iteration, so that cost is timed too.
    std::unique_ptr<DataBuffer> out(des.encryptNextChunk(in, chain, log));
    benchmark::DoNotOptimize(out->getData());
  }
  bytes(state);
}
BENCHMARK(BM_DesEde3Cbc_ours);

// OpenSSL 3 keeps RC4 and Blowfish in its legacy provider. Loading a provider by hand stops the
// default one from being loaded by itself, so that is asked for as well; DES-EDE3 and AES come
// from it.
void evpCipher(benchmark::State& state, const char* name, int keyLength, bool withIv) {
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  const auto& v = input();
  std::vector<uint8_t> out(v.size() + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The cipher is set first without a key, because the key length of RC4 and Blowfish can vary and
  // has to be fixed before the key is read. The second init passes a null cipher to keep this one.
  EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, 1, nullptr);
  EVP_CIPHER_CTX_set_key_length(ctx, keyLength);
  // 16 bytes for the 16-byte-block ciphers; the 8-byte ones read the first half.
  static const uint8_t kIv[16] = {'i', 'n', 'i', 't', 'v', 'e', 'c', 't', 'i', 'n', 'i', 't', 'v', 'e', 'c', 't'};
  // The literal has 24 bytes, of which the cipher reads keyLength: all of them for DES-EDE3, the
  // first 16 for the others.
  EVP_CipherInit_ex2(ctx, nullptr, reinterpret_cast<const uint8_t*>("0123456789abcdefghijklmn"),
                     withIv ? kIv : nullptr, 1, nullptr);
  // The 16384 bytes are a whole number of blocks, 2048 of 8 bytes or 1024 of 16, so there is
  // nothing to pad. Final is not called, and each update carries on from the last.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int n = 0;
    EVP_CipherUpdate(ctx, out.data(), &n, v.data(), int(v.size()));
    benchmark::DoNotOptimize(out.data());
  }
  bytes(state);
  // Released in reverse order: the context uses the cipher, and the cipher belongs to a provider.
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  OSSL_PROVIDER_unload(legacy);
  OSSL_PROVIDER_unload(base);
}

void BM_DesEde3Cbc_openssl(benchmark::State& state) { evpCipher(state, "DES-EDE3-CBC", 24, true); }
BENCHMARK(BM_DesEde3Cbc_openssl);

void BM_Arc4_ours(benchmark::State& state) {
  const auto& v = input();
  DataBuffer key;
  key.append("0123456789abcdef", 16);
  ZorvaneArc4 rc4;
  rc4.setKey(key, 16);
  std::vector<uint8_t> out(v.size());
  for (auto _ : state) {
    rc4.cryptBytes(v.data(), uint32_t(v.size()), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  bytes(state);
}
BENCHMARK(BM_Arc4_ours);

// RC4 is a stream cipher without an IV, hence the false.
void BM_Arc4_openssl(benchmark::State& state) { evpCipher(state, "RC4", 16, false); }
BENCHMARK(BM_Arc4_openssl);

void BM_Aes128Cbc_ours(benchmark::State& state) {
  const auto& v = input();
  LogNull log;
  DataBuffer key, in, chain;
  key.append("0123456789abcdef", 16);
  // The chain buffer is filled with the IV by hand, as this case goes straight to encryptNextChunk
  // without a setIV or a first chunk.
  chain.append("initvectinitvect", 16);
  in.append(v.data(), uint32_t(v.size()));
  Rijndael aes;
  aes.setKeyLength(128);
  aes.setModeCbc();
  aes.setKey(key);
  aes.setupKey(0);
  for (auto _ : state) {
    std::unique_ptr<DataBuffer> out(aes.encryptNextChunk(in, chain, log));
    benchmark::DoNotOptimize(out->getData());
  }
  bytes(state);
}
BENCHMARK(BM_Aes128Cbc_ours);

void BM_Aes128Cbc_openssl(benchmark::State& state) { evpCipher(state, "AES-128-CBC", 16, true); }
BENCHMARK(BM_Aes128Cbc_openssl);

void BM_BlowfishCbc_ours(benchmark::State& state) {
  const auto& v = input();
  LogNull log;
  DataBuffer key, in, chain, block;
  key.append("0123456789abcdef", 16);
  in.append(v.data(), uint32_t(v.size()));
  // One block of Blowfish's 8 bytes is enough for the first-chunk call, which is made ahead of the
  // loop to keep its work out of the timing.
  block.append(v.data(), 8);
  Blowfish2 bf;
  bf.setKeyLength(128);
  bf.setKey(key);
  bf.setModeCbc();
  bf.setIV(reinterpret_cast<const uint8_t*>("initvect"));
  std::unique_ptr<DataBuffer> first(bf.encryptFirstChunk(block, chain, log));  // runs the key schedule
  for (auto _ : state) {
    std::unique_ptr<DataBuffer> out(bf.encryptNextChunk(in, chain, log));
    benchmark::DoNotOptimize(out->getData());
  }
  bytes(state);
}
BENCHMARK(BM_BlowfishCbc_ours);

void BM_BlowfishCbc_openssl(benchmark::State& state) { evpCipher(state, "BF-CBC", 16, true); }
BENCHMARK(BM_BlowfishCbc_openssl);

// ---- paired runs ----

double timeMs(int reps, const std::function<void()>& once) {
  const auto t0 = std::chrono::steady_clock::now();
  // The clock is read once around the whole batch, so that short calls add up to a time worth
  // measuring. The result is the total for reps calls, not the time of one.
  for (int i = 0; i < reps; ++i) once();
  return msSince(t0);
}

// Shared by both sides of the paired runs: AES-128 takes the first 16 bytes, AES-256 all 32 and
// HMAC the first 20.
const uint8_t kKey[32] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f',
                          'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v'};
const uint8_t kIv[16] = {'i', 'n', 'i', 't', 'v', 'e', 'c', 't', 'i', 'n', 'i', 't', 'v', 'e', 'c', 't'};

// One EVP one-shot: key set-up, update and final into out (PKCS padding); the size.
int evpOneShot(EVP_CIPHER_CTX* ctx, const EVP_CIPHER* cipher, bool encrypt, const uint8_t* in, int n, uint8_t* out) {
  // The final call writes behind what the update gave. On encryption, 16384 bytes come out of the
  // update and a whole block of padding out of the final, 16400 in all, so out needs 16 bytes more
  // than the input.
  int a = 0, b = 0;
  EVP_CipherInit_ex(ctx, cipher, nullptr, kKey, kIv, encrypt ? 1 : 0);
  EVP_CipherUpdate(ctx, out, &a, in, n);
  EVP_CipherFinal_ex(ctx, out + a, &b);
  return a + b;
}

// Has to match what evpOneShot does: CBC, PKCS padding, the same key and IV. If a setting here
// drifts from that, pairedAes finds different bytes and prints so instead of timing.
void configureAes(ClsCrypt& c, int bits) {
  DataBuffer key, iv;
  key.append(kKey, uint32_t(bits / 8));
  iv.append(kIv, 16);
  c.setCryptAlgorithmByName("aes");
  c.setKeyLength(bits);
  c.setCipherMode(0);
  c.setPaddingScheme(0);
  c.setSecretKey(key);
  c.setIV(iv);
}

// A run of `reps` calls takes some tens of milliseconds on either side.
void pairedAes(int bits, bool encrypt, size_t size, int reps, int rounds) {
  std::vector<uint8_t> plain(size);
  std::mt19937 rng{uint32_t(size)};
  for (auto& x : plain) x = uint8_t(rng());
  const EVP_CIPHER* cipher = bits == 128 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> sealed(size + 16), evpOut(size + 32);
  // OpenSSL makes the ciphertext that the decryption runs read. The resize cuts it to the bytes
  // written, since the padding is looked for at the very end.
  sealed.resize(size_t(evpOneShot(ctx, cipher, true, plain.data(), int(size), sealed.data())));
  const std::vector<uint8_t>& input = encrypt ? plain : sealed;
  ClsCrypt c;
  configureAes(c, bits);
  LogNull log;
  DataBuffer in, out;
  in.append(input.data(), uint32_t(input.size()));
  // Both sides give the same bytes before anything is timed.
  const bool ok = encrypt ? c.encryptBytes(in, out, log) : c.decryptBytes(in, out, log);
  const int n = evpOneShot(ctx, cipher, encrypt, input.data(), int(input.size()), evpOut.data());
  // The sizes are compared before the bytes, so that memcmp reads no further than both results
  // reach.
  if (!ok || out.getSize() != uint32_t(n) || std::memcmp(out.getData(), evpOut.data(), size_t(n)) != 0) {
    std::printf("AES-%d-CBC %s: results differ\n", bits, encrypt ? "encryption" : "decryption");
    EVP_CIPHER_CTX_free(ctx);
    return;
  }
  PairedRuns r = interleave(
      rounds,
      [&] {
        return timeMs(reps, [&] {
          // Our side gets a new output buffer for each call, so its allocation is timed; OpenSSL
          // writes into the one buffer made beforehand.
          DataBuffer o;
          encrypt ? c.encryptBytes(in, o, log) : c.decryptBytes(in, o, log);
        });
      },
      [&] { return timeMs(reps, [&] { evpOneShot(ctx, cipher, encrypt, input.data(), int(input.size()), evpOut.data()); }); });
  // Sizes from 1 MiB up are shown in MiB, smaller ones in KiB: 1048576 bytes and 20 repetitions
  // give "1 MiB x20", 16384 give "16 KiB".
  const std::string label = "AES-" + std::to_string(bits) + "-CBC " + (encrypt ? "encryption " : "decryption ") +
                            (size >= (1u << 20) ? std::to_string(size >> 20) + " MiB" : std::to_string(size >> 10) + " KiB") +
                            " x" + std::to_string(reps);
  printPaired(label.c_str(), "ours", "openssl", r);
  EVP_CIPHER_CTX_free(ctx);
}

// The name chooses the work as well as the label: HMAC-SHA1 goes through the HMAC calls, SHA-256
// through its digest, and any other name is hashed with SHA-1.
void pairedDigest(const char* what, size_t size, int reps, int rounds) {
  std::vector<uint8_t> data(size);
  std::mt19937 rng{uint32_t(size) + 1};
  for (auto& x : data) x = uint8_t(rng());
  LogNull log;
  const bool hmacRun = std::strcmp(what, "HMAC-SHA1") == 0;
  const EVP_MD* md = std::strcmp(what, "SHA-256") == 0 ? EVP_sha256() : EVP_sha1();
  const int id = md == EVP_sha256() ? kHashSha256 : kHashSha1;
  ClsCrypt c;
  DataBuffer key, in;
  key.append(kKey, 20);
  in.append(data.data(), uint32_t(size));
  c.setHmacKey(key);
  // Only the HMAC run uses this object and its hash; the plain digests go through hashBytes with
  // the id chosen above.
  c.setHashAlgorithmByName("sha1");
  auto ours = [&](DataBuffer& out) {
    out.clear();
    return hmacRun ? c.HmacBytes(in, out) : hashBytes(data.data(), uint32_t(size), id, out, log);
  };
  uint8_t want[64];
  unsigned wantLength = 0;
  auto theirs = [&] {
    if (hmacRun)
      HMAC(EVP_sha1(), kKey, 20, data.data(), size, want, &wantLength);
    else
      EVP_Digest(data.data(), size, want, &wantLength, md, nullptr);
  };
  DataBuffer got;
  // Runs first because it fills want and wantLength, which the check of our result reads.
  theirs();
  if (!ours(got) || got.getSize() != wantLength || std::memcmp(got.getData(), want, wantLength) != 0) {
    std::printf("%s: results differ\n", what);
    return;
  }
  PairedRuns r = interleave(
      rounds, [&] { return timeMs(reps, [&] { ours(got); }); }, [&] { return timeMs(reps, theirs); });
  const std::string label = std::string(what) + " " +
                            (size >= (1u << 20) ? std::to_string(size >> 20) + " MiB" : std::to_string(size >> 10) + " KiB") +
                            " x" + std::to_string(reps);
  printPaired(label.c_str(), "ours", "openssl", r);
}

// --tables: the AES code a CPU without the AES instructions runs, by default the fastest
// of it here; ZV_AES_PATH=ssse3 or =tables picks a slower one.
aesni::AesPath aesPathWithoutInstructions() {
  // The pointer is null when the variable is not set, so it is tested before each comparison. A
  // value that matches neither name gets the AVX2 form, just as an unset one does.
  const char* p = std::getenv("ZV_AES_PATH");
  if (p && std::strcmp(p, "tables") == 0) return aesni::AesPath::kTables;
  if (p && std::strcmp(p, "ssse3") == 0) return aesni::AesPath::kVectorPermute;
  return aesni::AesPath::kVectorPermuteAvx2;
}

int runPaired(bool tables) {
  if (tables) {
    // Set before the first paired run, so that the check of the results and the timing both go
    // through the chosen code.
    aesni::limitAesPathForTesting(aesPathWithoutInstructions());
    sha::limitShaPathForTesting(sha::ShaPath::kAvx2);
  }
  // Read here only to print it beside the figures. OpenSSL reads the variable itself when it
  // starts, so it has to be in the environment before the program is launched.
  const char* mask = std::getenv("OPENSSL_ia32cap");
  std::printf("ours: %s; OPENSSL_ia32cap=%s\n",
              tables ? "AES without the AES instructions (ZV_AES_PATH), SHA without the SHA instructions"
                     : (aesni::available() ? "AES instructions where the CPU has them, SHA likewise" : "no AES instructions on this CPU"),
              mask ? mask : "(unset)");
  // Printed before and after the runs, so that figures taken while the machine grew busy can be
  // told apart.
  printLoad();
  // An odd number, so each median is a round that was really measured, the eighth of the sorted
  // fifteen, and not the mean of two.
  const int rounds = 15;
  // Repetitions per run: about 30 ms of work on the slower side.
  const int aes16k = tables ? 150 : 1000, aes1m = tables ? 3 : 20;
  // CBC decryption can work on several blocks at once while encryption must wait for the block
  // before, so with AES instructions it takes 60 calls instead of 20 to fill a run.
  const int dec1m = tables ? 3 : 60;
  const int sha16k = 1500, sha1m = 25;
  // With the loops below this prints twelve result lines when all checks pass: four for
  // encryption, two for decryption at 1 MiB only, and six for the digests.
  for (int bits : {128, 256}) {
    pairedAes(bits, true, 16 << 10, aes16k, rounds);
    pairedAes(bits, true, 1 << 20, aes1m, rounds);
  }
  for (int bits : {128, 256}) pairedAes(bits, false, 1 << 20, dec1m, rounds);
  for (const char* what : {"SHA-1", "SHA-256", "HMAC-SHA1"}) {
    pairedDigest(what, 16 << 10, sha16k, rounds);
    pairedDigest(what, 1 << 20, sha1m, rounds);
  }
  printLoad();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool paired = false, tables = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--paired") == 0) paired = true;
    if (std::strcmp(argv[i], "--tables") == 0) tables = true;
  }
  // Returns before Google Benchmark is initialized, so its own flags have no effect on the paired
  // runs. The other way round, --tables does nothing unless --paired is given too.
  if (paired) return runPaired(tables);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
