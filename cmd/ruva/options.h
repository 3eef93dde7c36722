// The command's options: their defaults, the parsing of the command line and the settings that
// the model session and the pipeline take from them.
//
// Thread-safety: parseFlags reads the environment and the process's CPU affinity; call it on the
// main thread before other threads start.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "birdnet/birdnet.h"
#include "pipeline/pipeline.h"

namespace ruva::cmd {

inline constexpr const char* kUsage = "usage: ruva --db out.duckdb [flags] <dir-or-file> [more paths]";

struct options {
  std::string model;
  std::string labels;
  std::string lib;
  std::string ffmpeg;
  std::string db;
  std::string tolmarDB;
  std::string memLimit;
  std::string compression;
  bool gpu = false;
  bool trt = false;
  std::string trtCache;
  int64_t batch = 0;
  int64_t workers = 0;
  double minConf = 0;
  int64_t limit = 0;
  bool noDetections = false;
  int64_t flushFiles = 0;

  birdnet::SessionConfig modelConfig() const;
  pipeline::Options pipelineOptions() const;
};

// The options and the positional paths, in command-line order.
struct parsedFlags {
  options opts;
  std::vector<std::string> paths;
};

// The parser's verdict when the process is to end at once: -h (status 0) or a command line it
// rejects (status 2). text goes to standard error as it is.
struct flagsExit {
  int status;
  std::string text;
};

// Computes the defaults, parses args (without the program name) and applies the two rules that
// follow parsing: a flushFiles below 1 becomes 1, and trt implies gpu.
std::expected<parsedFlags, flagsExit> parseFlags(std::span<const std::string> args);

// name in the directory of the real (symbolic links resolved) executable when it exists there,
// otherwise fallback. Never fails.
std::string beside(const std::string& name, const std::string& fallback);

}  // namespace ruva::cmd
