#include "audio/audio.h"

#include <bit>
#include <algorithm>
#include <cstring>
#include <new>

#include "lib/process.h"

namespace ruva::audio {

std::vector<std::string> DecodeArgs(const std::string& ffmpeg, const std::string& path, int rate) {
  // "file:" makes ffmpeg open the input as a local file whatever its name: a scanned name such as
  // "concat:a|b" or "http://..." would otherwise select a protocol.
  return {ffmpeg, "-v", "error", "-i", "file:" + path, "-map", "0:a:0", "-ac", "1",
          "-af", fmt::format("aresample=resampler=soxr:precision=28:out_sample_rate={}", rate),
          "-f", "f32le", "-"};
}

Result<std::vector<float>> Decode(const std::string& ffmpeg, const std::string& path, int rate) {
  auto run = process::Run(DecodeArgs(ffmpeg, path, rate));
  if (!run) return Unexpected("ffmpeg: {}: {}", run.error(), "");
  if (!run->ok()) return Unexpected("ffmpeg: {}: {}", Error(run->Describe()), run->err);
  // The one copy: ffmpeg's bytes into the sample list, each chunk released once copied. The list
  // is reserved, not filled, so its pages are touched only as the chunks go. f32le is the native
  // layout here, and a chunk holds whole samples.
  static_assert(std::endian::native == std::endian::little, "f32le is copied as it is");
  static_assert(process::Chunks::kChunk % sizeof(float) == 0);
  std::vector<float> samples;
  const size_t count = run->out.size() / sizeof(float);
  try {
    samples.reserve(count);
  } catch (const std::bad_alloc&) {
    // A recording too long for this process's memory costs only its own file. The bytes go back
    // before the error is made, which needs a little memory too.
    run->out = process::Chunks();
    return Unexpected("ffmpeg: {}: {}", Errorf("out of memory for {} samples", count), "");
  }
  // Each insert stays within the reserved room, so nothing below allocates.
  run->out.Drain([&samples](const char* p, size_t n) {
    const size_t whole = std::min(n / sizeof(float), samples.capacity() - samples.size());
    // Chunks are page-aligned mappings, so their floats are aligned too.
    const float* f = reinterpret_cast<const float*>(p);
    samples.insert(samples.end(), f, f + whole);
  });
  return samples;
}

Segments Segment(Samples samples) {
  Segments out;
  const int64_t n = static_cast<int64_t>(samples->size());
  for (int64_t j = 0; j < n; j += HopSamples) {
    const int64_t end = j + WindowSamples;
    if (end <= n) {
      out.segs.emplace_back(samples->data() + j, static_cast<size_t>(WindowSamples));
    } else {
      auto tail = std::make_shared<std::vector<float>>(static_cast<size_t>(WindowSamples), 0.0f);
      std::memcpy(tail->data(), samples->data() + j, static_cast<size_t>(n - j) * sizeof(float));
      out.segs.emplace_back(tail->data(), tail->size());
      out.tail = std::move(tail);
    }
    out.starts.push_back(j);
    if (end >= n) break;
  }
  out.samples = std::move(samples);
  return out;
}

}  // namespace ruva::audio
