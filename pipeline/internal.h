// The pieces of the pipeline behind Run, reachable by the package's tests.
//
// Ownership between tasks: a job belongs to its decode worker until it is queued, then to the
// pump; an inflight belongs to the pump until it is sent into the writer queue, then to the writer
// task. Only the claims are shared (under their own mutex), and the resume set and catalogue map,
// which are read-only during a run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "audio/audio.h"
#include "lib/chan.h"
#include "lib/context.h"
#include "lib/error.h"
#include "pipeline/pipeline.h"
#include "store/store.h"

namespace ruva::pipeline {

// ---- Content claims ----------------------------------------------------------------------------

inline constexpr int claimNew = 0;    // free until now: this path owns the content
inline constexpr int claimDone = 1;   // already in the database
inline constexpr int claimTaken = 2;  // another path of this run owns it

// Which path of a run processes each content. Thread-safety: claim and owner may be called from
// every decode worker at once; `done` is never written during the run and is read without the lock.
class claims {
 public:
  explicit claims(std::shared_ptr<const store::ResumeSet> done) : done_(std::move(done)) {}
  int claim(const std::string& hash, const std::string& path);
  std::string owner(const std::string& hash);

 private:
  std::shared_ptr<const store::ResumeSet> done_;
  std::mutex mu_;
  std::unordered_map<std::string, std::string> taken_;  // guarded by mu_; only ever grows
};

std::shared_ptr<claims> newClaims(std::shared_ptr<const store::ResumeSet> done);

// ---- Decode stage ------------------------------------------------------------------------------

// One decoded recording on its way to the pump. The windows are views into storage that the job
// owns, so the samples are released when the job is dropped.
struct job {
  std::string hash;
  std::string id;
  std::string path;
  std::vector<std::span<const float>> segs;  // each WindowSamples values
  std::vector<int64_t> starts;               // sample offset of each window
  double duration = 0;
  audio::Samples samples;                       // what the views of segs point into ...
  std::shared_ptr<const std::vector<float>> tail;  // ... and the padded last window, if any
};

using Jobs = Chan<job>;
using Paths = Chan<std::string>;

// What the decode stage reads besides its queues. Shared by its tasks, which may outlive Run (see
// decodeAll), so everything here is owned.
struct decodeInput {
  std::shared_ptr<const std::vector<std::string>> files;
  std::shared_ptr<claims> cl;
  std::shared_ptr<const store::CatalogueMap> ids;
};

// Starts the feeder, max(1, Workers) decode workers and the task that closes the jobs queue once
// they have all returned, and returns the jobs queue at once.
// A task that cannot be started is an error; the tasks started before it then wind down.
Result<Jobs> decodeAll(const Context::Ptr& ctx, const Options& opts, decodeInput in);
// Starts the feeder and returns the paths queue (a hand-over).
Result<Paths> feed(const Context::Ptr& ctx, const Options& opts,
                   std::shared_ptr<const std::vector<std::string>> files);
void decodeWorker(const Context::Ptr& ctx, const std::string& ffmpeg, Paths paths, Jobs jobs,
                  claims& cl, const store::CatalogueMap& ids);
// A job, an error, or neither (the file is dropped without an error).
Result<std::optional<job>> decodeOne(const std::string& ffmpeg, const std::string& path, claims& cl,
                                     const store::CatalogueMap& ids);

// ---- Batch packer ------------------------------------------------------------------------------

struct embedding {
  double start = 0;
  std::vector<float> vec;  // EmbeddingDim values
};

struct detected {
  double start = 0;
  std::string label;
  float conf = 0;
};

// One file whose windows are in the model.
struct inflight {
  store::FileRow row;
  std::vector<int64_t> starts;  // the job's own list
  std::vector<embedding> embs;
  std::vector<detected> dets;
  int64_t left = 0;
  bool failed = false;
};

using inflightPtr = std::shared_ptr<inflight>;

struct slot {
  inflightPtr f;
  int64_t k = 0;
};

// Packs windows of consecutive files into fixed model batches. Thread-safety: owned and used by
// the pump's task alone.
class packer {
 public:
  // Allocates the batch buffer: batch × WindowSamples floats (may throw std::bad_alloc).
  packer(Runner& runner, std::vector<std::string> labels, const Options& opts);

