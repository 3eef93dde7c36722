// The decode stage: a feeder hands the file list out one path at a time to the decode workers,
// which hash, claim, decode and cut each file and queue one job per recording.
//
// Lifetime: the stage's tasks are detached threads. They watch only the run context, so after a
// writer failure or a give-up (which stop the pump but not the run) they stay blocked at their
// next hand-over until the process ends; the command ends it right after Run returns. To make that
// safe, every task holds shared ownership of everything it touches (the queues, the claims, the
// file list, the catalogue map, the context and its own copy of the options), so nothing it uses
// can be destroyed under it when Run returns, and a blocked task does not keep the process from
// ending.

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "lib/eprint.h"
#include "lib/scope_exit.h"
#include "lib/task.h"
#include "lib/text.h"
#include "lib/utils/utils.h"
#include "pipeline/internal.h"

namespace ruva::pipeline {

namespace {

// Counts the running decode workers. Thread-safety: any method from any thread.
class waitGroup {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t n_ = 0;
};

}  // namespace

Result<Paths> feed(const Context::Ptr& ctx, const Options& opts,
                   std::shared_ptr<const std::vector<std::string>> files) {
  Paths paths(0);
  auto started = Go("feeder", [ctx, limit = opts.Limit, files = std::move(files), paths]() mutable {
    ScopeExit closeOnExit([&paths] { paths.Close(); });
    const int64_t n = static_cast<int64_t>(files->size());
    for (int64_t i = 0; i < n; ++i) {
      if (limit > 0 && i >= limit) return;
      if (!paths.SendOrCancelled(ctx, (*files)[static_cast<size_t>(i)])) return;
    }
  });
  if (!started) return Unexpected(started.error());
  return paths;
}

Result<std::optional<job>> decodeOne(const std::string& ffmpeg, const std::string& path, claims& cl,
                                     const store::CatalogueMap& ids) {
  // The file row's path is a VARCHAR, which holds only valid UTF-8: such a path would fail the
  // insert of its whole commit group, every run again. Refused before hashing, so it claims nothing.
  if (!ValidUTF8(path)) return Unexpected(Error("path is not valid UTF-8"));
  auto hashed = utils::HashFile(path);
  if (!hashed) return Unexpected(hashed.error());
  std::string& hash = hashed->hash;
  switch (cl.claim(hash, path)) {
    case claimDone:
      return std::optional<job>();
    case claimTaken:
      Eprintf("skip {}: same content as {}\n", path, cl.owner(hash));
      return std::optional<job>();
    default:
      break;
  }
  auto samples = audio::Decode(ffmpeg, path, static_cast<int>(SampleRate));
  if (!samples) return Unexpected(samples.error());
  // ffmpeg read the file a second time. A recording still being copied in, or replaced since it
  // was hashed, would be stored as other audio than its hash names, and no later run mends that;
  // the next run hashes what is there then.
  auto now = utils::StatIdentity(path);
  if (!now) return Unexpected("after decoding: {}", now.error());
  if (*now != hashed->identity) return Unexpected(Error("changed while it was read; run again once it is complete"));
  if (samples->empty()) return Unexpected(Error("no audio"));
  const double duration = static_cast<double>(samples->size()) / static_cast<double>(SampleRate);
  audio::Segments cut = audio::Segment(std::make_shared<const std::vector<float>>(std::move(*samples)));
  job j;
  j.hash = std::move(hash);
  if (auto it = ids.find(j.hash); it != ids.end()) j.id = it->second;
  j.path = path;
  j.segs = std::move(cut.segs);
  j.starts = std::move(cut.starts);
  j.duration = duration;
  j.samples = std::move(cut.samples);
  j.tail = std::move(cut.tail);
  return std::optional<job>(std::move(j));
}

void decodeWorker(const Context::Ptr& ctx, const std::string& ffmpeg, Paths paths, Jobs jobs,
                  claims& cl, const store::CatalogueMap& ids) {
  while (auto path = paths.Recv()) {
    auto r = decodeOne(ffmpeg, *path, cl, ids);  // a file in hand is always finished
    if (!r) {
      Eprintf("skip {}: {}\n", *path, r.error());
      continue;
    }
    if (!*r) continue;
    if (!jobs.SendOrCancelled(ctx, std::move(**r))) return;  // the job is dropped
  }
}

Result<Jobs> decodeAll(const Context::Ptr& ctx, const Options& opts, decodeInput in) {
  // The stage's own context: cancelled with the run's, and by a start that fails, so that the
  // tasks already started wind down as after an interrupt.
  auto stage = Context::WithCancel(ctx);
  bool allStarted = false;
  ScopeExit cancelOnFailure([&] {
    if (!allStarted) stage->Cancel();
  });

  // A negative worker count starts one worker; its queue is a hand-over, as for 0.
  Jobs jobs(opts.Workers > 0 ? static_cast<size_t>(opts.Workers) : 0);
  auto paths = feed(stage, opts, in.files);
  if (!paths) return Unexpected(paths.error());
  auto wg = std::make_shared<waitGroup>();
  const int64_t workers = opts.Workers > 0 ? opts.Workers : 1;
  auto ids = in.ids ? in.ids : std::make_shared<const store::CatalogueMap>();
  for (int64_t i = 0; i < workers; ++i) {
    wg->add();
    auto started = Go("decode worker", [stage, ffmpeg = opts.FFmpeg, paths = *paths, jobs, cl = in.cl, ids, wg] {
      ScopeExit doneOnExit([&wg] { wg->done(); });
      decodeWorker(stage, ffmpeg, paths, jobs, *cl, *ids);
    });
    if (!started) {
      wg->done();
      return Unexpected(started.error());
    }
  }
  auto closer = Go("closing task", [wg, jobs]() mutable {
    wg->wait();
    jobs.Close();
  });
  if (!closer) return Unexpected(closer.error());
  allStarted = true;
  return jobs;
}

}  // namespace ruva::pipeline
