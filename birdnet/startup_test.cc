// Start-up of the runtime and the session, and the calls a session makes into the runtime. The
// runtime is initialised once per process, so every case runs in a fresh process of its own
// (a death test that re-executes this binary), however the binary is started.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "birdnet/birdnet.h"

namespace ruva::birdnet {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kWindow = 160000;
// The width of the test model's predictions output; the label count case below depends on 7 being
// the right number.
constexpr int64_t kClasses = 7;

// Writes the failures of the running test to standard error, which the parent shows.
void reportFailures() {
  const ::testing::TestResult* r = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < r->total_part_count(); ++i) {
    const auto& p = r->GetTestPartResult(i);
    if (p.failed()) std::fprintf(stderr, "%s:%d: Failure\n%s\n", p.file_name(), p.line_number(), p.message());
  }
}

// Runs body in a new process; the case passes when body raised no failure there.
void Isolated(const std::function<void()>& body) {
  // The threadsafe style re-executes the binary and repeats the test up to this statement instead
  // of just forking, so the child starts without a loaded runtime. Code ahead of Isolated
  // therefore runs in the parent and in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // An ASSERT that fails in body returns only from body, so the report and the exit still happen.
  // Locals of body are destroyed before std::exit, which would not unwind them.
  EXPECT_EXIT(
      {
        body();
        reportFailures();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Puts the outermost message first and each cause on a line of its own, so one comparison pins
// both the texts and the depth of nesting.
std::string chain(const Error& e) {
  std::string s = e.message();
  for (auto c = e.cause(); c; c = c->cause()) s += "\n  caused by: " + c->message();
  return s;
}

// A directory that lives as long as the object.
struct TempDir {
  // mkdtemp overwrites the X characters in place, which is why the template is a mutable string.
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "birdnet_startup_XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

// Drops the file type bits and keeps the permission, set-id and sticky bits, so the result
// compares directly with a value such as 0755.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

SessionConfig cpu() {
  SessionConfig cfg;
  cfg.Model = RUVA_TEST_MODEL;
  cfg.Lib = RUVA_ORT_LIB;
  return cfg;
}

// The outer message joins the prefix and the runtime's text, and the cause holds that text alone,
// since NewSession wraps the error made by runtimeError.
TEST(Startup, MissingModelNamesTheOpeningAndKeepsTheRuntimeMessage) {
  Isolated([] {
    SessionConfig cfg = cpu();
    cfg.Model = "/nonexistent/model.onnx";
    auto s = NewSession(cfg, kClasses);
    ASSERT_FALSE(s);
    const std::string runtime =
        "Load model from /nonexistent/model.onnx failed:Load model /nonexistent/model.onnx failed. File doesn't exist";
    EXPECT_EQ(s.error().message(), "Error opening model file: " + runtime);
    ASSERT_TRUE(s.error().cause());
    EXPECT_EQ(s.error().cause()->message(), runtime);
  });
}

TEST(Startup, LibraryThatCannotBeLoaded) {
  struct Case {
    std::string lib, used;
  };
  for (const Case& tc : {Case{"/nonexistent/libonnxruntime.so", "/nonexistent/libonnxruntime.so"},
                         Case{"", "onnxruntime.so"}}) {
    SCOPED_TRACE(tc.lib);
    Isolated([&] {
      SessionConfig cfg = cpu();
      cfg.Lib = tc.lib;
      auto s = NewSession(cfg, kClasses);
      ASSERT_FALSE(s);
      const std::string load = "Error loading ONNX shared library \"" + tc.used + "\": " + tc.used +
                               ": cannot open shared object file: No such file or directory";
      // The outer prefix quotes cfg.Lib as given, while the load error quotes the name Init handed
      // to dlopen. Init and NewSession each wrap the error below and repeat its text, so the chain
      // has three messages.
      EXPECT_EQ(chain(s.error()), "onnxruntime (" + tc.lib + "): Platform-specific initialization failed: " + load +
                                      "\n  caused by: Platform-specific initialization failed: " + load +
                                      "\n  caused by: " + load);
    });
  }
}

TEST(Startup, LibraryWithoutTheEntryPoint) {
  Isolated([] {
    // This library loads but has no OrtGetApiBase, so dlopen succeeds and dlsym is the step that
    // fails. The path exists only on systems with this x86-64 directory layout.
    const std::string libm = "/lib/x86_64-linux-gnu/libm.so.6";
    SessionConfig cfg = cpu();
    cfg.Lib = libm;
    auto s = NewSession(cfg, kClasses);
    ASSERT_FALSE(s);
    const std::string look =
        "Error looking up OrtGetApiBase in \"" + libm + "\": " + libm + ": undefined symbol: OrtGetApiBase";
    EXPECT_EQ(chain(s.error()), "onnxruntime (" + libm + "): Platform-specific initialization failed: " + look +
                                    "\n  caused by: Platform-specific initialization failed: " + look +
                                    "\n  caused by: " + look);
  });
}

TEST(Startup, SecondInitialisationFails) {
  // After a session was made, and after a start-up that failed past the initialisation.
  for (bool firstOk : {true, false}) {
    SCOPED_TRACE(firstOk);
    Isolated([&] {
      SessionConfig cfg = cpu();
      // A bad model fails in CreateSession, after Init has set the global runtime, and NewSession
      // does not tear it down.
      if (!firstOk) cfg.Model = "/nonexistent/model.onnx";
      auto first = NewSession(cfg, kClasses);
      ASSERT_EQ(bool(first), firstOk);
      // first is still in scope, so in the successful case its destructor has not ended the
      // runtime yet. The second configuration is a good one, which leaves the repeated
      // initialisation as the reason to fail.
      auto second = NewSession(cpu(), kClasses);
      ASSERT_FALSE(second);
      EXPECT_EQ(chain(second.error()), "onnxruntime (" RUVA_ORT_LIB "): The onnxruntime has already been initialized"
                                       "\n  caused by: The onnxruntime has already been initialized");
    });
  }
}

TEST(Startup, DestroyEndsTheRuntime) {
  Isolated([] {
    auto s = NewSession(cpu(), kClasses);
    ASSERT_TRUE(s) << s.error().message();
    (*s)->Destroy();
    (*s)->Destroy();  // a second call does nothing
    const std::vector<float> samples(kWindow);
    auto out = (*s)->Run(samples, 1, 1);
    ASSERT_FALSE(out);
    s->reset();
    // RTLD_NOLOAD returns a handle only for a library already in the process, so null shows that
    // Teardown dropped the last reference.
    EXPECT_EQ(::dlopen(RUVA_ORT_LIB, RTLD_LAZY | RTLD_NOLOAD), nullptr) << "library still loaded";
    // With the runtime torn down, it can be initialised again.
    auto again = NewSession(cpu(), kClasses);
    ASSERT_TRUE(again) << again.error().message();
    auto run = (*again)->Run(samples, 1, 1);
    EXPECT_TRUE(run) << run.error().message();
  });
}

TEST(Startup, CpuOnlyRuntimeRefusesTheProviders) {
  struct Case {
    bool gpu, trt;
    std::string want;
  };
  // With both flags set the TensorRT message is expected, because that provider is appended first
  // and its refusal ends NewSession before CUDA is tried.
  const std::vector<Case> cases = {
      {true, false, "CUDA execution provider is not enabled in this build."},
      {false, true, "TensorRT execution provider is not enabled in this build."},
      {true, true, "TensorRT execution provider is not enabled in this build."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want + (tc.gpu ? " gpu" : "") + (tc.trt ? " trt" : ""));
    Isolated([&] {
      TempDir tmp;
      ::unsetenv("NVIDIA_TF32_OVERRIDE");
      ::umask(0);
      // The cleared umask lets the mode passed to mkdir arrive unchanged, so the 0755 check below
      // is exact. These process-wide changes stay in the child.
      SessionConfig cfg = cpu();
      cfg.GPU = tc.gpu;
      cfg.TRT = tc.trt;
      cfg.TRTCache = (tmp.path / "a/b/cache").string();
      auto s = NewSession(cfg, kClasses);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), tc.want);
      EXPECT_FALSE(s.error().cause());
      // The variable and the directories are made before the provider is requested, so they exist
      // even though it is refused. With CUDA alone neither is touched.
      if (tc.trt) {
        EXPECT_STREQ(::getenv("NVIDIA_TF32_OVERRIDE"), "0");
        for (const char* d : {"a", "a/b", "a/b/cache"}) EXPECT_EQ(modeOf(tmp.path / d), 0755u) << d;
      } else {
        EXPECT_EQ(::getenv("NVIDIA_TF32_OVERRIDE"), nullptr);
        EXPECT_FALSE(fs::exists(tmp.path / "a"));
      }
    });
  }
}

TEST(Startup, TelemetryIsOffUnlessTheUserChose) {
  // A null entry means that the variable is unset. The cast is needed because nullptr and a string
  // literal do not deduce to one element type.
  for (const char* given : {static_cast<const char*>(nullptr), "0", ""}) {
    SCOPED_TRACE(given ? std::string("set to \"") + given + "\"" : std::string("unset"));
    Isolated([&] {
      if (given)
        ::setenv("ORT_DISABLE_TELEMETRY", given, 1);
      else
        ::unsetenv("ORT_DISABLE_TELEMETRY");
      // With telemetry on the runtime writes below HOME and a log named after the process in
      // /tmp (it ignores TMPDIR): keep the first in a directory of ours and remove the second.
      TempDir home;
      ::setenv("HOME", home.path.c_str(), 1);
      const fs::path log = "/tmp/mat-debug-" + std::to_string(::getpid()) + ".log";
      // A log that was there beforehand came from an earlier process with the same id, so it is
      // left in place.
      const bool stale = fs::exists(log);
      auto s = NewSession(cpu(), kClasses);
      ASSERT_TRUE(s) << s.error().message();
      // Init sets the variable without overwriting: unset becomes 1, and a value already present
      // is kept.
      EXPECT_STREQ(::getenv("ORT_DISABLE_TELEMETRY"), given ? given : "1");
      (*s)->Destroy();
      if (!stale) fs::remove(log);
    });
  }
}

TEST(Startup, ExistingCacheDirectoryIsKept) {
  Isolated([] {
    TempDir tmp;
    const fs::path cache = tmp.path / "cache";
    // 0700 differs from the 0755 that mkdirAll would use, so the same mode at the end shows that
    // the directory was neither recreated nor altered.
    ASSERT_EQ(::mkdir(cache.c_str(), 0700), 0);
    SessionConfig cfg = cpu();
    cfg.TRT = true;
    cfg.TRTCache = cache.string() + "/";
    auto s = NewSession(cfg, kClasses);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "TensorRT execution provider is not enabled in this build.");
    EXPECT_EQ(modeOf(cache), 0700u);
  });
}

TEST(Startup, CachePathThatNamesAFile) {
  for (std::string sub : {"", "/below"}) {
    SCOPED_TRACE(sub);
    Isolated([&] {
      TempDir tmp;
      const std::string file = (tmp.path / "file").string();
      std::ofstream(file) << "x";
      ::unsetenv("NVIDIA_TF32_OVERRIDE");
      SessionConfig cfg = cpu();
      cfg.TRT = true;
      // For "/below" the stat of the full path fails and mkdirAll recurses to the file, which
      // exists but is no directory. That error is returned unchanged, so the message names the
      // file and not the path below it.
      cfg.TRTCache = file + sub;
      auto s = NewSession(cfg, kClasses);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "mkdir " + file + ": Not a directory");
      EXPECT_STREQ(::getenv("NVIDIA_TF32_OVERRIDE"), "0");
    });
  }
}

