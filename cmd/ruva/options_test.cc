/*
 * Checks parseFlags, beside and the two settings copies against the live process: the tests change
 * HOME, TOLMAR_MEMORY_LIMIT, the CPU affinity and the directory of the test binary, then compare
 * the options that result. Accepted command lines go through the Parse helper, while help and
 * rejected ones call parseFlags directly to see the status and text. Environment and directory are
 * shared by the whole process, so these tests must not run at the same time as each other in one
 * process, and the binary's directory has to be writable.
 */
#include "cmd/ruva/options.h"

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace ruva::cmd {
namespace {

namespace fs = std::filesystem;

// Sets or unsets an environment variable for the life of the guard.
class EnvGuard {
 public:
  // An empty optional unsets the variable, whereas an empty string sets it to nothing; the tests
  // need both. The old value is copied because the pointer from getenv may not survive the setenv
  // that follows.
  EnvGuard(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // Guards on the same variable may be nested: they unwind in reverse order, so the inner one
  // brings back the value set by the outer one.
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Kept as a pointer, not copied, so the name must outlive the guard; the callers here pass
  // string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// For command lines that should be accepted. A rejection is recorded with the parser's text and
// default options are returned, so the calling test goes on; ASSERT_TRUE could not be used in a
// function that returns a value.
parsedFlags Parse(std::vector<std::string> args) {
  auto p = parseFlags(args);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().text);
  return p ? *p : parsedFlags{};
}

// Resolves symbolic links just as beside does; otherwise the paths would differ when the binary is
// started through a link.
fs::path ExeDir() { return fs::canonical("/proc/self/exe").parent_path(); }

// Holds only while none of the looked-up files lies beside the test binary, as beside would prefer
// it to the path under HOME. The worker count and the memory limit depend on the machine and the
// environment and have tests of their own.
TEST(ParseFlags, DefaultsFollowHome) {
  EnvGuard home("HOME", "/home/u");
  options o = Parse({}).opts;
  EXPECT_EQ(o.model, "/home/u/.local/share/pelio/models/birdnet-v3.0-preview3.1-new-zealand-fp32-b1.onnx");
  EXPECT_EQ(o.labels, "/home/u/.local/share/pelio/models/birdnet-v3.0-preview3.1-new-zealand-labels-b1.txt");
  EXPECT_EQ(o.lib, "/home/u/pelio-linux-x64-cuda-v1.7.0/libonnxruntime.so");
  EXPECT_EQ(o.ffmpeg, "ffmpeg");
  EXPECT_EQ(o.trtCache, "/home/u/.cache/ruva/trt");
  EXPECT_EQ(o.db, "");
  EXPECT_EQ(o.tolmarDB, "");
  EXPECT_EQ(o.compression, "uncompressed");
  EXPECT_FALSE(o.gpu);
  EXPECT_FALSE(o.trt);
  EXPECT_EQ(o.batch, 64);
  EXPECT_EQ(o.minConf, 0.02);
  EXPECT_EQ(o.limit, 0);
  EXPECT_FALSE(o.noDetections);
  EXPECT_EQ(o.flushFiles, 25);

  // Unset and empty must give the same relative paths, without a leading slash.
  for (std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    EnvGuard nohome("HOME", unset);
    options r = Parse({}).opts;
    EXPECT_EQ(r.model, ".local/share/pelio/models/birdnet-v3.0-preview3.1-new-zealand-fp32-b1.onnx");
    EXPECT_EQ(r.labels, ".local/share/pelio/models/birdnet-v3.0-preview3.1-new-zealand-labels-b1.txt");
    EXPECT_EQ(r.lib, "pelio-linux-x64-cuda-v1.7.0/libonnxruntime.so");
    EXPECT_EQ(r.trtCache, ".cache/ruva/trt");
  }
}

// For each name, one parse runs with the file present and one after its removal, so the same
// option is seen switching from the executable's directory to the fallback.
TEST(ParseFlags, FilesBesideTheExecutableWin) {
  EnvGuard home("HOME", "/home/u");
  const fs::path dir = ExeDir();
  for (std::string name : {"libonnxruntime.so", "birdnet-v3.0-preview3.1-new-zealand-fp32-b1.onnx",
                           "birdnet-v3.0-preview3.1-new-zealand-labels-b1.txt", "ffmpeg"}) {
    // Stops before a file that the test did not make could be overwritten and then deleted.
    ASSERT_FALSE(fs::exists(dir / name)) << "left over: " << (dir / name);
    // The temporary stream is destroyed at the end of this statement, so the file exists and is
    // closed before Parse looks for it.
    std::ofstream(dir / name) << "x";
    options o = Parse({}).opts;
    // Removed ahead of the expectations, because the second Parse needs it gone.
    fs::remove(dir / name);
    options after = Parse({}).opts;
    // Picks the option that belongs to the name; the labels file is what remains after the other
    // three.
    std::string got = name == "libonnxruntime.so" ? o.lib
                      : name == "ffmpeg"          ? o.ffmpeg
                      : name.ends_with(".onnx")   ? o.model
                                                  : o.labels;
    std::string fallback = name == "libonnxruntime.so" ? after.lib
                           : name == "ffmpeg"          ? after.ffmpeg
                           : name.ends_with(".onnx")   ? after.model
                                                       : after.labels;
    EXPECT_EQ(got, (dir / name).string());
    EXPECT_NE(fallback, got);
  }
  // A directory counts as well; beside never fails.
  fs::create_directory(dir / "beside-dir");
  EXPECT_EQ(beside("beside-dir", "fb"), (dir / "beside-dir").string());
  fs::remove(dir / "beside-dir");
  EXPECT_EQ(beside("beside-dir", "fb"), "fb");
  EXPECT_EQ(beside("", "fb"), dir.string());  // the directory itself exists
}

// Narrows the affinity of the calling thread, which is the one that parseFlags then queries, to a
// known number of CPUs.
TEST(ParseFlags, WorkersAreHalfTheAffinitySet) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  // Only CPUs that the process may already use are collected, since a set made of others could be
  // refused by the kernel.
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &saved)) cpus.push_back(c);
  // One CPU gives 0 workers, two and three both give 1. Sizes beyond what the machine offers are
  // skipped, and the last entry covers the full set.
  for (size_t n : {size_t{1}, size_t{2}, size_t{3}, cpus.size()}) {
    if (n > cpus.size()) continue;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t k = 0; k < n; ++k) CPU_SET(cpus[k], &set);
    ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(Parse({}).opts.workers, static_cast<int64_t>(n / 2)) << n << " CPUs";
  }
  // Puts the full set back, or later tests in this process would run on the reduced one.
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
}

