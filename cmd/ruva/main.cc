// ruva: embeddings and detections of field recordings into a DuckDB database.
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "birdnet/birdnet.h"
#include "cmd/ruva/interrupt.h"
#include "cmd/ruva/options.h"
#include "lib/eprint.h"
#include "lib/error.h"
#include "lib/fd.h"
#include "lib/path.h"
#include "lib/scope_exit.h"
#include "pipeline/pipeline.h"
#include "store/store.h"

namespace ruva::cmd {

namespace {

// The model session as the pipeline sees it. Used by the pump alone.
class sessionRunner final : public pipeline::Runner {
 public:
  explicit sessionRunner(birdnet::Session& s) : s_(s) {}
  Result<pipeline::Inference> Run(std::span<const float> samples, int64_t n, int64_t batch) override {
    auto out = s_.Run(samples, n, batch);
    if (!out) return Unexpected(out.error());
    return pipeline::Inference{std::move(out->predictions), std::move(out->embeddings)};
  }

 private:
  birdnet::Session& s_;
};

struct catalogue {
  std::unique_ptr<store::Store> st;
  store::ResumeSet done;
  store::CatalogueMap ids;
};

Result<catalogue> openCatalogue(options o) {
  auto st = store::Store::Open(o.db, o.memLimit, o.compression);
  if (!st) return Unexpected(st.error());
  // The same model file in another directory is the same model.
  if (auto s = (*st)->RecordModel(path::Base(o.model), store::EmbeddingDim, 5.0, 2.5, pipeline::SampleRate); !s)
    return Unexpected(s.error());
  // A run that ended between a flush and its file rows left rows that would be stored twice.
  auto removed = (*st)->RemoveUnfinished();
  if (!removed) return Unexpected(removed.error());
  if (removed->recordings > 0)
    Eprintf("removed {} embedding and {} detection rows of {} unfinished recordings\n", removed->embeddings,
            removed->detections, removed->recordings);
  auto done = (*st)->Done();
  if (!done) return Unexpected(done.error());
  store::CatalogueMap ids;
  if (!o.tolmarDB.empty()) {
    auto m = (*st)->TolmarIDs(o.tolmarDB);
    if (!m) return Unexpected(m.error());
    ids = std::move(*m);
    Eprintf("tolmar: {} hashes known\n", ids.size());
  }
  return catalogue{std::move(*st), std::move(*done), std::move(ids)};
}

Status run(const options& o, const std::vector<std::string>& paths) {
  if (o.db.empty() || paths.empty()) return Unexpected("{}", kUsage);

  auto labels = birdnet::ReadLabels(o.labels);
  if (!labels) return Unexpected(labels.error());
  // A label the store cannot take would fail the run only at its first detection, after hours of
  // decoding; refuse it before anything is decoded or a database is made.
  if (!o.noDetections)
    for (const auto& label : *labels)
      if (auto s = store::CheckLabel(label); !s) return s;
  auto files = pipeline::FindWavs(paths);
  if (!files) return Unexpected(files.error());

  auto cat = openCatalogue(o);
  if (!cat) return Unexpected(cat.error());
  store::Store& st = *cat->st;
  ScopeExit closeStore([&st] { (void)st.Close(); });

  Eprintf("found {} audio files, {} already embedded\n", files->size(), cat->done.size());

  auto session = birdnet::NewSession(o.modelConfig(), static_cast<int64_t>(labels->size()));
  if (!session) return Unexpected(session.error());
  birdnet::Session& sess = **session;
  ScopeExit destroySession([&sess] { sess.Destroy(); });

  auto ctx = watchInterrupt();
  if (!ctx) return Unexpected(ctx.error());
  sessionRunner runner(sess);
  return pipeline::Run(*ctx, o.pipelineOptions(), st, runner, *labels, std::move(*files), std::move(cat->done),
                       std::move(cat->ids));
}

// Ends the process at once: decode tasks may still be blocked in their threads, and nothing of
// theirs must be torn down under them.
[[noreturn]] void exitNow(int status) {
  ::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

}  // namespace ruva::cmd

int main(int argc, char** argv) {
  // Started by cron or a service manager, a standard descriptor may be closed: the database file
  // would take its number, and the lines meant for standard error would be written into it. So
  // this comes before any file is opened, any library loaded or any thread started.
  if (!ruva::OpenStandardDescriptors()) ::_exit(1);
  using namespace ruva::cmd;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = parseFlags(args);
  if (!parsed) {
    ruva::WriteStderr(parsed.error().text);
    exitNow(parsed.error().status);
  }
  if (auto s = run(parsed->opts, parsed->paths); !s) {
    ruva::WriteStderr("error: " + s.error().message() + "\n");
    exitNow(1);
  }
  exitNow(0);
}