TEST(Startup, LabelCountThatDiffersFromTheModelFailsEveryRun) {
  Isolated([] {
    // Opening succeeds because the count is only stored. Run then shapes the predictions tensor as
    // 2 x 8, and the runtime rejects dimension 8 against the model's 7.
    auto s = NewSession(cpu(), kClasses + 1);
    ASSERT_TRUE(s) << s.error().message();
    const std::vector<float> samples(2 * kWindow, 0.25f);
    for (int i = 0; i < 2; ++i) {
      auto out = (*s)->Run(samples, 2, 2);
      ASSERT_FALSE(out);
      const std::string runtime =
          "Got invalid dimensions for output: predictions for the following indices\n index: 1 Got: 8 Expected: 7\n"
          " Please fix either the inputs/outputs or the model.";
      EXPECT_EQ(out.error().message(), "Error running network: " + runtime);
      ASSERT_TRUE(out.error().cause());
      EXPECT_EQ(out.error().cause()->message(), runtime);
    }
  });
}

// The test-only runtime library that forwards to the real one and records calls. Opening it here
// first makes the session's own dlopen share this instance.
class Fake {
 public:
  // dlopen counts references per library, so a mode or failure set through this handle acts on the
  // instance the session uses.
  Fake() : h_(::dlopen(RUVA_FAKE_ORT, RTLD_LAZY)) {
    EXPECT_NE(h_, nullptr) << ::dlerror();
  }
  ~Fake() {
    if (h_) ::dlclose(h_);
  }
  void mode(int m) { sym<void (*)(int)>("FakeOrtSetMode")(m); }
  // Makes the named call fail after letting skip earlier ones through: with skip = 1 the second
  // tensor creation of a run fails. The tests rely on it failing once, as the run that follows
  // must succeed.
  void fail(const std::string& call, int skip = 0) { sym<void (*)(const char*, int)>("FakeOrtFail")(call.c_str(), skip); }
  void clear() { sym<void (*)()>("FakeOrtClear")(); }
  // Recorded calls, each split into words; GetApi left out.
  std::vector<std::vector<std::string>> calls() {
    // The log is text with one call per line, the name first and then its arguments. Splitting at
    // blanks also cuts a printed shape, so [3 160000] becomes two words.
    std::istringstream in(sym<const char* (*)()>("FakeOrtLog")());
    std::vector<std::vector<std::string>> out;
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::vector<std::string> w;
      for (std::string x; words >> x;) w.push_back(x);
      if (w[0] != "GetApi") out.push_back(w);
    }
    return out;
  }
  // The call names only.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c[0]);
    return out;
  }

 private:
  template <typename F>
  F sym(const char* name) {
    return reinterpret_cast<F>(::dlsym(h_, name));
  }
  // A reference of its own to the library, which keeps the recorded log and the settings alive
  // when a session's Teardown closes its handle.
  void* h_;
};

