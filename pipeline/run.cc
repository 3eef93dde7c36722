// Run and the writer stage: the writer task appends each completed file's rows, adds its file
// row to the ledger and commits every FlushFiles files; consume ties the stages together and
// ends the run with the summary line, the final commit and the closing of the writer.

#include <thread>

#include "lib/eprint.h"
#include "lib/scope_exit.h"
#include "lib/task.h"
#include "pipeline/internal.h"

namespace ruva::pipeline {

namespace {

// The store's Writer and its Ledger. The Ledger refers to the Writer, so it is destroyed first.
class storeRows final : public sink {
 public:
  storeRows(store::Store& st, std::unique_ptr<store::Writer> w)
      : w_(std::move(w)), ledger_(store::NewLedger(st, *w_)) {}
  Status AppendEmbedding(std::string_view hash, double start, std::span<const float> vec) override {
    return w_->AppendEmbedding(hash, start, vec);
  }
  Status AppendDetection(std::string_view hash, double start, std::string_view label,
                         float conf) override {
    return w_->AppendDetection(hash, start, label, conf);
  }
  void Add(const store::FileRow& row) override { ledger_.Add(row); }
  Status Commit() override { return ledger_.Commit(); }
  Status Close() override { return w_->Close(); }

 private:
  std::unique_ptr<store::Writer> w_;
  store::Ledger ledger_;
};

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

sinkFactory storeSink(store::Store& st) {
  return [&st]() -> Result<std::unique_ptr<sink>> {
    // Never cancelled: an interrupt must not abort the taking of the writer's connection.
    auto w = st.NewWriter(Context::Background());
    if (!w) return Unexpected(w.error());
    return std::unique_ptr<sink>(std::make_unique<storeRows>(st, std::move(*w)));
  };
}

std::optional<Error> writeFile(sink& w, const std::string& hash, const std::vector<embedding>& embs,
                               const std::vector<detected>& dets) {
  for (const embedding& e : embs) {
    if (auto st = w.AppendEmbedding(hash, e.start, e.vec); !st) return st.error();
  }
  for (const detected& d : dets) {
    if (auto st = w.AppendDetection(hash, d.start, d.label, d.conf); !st) return st.error();
  }
  return std::nullopt;
}

std::optional<Error> tally::finish(const inflight& f, sink& w) {
  if (auto err = writeFile(w, f.row.Hash, f.embs, f.dets)) return err;
  w.Add(f.row);
  files += 1;
  segs += f.row.Segments;
  if (files % every != 0) return std::nullopt;
  if (auto st = w.Commit(); !st) return st.error();
  const double el = secondsSince(start);
  Eprintf("{} files, {} segments, {:.1f} seg/s, {:.1f} files/min\n", files, segs,
          static_cast<double>(segs) / el, static_cast<double>(files) / el * 60);
  return std::nullopt;
}

std::optional<Error> tally::write(WriterQueue& in, sink& w, const std::function<void()>& cancel) {
  std::optional<Error> err;
  while (auto f = in.Recv()) {
    if (err) continue;  // after the first error only drain, so the pump never waits on us
    if (auto e = finish(**f, w)) {
      err = std::move(e);
      cancel();
    }
  }
  return err;
}

Status consume(const Context::Ptr& ctx, const Options& opts, const sinkFactory& newWriter,
               Runner& runner, const std::vector<std::string>& labels, Jobs jobs) {
  auto w = newWriter();
  if (!w) return Unexpected(w.error());
  sink& rows = **w;

  auto child = Context::WithCancel(ctx);
  ScopeExit cancelOnExit([&child] { child->Cancel(); });

  // The command raises FlushFiles to at least 1; never divide by less.
  const int64_t every = opts.FlushFiles > 0 ? opts.FlushFiles : 1;
  tally t{std::chrono::steady_clock::now(), every, 0, 0};
  WriterQueue writerQ(static_cast<size_t>(every));

  // The writer task uses t and rows on this stack and leaves its result in werr; joining it is
  // the hand-over of that result (the error queue of one), and orders all its work before the
  // summary line, the final commit and the close below.
  std::optional<Error> werr;
  auto writer = Start("writer task", [&t, &rows, &werr, writerQ, child]() mutable {
    werr = t.write(writerQ, rows, [&child] { child->Cancel(); });
  });
  if (!writer) {
    // Nothing was written: there is nothing to commit, only the writer to close.
    Status close = rows.Close();
    return Unexpected(*Join({writer.error(), ErrorOf(close)}));
  }

  pumpResult pr = pump(child, opts, runner, labels, std::move(jobs), writerQ);
  writer->join();  // ends once every file of the closed queue is handled

  std::optional<Error> runErr = Join({pr.err, werr});
  const double el = secondsSince(t.start);
  Eprintf("done: {} files, {} segments in {:.1f}s ({:.1f} seg/s), {} failed\n", t.files, t.segs, el,
          static_cast<double>(t.segs) / el, pr.failed);
  Status commit = rows.Commit();
  Status close = rows.Close();
  if (auto err = Join({runErr, ErrorOf(commit), ErrorOf(close)})) return Unexpected(*err);
  return Ok();
}

Status run(const Context::Ptr& ctx, const Options& opts, const sinkFactory& newWriter, Runner& runner,
           const std::vector<std::string>& labels, std::vector<std::string> files, store::ResumeSet done,
           store::CatalogueMap ids, Jobs* jobsOut) {
  // The decode stage may outlive this call (see decode.cc), so it owns what it reads; moved, as a
  // catalogue can hold millions of entries.
  decodeInput in{std::make_shared<const std::vector<std::string>>(std::move(files)),
                 newClaims(std::make_shared<const store::ResumeSet>(std::move(done))),
                 std::make_shared<const store::CatalogueMap>(std::move(ids))};
  auto jobs = decodeAll(ctx, opts, std::move(in));
  if (!jobs) return Unexpected(jobs.error());
  if (jobsOut) *jobsOut = *jobs;
  return consume(ctx, opts, newWriter, runner, labels, std::move(*jobs));
}

Status Run(const Context::Ptr& ctx, const Options& opts, store::Store& st, Runner& runner,
           const std::vector<std::string>& labels, std::vector<std::string> files, store::ResumeSet done,
           store::CatalogueMap ids) {
  return run(ctx, opts, storeSink(st), runner, labels, std::move(files), std::move(done), std::move(ids));
}

}  // namespace ruva::pipeline
