// UTF-8 <-> UTF-16LE beside glibc iconv on the same input: the whole-buffer
// transforms (Ours) and the one-character coder driven the way the converter's
// loops drive it (Coder). Compare bytes_per_second with the Iconv line of the
// same corpus.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>

#include "core/DataBuffer.h"
#include "core/encoding/ConvertState.h"
#include "core/encoding/EncodingUtf8.h"
#include "core/encoding/OutputChunk.h"
#include "core/encoding/Utf16.h"
#include "core/encoding/Utf8.h"

namespace {

// About 4 MiB of UTF-8: 0 = mostly ASCII prose with accents, 1 = Japanese with
// some ASCII, 2 = mixed with emoji (surrogate pairs on the UTF-16 side).
const std::string& corpus(int kind) {
  // One slot per kind, filled on first use and kept until exit, so returned references stay valid.
  // The index is not checked: kind must be 0, 1 or 2.
  static std::string texts[3];
  std::string& t = texts[kind];
  // Whole pieces are appended until the text reaches 4 MiB, so it never ends inside a character
  // and overshoots by less than one piece.
  if (t.empty()) {
    const char* piece[] = {
        "The quick brown fox jumps over the lazy dog; caf\xC3\xA9 na\xC3\xAFve r\xC3\xA9sum\xC3\xA9. ",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\xE7\xAB\xA0\xE3\x81\xA7\xE3\x81\x99"
        "\xE3\x80\x82" "ASCII 123 \xE3\x82\xAB\xE3\x82\xBF\xE3\x82\xAB\xE3\x83\x8A\xE3\x80\x81",
        "Mixed \xF0\x9F\x98\x80 text \xCE\xB1\xCE\xB2\xCE\xB3 \xE2\x82\xAC 5 \xF0\x9F\x8E\x89 "
        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ",
    };
    while (t.size() < (4u << 20)) t += piece[kind];
  }
  return t;
}

std::string utf16Of(const std::string& utf8) {
  // Twice the input is enough: a one-byte character becomes 2 bytes, a three-byte one also 2, and
  // a four-byte one a 4-byte surrogate pair.
  std::string out(utf8.size() * 2 + 16, '\0');
  // Naming the byte order makes iconv write no byte order mark.
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size(), outLeft = out.size();
  char* o = out.data();
  iconv(cd, &in, &inLeft, &o, &outLeft);
  iconv_close(cd);
  // iconv lowers outLeft by what it wrote. For 10 ASCII bytes the buffer is 36 bytes, 16 are left,
  // and the string is cut to 20.
  out.resize(out.size() - outLeft);
  return out;
}

// The converter's decode loop: one decode call per character through the base
// interface, UTF-16 staged in a block before it reaches the buffer.
void coderUtf8ToUtf16(EncodingBase& dec, const std::string& in, DataBuffer& out) {
  ConvertState st;
  OutputChunk<4096> chunk(out);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(in.data());
  const uint32_t n = static_cast<uint32_t>(in.size());
  uint32_t i = 0;
  while (i < n) {
    uint32_t ch;
    const int r = dec.decode(&st, p + i, n - i, &ch);
    // Nothing was decoded, so one byte is skipped; without that step the loop would never end on
    // such input.
    if (r <= 0) {
      ++i;
      continue;
    }
    i += static_cast<uint32_t>(r);
    // Room for the longest case, a surrogate pair of 4 bytes, is reserved first, then only the
    // bytes really written are committed.
    chunk.commit(static_cast<uint32_t>(utf16PutChar(ch, chunk.reserve(4))));
  }
}

void coderUtf16ToUtf8(EncodingBase& enc, const std::string& in, DataBuffer& out) {
  ConvertState st;
  OutputChunk<4096> chunk(out);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(in.data());
  // Counted in 16-bit units; an odd last byte would be ignored.
  const uint32_t units = static_cast<uint32_t>(in.size() / 2);
  uint32_t i = 0;
  while (i < units) {
    uint32_t ch;
    // The return value is the number of units consumed, 2 for a surrogate pair, and i counts
    // units, hence the byte offset 2 * i. The loop ends only because this step is at least 1.
    i += static_cast<uint32_t>(utf16NextChar(p + 2 * i, units - i, &ch));
    // A UTF-8 character takes at most 4 bytes. When encode returns 0 or less, nothing is committed
    // and the character is left out.
    const int r = enc.encode(&st, ch, chunk.reserve(4));
    if (r > 0) chunk.commit(static_cast<uint32_t>(r));
  }
}

// The target encoding comes before the source, as in iconv_open.
void runIconv(benchmark::State& state, const char* to, const char* from, const std::string& in) {
  iconv_t cd = iconv_open(to, from);
  // iconv_open reports failure as -1 cast to iconv_t, not as a null pointer.
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    state.SkipWithError("iconv_open failed");
    return;
  }
  // Large enough both ways: UTF-8 to UTF-16 at most doubles, and UTF-16 to UTF-8 grows by at most
  // half (2 bytes to 3). Allocated once, outside the timed loop.
  std::string out(in.size() * 2 + 16, '\0');
  for (auto _ : state) {
    // A call with null buffers puts the descriptor back into its initial state before each round.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // iconv advances the pointers and lowers the counts, so they are set anew each round;
    // otherwise the second round would find no input left.
    char* ip = const_cast<char*>(in.data());
    size_t inLeft = in.size(), outLeft = out.size();
    char* op = out.data();
    iconv(cd, &ip, &inLeft, &op, &outLeft);
    benchmark::DoNotOptimize(op);
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void BM_Utf8ToUtf16_Ours(benchmark::State& state) {
  DataBuffer in, out;
  const std::string& text = corpus(static_cast<int>(state.range(0)));
  // The input is copied in before the loop, so only the transform and the clearing of the output
  // are timed.
  in.append(text.data(), static_cast<uint32_t>(text.size()));
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(utf8ToUtf16(in, out));
  }
  // Counts input bytes, as runIconv does, which keeps the rates of one corpus comparable.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Utf8ToUtf16_Coder(benchmark::State& state) {
  const std::string& in = corpus(static_cast<int>(state.range(0)));
  DataBuffer out;
  for (auto _ : state) {
    out.clear();
    coderUtf8ToUtf16(g_encodingUtf8, in, out);
    benchmark::DoNotOptimize(out.getData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void BM_Utf8ToUtf16_Iconv(benchmark::State& state) {
  runIconv(state, "UTF-16LE", "UTF-8", corpus(static_cast<int>(state.range(0))));
}

void BM_Utf16ToUtf8_Ours(benchmark::State& state) {
  DataBuffer in, out;
  // iconv prepares the UTF-16 input ahead of the timed loop. The rate is per UTF-16 byte here, so
  // it does not compare directly with the UTF-8 to UTF-16 direction.
  const std::string text = utf16Of(corpus(static_cast<int>(state.range(0))));
  in.append(text.data(), static_cast<uint32_t>(text.size()));
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(utf16ToUtf8(in, out));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Utf16ToUtf8_Coder(benchmark::State& state) {
  const std::string in = utf16Of(corpus(static_cast<int>(state.range(0))));
  DataBuffer out;
  for (auto _ : state) {
    out.clear();
    coderUtf16ToUtf8(g_encodingUtf8, in, out);
    benchmark::DoNotOptimize(out.getData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(in.size()));
}

void BM_Utf16ToUtf8_Iconv(benchmark::State& state) {
  // The temporary string lives until runIconv returns, so the reference it takes stays valid
  // throughout.
  runIconv(state, "UTF-8", "UTF-16LE", utf16Of(corpus(static_cast<int>(state.range(0)))));
}

}  // namespace

// The range 0 to 2 supplies the corpus kind through state.range(0); a new corpus needs a larger
// array there and a wider range in all six registrations.
BENCHMARK(BM_Utf8ToUtf16_Ours)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8ToUtf16_Coder)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8ToUtf16_Iconv)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf16ToUtf8_Ours)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf16ToUtf8_Coder)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf16ToUtf8_Iconv)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