SessionConfig fake() {
  SessionConfig cfg = cpu();
  cfg.Lib = RUVA_FAKE_ORT;
  return cfg;
}

TEST(Startup, ApiBaseAndTableMissing) {
  for (int code : {1, 2}) {
    SCOPED_TRACE(code);
    Isolated([&] {
      Fake f;
      // Mode 1 yields no API base and mode 2 no table for the requested version, which loadLibrary
      // reports as codes 1 and 2.
      f.mode(code);
      auto s = NewSession(fake(), kClasses);
      ASSERT_FALSE(s);
      const std::string base = "Error setting ORT API base: " + std::to_string(code);
      EXPECT_EQ(chain(s.error()), "onnxruntime (" RUVA_FAKE_ORT "): Platform-specific initialization failed: " + base +
                                      "\n  caused by: Platform-specific initialization failed: " + base +
                                      "\n  caused by: " + base);
      // The library was unloaded again: only this test's own handle remains, so a new start works.
      f.mode(0);
      // This also needs g_runtime to be still null, which holds because Init publishes the runtime
      // only after its last step.
      auto again = NewSession(fake(), kClasses);
      EXPECT_TRUE(again) << again.error().message();
    });
  }
}

std::map<std::string, std::string> pairsOf(const std::vector<std::string>& call) {
  std::map<std::string, std::string> out;
  // Words 0 and 1 are the call name and the options object; the pairs follow. The first = splits a
  // word, so "device_id=0" gives device_id and 0. A value must contain no blank, or calls() would
  // already have cut it.
  for (size_t i = 2; i < call.size(); ++i) {
    auto eq = call[i].find('=');
    EXPECT_EQ(out.count(call[i].substr(0, eq)), 0u) << "key given twice: " << call[i];
    out[call[i].substr(0, eq)] = call[i].substr(eq + 1);
  }
  return out;
}

