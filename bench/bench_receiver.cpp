// The receiver engine's Consume of a 256 MiB multipart/form-data body (one
// random file part and a few fields) beside werkzeug's parse_form_data and
// python-multipart on the same bytes, like for like: each side is handed the whole
// body already in memory and timed over the parse alone, and the file goes to the
// same kind of place on both sides (a fresh in-memory copy, or a new file in the same
// upload directory). The two sides run in turn (A B A B) and the median and minimum of
// their ratio are printed. Each case also reports its peak resident memory against the
// body size; the receiver object's own road (files left in the body) is timed alone.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "BenchRuns.h"
#include "core/DataBuffer.h"
#include "core/XString.h"
#include "upload/ClsCgi.h"

namespace {

constexpr uint32_t kFileSize = 256u * 1024 * 1024;
const char* kBoundary = "----benchBoundaryZv0123456789";

struct BenchBody {
  DataBuffer body;
  std::string dir;
  std::string path;
  BenchBody() {
    std::string head;
    for (const char* f : {"title", "comment", "tags"}) {
      head += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + f + "\"\r\n\r\n";
      head += std::string("value of ") + f + "\r\n";
    }
    head += std::string("--") + kBoundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"random.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n";
    std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
    const uint32_t total = static_cast<uint32_t>(head.size() + kFileSize + tail.size());
    if (!body.ensureCapacity(total)) std::abort();
    body.append(head.data(), static_cast<uint32_t>(head.size()));
    std::mt19937 rng(120);
    uint8_t* p = body.getData() + body.getSize();
    for (uint32_t i = 0; i < kFileSize; i += 4) {
      const uint32_t w = rng();
      std::memcpy(p + i, &w, 4);
    }
    body.setSize(body.getSize() + kFileSize);
    body.append(tail.data(), static_cast<uint32_t>(tail.size()));

    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/zv_bench_receiver_" + std::to_string(getpid());
    std::filesystem::create_directories(dir + "/up");
    path = dir + "/body.bin";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(body.getData(), 1, body.getSize(), f) != body.getSize()) std::abort();
    std::fclose(f);
  }
  ~BenchBody() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

BenchBody& benchBody() {
  static BenchBody b;
  return b;
}

// Peak resident set since the last reset, in bytes.
void resetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
double peakBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  return 0;
}

