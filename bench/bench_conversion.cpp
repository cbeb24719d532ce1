// Code-page conversion throughput beside glibc iconv on the same input (about 4 MiB each):
// windows-1252 to UTF-8, Shift_JIS to UTF-16LE and back, UTF-8 to UTF-16LE. Compare the
// bytes_per_second of an Ours line with the Iconv line of the same case.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>

#include "core/DataBuffer.h"
#include "core/encoding/EncodingConvert.h"

namespace {

constexpr size_t kCorpus = 4u << 20;

std::string repeatTo(const std::string& piece) {
  std::string t;
  while (t.size() < kCorpus) t += piece;
  return t;
}

// Converts with iconv into a string, for building the inputs.
std::string viaIconv(const std::string& in, const char* from, const char* to) {
  std::string out(in.size() * 4 + 16, '\0');
  iconv_t cd = iconv_open(to, from);
  char* src = const_cast<char*>(in.data());
  size_t inLeft = in.size(), outLeft = out.size();
  char* dst = out.data();
  iconv(cd, &src, &inLeft, &dst, &outLeft);
  iconv_close(cd);
  out.resize(out.size() - outLeft);
  return out;
}

enum Case { Cp1252ToUtf8, SjisToUtf16, Utf16ToSjis, Utf8ToUtf16 };

struct Input {
  std::string bytes;
  int from, to;
  const char* iconvFrom;
  const char* iconvTo;
};

const Input& input(Case c) {
  static Input inputs[4];
  Input& in = inputs[c];
  if (!in.bytes.empty()) return in;
  // Western prose with accents, quotes and the euro sign; Japanese with kanji, kana and
  // some ASCII; mixed UTF-8 with Greek, Cyrillic and emoji.
  const std::string western = repeatTo(
      "Les na\xEFves r\xE9sum\xE9s du caf\xE9 co\xFBtent 5 \x80 \x96 \x93quoted\x94, "
      "the quick brown fox jumps over the lazy dog. ");
  const std::string japanese = repeatTo(
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0\xE3\x81\xA7\xE3\x81\x99"
      "\xE3\x80\x82" "ASCII 123 \xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A\xE3\x80\x81"
      "\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD\xE3\x81\xAB\xE4\xBD\x8F\xE3\x82\x93\xE3\x81\xA7\xE3\x81\x84"
      "\xE3\x81\xBE\xE3\x81\x99\xE3\x80\x82\n");
  const std::string mixed = repeatTo(
      "Mixed \xF0\x9F\x98\x80 text \xCE\xB1\xCE\xB2\xCE\xB3 \xE2\x82\xAC 5 caf\xC3\xA9 "
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, plain ASCII words in between. ");
  switch (c) {
    case Cp1252ToUtf8:
      in = {western, 1252, 65001, "CP1252", "UTF-8"};
      break;
    case SjisToUtf16:
      in = {viaIconv(japanese, "UTF-8", "CP932"), 932, 1200, "CP932", "UTF-16LE"};
      break;
    case Utf16ToSjis:
      in = {viaIconv(japanese, "UTF-8", "UTF-16LE"), 1200, 932, "UTF-16LE", "CP932"};
      break;
    case Utf8ToUtf16:
      in = {mixed, 65001, 1200, "UTF-8", "UTF-16LE"};
      break;
  }
  return in;
}

void Ours(benchmark::State& state) {
  const Input& in = input(static_cast<Case>(state.range(0)));
  DataBuffer out;
  bool ok = true;
  for (auto _ : state) {
    out.clear();
    EncodingConvert converter;
    ok = converter.convert(in.from, in.to, in.bytes.data(), static_cast<uint32_t>(in.bytes.size()), out) && ok;
    benchmark::DoNotOptimize(out.getData());
  }
  if (!ok) state.SkipWithError("conversion reported failure");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes.size()));
  state.counters["out_bytes"] = out.getSize();
}

void Iconv(benchmark::State& state) {
  const Input& in = input(static_cast<Case>(state.range(0)));
  iconv_t cd = iconv_open(in.iconvTo, in.iconvFrom);
  std::string out(in.bytes.size() * 4 + 16, '\0');
  size_t produced = 0;
  for (auto _ : state) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* src = const_cast<char*>(in.bytes.data());
    size_t inLeft = in.bytes.size(), outLeft = out.size();
    char* dst = out.data();
    iconv(cd, &src, &inLeft, &dst, &outLeft);
    produced = out.size() - outLeft;
    benchmark::DoNotOptimize(out.data());
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes.size()));
  state.counters["out_bytes"] = static_cast<double>(produced);
}

void cases(benchmark::internal::Benchmark* b) {
  b->ArgName("case");
  for (int c = Cp1252ToUtf8; c <= Utf8ToUtf16; ++c) b->Arg(c);
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

// case: 0 windows-1252 -> UTF-8, 1 Shift_JIS -> UTF-16LE, 2 UTF-16LE -> Shift_JIS,
// 3 UTF-8 -> UTF-16LE.
BENCHMARK(Ours)->Apply(cases);
BENCHMARK(Iconv)->Apply(cases);

BENCHMARK_MAIN();
