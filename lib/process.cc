#include "lib/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <new>
#include <cstring>
#include <string_view>

#include "lib/fd.h"
#include "lib/text.h"

extern char** environ;

namespace ruva::process {

namespace {

bool IsExecutableFile(const std::string& p, int& err) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    err = errno;
    return false;
  }
  if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
    return false;
  }
  if ((st.st_mode & 0111) == 0) {
    err = EACCES;
    return false;
  }
  return true;
}

// Reaps a child on every way out, so no zombie is left behind. One that was not waited for is
// killed first: nobody reads its pipes any more, and it could block on a full one for ever.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) Kill();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int Wait() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }
  // Ends the child at once and reaps it.
  void Kill() {
    ::kill(pid_, SIGKILL);
    Wait();
  }

 private:
  pid_t pid_;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&a_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &a_; }

 private:
  posix_spawn_file_actions_t a_;
};

}  // namespace

void Chunks::Unmap::operator()(char* p) const { ::munmap(p, kChunk); }

std::pair<char*, size_t> Chunks::Space() noexcept {
  if (chunks_.empty() || last_ == kChunk) {
    // The list grows first, so that the new chunk, once mapped, always finds its place.
    if (chunks_.size() == chunks_.capacity()) {
      try {
        chunks_.reserve(std::max<size_t>(64, 2 * chunks_.capacity()));
      } catch (const std::bad_alloc&) {
        return {nullptr, 0};
      }
    }
    void* p = ::mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return {nullptr, 0};
    chunks_.emplace_back(static_cast<char*>(p));
    last_ = 0;
  }
  return {chunks_.back().get() + last_, kChunk - last_};
}

void Chunks::Commit(size_t n) {
  last_ += n;
  size_ += n;
}

std::string Chunks::str() const {
  std::string s;
  s.reserve(size_);
  for (size_t i = 0; i < chunks_.size(); ++i) s.append(chunks_[i].get(), i + 1 == chunks_.size() ? last_ : kChunk);
  return s;
}

std::string SignalDescription(int sig) {
  const char* d = strsignal(sig);
  std::string s = d ? std::string(d) : fmt::format("signal {}", sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string Output::Describe() const {
  if (signal != 0) return fmt::format("signal: {}", SignalDescription(signal));
  return fmt::format("exit status {}", exit_code);
}

Result<std::string> LookPath(const std::string& name) {
  int err = 0;
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name, err)) return name;
    return Unexpected("fork/exec {}: {}", name, ErrnoError(err).message());
  }
  // An empty element is skipped rather than read as ".": an unset, empty or sloppily joined PATH
  // must not run whatever program of that name the working directory holds.
  const char* env = std::getenv("PATH");
  std::string_view pathvar = env ? env : "";
  while (!pathvar.empty()) {
    size_t j = pathvar.find(':');
    std::string_view dir = pathvar.substr(0, j);
    pathvar.remove_prefix(j == std::string_view::npos ? pathvar.size() : j + 1);
    if (dir.empty()) continue;
    std::string cand = fmt::format("{}/{}", dir, name);
    if (IsExecutableFile(cand, err)) return cand;
  }
  return Unexpected("exec: {}: executable file not found in $PATH", Quote(name));
}

Result<Output> Run(const std::vector<std::string>& argv) {
  if (argv.empty()) return Unexpected("exec: no command");
  auto exe = LookPath(argv[0]);
  if (!exe) return std::unexpected(exe.error());

  int outp[2], errp[2];
  if (::pipe2(outp, O_CLOEXEC) != 0) return Unexpected("pipe: {}", ErrnoError(errno).message());
  UniqueFd out_r(outp[0]), out_w(outp[1]);
  if (::pipe2(errp, O_CLOEXEC) != 0) return Unexpected("pipe: {}", ErrnoError(errno).message());
  UniqueFd err_r(errp[0]), err_w(errp[1]);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_w.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err_w.get(), STDERR_FILENO);
  // Nothing but the three standard streams: descriptors that this process did not open with
  // close-on-exec (ONNX Runtime's log file, one inherited from our own parent) would otherwise be
  // held by every child for as long as it runs.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe->c_str(), actions.get(), nullptr, args.data(), environ);
  if (rc != 0) return Unexpected("fork/exec {}: {}", *exe, ErrnoError(rc).message());
  Child child(pid);
  out_w.reset();
  err_w.reset();

  // Reads both streams until both end. A stream that ends, or cannot be read, has its read end
  // closed at once: a child still writing there then gets an error instead of blocking.
  Output res;
  UniqueFd* ends[2] = {&out_r, &err_r};
  pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
  int open = 2;
  bool no_memory = false;
  char buf[1 << 16];
  while (open > 0 && !no_memory) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      const Error failed = ErrnoError(errno);
      child.Kill();  // the output is incomplete and nobody will read the rest
      return Unexpected("poll: {}", failed);
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      // Standard output is read straight into its chunks, so it is copied only by the caller.
      ssize_t got;
      if (k == 0) {
        auto [p, room] = res.out.Space();
        if (!p) {
          no_memory = true;
          break;
        }
        got = ::read(fds[k].fd, p, room);
        if (got > 0) res.out.Commit(static_cast<size_t>(got));
      } else {
        got = ::read(fds[k].fd, buf, sizeof buf);
        if (got > 0) {
          try {
            res.err.append(buf, static_cast<size_t>(got));
          } catch (const std::bad_alloc&) {
            no_memory = true;
            break;
          }
        }
      }
      if (got > 0) {
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ends[k]->reset();
        fds[k].fd = -1;
        --open;
      }
    }
  }
  if (no_memory) {
    // An output too large for this process's memory. What was collected goes back first, since
    // the error needs a little memory too; the child, which nobody reads any more, is ended.
    const size_t collected = res.out.size() + res.err.size();
    res = Output();
    child.Kill();
    return Unexpected("out of memory after {} bytes of output", collected);
  }
  int status = child.Wait();
  if (WIFSIGNALED(status)) {
    res.signal = WTERMSIG(status);
  } else {
    res.exit_code = WEXITSTATUS(status);
  }
  return res;
}

}  // namespace ruva::process