TEST(Providers, TensorRTThenCUDAWithTheirOptions) {
  struct Case {
    int64_t batch;
    std::string shape;
  };
  // Counts below 1 are raised to 1, so 0 and -5 both give "input:1x160000".
  for (const Case& tc : {Case{64, "input:64x160000"}, Case{0, "input:1x160000"}, Case{-5, "input:1x160000"},
                         Case{3, "input:3x160000"}}) {
    SCOPED_TRACE(tc.batch);
    Isolated([&] {
      TempDir tmp;
      Fake f;
      ::unsetenv("NVIDIA_TF32_OVERRIDE");
      SessionConfig cfg = fake();
      cfg.GPU = cfg.TRT = true;
      cfg.TRTCache = (tmp.path / "trt").string();
      cfg.Batch = tc.batch;
      auto s = NewSession(cfg, kClasses);
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_STREQ(::getenv("NVIDIA_TF32_OVERRIDE"), "0");
      EXPECT_TRUE(fs::is_directory(cfg.TRTCache));

      auto c = f.calls();
      // TensorRT's options object is gone before CUDA's is created, as each append function
      // releases its own on return. The session options come last, since NewSession holds them
      // until the session exists.
      ASSERT_EQ(f.names(), (std::vector<std::string>{
                               "CreateSessionOptions", "CreateTensorRTProviderOptions", "UpdateTensorRTProviderOptions",
                               "SessionOptionsAppendExecutionProvider_TensorRT_V2", "ReleaseTensorRTProviderOptions",
                               "CreateCUDAProviderOptions", "UpdateCUDAProviderOptions",
                               "SessionOptionsAppendExecutionProvider_CUDA_V2", "ReleaseCUDAProviderOptions",
                               "ReleaseSessionOptions"}));
      // Word 1 is the address of the object concerned. Comparing addresses shows that the object
      // updated is also the one appended and released, and that both providers go into the same
      // session options.
      const std::string opts = c[0][1], trt = c[2][1], cuda = c[6][1];
      EXPECT_EQ(c[3], (std::vector<std::string>{c[3][0], opts, trt}));
      EXPECT_EQ(c[4][1], trt);
      EXPECT_EQ(c[7], (std::vector<std::string>{c[7][0], opts, cuda}));
      EXPECT_EQ(c[8][1], cuda);
      EXPECT_EQ(c[9][1], opts);
      EXPECT_EQ(pairsOf(c[2]), (std::map<std::string, std::string>{
                                   {"device_id", "0"},
                                   {"trt_fp16_enable", "0"},
                                   {"trt_engine_cache_enable", "1"},
                                   {"trt_timing_cache_enable", "1"},
                                   {"trt_engine_cache_path", cfg.TRTCache},
                                   {"trt_timing_cache_path", cfg.TRTCache},
                                   {"trt_profile_min_shapes", tc.shape},
                                   {"trt_profile_opt_shapes", tc.shape},
                                   {"trt_profile_max_shapes", tc.shape},
                               }));
      EXPECT_EQ(pairsOf(c[6]), (std::map<std::string, std::string>{{"device_id", "0"}}));
    });
  }
}

