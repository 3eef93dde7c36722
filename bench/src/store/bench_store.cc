// Writes embedding and detection rows through Writer and Ledger the way a run does (23 windows per
// file, 4 detections per window, a commit every 25 files) and reports the speed, the database size
// per row for both compression choices and the peak memory.
//
// Usage: bench_store [--rows N] [--dir DIR] [--options '?name=value&...']. The options are DuckDB
// settings added to the database path as Open's connection string allows. Each compression
// choice runs in a child process of its own so that its peak memory is its own. The time runs from
// NewWriter to the end of Store::Close, so the final checkpoint counts too. The memory limit is
// the command's default (TOLMAR_MEMORY_LIMIT, else 4GB). Then the database is opened again and
// the clean-up of unfinished recordings is timed on it, without and with such rows (stderr).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/dbconf/dbconf.h"
#include "store/store.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ruva::store::EmbeddingDim;

constexpr int kWindows = 23;
constexpr int kDetections = 4;
constexpr int kFlushFiles = 25;

const char* const kLabels[] = {
    "Turdus merula_Common Blackbird",   "Erithacus rubecula_European Robin", "Parus major_Great Tit",
    "Fringilla coelebs_Common Chaffinch", "Sylvia atricapilla_Eurasian Blackcap",
    "Phylloscopus collybita_Common Chiffchaff", "Troglodytes troglodytes_Eurasian Wren",
    "Columba palumbus_Common Wood-Pigeon", "Cyanistes caeruleus_Eurasian Blue Tit",
    "Dendrocopos major_Great Spotted Woodpecker"};

struct Outcome {
  double seconds = 0;   // NewWriter to the end of Store::Close
  double writing = 0;   // NewWriter to the end of Writer::Close
  int64_t rows = 0;
  int64_t bytes = 0;
  double cleanup = 0;          // RemoveUnfinished on the finished database
  double cleanupOrphans = 0;   // the same with the rows of unfinished recordings to delete
};

int fail(const ruva::Error& e) {
  std::fprintf(stderr, "bench_store: %s\n", e.message().c_str());
  return 1;
}

// One run: a new database with the given compression, rows rows, then its size.
int runOne(const std::string& compression, const std::string& path, const std::string& options, int64_t rows) {
  // Embedding values drawn once: a pool of distinct vectors of normally distributed floats.
  std::mt19937 rng(42);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_real_distribution<float> conf(0.1f, 1.0f);
  std::vector<std::vector<float>> pool(509, std::vector<float>(EmbeddingDim));
  for (auto& v : pool)
    for (auto& f : v) f = normal(rng);
  std::vector<float> confs(4096);
  for (auto& c : confs) c = conf(rng);

  fs::remove(path);
  fs::remove(path + ".wal");
  // The command's default memory limit, as a run would have it.
  auto st = ruva::store::Store::Open(path + options, ruva::dbconf::MemoryLimit(), compression);
  if (!st) return fail(st.error());
  if (auto s = (*st)->RecordModel("bench.onnx", EmbeddingDim, 5.0, 2.5, 32000); !s) return fail(s.error());

  auto start = std::chrono::steady_clock::now();
  auto w = (*st)->NewWriter(ruva::Context::Background());
  if (!w) return fail(w.error());
  ruva::store::Ledger ledger(**st, **w);
  int64_t files = (rows + kWindows - 1) / kWindows, written = 0;
  size_t next = 0;
  for (int64_t f = 0; f < files; ++f) {
    std::string hash = fmt::format("{:016x}", 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(f + 1));
    int windows = static_cast<int>(std::min<int64_t>(kWindows, rows - written));
    for (int k = 0; k < windows; ++k) {
      double t = k * 2.5;
      if (auto s = (*w)->AppendEmbedding(hash, t, pool[next % pool.size()]); !s) return fail(s.error());
      for (int d = 0; d < kDetections; ++d) {
        const char* label = kLabels[(next + static_cast<size_t>(d) * 3) % std::size(kLabels)];
        if (auto s = (*w)->AppendDetection(hash, t, label, confs[(next * 4 + static_cast<size_t>(d)) % confs.size()]); !s)
          return fail(s.error());
      }
      ++next;
    }
    written += windows;
    ledger.Add({hash, "", fmt::format("/data/site {}/rec{}.WAV", f % 17, f), windows * 2.5 + 2.5, windows});
    if ((f + 1) % kFlushFiles == 0)
      if (auto s = ledger.Commit(); !s) return fail(s.error());
  }
  if (auto s = ledger.Commit(); !s) return fail(s.error());
  if (auto s = (*w)->Close(); !s) return fail(s.error());
  double writing = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  w->reset();
  if (auto s = (*st)->Close(); !s) return fail(s.error());
  st->reset();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  int64_t bytes = static_cast<int64_t>(fs::file_size(path));
  if (fs::exists(path + ".wal")) bytes += static_cast<int64_t>(fs::file_size(path + ".wal"));

  // The clean-up of unfinished recordings that opening for a run does: on the finished database,
  // then with the rows of kOrphans recordings that have no file row, as a killed run leaves them.
  constexpr int kOrphans = 5;
  st = ruva::store::Store::Open(path + options, ruva::dbconf::MemoryLimit(), compression);
  if (!st) return fail(st.error());
  auto timed = [&](int64_t wantRecordings, double& secs) -> int {
    auto t0 = std::chrono::steady_clock::now();
    auto removed = (*st)->RemoveUnfinished();
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!removed) return fail(removed.error());
    if (removed->recordings != wantRecordings) return fail(ruva::Error("clean-up removed the wrong recordings"));
    return 0;
  };
  double clean = 0, orphaned = 0;
  if (int rc = timed(0, clean)) return rc;
  w = (*st)->NewWriter(ruva::Context::Background());
  if (!w) return fail(w.error());
  for (int f = 0; f < kOrphans; ++f) {
    std::string hash = fmt::format("{:016x}", 0xdeadbeef00ull + static_cast<uint64_t>(f));
    for (int k = 0; k < kWindows; ++k) {
      if (auto s = (*w)->AppendEmbedding(hash, k * 2.5, pool[static_cast<size_t>(k)]); !s) return fail(s.error());
      for (int d = 0; d < kDetections; ++d)
        if (auto s = (*w)->AppendDetection(hash, k * 2.5, kLabels[d], 0.5f); !s) return fail(s.error());
    }
  }
  if (auto s = (*w)->Close(); !s) return fail(s.error());
  w->reset();
  if (int rc = timed(kOrphans, orphaned)) return rc;
  if (auto s = (*st)->Close(); !s) return fail(s.error());

  std::printf("%.6f %.6f %lld %lld %.6f %.6f\n", seconds, writing, static_cast<long long>(written),
              static_cast<long long>(bytes), clean, orphaned);
  return 0;
}

