// Decoding through ffmpeg and the fixed window grid the model consumes.
//
// Thread-safety: Decode and Segment share nothing between calls and may run in many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "lib/error.h"

namespace ruva::audio {

inline constexpr int64_t WindowSamples = 160000;  // 5 s at 32 kHz
inline constexpr int64_t HopSamples = 80000;      // 2.5 s at 32 kHz

using Samples = std::shared_ptr<const std::vector<float>>;

// The argument vector Decode runs (element 0 is ffmpeg itself).
std::vector<std::string> DecodeArgs(const std::string& ffmpeg, const std::string& path, int rate);

// Mono float samples at rate Hz, exactly as ffmpeg wrote them. An output too large for memory is
// an error of this call: "ffmpeg: out of memory after N bytes of output: " while it is collected,
// "ffmpeg: out of memory for N samples: " when the sample list finds no room.
Result<std::vector<float>> Decode(const std::string& ffmpeg, const std::string& path, int rate);

// The windows of a recording. Every window but a padded last one is a view into `samples`; the
// padded one, when there is one, lives in `tail`. Both owners travel with the windows.
struct Segments {
  Samples samples;
  std::shared_ptr<const std::vector<float>> tail;
  std::vector<std::span<const float>> segs;  // each exactly WindowSamples values
  std::vector<int64_t> starts;               // sample offset of each window: 0, 80000, ...
};

Segments Segment(Samples samples);

}  // namespace ruva::audio
