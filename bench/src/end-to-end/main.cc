// The whole command against its model alone. The command runs with its defaults (batch 64, half
// the CPUs decoding) over a folder of noise recordings at 48 kHz, so ffmpeg resamples every file;
// its time is the whole process, from start to exit. The model alone is opened in this process
// and runs as many full batches as the command ran; its time includes the opening.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "birdnet/birdnet.h"
#include "cmd/ruva/testkit.h"
#include "lib/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kBatch = 64;
constexpr int64_t kWindow = 160000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Die(const std::string& msg) {
  fmt::print(stderr, "bench_end_to_end: {}\n", msg);
  std::exit(1);
}

// Recordings of pink noise, each of its own seed, made once and kept beside the binary.
fs::path Recordings(int files, int seconds) {
  fs::path dir = fs::canonical("/proc/self/exe").parent_path() / fmt::format("data-{}x{}s", files, seconds);
  if (fs::exists(dir / "complete")) return dir;
  fs::remove_all(dir);
  fs::create_directories(dir / "rec");
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; ++t) {
    pool.emplace_back([&] {
      for (int k; (k = next++) < files;) {
        auto r = ruva::process::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                     fmt::format("anoisesrc=c=pink:r=48000:a=0.2:seed={}", k + 1), "-t",
                                     std::to_string(seconds), "-c:a", "pcm_s16le", "-y",
                                     (dir / "rec" / fmt::format("r{:04}.wav", k)).string()});
        if (!r || !r->ok()) failed = true;
      }
    });
  }
  for (auto& t : pool) t.join();
  if (failed) Die("ffmpeg could not make the recordings");
  std::ofstream(dir / "complete") << "";
  return dir;
}

struct WholeRun {
  double wall = 0;      // spawn to exit
  double pipeline = 0;  // the command's own summary: decoding, inference and writing
  int64_t windows = 0;
};

WholeRun RunCommand(const fs::path& data, int files) {
  fs::remove(data / "out.duckdb");
  fs::remove(data / "out.duckdb.wal");
  ruva::testkit::Spawn s;
  s.argv = {RUVA_BIN, "--model", RUVA_BENCH_MODEL, "--labels", "labels.txt", "--db", "out.duckdb", "rec"};
  s.cwd = data.string();
  auto t0 = Clock::now();
  ruva::testkit::Ended e = ruva::testkit::Run(s);
  WholeRun w;
  w.wall = Seconds(Clock::now() - t0);
  if (e.status != 0) Die("the command failed:\n" + e.err);
  long long f = 0, segs = 0;
  double el = 0;
  size_t at = e.err.rfind("done: ");
  if (at == std::string::npos ||
      std::sscanf(e.err.c_str() + at, "done: %lld files, %lld segments in %lfs", &f, &segs, &el) != 3)
    Die("no summary line:\n" + e.err);
  if (f != files) Die(fmt::format("{} files stored, not {}:\n{}", f, files, e.err));
  w.pipeline = el;
  w.windows = segs;
  fs::remove(data / "out.duckdb");
  fs::remove(data / "out.duckdb.wal");
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 128, seconds = 45, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--files") files = v;
    else if (a == "--seconds") seconds = v;
    else if (a == "--rounds") rounds = v;
    else Die("unknown option " + a);
  }
  if (files < 1 || seconds < 1 || rounds < 1) Die("--files, --seconds and --rounds must be at least 1");

  fs::path data = Recordings(files, seconds);
  std::ofstream(data / "labels.txt") << "l0\nl1\nl2\nl3\nl4\nl5\nl6\n";

  // The model alone: opened once (the runtime initialises once per process), then full batches of
  // noise, as many as the command ran.
  auto t0 = Clock::now();
  auto sess = ruva::birdnet::NewSession({RUVA_BENCH_MODEL, RUVA_ORT_LIB, false, false, "", kBatch}, 7);
  if (!sess) Die(sess.error().message());
  const double load = Seconds(Clock::now() - t0);
  std::vector<float> buf(static_cast<size_t>(kBatch * kWindow));
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-0.2f, 0.2f);
  for (auto& x : buf) x = dist(rng);

  // The machine may be shared: each round pairs a whole run with a run of the model alone, in
  // alternating order so that drift in the load falls on both; the figures are medians over rounds.
  std::vector<double> ratios, runs, pipes, alones;
  int64_t windows = 0, batches = 0;
  auto alone_run = [&] {
    auto t1 = Clock::now();
    for (int64_t b = 0; b < batches; ++b) {
      auto out = (*sess)->Run(buf, std::min(kBatch, windows - b * kBatch), kBatch);
      if (!out) Die(out.error().message());
    }
    return Seconds(Clock::now() - t1) + load;
  };
  for (int r = 0; r < rounds; ++r) {
    WholeRun w;
    double alone = 0;
    if (r % 2 == 0 || windows == 0) {
      w = RunCommand(data, files);
      windows = w.windows;
      batches = (windows + kBatch - 1) / kBatch;
      alone = alone_run();
    } else {
      alone = alone_run();
      w = RunCommand(data, files);
    }
    fmt::print("round {}: whole run {:.2f} s (by its summary {:.2f} s), model alone {:.2f} s: ratio {:.3f}\n", r + 1,
               w.wall, w.pipeline, alone, alone / w.wall);
    std::fflush(stdout);
    ratios.push_back(alone / w.wall);
    runs.push_back(w.wall);
    pipes.push_back(w.pipeline);
    alones.push_back(alone);
  }
  (*sess)->Destroy();

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  const double nw = static_cast<double>(windows);
  const double w_run = nw / median(runs);
  fmt::print("{} files of {} s at 48 kHz, {} windows, {} batches of {}, {} rounds\n", files, seconds, windows, batches,
             kBatch, rounds);
  fmt::print("whole run: {:.1f} windows/s (start to exit; {:.1f} by its own summary)\n", w_run, nw / median(pipes));
  fmt::print("model alone: {:.1f} windows/s (opening included, {:.2f} s)\n", nw / median(alones), load);
  fmt::print("end-to-end: ratio {:.3f} of model alone, {:.1f} windows/s\n", median(ratios), w_run);
  std::fflush(stdout);
  return 0;
}
