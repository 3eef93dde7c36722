// Runs a child process from an argument vector (no shell) and collects its output.
//
// Thread-safety: Run may be called from several threads at once; each call has its own child.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/error.h"

namespace ruva::process {

// Bytes collected in fixed-size chunks, so that growing never copies what arrived before.
class Chunks {
 public:
  // Room at the end for a read straight into the chunk; Commit(n) keeps n bytes of it. No room
  // ({nullptr, 0}) when memory for a new chunk cannot be had.
  std::pair<char*, size_t> Space() noexcept;
  void Commit(size_t n);
  size_t size() const { return size_; }
  // Hands each chunk's bytes to fn in order and releases the chunk right after, so the bytes and a
  // copy made of them are never both held whole. Leaves the buffer empty. Every chunk but the
  // last holds kChunk bytes.
  template <typename Fn>
  void Drain(Fn&& fn) {
    for (size_t i = 0; i < chunks_.size(); ++i) {
      fn(chunks_[i].get(), i + 1 == chunks_.size() ? last_ : kChunk);
      chunks_[i].reset();
    }
    chunks_.clear();
    last_ = 0;
    size_ = 0;
  }
  static constexpr size_t kChunk = 1 << 20;
  std::string str() const;

 private:
  // Mapped directly, so a freed chunk goes back to the system at once: from malloc, each
  // decoding thread's arena kept the chunks of its last recording.
  struct Unmap {
    void operator()(char* p) const;
  };
  std::vector<std::unique_ptr<char, Unmap>> chunks_;  // all full but the last
  size_t last_ = 0;                              // bytes used in the last chunk
  size_t size_ = 0;
};

struct Output {
  int exit_code = 0;    // valid when signal == 0
  int signal = 0;       // the signal that ended the child, or 0
  Chunks out;           // everything written to standard output
  std::string err;      // everything written to standard error
  bool ok() const { return signal == 0 && exit_code == 0; }
  // "exit status N" or "signal: NAME", in the form Go's os/exec reports them.
  std::string Describe() const;
};

// Runs argv[0] with argv. A name without "/" is looked up in PATH; any other is used as a path.
// Standard input is /dev/null; standard output and standard error are read at the same time until
// both end, then the child is waited for. The child inherits no other descriptor. Fails when the
// child cannot be started, or when its output cannot be collected ("out of memory after N bytes of
// output", or a failed poll); in that case the child is killed and reaped before Run returns.
Result<Output> Run(const std::vector<std::string>& argv);

// A signal's description in lower case, as Go prints it: "interrupt", "terminated", "killed".
std::string SignalDescription(int sig);

// Where Run would find a bare name: the first executable file of that name in the directories of
// PATH, empty elements skipped (never the working directory by accident); a name with "/" is
// checked only.
Result<std::string> LookPath(const std::string& name);

}  // namespace ruva::process
