// Hash throughput against xxh64sum on a file in the page cache, and Decode's memory against the
// size of its output (the bytes once, the samples once).
//
// Usage: bench_hash FILE [WAV]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "audio/audio.h"
#include "lib/process.h"
#include "lib/utils/utils.h"

namespace {

// Wall time of one call, from a clock that can't jump backwards; results leave fn through its
// captures.
double Seconds(auto&& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_hash FILE [WAV]\n");
    return 2;
  }
  const std::string file = argv[1];
  std::string ours, theirs;
  (void)ruva::utils::ComputeXXH64(file);  // warm the page cache
  // Starts above any plausible time, so the first round replaces it.
  double best_ours = 1e9, best_theirs = 1e9;
  // The two hashers take turns, and each keeps its fastest round, the one least disturbed by other
  // load. The time for xxh64sum includes starting its process and collecting its output.
  for (int round = 0; round < 5; ++round) {
    best_ours = std::min(best_ours, Seconds([&] { ours = ruva::utils::ComputeXXH64(file).value_or("error"); }));
    best_theirs = std::min(best_theirs, Seconds([&] {
      auto r = ruva::process::Run({"xxh64sum", file});
      // The digest is the first 16 hex digits; the file name follows it.
      theirs = r ? r->out.str().substr(0, 16) : "error";
    }));
  }
  // Timings are printed only once both digests agree.
  if (ours != theirs) {
    std::fprintf(stderr, "hash mismatch: %s vs %s\n", ours.c_str(), theirs.c_str());
    return 1;
  }
  std::printf("ComputeXXH64 best %.3fs, xxh64sum best %.3fs\n", best_ours, best_theirs);

  if (argc > 2) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    size_t n = 0;
    double t = Seconds([&] {
      auto s = ruva::audio::Decode("ffmpeg", argv[2], 32000);
      n = s ? s->size() : 0;
    });
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // Four bytes a sample: 48000000 samples make 192 MB. The peak compared with it covers the
    // whole process so far, hashing included.
    const double out_mb = static_cast<double>(n) * 4 / 1e6;
    std::printf("Decode: %zu samples (%.1f MB) in %.2fs, peak RSS %.1f MB = %.2f x output\n", n, out_mb, t,
                static_cast<double>(after.ru_maxrss) / 1e3, static_cast<double>(after.ru_maxrss) / 1e3 / out_mb);
  }
  // Their time over ours, so above 1 means ComputeXXH64 is faster: 2.0 s against 1.0 s prints
  // 2.00.
  std::printf("hash: ratio %.2f of xxh64sum\n", best_theirs / best_ours);
  return 0;
}