// The inner block ends the first guard before the second one starts. An explicit empty value
// differs from no option at all: it replaces the default with "", and a given option also beats
// the environment variable.
TEST(ParseFlags, MemoryLimitDefault) {
  {
    EnvGuard e("TOLMAR_MEMORY_LIMIT", std::nullopt);
    EXPECT_EQ(Parse({}).opts.memLimit, "4GB");
    EXPECT_EQ(Parse({"--memory-limit="}).opts.memLimit, "");
  }
  EnvGuard e("TOLMAR_MEMORY_LIMIT", "512MiB");
  EXPECT_EQ(Parse({}).opts.memLimit, "512MiB");
  EXPECT_EQ(Parse({"-memory-limit", "2GB"}).opts.memLimit, "2GB");
}

// The cases cover both sides of each rule: 0 and -5 become 1 while 1 stays, and trt switches gpu
// on even against an explicit --gpu=false, yet gpu alone leaves trt off. "0x10" is read as
// hexadecimal, hence 16.
TEST(ParseFlags, RulesAfterParsing) {
  struct Case {
    std::vector<std::string> args;
    int64_t flush;
    bool gpu, trt;
  };
  const Case cases[] = {
      {{}, 25, false, false},
      {{"--flush-files=0"}, 1, false, false},
      {{"--flush-files", "-5"}, 1, false, false},
      {{"--flush-files=1"}, 1, false, false},
      {{"--flush-files=0x10"}, 16, false, false},
      {{"--trt"}, 25, true, true},
      {{"--trt", "--gpu=false"}, 25, true, true},
      {{"--gpu"}, 25, true, false},
      {{"--trt=0"}, 25, false, false},
  };
  for (const auto& c : cases) {
    options o = Parse(c.args).opts;
    EXPECT_EQ(o.flushFiles, c.flush);
    EXPECT_EQ(o.gpu, c.gpu);
    EXPECT_EQ(o.trt, c.trt);
  }
  // Nothing else is adjusted.
  options o = Parse({"--batch=0", "--workers=-3", "--limit=-1", "--min-confidence=7.5"}).opts;
  EXPECT_EQ(o.batch, 0);
  EXPECT_EQ(o.workers, -3);
  EXPECT_EQ(o.limit, -1);
  EXPECT_EQ(o.minConf, 7.5);
}

