/*
 * Checks the window grid that Segment lays over a recording, and what Decode returns or reports
 * for different child processes. The grid test needs no process: it feeds numbered samples and
 * compares offsets, storage and padding. The Decode tests share a fixture that owns a temporary
 * directory, where they write either a shell script posing as ffmpeg or a small WAV file. Scripts
 * pin down arguments, error texts and memory exhaustion, while the last three tests run the ffmpeg
 * found through PATH.
 */
#include "audio/audio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "lib/testing/addrspace.h"
#include "lib/testing/tempdir.h"

namespace ruva::audio {
namespace {

namespace fs = std::filesystem;

TEST(Segment, WindowGrid) {
  struct Case {
    int64_t n;
    std::vector<int64_t> starts;
    bool padded_last;  // the last window has storage of its own
  };
  // The lengths sit on both sides of each boundary. With 240000 samples the window at 80000 ends
  // exactly at the end, so the grid stops unpadded; one more sample adds a window at 160000
  // holding 80001 real values. An empty recording gives no windows at all.
  const std::vector<Case> cases = {
      {0, {}, false},
      {1, {0}, true},
      {159999, {0}, true},
      {160000, {0}, false},
      {160001, {0, 80000}, true},
      {240000, {0, 80000}, false},
      {240001, {0, 80000, 160000}, true},
  };
  std::vector<Case> all = cases;
  std::vector<int64_t> minute;
  // The last full window of 1920000 samples starts at 1920000 - 160000 = 1760000, which makes 23
  // windows.
  for (int64_t s = 0; s <= 1760000; s += 80000) minute.push_back(s);
  all.push_back({1920000, minute, false});

  for (const auto& tc : all) {
    SCOPED_TRACE(tc.n);
    auto samples = std::make_shared<std::vector<float>>(static_cast<size_t>(tc.n));
    // Values start at 1 so that a real sample can't be mistaken for zero padding. The largest,
    // 1920000, is still exact in a float, so equality comparisons hold.
    for (int64_t i = 0; i < tc.n; ++i) (*samples)[static_cast<size_t>(i)] = static_cast<float>(i + 1);
    const float* base = samples->data();
    Segments s = Segment(samples);
    EXPECT_EQ(s.starts, tc.starts);
    ASSERT_EQ(s.segs.size(), tc.starts.size());
    EXPECT_EQ(s.tail != nullptr, tc.padded_last);
    for (size_t k = 0; k < s.segs.size(); ++k) {
      const auto& w = s.segs[k];
      ASSERT_EQ(w.size(), static_cast<size_t>(WindowSamples));
      const int64_t start = tc.starts[k];
      const bool last = k + 1 == s.segs.size();
      if (last && tc.padded_last) {
        EXPECT_EQ(w.data(), s.tail->data());
        const int64_t real = tc.n - start;
        for (int64_t i = 0; i < WindowSamples; ++i) {
          float want = i < real ? static_cast<float>(start + i + 1) : 0.0f;
          ASSERT_EQ(w[static_cast<size_t>(i)], want) << "index " << i;
        }
      } else {
        // Pointer equality proves that the window was not copied: Segment shares ownership of the
        // vector, so its data stays at base.
        EXPECT_EQ(w.data(), base + start) << "window " << k << " must be a view";
      }
    }
  }
}

class DecodeTest : public ::testing::Test {
 protected:
  // Writes an executable script and returns its path. Each call replaces the previous script, as
  // the name is fixed. The stream is a temporary, closed at the end of its statement; Linux
  // refuses to execute a file still open for writing.
  std::string Fake(const std::string& body) {
    auto p = dir_ / "ffmpeg";
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  // A WAV file with the given sample format (1 PCM, 3 IEEE float).
  std::string Wav(const std::string& name, int format, int channels, int rate, int bits, const std::string& data) {
    // Appends the low bytes of v, least significant first, as RIFF requires: 16 in four bytes
    // becomes 10 00 00 00 in hex.
    auto le = [](std::string& s, uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    std::string h = "RIFF";
    // The RIFF size leaves out its own field and the tag before it: 44 header bytes - 8 = 36, plus
    // the data.
    le(h, static_cast<uint32_t>(36 + data.size()), 4);
    h += "WAVEfmt ";
    le(h, 16, 4);
    le(h, static_cast<uint32_t>(format), 2);
    le(h, static_cast<uint32_t>(channels), 2);
    le(h, static_cast<uint32_t>(rate), 4);
    // Bytes per second, then bytes per frame: 48000 Hz stereo at 16 bits gives 192000 and 4.
    le(h, static_cast<uint32_t>(rate * channels * bits / 8), 4);
    le(h, static_cast<uint32_t>(channels * bits / 8), 2);
    le(h, static_cast<uint32_t>(bits), 2);
    h += "data";
    le(h, static_cast<uint32_t>(data.size()), 4);
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << h << data;
    return p.string();
  }
  // Must stay declared before dir_, whose initialiser reads its path.
  ruva::testing::TempDir tmp_;
  fs::path dir_{tmp_.path()};
};

TEST_F(DecodeTest, ArgumentVector) {
  // The script echoes its arguments to stderr and fails, because Decode passes stderr on only in
  // the error of a failed run.
  auto ffmpeg = Fake("for a in \"$@\"; do printf '%s\\n' \"$a\" >&2; done; exit 1\n");
  auto r = Decode(ffmpeg, "dir/concat:a.wav|b.wav", 32000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "ffmpeg: exit status 1: -v\nerror\n-i\nfile:dir/concat:a.wav|b.wav\n-map\n0:a:0\n-ac\n1\n-af\n"
            "aresample=resampler=soxr:precision=28:out_sample_rate=32000\n-f\nf32le\n-\n");
}

TEST_F(DecodeTest, FakeChildOutcomes) {
  struct Case {
    std::string name, script;
    bool ok;
    std::string message;  // when !ok
    size_t samples;       // when ok
  };
  // The octal escapes are the bytes 00 00 80 3f, which is 1.0f in little-endian order. Seven bytes
  // hold one whole sample, 7 / 4 = 1, and the three left over are dropped.
  const std::vector<Case> cases = {
      {"stderr line then exit 1", "echo 'Invalid data found when processing input' >&2; exit 1\n", false,
       "ffmpeg: exit status 1: Invalid data found when processing input\n", 0},
      {"seven bytes", "printf '\\000\\000\\200\\077abc'\n", true, "", 1},
      {"no bytes", "exit 0\n", true, "", 0},
      {"stderr ignored on success", "printf '\\000\\000\\200\\077' ; echo warning >&2\n", true, "", 1},
      {"killed", "kill -9 $$\n", false, "ffmpeg: signal: killed: ", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Decode(Fake(tc.script), "x.wav", 32000);
    ASSERT_EQ(r.has_value(), tc.ok) << (r ? "" : r.error().message());
    if (!tc.ok) {
      EXPECT_EQ(r.error().message(), tc.message);
      continue;
    }
    ASSERT_EQ(r->size(), tc.samples);
    if (tc.samples) {
      EXPECT_EQ((*r)[0], 1.0f);
    }
  }
}

TEST_F(DecodeTest, ExecutableNotFound) {
  auto r = Decode("ruva-no-such-ffmpeg", "x.wav", 32000);
  ASSERT_FALSE(r);
  // The child never ran, so there is no stderr text and the message ends right after the
  // separator.
  EXPECT_EQ(r.error().message(), "ffmpeg: exec: \"ruva-no-such-ffmpeg\": executable file not found in $PATH: ");
  auto abs = Decode((dir_ / "none").string(), "x.wav", 32000);
  ASSERT_FALSE(abs);
  EXPECT_EQ(abs.error().message(), "ffmpeg: fork/exec " + (dir_ / "none").string() + ": No such file or directory: ");
}

TEST_F(DecodeTest, OutOfMemoryIsAnError) {
  if (!ruva::testing::kAddressSpaceLimits) GTEST_SKIP() << "no address-space limit under a sanitizer";
  // Under a limit of 256 MiB more than the test maps: output without end runs out while it is
  // collected; 160 MB of output is collected whole, and then the sample list finds no room.
  struct Case {
    std::string name, script, message;  // message: a regular expression
  };
  // 160000000 bytes / 4 = 40000000 samples. The bytes alone fit in the extra 256 MiB (about 268
  // MB), but bytes and samples together would need 320 MB.
  const std::vector<Case> cases = {
      {"endless output", "exec cat /dev/zero\n", "^ffmpeg: out of memory after [0-9]+ bytes of output: \n$"},
      {"no room for the samples", "exec head -c 160000000 /dev/zero\n",
       "^ffmpeg: out of memory for 40000000 samples: \n$"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string ffmpeg = Fake(tc.script);
    // The body runs in a child process, so neither the address-space limit nor the alarm reaches
    // the other tests. Exit codes 3 and 4 tell a limit that could not be set from a decode that
    // unexpectedly succeeded.
    EXPECT_EXIT(
        {
          ::alarm(30);  // a hang fails the test instead of stalling it
          if (!ruva::testing::LimitAddressSpace(size_t{256} << 20)) ::_exit(3);
          auto r = Decode(ffmpeg, "x.wav", 32000);
          if (r) ::_exit(4);
          fmt::print(stderr, "{}\n", r.error().message());
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), tc.message);
  }
}

// The input is already mono float at the requested rate, so even the resampling filter must leave
// each value unchanged.
TEST_F(DecodeTest, RealFfmpegKeepsFloatSamplesExactly) {
  std::vector<float> want(48000);
  for (size_t i = 0; i < want.size(); ++i) want[i] = 0.5f * std::sin(static_cast<float>(i) * 0.01f);
  std::string data(want.size() * 4, '\0');
  std::memcpy(data.data(), want.data(), data.size());
  auto p = Wav("mono32k.wav", 3, 1, 32000, 32, data);
  auto r = Decode("ffmpeg", p, 32000);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, want);
}

TEST_F(DecodeTest, RealFfmpegResamplesAndMixesDown) {
  const int frames = 72000;  // 1.5 s at 48 kHz
  std::string data(static_cast<size_t>(frames) * 4, '\0');
  for (int i = 0; i < frames; ++i) {
    auto v = static_cast<int16_t>(8000 * std::sin(i * 0.05));
    // Both channels carry the same value, at bytes 0 and 2 of each 4-byte frame.
    std::memcpy(&data[static_cast<size_t>(i) * 4], &v, 2);
    std::memcpy(&data[static_cast<size_t>(i) * 4 + 2], &v, 2);
  }
  auto p = Wav("stereo48k.wav", 1, 2, 48000, 16, data);
  auto r = Decode("ffmpeg", p, 32000);
  ASSERT_TRUE(r) << r.error().message();
  // 72000 frames * 32000 / 48000 = 48000 mono samples; only the count is checked, not the values.
  EXPECT_EQ(r->size(), 48000u);
}

TEST_F(DecodeTest, RealFfmpegRefusesNonAudio) {
  auto p = dir_ / "notes.wav";
  std::ofstream(p) << "not audio at all";
  auto r = Decode("ffmpeg", p.string(), 32000);
  ASSERT_FALSE(r);
  // A match at position 0 is a prefix test, which leaves the exit code open. The final newline
  // comes from ffmpeg's own stderr text, which Decode puts last.
  EXPECT_EQ(r.error().message().rfind("ffmpeg: exit status ", 0), 0u) << r.error().message();
  EXPECT_EQ(r.error().message().back(), '\n');
}

}  // namespace
}  // namespace ruva::audio
