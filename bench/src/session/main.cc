// Windows per second of Session::Run against a bare runtime Run on the same model (a stand-in as
// costly as the real one), batch 64, in one process; and the peak memory of a process that only
// runs the session. R is the median over quads of neighbouring runs of the bare time over the
// session time; W the session's windows per second from its median run.
//
// Output, last line: "session: ratio R of bare runtime, W windows/s, M MB peak".
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "birdnet/birdnet.h"
#include "birdnet/testdata/bare_session.h"
#include "lib/eprint.h"

extern char** environ;

namespace {

using ruva::Eprintf;
using Clock = std::chrono::steady_clock;

constexpr int64_t kBatch = 64;
constexpr int64_t kClasses = 7;
constexpr int kQuads = 32;

std::vector<float> samples() {
  std::vector<float> v(static_cast<size_t>(kBatch * 160000));
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  for (auto& x : v) x = d(gen);
  return v;
}

std::unique_ptr<ruva::birdnet::Session> open() {
  ruva::birdnet::SessionConfig cfg;
  cfg.Model = RUVA_BENCH_MODEL;
  cfg.Lib = RUVA_ORT_LIB;
  cfg.Batch = kBatch;
  auto s = ruva::birdnet::NewSession(cfg, kClasses);
  if (!s) {
    Eprintf("bench_session: {}\n", s.error());
    std::exit(1);
  }
  return std::move(*s);
}

// The child of the memory measurement: a session and a few full batches, nothing else.
int memoryOnly() {
  auto s = open();
  const auto buf = samples();
  for (int i = 0; i < 4; ++i)
    if (auto out = s->Run(buf, kBatch, kBatch); !out) {
      Eprintf("bench_session: {}\n", out.error());
      return 1;
    }
  s->Destroy();
  return 0;
}

// Peak resident set of a child that runs memoryOnly, in MB.
double peakMB(const char* self) {
  char flag[] = "--memory";
  char* argv[] = {const_cast<char*>(self), flag, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) {
    Eprintf("bench_session: spawn: {}\n", std::strerror(errno));
    std::exit(1);
  }
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Eprintf("bench_session: the memory run failed\n");
    std::exit(1);
  }
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--memory") return memoryOnly();
  const double mb = peakMB(argv[0]);

  auto session = open();
  auto buf = samples();
  auto bare = ruva::birdnet::BareSession::Open(RUVA_ORT_LIB, RUVA_BENCH_MODEL, buf, kBatch, kClasses);
  if (!bare) {
    Eprintf("bench_session: bare runtime: {}\n", bare.error());
    return 1;
  }

  auto runSession = [&] {
    auto out = session->Run(buf, kBatch, kBatch);
    if (!out) {
      Eprintf("bench_session: {}\n", out.error());
      std::exit(1);
    }
  };
  auto runBare = [&] {
    if (auto st = (*bare)->Run(); !st) {
      Eprintf("bench_session: bare runtime: {}\n", st.error());
      std::exit(1);
    }
  };
  auto timed = [](auto&& fn) {
    auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };

  for (int i = 0; i < 2; ++i) {
    runSession();
    runBare();
  }
  // Quads of session, bare, bare, session runs: neighbours in time see the same load on the
  // machine, and the mirrored order cancels a drift within the quad and the effect of following
  // the other session's runs.
  std::vector<double> tSession, tBare, ratios;
  for (int q = 0; q < kQuads; ++q) {
    const double s1 = timed(runSession), b1 = timed(runBare), b2 = timed(runBare), s2 = timed(runSession);
    tSession.insert(tSession.end(), {s1, s2});
    tBare.insert(tBare.end(), {b1, b2});
    ratios.push_back((b1 + b2) / (s1 + s2));
  }
  bare->reset();
  session->Destroy();

  const double ratio = median(ratios);
  const double w = static_cast<double>(kBatch) / median(tSession);
  const double best =
      *std::min_element(tBare.begin(), tBare.end()) / *std::min_element(tSession.begin(), tSession.end());
  fmt::print("batch {}, {} runs each; median per batch: Session::Run {:.1f} ms, bare runtime {:.1f} ms\n", kBatch,
             tSession.size(), median(tSession) * 1e3, median(tBare) * 1e3);
  fmt::print("ratio of the medians {:.3f}, of the fastest runs {:.3f}\n", median(tBare) / median(tSession), best);
  fmt::print("peak RSS of a process that only runs the session at batch {}: {:.0f} MB\n", kBatch, mb);
  fmt::print("session: ratio {:.3f} of bare runtime, {:.1f} windows/s, {:.0f} MB peak\n", ratio, w, mb);
  return 0;
}
