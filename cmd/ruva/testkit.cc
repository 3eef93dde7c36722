/*
 * Runs a command as a child process with its output on pipes, and reads and writes DuckDB files
 * with values as text. The Child constructor spawns; WaitFor, Finish and Reap pull standard error
 * through readSome into one growing buffer, and the last two end in collect, which reaps the
 * process, clears the pid and drains standard output. Finish or Reap is therefore the last call on
 * a Child, made once. The database half goes through openDb and query, with Conn closing the
 * handles.
 */
#include "cmd/ruva/testkit.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <duckdb.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace ruva::testkit {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::strerror(errno)); }

}  // namespace

Child::Child(const Spawn& s) {
  int errp[2], outp[2];
  // Close-on-exec drops these descriptors at exec, while the dup2 copies at 1 and 2 stay. A write
  // end inherited by another child would hold off end of file here.
  if (::pipe2(errp, O_CLOEXEC) != 0 || ::pipe2(outp, O_CLOEXEC) != 0) fail("pipe");
  err_fd_ = errp[0];
  out_fd_ = outp[0];

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  // Actions run in the order added: if the close came before the dup2 calls, 1 or 2 would be
  // opened again.
  if (s.closed_fd >= 0 && s.closed_fd <= 2) posix_spawn_file_actions_addclose(&fa, s.closed_fd);
  if (s.extra_fd >= 0) posix_spawn_file_actions_adddup2(&fa, s.extra_fd, 9);
  if (!s.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, s.cwd.c_str());

  // The child starts as a shell would start it: SIGINT and SIGTERM at their defaults, nothing blocked.
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t def, none;
  sigemptyset(&def);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigaddset(&def, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&at, &def);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : s.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  // envp will point into these strings, so envs must be complete before the first pointer is
  // taken; growth could move them.
  std::vector<std::string> envs;
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = s.argv;
  // sh takes the word after the script as $0 and the rest as $@, so {/bin/x, a} becomes /bin/sh,
  // -c, script, /bin/x, a. The exec keeps the pid, so signals reach the command itself.
  if (s.address_space_kb > 0) {
    // The limit is set in the child before it runs the command, through the shell's ulimit.
    args.insert(args.begin(), {"/bin/sh", "-c", "ulimit -v " + std::to_string(s.address_space_kb) +
                                                    " && exec \"$0\" \"$@\""});
  }
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int rc = ::posix_spawn(&pid_, argv[0], &fa, &at, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(outp[1]);
  // While this copy is open, err_fd_ cannot reach end of file, even after the child ends.
  if (s.keep_stderr_writer)
    err_writer_ = errp[1];
  else
    ::close(errp[1]);
  // posix_spawn returns its error and need not set errno, which fail reads.
  if (rc != 0) {
    errno = rc;
    pid_ = -1;
    fail("posix_spawn " + s.argv[0]);
  }
}

Child::~Child() {
  // pid_ is -1 after collect, and kill with -1 would address every process the caller may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {err_fd_, err_writer_, out_fd_})
    if (fd >= 0) ::close(fd);
}

// True means try again, even after an interrupted call that added nothing. False means end of
// file, time up or an error; eof_ tells whether reading is over for good. A remainder under one
// millisecond truncates to 0 and counts as time up.
bool Child::readSome(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{err_fd_, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(left.count()));
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) return false;
  char buf[4096];
  ssize_t got = ::read(err_fd_, buf, sizeof buf);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) {
    eof_ = true;
    return false;
  }
  err_.append(buf, static_cast<size_t>(got));
  return true;
}

// Searches what has already come before it reads, and starts from matched_, so a text split over
// two reads is found. With err_ holding "ready\nready", two calls for "ready" set matched_ to 5
// and then 11.
bool Child::WaitFor(std::string_view text, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t at = err_.find(text, matched_);
    if (at != std::string::npos) {
      matched_ = at + text.size();
      return true;
    }
    if (!readSome(deadline)) return false;
  }
}

void Child::Signal(int sig) {
  if (::kill(pid_, sig) != 0) fail("kill");
}

void Child::FillStderr() {
  if (err_writer_ < 0) throw std::runtime_error("FillStderr without keep_stderr_writer");
  // A description of its own: O_NONBLOCK on the shared one would make the child's writes
  // non-blocking as well.
  std::string self = "/proc/self/fd/" + std::to_string(err_writer_);
  int w = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (w < 0) fail("open " + self);
  ::close(err_writer_);
  err_writer_ = w;
  char junk[4096];
  std::memset(junk, '#', sizeof junk);
  for (;;) {
    ssize_t n = ::write(err_writer_, junk, sizeof junk);
    if (n > 0) continue;
    if (n < 0 && errno == EAGAIN) {
      // A pipe can have room for fewer bytes than a page: fill it byte by byte.
      if (::write(err_writer_, junk, 1) == 1) continue;
      break;
    }
    fail("fill stderr");
  }
}