// Shared: the body handed to ConsumeShared, which the records borrow their bytes from
// (the receiver object's road); otherwise the copying Consume.
void runConsume(benchmark::State& state, bool save, bool shared = false) {
  BenchBody& b = benchBody();
  // Not owned: every engine below is gone before the body is.
  const std::shared_ptr<const DataBuffer> body(&b.body, [](const DataBuffer*) {});
  double peak = 0;
  for (auto _ : state) {
    resetPeak();
    {
      ClsCgi cgi;
      if (save) {
        cgi.UploadDir.setFromUtf8((b.dir + "/up").c_str());
        cgi.SaveToUploadDir = true;
      }
      if (!(shared ? cgi.ConsumeShared(body) : cgi.Consume(b.body))) state.SkipWithError("Consume failed");
      if (cgi.get_NumFilesReceived() != 1 || cgi.GetFileSize(0) != kFileSize) state.SkipWithError("wrong file");
      peak = std::max(peak, peakBytes());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * b.body.getSize());
  state.counters["peak_over_body"] = peak / b.body.getSize();
}

void BM_ConsumeInMemory(benchmark::State& state) { runConsume(state, false); }
void BM_ConsumeInMemoryShared(benchmark::State& state) { runConsume(state, false, true); }

// The floors of the two roads: one copy of the body into a fresh buffer, and
// one write of it into a new file.
void BM_FloorCopyToFreshBuffer(benchmark::State& state) {
  BenchBody& b = benchBody();
  for (auto _ : state) {
    DataBuffer copy;
    if (!copy.ensureCapacity(b.body.getSize())) state.SkipWithError("no memory");
    copy.append(b.body.getData(), b.body.getSize());
    benchmark::DoNotOptimize(copy.getData());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * b.body.getSize());
}

void BM_FloorWriteToNewFile(benchmark::State& state) {
  BenchBody& b = benchBody();
  const std::string path = b.dir + "/up/floor.bin";
  for (auto _ : state) {
    std::remove(path.c_str());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(b.body.getData(), 1, b.body.getSize(), f) != b.body.getSize()) state.SkipWithError("write");
    if (f) std::fclose(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * b.body.getSize());
}
void BM_ConsumeSaved(benchmark::State& state) { runConsume(state, true); }

// One Consume of the body by our engine, in ms; -1 when it failed.
double oursOnce(bool save, double& peak) {
  BenchBody& b = benchBody();
  std::filesystem::remove(b.dir + "/up/random.bin");
  resetPeak();
  const auto t0 = std::chrono::steady_clock::now();
  bool ok;
  {
    ClsCgi cgi;
    if (save) {
      cgi.UploadDir.setFromUtf8((b.dir + "/up").c_str());
      cgi.SaveToUploadDir = true;
    }
    ok = cgi.Consume(b.body) && cgi.get_NumFilesReceived() == 1 && cgi.GetFileSize(0) == kFileSize;
  }
  const double ms = msSince(t0);
  peak = std::max(peak, peakBytes());
  return ok ? ms : -1;
}

// The Python parsers, each given the body in memory (read from the body file before the
// clock starts) and timed over the parse; the file part goes to a fresh BytesIO or to
// a new file in the upload directory, as ours does.
const char* kPythonParsers =
    "import sys, io, os, time, resource\n"
    "mode, body_path, up = sys.argv[1], sys.argv[2], sys.argv[3]\n"
    "boundary = sys.argv[4]\n"
    "data = open(body_path, 'rb').read()\n"
    "target = os.path.join(up, 'peer.bin')\n"
    "if os.path.exists(target): os.remove(target)\n"
    "def werkzeug(to_file):\n"
    "    from werkzeug.formparser import parse_form_data\n"
    "    def factory(total_content_length, content_type, filename, content_length=None):\n"
    "        return open(target, 'wb+') if to_file else io.BytesIO()\n"
    "    env = {'REQUEST_METHOD': 'POST', 'CONTENT_TYPE': 'multipart/form-data; boundary=' + boundary,\n"
    "           'CONTENT_LENGTH': str(len(data)), 'wsgi.input': io.BytesIO(data)}\n"
    "    stream, form, files = parse_form_data(env, stream_factory=factory)\n"
    "    f = files['file'].stream\n"
    "    n = f.seek(0, 2)\n"
    "    f.close()\n"
    "    return n\n"
    "def python_multipart():\n"
    "    from multipart.multipart import MultipartParser\n"
    "    parts, cur = [], []\n"
    "    p = MultipartParser(boundary, {'on_part_begin': cur.clear,\n"
    "                                   'on_part_data': lambda d, s, e: cur.append(d[s:e]),\n"
    "                                   'on_part_end': lambda: parts.append(b''.join(cur))})\n"
    "    p.write(data)\n"
    "    p.finalize()\n"
    "    return max(len(x) for x in parts)\n"
    "t0 = time.perf_counter()\n"
    "n = werkzeug(mode == 'werkzeug-file') if mode.startswith('werkzeug') else python_multipart()\n"
    "t1 = time.perf_counter()\n"
    "print(t1 - t0, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, n)\n";

// One Python parse in ms; -1 when it failed.
double pythonOnce(const char* mode, double& peak) {
  BenchBody& b = benchBody();
  const std::string script = b.dir + "/parse.py";
  if (!std::filesystem::exists(script)) std::ofstream(script) << kPythonParsers;
  const std::string cmd = "/usr/bin/python3 " + script + " " + mode + " " + b.path + " " + b.dir + "/up " + kBoundary;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256] = {0};
  const size_t got = p ? std::fread(buf, 1, sizeof buf - 1, p) : 0;
  const int rc = p ? pclose(p) : -1;
  double secs = 0, rss = 0;
  long files = 0;
  std::istringstream(std::string(buf, got)) >> secs >> rss >> files;
  if (rc != 0 || secs <= 0 || files != kFileSize) return -1;
  peak = std::max(peak, rss);
  return secs * 1000.0;
}

// Ours (A) against a Python parser (B) in turn; the ratio is theirs over ours.
void runPaired(benchmark::State& state, const char* label, bool save, const char* peer) {
  BenchBody& b = benchBody();
  double oursPeak = 0, peerPeak = 0;
  for (auto _ : state) {
    const PairedRuns r = interleave(
        5, [&] { return oursOnce(save, oursPeak); }, [&] { return pythonOnce(peer, peerPeak); });
    printPaired(label, "ours", peer, r);
    printLoad();
    if (!r.ok) state.SkipWithError("a run failed");
  }
  state.counters["ours_peak_over_body"] = oursPeak / b.body.getSize();
  state.counters["peer_peak_over_body"] = peerPeak / b.body.getSize();
}

void BM_PairedInMemoryWerkzeug(benchmark::State& state) {
  runPaired(state, "in memory, a fresh copy of the file", false, "werkzeug-memory");
}
void BM_PairedInMemoryPythonMultipart(benchmark::State& state) {
  runPaired(state, "in memory, a fresh copy of the file", false, "python-multipart");
}
void BM_PairedSavedWerkzeug(benchmark::State& state) {
  runPaired(state, "saved to a new file in the upload directory", true, "werkzeug-file");
}

}  // namespace

BENCHMARK(BM_ConsumeInMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ConsumeInMemoryShared)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ConsumeSaved)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FloorCopyToFreshBuffer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FloorWriteToNewFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PairedInMemoryWerkzeug)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PairedInMemoryPythonMultipart)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PairedSavedWerkzeug)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
