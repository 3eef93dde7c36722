/*
 * Hashes a file's content through a process-wide pool of read buffers. HashFile opens the file,
 * records its identity from the descriptor, borrows a buffer and feeds what it reads to XXH64
 * until end of file; ComputeXXH64 keeps only the hash of that result. StatIdentity looks a path up
 * afresh, for comparison with a recorded identity. The pool's mutex guards the vector alone, not
 * the buffers handed out.
 */
#include "lib/utils/utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "lib/fd.h"

namespace ruva::utils {

namespace {

std::mutex pool_mu;
std::vector<HashBuffer>& Pool() {
  static std::vector<HashBuffer>* pool = new std::vector<HashBuffer>();  // lives for the process
  return *pool;
}
std::atomic<size_t> made{0};

const re2::RE2 id_pattern("^[A-Za-z0-9_-]{12}$");

// Gives the borrowed buffer back on every way out of HashFile. It must be declared after the
// buffer, so that it is destroyed first and moves from a live object.
struct BufferReturn {
  HashBuffer& buf;
  ~BufferReturn() { putHashBuffer(std::move(buf)); }
};

struct StateFree {
  void operator()(XXH64_state_t* s) const { XXH64_freeState(s); }
};

}  // namespace

void FreeDeleter::operator()(unsigned char* p) const { std::free(p); }

HashBuffer getHashBuffer() {
  {
    std::lock_guard lock(pool_mu);
    auto& pool = Pool();
    if (!pool.empty()) {
      HashBuffer b = std::move(pool.back());
      pool.pop_back();
      return b;
    }
  }
  made.fetch_add(1, std::memory_order_relaxed);
  // aligned_alloc wants a size that is a multiple of the alignment: 131072 is 32 times 4096. A
  // failed allocation gives a null buffer, which the caller has to test for.
  return HashBuffer(static_cast<unsigned char*>(std::aligned_alloc(4096, kHashBufferSize)));
}

void putHashBuffer(HashBuffer buf) {
  // Keeps a failed allocation out of the pool, so that a pooled buffer is never null.
  if (!buf) return;
  std::lock_guard lock(pool_mu);
  Pool().push_back(std::move(buf));
}

size_t hashBuffersMade() { return made.load(std::memory_order_relaxed); }

const re2::RE2& IDPattern() { return id_pattern; }

namespace {
FileIdentity identityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}
}  // namespace

Result<FileIdentity> StatIdentity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Unexpected("stat {}: {}", path, ErrnoError(errno));
  return identityOf(st);
}

Result<std::string> ComputeXXH64(const std::string& path) {
  auto h = HashFile(path);
  if (!h) return Unexpected(h.error());
  return std::move(h->hash);
}

Result<Hashed> HashFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Unexpected("failed to open file: {}", Errorf("open {}: {}", path, ErrnoError(errno)));
  // Taken before reading: whatever is written after this shows in a later StatIdentity.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return Unexpected("failed to read file: {}", Errorf("fstat {}: {}", path, ErrnoError(errno)));
  HashBuffer buf = getHashBuffer();
  BufferReturn give_back{buf};

  std::unique_ptr<XXH64_state_t, StateFree> state(XXH64_createState());
  if (!state || !buf) return Unexpected("failed to read file: out of memory");
  XXH64_reset(state.get(), 0);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.get(), kHashBufferSize);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so trying again loses nothing.
      if (errno == EINTR) continue;
      return Unexpected("failed to read file: {}", Errorf("read {}: {}", path, ErrnoError(errno)));
    }
    if (n == 0) break;
    XXH64_update(state.get(), buf.get(), static_cast<size_t>(n));
  }
  return Hashed{fmt::format("{:016x}", XXH64_digest(state.get())), identityOf(st)};
}

}  // namespace ruva::utils
