// Base64 throughput of ContentCoding beside OpenSSL's EVP block coder on the
// same random input.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "core/StringBuffer.h"
#include "core/encoding/ContentCoding.h"
#include "platform/WinKernel.h"

namespace {

// The 4 MiB block is built on the first call and kept. The fixed seed gives the same bytes on
// every run, so that figures from two runs can be compared.
const std::vector<unsigned char>& input() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> d(4 << 20);
    std::mt19937 rng(64);
    for (auto& b : d) b = static_cast<unsigned char>(rng());
    return d;
  }();
  return data;
}

const std::string& encoded() {
  static const std::string text = [] {
    unsigned len = 0;
    char* p = ContentCoding::encodeBase64Static(input().data(), static_cast<int>(input().size()), &len);
    std::string s(p, len);
    // The text is copied out before HeapFree, since p points to memory of the process heap that
    // the caller has to give back.
    HeapFree(GetProcessHeap(), 0, p);
    return s;
  }();
  return text;
}

void BM_EncodeStatic(benchmark::State& state) {
  const auto& in = input();
  for (auto _ : state) {
    unsigned len = 0;
    char* p = ContentCoding::encodeBase64Static(in.data(), static_cast<int>(in.size()), &len);
    benchmark::DoNotOptimize(p);
    // Each iteration gets a new buffer and must free it, or 4 MiB of input would leak its output
    // every time round. Allocation and release are thus part of the time.
    HeapFree(GetProcessHeap(), 0, p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
}
BENCHMARK(BM_EncodeStatic);

void BM_EncodeLines(benchmark::State& state) {
  const auto& in = input();
  ContentCoding cc;
  for (auto _ : state) {
    StringBuffer out;
    cc.encodeBase64(in.data(), static_cast<int>(in.size()), out);
    benchmark::DoNotOptimize(out.getString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
}
BENCHMARK(BM_EncodeLines);

void BM_EncodeOpenSsl(benchmark::State& state) {
  const auto& in = input();
  // Four characters for each group of three bytes, the last group rounded up, and one more for the
  // NUL that EVP_EncodeBlock appends: 4194304 bytes make 1398102 groups, so 5592409.
  std::vector<unsigned char> out((in.size() + 2) / 3 * 4 + 1);
  for (auto _ : state) {
    int n = EVP_EncodeBlock(out.data(), in.data(), static_cast<int>(in.size()));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
}
BENCHMARK(BM_EncodeOpenSsl);

void BM_DecodeStatic(benchmark::State& state) {
  const auto& text = encoded();
  for (auto _ : state) {
    unsigned len = 0;
    unsigned char* p = ContentCoding::decodeBase64Static(text.data(), static_cast<int>(text.size()), &len);
    benchmark::DoNotOptimize(p);
    HeapFree(GetProcessHeap(), 0, p);
  }
  // The rate counts the decoded bytes rather than the base64 characters, so that it can be set
  // beside the encoding figures.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * input().size());
}
BENCHMARK(BM_DecodeStatic);

void BM_DecodeOpenSsl(benchmark::State& state) {
  const auto& text = encoded();
  // Three bytes for each four characters, with a little room to spare. EVP_DecodeBlock turns
  // padding into zero bytes and counts them, so n can exceed the real length by one or two.
  std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
  for (auto _ : state) {
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * input().size());
}
BENCHMARK(BM_DecodeOpenSsl);

}  // namespace

BENCHMARK_MAIN();
