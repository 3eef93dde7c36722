// The batch packer: windows of consecutive files fill the rows of one batch buffer; each full
// buffer is one model run, whose results go back to the files the rows came from.

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "pipeline/internal.h"

namespace ruva::pipeline {

namespace {
// Values of the batch buffer; a batch too large to address cannot be allocated either.
size_t bufferSize(int64_t batch) {
  if (batch > std::numeric_limits<int64_t>::max() / WindowSamples / static_cast<int64_t>(sizeof(float))) {
    throw std::bad_alloc();
  }
  return static_cast<size_t>(batch * WindowSamples);
}
}  // namespace

packer::packer(Runner& runner, std::vector<std::string> labels, const Options& opts)
    : runner_(runner),
      labels_(std::move(labels)),
      minConf_(opts.MinConf),
      noDetections_(opts.NoDetections),
      batch_(opts.Batch > 0 ? opts.Batch : 1),
      buf_(bufferSize(batch_), 0.0f) {
  slots_.reserve(static_cast<size_t>(batch_));
}

std::unique_ptr<packer> newPacker(Runner& runner, const std::vector<std::string>& labels,
                                  const Options& opts) {
  return std::make_unique<packer>(runner, labels, opts);
}

void packer::add(job j) {
  auto f = std::make_shared<inflight>();
  const int64_t w = static_cast<int64_t>(j.segs.size());
  f->row = store::FileRow{j.hash, j.id, j.path, j.duration, w};
  f->starts = std::move(j.starts);
  f->embs.reserve(static_cast<size_t>(w));
  f->left = w;
  for (int64_t k = 0; k < w && !f->failed; ++k) {
    const size_t n = slots_.size();
    std::memcpy(buf_.data() + n * WindowSamples, j.segs[static_cast<size_t>(k)].data(),
                WindowSamples * sizeof(float));
    slots_.push_back(slot{f, k});
    if (static_cast<int64_t>(slots_.size()) == batch_) flush();
  }
  // The job's samples go with it here: the packer keeps only the starts.
}

void packer::flush() {
  const int64_t n = static_cast<int64_t>(slots_.size());
  if (n == 0) return;
  std::fill(buf_.begin() + n * WindowSamples, buf_.end(), 0.0f);
  auto res = runner_.Run(std::span<const float>(buf_), n, batch_);
  if (res) {
    const size_t want_p = static_cast<size_t>(n) * labels_.size();
    const size_t want_e = static_cast<size_t>(n * EmbeddingDim);
    // Short results would be read past their end; such a run counts as failed.
    if (res->predictions.size() < want_p || res->embeddings.size() < want_e) {
      res = Unexpected("model run gave {} predictions and {} embedding values for {} rows",
                       res->predictions.size(), res->embeddings.size(), n);
    }
  }
  if (!res) {
    failBatch(res.error(), slots_);
  } else {
    for (int64_t j = 0; j < n; ++j) {
      collect(slots_[static_cast<size_t>(j)], res->predictions, res->embeddings, j);
    }
  }
  slots_.clear();  // keeps its capacity for the next batch
}

void packer::failBatch(const Error& err, const std::vector<slot>& batch) {
  ++nFailed_;
  lastErr_ = err;
  for (const slot& s : batch) {
    inflight& f = *s.f;
    if (f.failed) continue;
    f.failed = true;
    f.embs.clear();
    f.dets.clear();
    failed_.push_back(s.f);
  }
}

void packer::collect(const slot& s, std::span<const float> predictions,
                     std::span<const float> embeddings, int64_t j) {
  inflight& f = *s.f;
  if (f.failed) return;
  const double start = static_cast<double>(f.starts[static_cast<size_t>(s.k)]) / 32000.0;
  auto e = embeddings.subspan(static_cast<size_t>(j * EmbeddingDim), EmbeddingDim);
  f.embs.push_back(embedding{start, std::vector<float>(e.begin(), e.end())});
  if (!noDetections_) {
    const size_t L = labels_.size();
    for (size_t i = 0; i < L; ++i) {
      const float c = predictions[static_cast<size_t>(j) * L + i];
      // Compared as doubles: a NaN never passes.
      if (static_cast<double>(c) >= minConf_) f.dets.push_back(detected{start, labels_[i], c});
    }
  }
  if (--f.left == 0) complete_.push_back(s.f);
}

}  // namespace ruva::pipeline
