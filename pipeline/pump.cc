// The inference pump: jobs into the packer, completed files into the writer queue, with the
// accounting of failed model runs.

#include <exception>

#include "lib/eprint.h"
#include "lib/scope_exit.h"
#include "pipeline/internal.h"

namespace ruva::pipeline {

std::optional<job> next(const Context::Ptr& ctx, Jobs& jobs) {
  auto r = jobs.RecvOrCancelled(ctx);
  if (r.kind != Jobs::Received::kValue) return std::nullopt;
  return std::move(r.value);
}

std::optional<Error> settle(packer& p, WriterQueue& out, int64_t& failed) {
  for (const inflightPtr& f : p.takeFailed()) {
    ++failed;
    Eprintf("skip {}: inference: {} ({} failed)\n", f->row.Path, *p.lastErr(), failed);
  }
  if (p.nFailed() > MaxFailedBatches) {
    return Errorf("{} batches failed, giving up: {}", p.nFailed(), *p.lastErr());
  }
  // Not watching the context: the writer receives until the queue is closed, even after its
  // first error, so this wait always ends.
  for (inflightPtr& f : p.takeComplete()) out.Send(std::move(f));
  return std::nullopt;
}

pumpResult pump(const Context::Ptr& ctx, const Options& opts, Runner& runner,
                const std::vector<std::string>& labels, Jobs jobs, WriterQueue out) {
  ScopeExit closeOnExit([&out] { out.Close(); });
  std::unique_ptr<packer> p;
  try {
    p = newPacker(runner, labels, opts);
  } catch (const std::exception&) {  // bad_alloc, or length_error from the vector
    // Nothing bounds --batch from above.
    return {0, Errorf("batch buffer of {} windows: out of memory", opts.Batch)};
  }
  pumpResult res;
  while (true) {
    std::optional<job> j = next(ctx, jobs);
    if (!j) {
      p->flush();
      res.err = settle(*p, out, res.failed);
      return res;
    }
    p->add(std::move(*j));
    if (auto err = settle(*p, out, res.failed)) {
      res.err = std::move(err);
      return res;
    }
  }
}

}  // namespace ruva::pipeline
