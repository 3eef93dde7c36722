// The pipeline against its model: with a stand-in Runner that costs a fixed time per batch, does a
// run over real decoded files keep the runner busy, and does memory stay within what the decode
// stage may hold (twice the worker count of recordings, plus the batch buffer)?
//
// Each phase runs in a child process of its own, so that its peak resident size is its own.
//
// Usage: bench_pipeline DATA_DIR
// Last line: "pipeline: ratio R of runner alone, M MB peak, bound B MB".
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "pipeline/pipeline.h"
#include "store/store.h"

namespace {

using namespace ruva;
using Clock = std::chrono::steady_clock;

constexpr int64_t kRate = 32000;
constexpr int64_t kLabels = 10;

// Costs `cost` per batch, whatever its fill, like a model whose batch shape is fixed; one class
// of every row reaches the minimum confidence.
class SleepyRunner : public pipeline::Runner {
 public:
  explicit SleepyRunner(std::chrono::milliseconds cost) : cost_(cost) {}
  Result<pipeline::Inference> Run(std::span<const float>, int64_t n, int64_t) override {
    auto t0 = Clock::now();
    std::this_thread::sleep_for(cost_);
    pipeline::Inference out;
    out.predictions.assign(static_cast<size_t>(n * kLabels), 0.0f);
    for (int64_t j = 0; j < n; ++j) out.predictions[static_cast<size_t>(j * kLabels)] = 0.5f;
    out.embeddings.assign(static_cast<size_t>(n * pipeline::EmbeddingDim), 0.25f);
    std::lock_guard lock(mu_);
    fills_.push_back(n);
    spans_.push_back({t0, Clock::now()});
    return out;
  }
  std::vector<int64_t> fills() {
    std::lock_guard lock(mu_);
    return fills_;
  }
  std::vector<std::pair<Clock::time_point, Clock::time_point>> spans() {
    std::lock_guard lock(mu_);
    return spans_;
  }