void Child::CloseStderrWriter() {
  if (err_writer_ >= 0) ::close(err_writer_);
  err_writer_ = -1;
}

Ended Child::Finish(std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Without this, a kept writer would hold the pipe open and the loop would run to the deadline.
  CloseStderrWriter();
  while (readSome(deadline)) {
  }
  return collect(!eof_);
}

// The pidfd turns readable when the process ends but does not reap it, so collect can still fetch
// the status and the pid is not reused before then. The reading gets a fresh deadline, so the call
// can take about twice the limit.
Ended Child::Reap(std::chrono::seconds limit) {
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pfd < 0) fail("pidfd_open");
  pollfd p{pfd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count()));
  } while (n < 0 && errno == EINTR);
  ::close(pfd);
  bool timed_out = n == 0;
  if (timed_out) ::kill(pid_, SIGKILL);
  CloseStderrWriter();
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (readSome(deadline)) {
  }
  return collect(timed_out);
}

Ended Child::collect(bool timed_out) {
  Ended e;
  if (timed_out) ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  e.err = err_;
  if (timed_out) e.err += "\n[test: timed out, child killed]";
  if (WIFEXITED(st)) {
    e.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    e.signal = WTERMSIG(st);
  }
  // Standard output: the command writes nothing there, so the pipe never fills.
  char buf[4096];
  // The process has ended, so its output is already in the pipe; non-blocking mode keeps read from
  // waiting on a descendant that still holds the write end.
  int fl = ::fcntl(out_fd_, F_GETFL);
  ::fcntl(out_fd_, F_SETFL, fl | O_NONBLOCK);
  for (ssize_t k; (k = ::read(out_fd_, buf, sizeof buf)) > 0;) e.out.append(buf, static_cast<size_t>(k));
  return e;
}

Ended Run(const Spawn& s) {
  Child c(s);
  return c.Finish();
}

namespace {

// Both handles start null, so the destructor copes with an openDb that threw halfway; the
// connection goes before its database.
struct Conn {
  duckdb_database db = nullptr;
  duckdb_connection con = nullptr;
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    if (con) duckdb_disconnect(&con);
    if (db) duckdb_close(&db);
  }
};

void openDb(const std::string& path, bool read_only, duckdb_database* db, duckdb_connection* con) {
  duckdb_config cfg;
  if (duckdb_create_config(&cfg) != DuckDBSuccess) throw std::runtime_error("duckdb config");
  if (read_only) duckdb_set_config(cfg, "access_mode", "READ_ONLY");
  char* err = nullptr;
  duckdb_state st = duckdb_open_ext(path.c_str(), db, cfg, &err);
  duckdb_destroy_config(&cfg);
  if (st != DuckDBSuccess) {
    std::string msg = err ? err : "open failed";
    duckdb_free(err);
    throw std::runtime_error("open " + path + ": " + msg);
  }
  if (duckdb_connect(*db, con) != DuckDBSuccess) throw std::runtime_error("duckdb connect");
}

std::vector<std::vector<std::string>> query(duckdb_connection con, const std::string& sql) {
  duckdb_result res;
  if (duckdb_query(con, sql.c_str(), &res) != DuckDBSuccess) {
    std::string msg = duckdb_result_error(&res);
    duckdb_destroy_result(&res);
    throw std::runtime_error(sql + ": " + msg);
  }
  std::vector<std::vector<std::string>> rows;
  idx_t nr = duckdb_row_count(&res), nc = duckdb_column_count(&res);
  for (idx_t r = 0; r < nr; ++r) {
    std::vector<std::string> row;
    for (idx_t c = 0; c < nc; ++c) {
      if (duckdb_value_is_null(&res, c, r)) {
        row.push_back("NULL");
        continue;
      }
      char* v = duckdb_value_varchar(&res, c, r);
      row.push_back(v ? v : "");
      duckdb_free(v);
    }
    rows.push_back(std::move(row));
  }
  duckdb_destroy_result(&res);
  return rows;
}

}  // namespace

struct Db::Handles : Conn {};

Db::Db(const std::string& path) : h_(std::make_unique<Handles>()) { openDb(path, true, &h_->db, &h_->con); }
Db::~Db() = default;

std::vector<std::vector<std::string>> Db::Query(const std::string& sql) { return query(h_->con, sql); }

std::string Db::One(const std::string& sql) {
  auto rows = Query(sql);
  // No rows is an error too; a null passes as the text NULL, on which Count's stoll throws.
  if (rows.size() != 1 || rows[0].size() != 1) throw std::runtime_error("not one value: " + sql);
  return rows[0][0];
}

// The connection closes on return, which frees the file for another process to open.
void Exec(const std::string& path, const std::string& sql) {
  Conn h;
  openDb(path, false, &h.db, &h.con);
  query(h.con, sql);
}

}  // namespace ruva::testkit