// A boolean does not take the next argument, so "false" is the first path here. Everything after
// it is a path too, which is why db stays empty.
TEST(ParseFlags, PathsStartAtTheFirstNonOption) {
  parsedFlags p = Parse({"--gpu", "false", "--db", "x.duckdb"});
  EXPECT_TRUE(p.opts.gpu);
  EXPECT_EQ(p.opts.db, "");
  EXPECT_EQ(p.paths, (std::vector<std::string>{"false", "--db", "x.duckdb"}));

  p = Parse({"--db=o.duckdb", "dir", "--gpu"});
  EXPECT_FALSE(p.opts.gpu);
  EXPECT_EQ(p.paths, (std::vector<std::string>{"dir", "--gpu"}));

  // "010" is octal and gives 8; the "--" lets a path begin with a dash.
  p = Parse({"--batch", "010", "--", "-dir"});
  EXPECT_EQ(p.opts.batch, 8);
  EXPECT_EQ(p.paths, (std::vector<std::string>{"-dir"}));
}

TEST(ParseFlags, HelpAndBadCommandLines) {
  auto help = parseFlags(std::vector<std::string>{"-help"});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().status, 0);
  const std::string& listing = help.error().text;
  EXPECT_TRUE(listing.starts_with("Usage of ruva:\n")) << listing;

  // Every option once, sorted by name.
  std::vector<std::string> names;
  // The pattern is five characters long, so adding 5 lands on the first letter of the name. The
  // name ends at a space or, for booleans, at the bracket: "--gpu[=bool]" yields "gpu". The first
  // option is found as well, because the heading line ends in the newline that the pattern starts
  // with.
  for (size_t at = 0; (at = listing.find("\n  --", at)) != std::string::npos;) {
    at += 5;
    names.push_back(listing.substr(at, listing.find_first_of(" [\n", at) - at));
  }
  // A name sorts before a longer one that it begins, so "trt" precedes "trt-cache".
  const std::vector<std::string> want = {"batch",        "compression", "db",        "ffmpeg",        "flush-files",
                                         "gpu",          "labels",      "lib",       "limit",         "memory-limit",
                                         "min-confidence", "model",     "no-detections", "tolmar-db", "trt",
                                         "trt-cache",    "workers"};
  EXPECT_EQ(names, want);
  EXPECT_NE(listing.find("  --batch int\n        inference batch size (default 64)\n"), std::string::npos);
  EXPECT_NE(listing.find("  --compression string\n        embedding storage: uncompressed (DuckDB's chosen codec "
                         "inflates these vectors 1.54x) or auto (default \"uncompressed\")\n"),
            std::string::npos);
  EXPECT_NE(listing.find("  --min-confidence float\n        store detections at or above this confidence "
                         "(default 0.02)\n"),
            std::string::npos);
  EXPECT_NE(listing.find("  --gpu[=bool]\n        use the CUDA execution provider (default false)\n"),
            std::string::npos);

  auto bad = parseFlags(std::vector<std::string>{"--batch", "many"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().status, 2);
  // The problem comes first, followed by the same listing that help prints; the two match because
  // the defaults are computed from an unchanged environment.
  EXPECT_EQ(bad.error().text, "invalid value \"many\" for option --batch: not an integer\n" + listing);
}

// The numbers and strings differ from the struct's initial values, so a field left out of a copy
// would be noticed. The batch of -4 shows that neither function corrects what it is given, and it
// must arrive in both results.
TEST(Options, SettingsAreCopiedUnchanged) {
  options o;
  o.model = "m.onnx";
  o.lib = "l.so";
  o.gpu = true;
  o.trt = false;
  o.trtCache = "cache";
  o.batch = -4;
  o.workers = 3;
  o.minConf = 0.25;
  o.limit = 9;
  o.noDetections = true;
  o.flushFiles = 5;
  o.ffmpeg = "ff";
  birdnet::SessionConfig c = o.modelConfig();
  EXPECT_EQ(c.Model, "m.onnx");
  EXPECT_EQ(c.Lib, "l.so");
  EXPECT_TRUE(c.GPU);
  EXPECT_FALSE(c.TRT);
  EXPECT_EQ(c.TRTCache, "cache");
  EXPECT_EQ(c.Batch, -4);
  pipeline::Options p = o.pipelineOptions();
  EXPECT_EQ(p.Batch, -4);
  EXPECT_EQ(p.Workers, 3);
  EXPECT_EQ(p.MinConf, 0.25);
  EXPECT_EQ(p.Limit, 9);
  EXPECT_TRUE(p.NoDetections);
  EXPECT_EQ(p.FlushFiles, 5);
  EXPECT_EQ(p.FFmpeg, "ff");
}

}  // namespace
}  // namespace ruva::cmd