// Runs this program again for one compression choice; returns its outcome and peak RSS in bytes.
bool runChild(const std::string& compression, const std::string& path, const std::string& options, int64_t rows,
              Outcome& out, int64_t& peak) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string rowsText = std::to_string(rows);
  std::vector<std::string> args = {self, "--child", compression, path, options, rowsText};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return false;
  }
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  peak = static_cast<int64_t>(ru.ru_maxrss) * 1024;
  long long r = 0, b = 0;
  if (std::sscanf(text.c_str(), "%lf %lf %lld %lld %lf %lf", &out.seconds, &out.writing, &r, &b, &out.cleanup,
                  &out.cleanupOrphans) != 6)
    return false;
  out.rows = r;
  out.bytes = b;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child") return runOne(argv[2], argv[3], argv[4], std::atoll(argv[5]));

  int64_t rows = 200000;
  std::string dir, options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rows") rows = std::atoll(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
    else if (a == "--options") options = argv[i + 1];
  }
  bool ownDir = dir.empty();
  if (ownDir) {
    char tmpl[] = "/tmp/bench-store-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    dir = tmpl;
  }

  Outcome unc, aut;
  int64_t peakUnc = 0, peakAuto = 0;
  bool ok = runChild("uncompressed", dir + "/uncompressed.duckdb", options, rows, unc, peakUnc) &&
            runChild("auto", dir + "/auto.duckdb", options, rows, aut, peakAuto);
  if (ownDir) fs::remove_all(dir);
  if (!ok) {
    std::fprintf(stderr, "bench_store: a run failed\n");
    return 1;
  }
  double rawRow = EmbeddingDim * 4.0;
  for (auto [name, o, peak] : {std::tuple{"uncompressed", unc, peakUnc}, std::tuple{"auto", aut, peakAuto}})
    std::fprintf(stderr,
                 "%-12s %lld rows: %.2f s to Writer.Close (%.0f rows/s), %.2f s to Store.Close (%.0f rows/s), "
                 "%lld bytes (%.3f x raw vectors), peak %.0f MB\n",
                 name, static_cast<long long>(o.rows), o.writing, double(o.rows) / o.writing, o.seconds,
                 double(o.rows) / o.seconds, static_cast<long long>(o.bytes), double(o.bytes) / double(o.rows) / rawRow,
                 double(peak) / 1e6);
  for (auto [name, o] : {std::pair{"uncompressed", unc}, std::pair{"auto", aut}})
    std::fprintf(stderr, "%-12s clean-up of unfinished recordings: %.1f ms with none, %.1f ms removing 5 (115 + 460 rows)\n",
                 name, o.cleanup * 1e3, o.cleanupOrphans * 1e3);
  std::printf("store: %.0f rows/s, %.0f bytes/row uncompressed, %.0f bytes/row auto, %.0f MB peak\n",
              double(unc.rows) / unc.seconds, double(unc.bytes) / double(unc.rows),
              double(aut.bytes) / double(aut.rows), double(std::max(peakUnc, peakAuto)) / 1e6);
  return 0;
}
