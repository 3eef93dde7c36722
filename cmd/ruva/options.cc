/*
 * Turns a command line into the settings of a run. parseFlags first works out defaults from HOME,
 * the executable's directory, the CPU affinity and the memory limit setting, then registers them
 * on a FlagSet that writes straight into the options it will return. The parser's outcome becomes
 * either those options with the paths, or an exit status with its text. modelConfig and
 * pipelineOptions later hand the values on to the session and the pipeline.
 */
#include "cmd/ruva/options.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "cmd/ruva/flags.h"
#include "lib/dbconf/dbconf.h"
#include "lib/path.h"

namespace ruva::cmd {

namespace {

// An empty result means that the link could not be read; beside then takes its fallback.
std::string executablePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return "";
    // readlink cuts off a long target without saying so and adds no terminator. A result that
    // fills the buffer may therefore be incomplete, and the loop tries again with twice the size:
    // 256, 512 and so on.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// CPUs in the affinity set of the process, at least 1.
int64_t affinityCPUs() {
  // The kernel refuses a mask smaller than its own with EINVAL, so the size doubles from 1024 up
  // to 2^20 CPUs before giving up with 1.
  for (size_t ncpu = 1024; ncpu <= (size_t{1} << 20); ncpu *= 2) {
    cpu_set_t* set = CPU_ALLOC(ncpu);
    if (set == nullptr) return 1;
    // Frees the set on every way out of the loop body, including the returns; the lambda is there
    // because CPU_FREE is a macro.
    std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> owned(set, [](cpu_set_t* s) { CPU_FREE(s); });
    size_t size = CPU_ALLOC_SIZE(ncpu);
    if (::sched_getaffinity(0, size, set) == 0) return std::max(1, CPU_COUNT_S(size, set));
    if (errno != EINVAL) return 1;  // EINVAL: the kernel's mask is larger than ours
  }
  return 1;
}

}  // namespace

std::string beside(const std::string& name, const std::string& fallback) {
  std::string exe = executablePath();
  if (exe.empty()) return fallback;
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(exe.c_str(), nullptr), &std::free);
  if (!real) return fallback;
  std::string p = path::Join({path::Dir(real.get()), name});
  struct stat st;
  // Mere existence is enough, so a directory counts too; stat follows links, so a dangling one
  // leads to the fallback.
  if (::stat(p.c_str(), &st) != 0) return fallback;
  return p;
}

// Batch goes both here and into pipelineOptions, so the session and the pipeline work with the
// same size.
birdnet::SessionConfig options::modelConfig() const {
  birdnet::SessionConfig c;
  c.Model = model;
  c.Lib = lib;
  c.GPU = gpu;
  c.TRT = trt;
  c.TRTCache = trtCache;
  c.Batch = batch;
  return c;
}

pipeline::Options options::pipelineOptions() const {
  pipeline::Options o;
  o.Batch = batch;
  o.Workers = workers;
  o.MinConf = minConf;
  o.Limit = limit;
  o.NoDetections = noDetections;
  o.FlushFiles = flushFiles;
  o.FFmpeg = ffmpeg;
  return o;
}

std::expected<parsedFlags, flagsExit> parseFlags(std::span<const std::string> args) {
  // Defaults first, in this order, so that the listing shows them.
  const char* h = std::getenv("HOME");
  // An unset HOME is treated like an empty one; the paths joined below then become relative.
  const std::string home = h ? h : "";
  const std::string modelDir = path::Join({home, ".local/share/pelio/models"});
  const std::string modelName = "birdnet-v3.0-preview3.1-new-zealand-fp32-b1.onnx";
  const std::string labelsName = "birdnet-v3.0-preview3.1-new-zealand-labels-b1.txt";
  const std::string defModel = beside(modelName, path::Join({modelDir, modelName}));
  const std::string defLabels = beside(labelsName, path::Join({modelDir, labelsName}));
  const std::string defLib =
      beside("libonnxruntime.so", path::Join({home, "pelio-linux-x64-cuda-v1.7.0/libonnxruntime.so"}));
  const std::string defFFmpeg = beside("ffmpeg", "ffmpeg");
  const std::string defTrtCache = path::Join({home, ".cache/ruva/trt"});
  // Integer division: 3 CPUs give 1 worker, and a single CPU gives 0.
  const int64_t defWorkers = affinityCPUs() / 2;
  const std::string defMemLimit = dbconf::MemoryLimit();

  parsedFlags p;
  // The set stores through pointers into p, so p must not move before Parse has finished.
  options& o = p.opts;
  flags::FlagSet fs("ruva");
  fs.String("model", &o.model, defModel, "BirdNET v3 ONNX model");
  fs.String("labels", &o.labels, defLabels, "labels file matching the model");
  fs.String("lib", &o.lib, defLib, "libonnxruntime.so");
  fs.String("ffmpeg", &o.ffmpeg, defFFmpeg, "ffmpeg executable (with libsoxr)");
  // The parser accepts a line without it; run in main.cc answers an empty db with the usage text.
  fs.String("db", &o.db, "", "output DuckDB database (required)");
  fs.String("tolmar-db", &o.tolmarDB, "", "tolmar database, attached read-only to resolve tolmar_id");
  fs.Bool("gpu", &o.gpu, false, "use the CUDA execution provider");
  fs.Bool("trt", &o.trt, false,
          "use the TensorRT execution provider, CUDA as fallback (implies --gpu; needs TensorRT 10 on "
          "LD_LIBRARY_PATH)");
  fs.String("trt-cache", &o.trtCache, defTrtCache, "TensorRT engine and timing cache directory");
  fs.Int("batch", &o.batch, 64, "inference batch size");
  fs.Int("workers", &o.workers, defWorkers, "parallel ffmpeg decode workers");
  fs.Float("min-confidence", &o.minConf, 0.02, "store detections at or above this confidence");
  fs.Int("limit", &o.limit, 0, "process at most N files (0 = all)");
  fs.Bool("no-detections", &o.noDetections, false, "store embeddings only");
  fs.Int("flush-files", &o.flushFiles, 25, "commit appended rows every N files");
  fs.String("memory-limit", &o.memLimit, defMemLimit,
            "DuckDB memory_limit (env TOLMAR_MEMORY_LIMIT); empty uses DuckDB's default of 80% of RAM");
  fs.String("compression", &o.compression, "uncompressed",
            "embedding storage: uncompressed (DuckDB's chosen codec inflates these vectors 1.54x) or auto");

  flags::Outcome out = fs.Parse(args);
  if (std::holds_alternative<flags::Help>(out)) return std::unexpected(flagsExit{0, fs.Listing()});
  if (auto* bad = std::get_if<flags::Bad>(&out))
    return std::unexpected(flagsExit{2, bad->problem + "\n" + fs.Listing()});
  // Help and Bad have both returned above, so Parsed is what out holds here.
  p.paths = std::move(std::get<flags::Parsed>(out).rest);

  // Both rules run after parsing, so the order of the options does not matter: "--trt --gpu=false"
  // still ends with gpu true, and "--flush-files -5" ends as 1.
  if (o.flushFiles < 1) o.flushFiles = 1;
  if (o.trt) o.gpu = true;
  return p;
}

}  // namespace ruva::cmd