TEST(Providers, CUDAAloneLeavesTheEnvironmentAlone) {
  Isolated([] {
    TempDir tmp;
    Fake f;
    ::unsetenv("NVIDIA_TF32_OVERRIDE");
    SessionConfig cfg = fake();
    cfg.GPU = true;
    // Set although TensorRT is off, so the missing directory below shows that a cache path alone
    // creates nothing.
    cfg.TRTCache = (tmp.path / "trt").string();
    auto s = NewSession(cfg, kClasses);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(f.names(), (std::vector<std::string>{"CreateSessionOptions", "CreateCUDAProviderOptions",
                                                   "UpdateCUDAProviderOptions",
                                                   "SessionOptionsAppendExecutionProvider_CUDA_V2",
                                                   "ReleaseCUDAProviderOptions", "ReleaseSessionOptions"}));
    EXPECT_EQ(::getenv("NVIDIA_TF32_OVERRIDE"), nullptr);
    EXPECT_FALSE(fs::exists(cfg.TRTCache));
  });
}

// A failing call at each step: its message comes back trimmed, its status is released, every
// options object made so far is released, and nothing after it runs.
class FailingStep : public ::testing::TestWithParam<std::pair<std::string, std::vector<std::string>>> {};

TEST_P(FailingStep, ReleasesEverything) {
  Isolated([] {
    const auto& [call, want] = GetParam();
    TempDir tmp;
    Fake f;
    f.fail(call);
    SessionConfig cfg = fake();
    cfg.GPU = cfg.TRT = true;
    cfg.TRTCache = (tmp.path / "trt").string();
    auto s = NewSession(cfg, kClasses);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), call + " refused");
    EXPECT_EQ(f.names(), want);
  });
}

