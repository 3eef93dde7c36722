#include "audio/audio.h"

#include <bit>
#include <cstring>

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
  // The one copy: ffmpeg's bytes into the sample list, each chunk released once copied. f32le is
  // the native layout here.
  static_assert(std::endian::native == std::endian::little, "f32le is copied as it is");
  std::vector<float> samples(run->out.size() / 4);
  run->out.DrainTo(samples.data(), samples.size() * sizeof(float));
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