 private:
  std::chrono::milliseconds cost_;
  std::mutex mu_;
  std::vector<int64_t> fills_;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> spans_;  // start and end of each call
};

// A 16-bit mono WAV of `seconds` at 32 kHz whose content depends on seed; kept between runs.
std::string Wav(const std::string& dir, int seconds, int seed) {
  std::string p = fmt::format("{}/{}s-{:04}.wav", dir, seconds, seed);
  const uint32_t n = static_cast<uint32_t>(seconds * kRate);
  const uint32_t data = n * 2;
  struct stat st;
  if (::stat(p.c_str(), &st) == 0 && st.st_size == static_cast<off_t>(44 + data)) return p;
  std::vector<char> out;
  out.reserve(44 + data);
  auto put = [&](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto tag = [&](const char* t) { out.insert(out.end(), t, t + 4); };
  tag("RIFF"); put(36 + data, 4); tag("WAVE"); tag("fmt "); put(16, 4); put(1, 2); put(1, 2);
  put(kRate, 4); put(kRate * 2, 4); put(2, 2); put(16, 2); tag("data"); put(data, 4);
  uint32_t x = static_cast<uint32_t>(seed) * 2654435761u + 1;
  for (uint32_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;  // noise, so no two files share content
    put((x >> 16) & 0x3fff, 2);
  }
  std::ofstream f(p + ".tmp", std::ios::binary);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  f.close();
  std::filesystem::rename(p + ".tmp", p);
  return p;
}

int64_t Windows(int seconds) {
  const int64_t n = seconds * kRate;
  if (n <= pipeline::WindowSamples) return 1;
  return (n - pipeline::WindowSamples + pipeline::HopSamples - 1) / pipeline::HopSamples + 1;
}

int64_t RssKB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

struct Phase {
  double pipelineSec = 0, aloneSec = 0;
  double firstSec = 0, gapSec = 0, tailSec = 0;  // before the first model run, between runs, after the last
  int64_t windows = 0, batches = 0;
  int64_t baseKB = 0, peakKB = 0;
  bool ok = false;
};

Phase RunPhase(const std::vector<std::string>& files, int64_t windows, const pipeline::Options& o,
               std::chrono::milliseconds cost, const std::string& db) {
  Phase ph;
  std::filesystem::remove(db);
  std::filesystem::remove(db + ".wal");
  auto st = store::Store::Open(db, "2GB", "uncompressed");
  if (!st) {
    std::fprintf(stderr, "open: %s\n", st.error().message().c_str());
    return ph;
  }
  std::vector<std::string> labels;
  for (int64_t i = 0; i < kLabels; ++i) labels.push_back(fmt::format("label{}", i));
  SleepyRunner runner(cost);
  ph.baseKB = RssKB();
  auto t0 = Clock::now();
  auto res = pipeline::Run(Context::Background(), o, **st, runner, labels, files, {}, {});
  auto t1 = Clock::now();
  ph.pipelineSec = std::chrono::duration<double>(t1 - t0).count();
  auto sec = [](auto d) { return std::chrono::duration<double>(d).count(); };
  auto spans = runner.spans();
  if (!spans.empty()) {
    ph.firstSec = sec(spans.front().first - t0);
    ph.tailSec = sec(t1 - spans.back().second);
    for (size_t i = 1; i < spans.size(); ++i) ph.gapSec += sec(spans[i].first - spans[i - 1].second);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  ph.peakKB = ru.ru_maxrss;
  if (!res) {
    std::fprintf(stderr, "run: %s\n", res.error().message().c_str());
    return ph;
  }
  (void)(*st)->Close();
  auto fills = runner.fills();
  int64_t done = 0;
  for (int64_t n : fills) done += n;
  if (done != windows) {
    std::fprintf(stderr, "ran %lld windows, want %lld\n", static_cast<long long>(done),
                 static_cast<long long>(windows));
    return ph;
  }
  // The runner alone on the same windows: the same batches, back to back.
  std::vector<float> buf(static_cast<size_t>(o.Batch * pipeline::WindowSamples));
  SleepyRunner alone(cost);
  t0 = Clock::now();
  for (int64_t n : fills) (void)alone.Run(buf, n, o.Batch);
  ph.aloneSec = std::chrono::duration<double>(Clock::now() - t0).count();
  ph.windows = windows;
  ph.batches = static_cast<int64_t>(fills.size());
  ph.ok = true;
  return ph;
}

// Runs fn in a child process and returns what it wrote to the pipe.
Phase InChild(const std::function<Phase()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Phase ph = fn();
    [[maybe_unused]] ssize_t n = ::write(fds[1], &ph, sizeof ph);
    ::_exit(0);  // the decode stage's tasks may still be blocked: end without waiting for them
  }
  ::close(fds[1]);
  Phase ph;
  if (::read(fds[0], &ph, sizeof ph) != static_cast<ssize_t>(sizeof ph)) ph.ok = false;
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ph;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_pipeline DATA_DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  std::filesystem::create_directories(dir);

  // Throughput: 140 two-minute files, batches of 64 at 250 ms each (256 windows/s, about what the
  // model does on this machine's CPU), 4 workers.
  const auto cost = std::chrono::milliseconds(250);
  pipeline::Options tp;
  tp.Batch = 64;
  tp.Workers = 4;
  tp.FlushFiles = 25;
  std::vector<std::string> short_files;
  int64_t short_windows = 0;
  for (int i = 0; i < 140; ++i) {
    short_files.push_back(Wav(dir, 120, i));
    short_windows += Windows(120);
  }
  // Memory: 16 five-minute files (38.4 MB decoded each), with the runner the bottleneck so that
  // the jobs queue stays full and every worker waits holding a recording.
  pipeline::Options mem = tp;
  std::vector<std::string> long_files;
  int64_t long_windows = 0;
  for (int i = 0; i < 16; ++i) {
    long_files.push_back(Wav(dir, 300, 1000 + i));
    long_windows += Windows(300);
  }

  std::fprintf(stderr, "throughput: %zu files of 120 s, %lld windows, batch %lld, %lld workers, %lld ms a batch\n",
               short_files.size(), static_cast<long long>(short_windows), static_cast<long long>(tp.Batch),
               static_cast<long long>(tp.Workers), static_cast<long long>(cost.count()));
  Phase a = InChild([&] { return RunPhase(short_files, short_windows, tp, cost, dir + "/tp.duckdb"); });
  if (!a.ok) return 1;
  const double ratio = a.aloneSec / a.pipelineSec;
  std::fprintf(stderr, "  pipeline %.2f s (%.1f windows/s), runner alone %.2f s (%.1f windows/s), %lld batches\n",
               a.pipelineSec, static_cast<double>(a.windows) / a.pipelineSec, a.aloneSec,
               static_cast<double>(a.windows) / a.aloneSec, static_cast<long long>(a.batches));
  std::fprintf(stderr, "  runner idle: %.2f s before the first batch, %.2f s between batches, %.2f s after the last\n",
               a.firstSec, a.gapSec, a.tailSec);

  std::fprintf(stderr, "memory: %zu files of 300 s, %lld windows, %lld workers, %lld ms a batch\n", long_files.size(),
               static_cast<long long>(long_windows), static_cast<long long>(mem.Workers),
               static_cast<long long>(cost.count()));
  Phase b = InChild([&] { return RunPhase(long_files, long_windows, mem, cost, dir + "/mem.duckdb"); });
  if (!b.ok) return 1;
  // The same with a fixed mmap threshold, which stops glibc from keeping the freed 1 MiB chunks of
  // ffmpeg's output in each decode thread's arena: shows how much of the peak that retention is.
  Phase c = InChild([&] {
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    return RunPhase(long_files, long_windows, mem, cost, dir + "/mem.duckdb");
  });
  const double MB = 1e6;
  const double rec = static_cast<double>(300 * kRate * 4);
  const double batchBuf = static_cast<double>(mem.Batch * pipeline::WindowSamples * 4);
  const double base = static_cast<double>(b.baseKB) * 1024;
  // The decode stage holds at most two recordings a worker (a full jobs queue of Workers, and one
  // in each worker waiting to place its job); the pump holds one more while it places it.
  const double bound = base + (2.0 * static_cast<double>(mem.Workers) + 1) * rec + batchBuf;
  const double peak = static_cast<double>(b.peakKB) * 1024;
  auto report = [&](const char* what, const Phase& ph) {
    const double b0 = static_cast<double>(ph.baseKB) * 1024, p0 = static_cast<double>(ph.peakKB) * 1024;
    std::fprintf(stderr, "  %s: resident before the run %.1f MB, peak %.1f MB = %.2f recordings above the rest\n",
                 what, b0 / MB, p0 / MB, (p0 - b0 - batchBuf) / rec);
  };
  std::fprintf(stderr, "  recording %.1f MB decoded, batch buffer %.1f MB, %lld workers: bound %.0f MB\n", rec / MB,
               batchBuf / MB, static_cast<long long>(mem.Workers), bound / MB);
  report("malloc defaults", b);
  if (c.ok) report("mmap threshold fixed at 128 KiB", c);
  std::printf("pipeline: ratio %.3f of runner alone, %.0f MB peak, bound %.0f MB\n", ratio, peak / MB, bound / MB);
  return 0;
}