const std::string kOpts = "CreateSessionOptions", kReleaseOpts = "ReleaseSessionOptions",
                  kStatus = "ReleaseStatus", kTrt = "CreateTensorRTProviderOptions",
                  kTrtUpdate = "UpdateTensorRTProviderOptions",
                  kTrtAppend = "SessionOptionsAppendExecutionProvider_TensorRT_V2",
                  kTrtRelease = "ReleaseTensorRTProviderOptions", kCuda = "CreateCUDAProviderOptions",
                  kCudaUpdate = "UpdateCUDAProviderOptions",
                  kCudaAppend = "SessionOptionsAppendExecutionProvider_CUDA_V2",
                  kCudaRelease = "ReleaseCUDAProviderOptions";

// Each list runs up to the failing call, then frees the status and unwinds from the inner object
// to the outer. ReleaseStatus comes first because the error text is built before the smart
// pointers go out of scope. A failed create leaves no object behind, so the list for kCuda has no
// kCudaRelease, while kTrtRelease is there because appendTensorRT had already finished.
INSTANTIATE_TEST_SUITE_P(
    Steps, FailingStep,
    ::testing::Values(
        std::pair{kOpts, std::vector{kOpts + "", kStatus}},
        std::pair{kTrt, std::vector{kOpts, kTrt, kStatus, kReleaseOpts}},
        std::pair{kTrtUpdate, std::vector{kOpts, kTrt, kTrtUpdate, kStatus, kTrtRelease, kReleaseOpts}},
        std::pair{kTrtAppend, std::vector{kOpts, kTrt, kTrtUpdate, kTrtAppend, kStatus, kTrtRelease, kReleaseOpts}},
        std::pair{kCuda, std::vector{kOpts, kTrt, kTrtUpdate, kTrtAppend, kTrtRelease, kCuda, kStatus, kReleaseOpts}},
        std::pair{kCudaUpdate, std::vector{kOpts, kTrt, kTrtUpdate, kTrtAppend, kTrtRelease, kCuda, kCudaUpdate,
                                           kStatus, kCudaRelease, kReleaseOpts}},
        std::pair{kCudaAppend, std::vector{kOpts, kTrt, kTrtUpdate, kTrtAppend, kTrtRelease, kCuda, kCudaUpdate,
                                           kCudaAppend, kStatus, kCudaRelease, kReleaseOpts}}),
    [](const auto& p) { return p.param.first; });

TEST(Providers, FailedModelOpeningReleasesTheOptions) {
  Isolated([] {
    Fake f;
    SessionConfig cfg = fake();
    cfg.Model = "/nonexistent/model.onnx";
    auto s = NewSession(cfg, kClasses);
    ASSERT_FALSE(s);
    // The failed CreateSession shows up only through the release of its status; the expected log
    // does not hold the call itself.
    EXPECT_EQ(f.names(), (std::vector<std::string>{kOpts, kStatus, kReleaseOpts}));
  });
}