  void add(job j);
  void flush();
  std::vector<inflightPtr> takeComplete() { return std::exchange(complete_, {}); }
  std::vector<inflightPtr> takeFailed() { return std::exchange(failed_, {}); }

  int64_t batch() const { return batch_; }
  int64_t nFailed() const { return nFailed_; }
  const std::optional<Error>& lastErr() const { return lastErr_; }
  size_t filled() const { return slots_.size(); }

 private:
  void collect(const slot& s, std::span<const float> predictions, std::span<const float> embeddings,
               int64_t j);
  void failBatch(const Error& err, const std::vector<slot>& batch);

  Runner& runner_;
  std::vector<std::string> labels_;
  double minConf_;
  bool noDetections_;
  int64_t batch_;
  std::vector<float> buf_;
  std::vector<slot> slots_;
  std::vector<inflightPtr> complete_;
  std::vector<inflightPtr> failed_;
  int64_t nFailed_ = 0;
  std::optional<Error> lastErr_;
};

std::unique_ptr<packer> newPacker(Runner& runner, const std::vector<std::string>& labels,
                                  const Options& opts);

// ---- Inference pump ----------------------------------------------------------------------------

using WriterQueue = Chan<inflightPtr>;

struct pumpResult {
  int64_t failed = 0;          // files lost to failed model runs
  std::optional<Error> err;    // set only when the pump gave up
};

// Moves jobs through the model into the writer queue, which it closes on every way out.
pumpResult pump(const Context::Ptr& ctx, const Options& opts, Runner& runner,
                const std::vector<std::string>& labels, Jobs jobs, WriterQueue out);
// The next job, or nullopt when the pump is to stop taking jobs.
std::optional<job> next(const Context::Ptr& ctx, Jobs& jobs);
std::optional<Error> settle(packer& p, WriterQueue& out, int64_t& failed);

// ---- Writer stage ------------------------------------------------------------------------------

// What the writer stage needs of the store: the Writer's appends and close and the Ledger's add
// and commit. Thread-safety: used by one task at a time, as the Writer and the Ledger are.
class sink {
 public:
  virtual ~sink() = default;
  virtual Status AppendEmbedding(std::string_view hash, double start, std::span<const float> vec) = 0;
  virtual Status AppendDetection(std::string_view hash, double start, std::string_view label,
                                 float conf) = 0;
  virtual void Add(const store::FileRow& row) = 0;  // the Ledger's
  virtual Status Commit() = 0;                      // the Ledger's
  virtual Status Close() = 0;                       // the Writer's
};

// NewWriter and NewLedger of one store, as one sink.
using sinkFactory = std::function<Result<std::unique_ptr<sink>>()>;
sinkFactory storeSink(store::Store& st);

// Counters of the writer stage: changed only by the writer task, read by consume after joining it.
struct tally {
  std::chrono::steady_clock::time_point start;
  int64_t every = 1;
  int64_t files = 0;
  int64_t segs = 0;

  std::optional<Error> write(WriterQueue& in, sink& w, const std::function<void()>& cancel);
  std::optional<Error> finish(const inflight& f, sink& w);
};

std::optional<Error> writeFile(sink& w, const std::string& hash, const std::vector<embedding>& embs,
                               const std::vector<detected>& dets);

Status consume(const Context::Ptr& ctx, const Options& opts, const sinkFactory& newWriter,
               Runner& runner, const std::vector<std::string>& labels, Jobs jobs);

// Run with the store reached through a sink factory. When jobsOut is given it receives the jobs
// queue, so that a test can wait for the decode stage to end after cancelling ctx.
Status run(const Context::Ptr& ctx, const Options& opts, const sinkFactory& newWriter, Runner& runner,
           const std::vector<std::string>& labels, std::vector<std::string> files, store::ResumeSet done,
           store::CatalogueMap ids, Jobs* jobsOut = nullptr);

}  // namespace ruva::pipeline
