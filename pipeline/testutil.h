// Helpers shared by the pipeline's tests: temporary trees, tiny WAV files, a captured standard
// error, a scripted Runner and hand-made jobs.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/testing/tempdir.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pipeline/internal.h"

namespace ruva::pipeline::testing {

using ruva::testing::TempDir;

inline void WriteFile(const std::string& p, const std::string& bytes) {
  if (auto dir = std::filesystem::path(p).parent_path(); !dir.empty()) std::filesystem::create_directories(dir);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << p;
}

// A 16-bit mono WAV at 32 kHz. Sample i is seed + i scaled into the 16-bit range, so files with
// different seeds differ in content; ffmpeg decodes each value v to v / 32768.
inline int16_t WavSample(uint32_t seed, int64_t i) {
  return static_cast<int16_t>(static_cast<int32_t>((seed * 7919u + static_cast<uint32_t>(i) * 31u) % 20000u) - 10000);
}

inline std::string WavBytes(int64_t n, uint32_t seed) {
  auto le32 = [](uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
  };
  auto le16 = [](uint16_t v) {
    std::string s(2, '\0');
    s[0] = static_cast<char>(v & 0xff);
    s[1] = static_cast<char>(v >> 8);
    return s;
  };
  const uint32_t data = static_cast<uint32_t>(n * 2);
  std::string out = "RIFF" + le32(36 + data) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(1) +
                    le32(32000) + le32(64000) + le16(2) + le16(16) + "data" + le32(data);
  out.reserve(out.size() + data);
  for (int64_t i = 0; i < n; ++i) out += le16(static_cast<uint16_t>(WavSample(seed, i)));
  return out;
}

inline void WriteWav(const std::string& p, int64_t n, uint32_t seed) { WriteFile(p, WavBytes(n, seed)); }

// Collects what is written to file descriptor 2 while it lives.
class CaptureStderr {
 public:
  CaptureStderr() {
    std::fflush(stderr);
    char tmpl[] = "/tmp/ruva-stderr-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    ::unlink(tmpl);
    saved_ = ::dup(2);
    ::dup2(fd_, 2);
  }
  ~CaptureStderr() { Stop(); }
  // Restores standard error and returns what was written.
  std::string Stop() {
    if (saved_ >= 0) {
      std::fflush(stderr);
      ::dup2(saved_, 2);
      ::close(saved_);
      saved_ = -1;
      std::string s;
      char buf[4096];
      ::lseek(fd_, 0, SEEK_SET);
      ssize_t n;
      while ((n = ::read(fd_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
      ::close(fd_);
      text_ = s;
    }
    return text_;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string text_;
};

inline std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A model stand-in. Row j's "marker" is its first sample. Confidence of class i is conf(marker, i);
// the embedding of row j is its marker repeated, with value 1 the row's last sample. Calls whose
// 1-based number is in failOn fail with "boom N"; every call is recorded.
class FakeRunner : public Runner {
 public:
  struct Call {
    int64_t n = 0;
    int64_t batch = 0;
    std::vector<float> markers;  // first sample of rows 0..n-1
    bool restZero = true;        // rows n..batch-1 all zero
  };

  explicit FakeRunner(int64_t classes) : classes_(classes) {}

  std::function<float(float marker, int64_t cls)> conf = [](float, int64_t) { return 0.5f; };
  std::function<bool(int call)> fails = [](int) { return false; };
  std::function<void(int call)> onRun;  // called at the start of every call

  Result<Inference> Run(std::span<const float> samples, int64_t n, int64_t batch) override {
    std::lock_guard lock(mu_);
    const int call = static_cast<int>(calls_.size()) + 1;
    if (onRun) onRun(call);
    Call c;
    c.n = n;
    c.batch = batch;
    EXPECT_EQ(samples.size(), static_cast<size_t>(batch * WindowSamples));
    for (int64_t j = 0; j < n; ++j) c.markers.push_back(samples[static_cast<size_t>(j * WindowSamples)]);
    for (size_t i = static_cast<size_t>(n * WindowSamples); i < samples.size(); ++i) {
      if (samples[i] != 0.0f) {
        c.restZero = false;
        break;
      }
    }
    calls_.push_back(c);
    if (fails(call)) return Unexpected("boom {}", call);
    Inference out;
    out.predictions.resize(static_cast<size_t>(n * classes_));
    out.embeddings.resize(static_cast<size_t>(n * EmbeddingDim));
    for (int64_t j = 0; j < n; ++j) {
      const float m = samples[static_cast<size_t>(j * WindowSamples)];
      for (int64_t i = 0; i < classes_; ++i) out.predictions[static_cast<size_t>(j * classes_ + i)] = conf(m, i);
      for (int64_t d = 0; d < EmbeddingDim; ++d) out.embeddings[static_cast<size_t>(j * EmbeddingDim + d)] = m;
      out.embeddings[static_cast<size_t>(j * EmbeddingDim + 1)] =
          samples[static_cast<size_t>(j * WindowSamples + WindowSamples - 1)];
    }
    return out;
  }

  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  int64_t classes_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

// A job of w windows whose window k is filled with Marker(file, k); starts 0, 80000, ...
inline float Marker(int file, int64_t k) { return static_cast<float>(file * 100 + k + 1); }

inline job MakeJob(int file, int64_t w) {
  auto samples = std::make_shared<std::vector<float>>(static_cast<size_t>(w * WindowSamples));
  job j;
  j.hash = fmt::format("{:016x}", file + 1);
  j.path = fmt::format("f{:02}.wav", file);
  for (int64_t k = 0; k < w; ++k) {
    float* row = samples->data() + k * WindowSamples;
    std::fill(row, row + WindowSamples, Marker(file, k));
    j.segs.emplace_back(row, static_cast<size_t>(WindowSamples));
    j.starts.push_back(k * HopSamples);
  }
  j.duration = static_cast<double>((w + 1) * HopSamples) / 32000.0;
  j.samples = std::move(samples);
  return j;
}

inline std::vector<std::string> Labels(int64_t n) {
  std::vector<std::string> out;
  for (int64_t i = 0; i < n; ++i) out.push_back(fmt::format("label{}", i));
  return out;
}

}  // namespace ruva::pipeline::testing