// Tensors of one run: the input lies over the caller's buffer, the outputs over buffers of their
// own, and they are released in reverse order of their making on every way out.
TEST(Tensors, InputIsNotCopiedAndTensorsGoInReverseOrder) {
  Isolated([] {
    Fake f;
    auto s = NewSession(fake(), kClasses);
    ASSERT_TRUE(s) << s.error().message();
    const std::vector<float> samples(3 * kWindow, 0.5f);
    char data[32];
    std::snprintf(data, sizeof data, "%p", static_cast<const void*>(samples.data()));

    f.clear();
    // Two of three rows are filled, yet the tensors below must have 3 rows, as the whole batch is
    // run.
    auto out = (*s)->Run(samples, 2, 3);
    ASSERT_TRUE(out) << out.error().message();
    auto c = f.calls();
    ASSERT_EQ(f.names(), (std::vector<std::string>{"CreateTensorWithDataAsOrtValue", "CreateTensorWithDataAsOrtValue",
                                                   "CreateTensorWithDataAsOrtValue", "Run", "ReleaseValue",
                                                   "ReleaseValue", "ReleaseValue"}));
    // The words are the name, data address, byte count, shape in two parts and the tensor's
    // address. The data address must be that of samples, which shows that no copy was made; 3 x
    // 160000 floats of 4 bytes are 1920000 bytes.
    EXPECT_EQ(c[0], (std::vector<std::string>{c[0][0], data, "1920000", "[3", "160000]", c[0][5]}));
    // The output buffers are internal to Run, so their addresses are left out along with those of
    // the tensors. 3 x 7 x 4 is 84 and 3 x 1280 x 4 is 15360.
    EXPECT_EQ(std::vector(c[1].begin() + 2, c[1].end() - 1), (std::vector<std::string>{"84", "[3", "7]"}));
    EXPECT_EQ(std::vector(c[2].begin() + 2, c[2].end() - 1), (std::vector<std::string>{"15360", "[3", "1280]"}));
    EXPECT_EQ(c[4][1], c[2][5]);
    EXPECT_EQ(c[5][1], c[1][5]);
    EXPECT_EQ(c[6][1], c[0][5]);

    // Shorter samples: no tensor at all.
    f.clear();
    // One window is 160000 samples where 3 rows need 480000, so Run returns before it creates a
    // tensor.
    EXPECT_FALSE((*s)->Run(std::span(samples).first(kWindow), 1, 3));
    EXPECT_TRUE(f.names().empty());
  });
}

TEST(Tensors, FailuresReleaseWhatWasMade) {
  Isolated([] {
    Fake f;
    auto s = NewSession(fake(), kClasses);
    ASSERT_TRUE(s) << s.error().message();
    const std::vector<float> samples(2 * kWindow, 0.5f);
    const std::string tensor = "CreateTensorWithDataAsOrtValue", release = "ReleaseValue";
    struct Case {
      std::string call;
      int skip;
      std::string want;
      std::vector<std::string> calls;
      std::vector<size_t> released;  // indices of the released tensors' creation calls
    };
    const std::vector<Case> cases = {
        {tensor, 0, "ORT API error creating tensor: " + tensor + " refused", {tensor, kStatus}, {}},
        {tensor, 1, "ORT API error creating tensor: " + tensor + " refused", {tensor, tensor, kStatus, release}, {0}},
        {tensor, 2, "ORT API error creating tensor: " + tensor + " refused",
         {tensor, tensor, tensor, kStatus, release, release}, {1, 0}},
        {"Run", 0, "Error running network: Run refused",
         {tensor, tensor, tensor, "Run", kStatus, release, release, release}, {2, 1, 0}},
    };
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.want + " after " + std::to_string(tc.skip));
      f.clear();
      f.fail(tc.call, tc.skip);
      auto out = (*s)->Run(samples, 1, 2);
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), tc.want);
      auto c = f.calls();
      ASSERT_EQ(f.names(), tc.calls);
      // The releases end the log, so k starts at the first of them: with skip = 2 there are 6
      // calls and 2 releases, giving k = 4. Word 1 of a release must equal the last word of the
      // creation it undoes.
      size_t k = tc.calls.size() - tc.released.size();
      for (size_t idx : tc.released) EXPECT_EQ(c[k++][1], c[idx].back());

      // The next run works as usual.
      auto ok = (*s)->Run(samples, 2, 2);
      ASSERT_TRUE(ok) << ok.error().message();
      // The test model is expected to return 0.5 throughout for samples of 0.5, so a full result
      // shows that the failure left the session usable.
      EXPECT_EQ(ok->embeddings, std::vector<float>(2 * 1280, 0.5f));
    }
  });
}

}  // namespace
}  // namespace ruva::birdnet
