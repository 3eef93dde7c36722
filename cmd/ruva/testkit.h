// Helpers for the end-to-end tests: a child process of the real command with its standard error
// read as it comes, and read-only queries on a DuckDB file.
//
// Thread-safety: each object is used by one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruva::testkit {

struct Ended {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it, or 0
  std::string err;  // all of standard error
  std::string out;  // all of standard output
};

struct Spawn {
  std::vector<std::string> argv;  // argv[0] is a path
  std::string cwd;                // empty: the test's own
  std::map<std::string, std::optional<std::string>> env;  // nullopt: unset
  int extra_fd = -1;              // when set, given to the child as descriptor 9
  bool keep_stderr_writer = false;  // keep a write end of the child's standard error
  long address_space_kb = 0;      // when above 0, the child's address-space limit (ulimit -v)
  int closed_fd = -1;             // 0, 1 or 2: a standard descriptor the child starts without
};

class Child {
 public:
  explicit Child(const Spawn& s);
  ~Child();  // kills a child still running
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Reads standard error until text appears after what earlier calls matched. False at end of
  // file or when the time is up.
  bool WaitFor(std::string_view text, std::chrono::seconds limit = std::chrono::seconds(120));
  void Signal(int sig);
  // Fills the child's standard-error pipe so that its next write there blocks.
  void FillStderr();
  void CloseStderrWriter();
  // Reads standard error to its end and reaps the child. On timeout the child is killed.
  Ended Finish(std::chrono::seconds limit = std::chrono::seconds(120));
  // Waits for the child to end without reading standard error, then reads what is left there.
  Ended Reap(std::chrono::seconds limit = std::chrono::seconds(120));
  const std::string& err() const { return err_; }

 private:
  bool readSome(std::chrono::steady_clock::time_point deadline);  // false at end of file or time
  Ended collect(bool timed_out);

  pid_t pid_ = -1;
  int err_fd_ = -1;
  int err_writer_ = -1;
  int out_fd_ = -1;
  std::string err_;
  size_t matched_ = 0;
  bool eof_ = false;
};

// Runs to the end.
Ended Run(const Spawn& s);

// A read-only connection to a DuckDB file; every value comes back as text (NULL as "NULL").
class Db {
 public:
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  std::vector<std::vector<std::string>> Query(const std::string& sql);
  std::string One(const std::string& sql);  // the single value of a one-row, one-column query
  int64_t Count(const std::string& sql) { return std::stoll(One(sql)); }

 private:
  struct Handles;
  std::unique_ptr<Handles> h_;
};

// Executes statements on a new or existing DuckDB file, read-write.
void Exec(const std::string& path, const std::string& sql);

}  // namespace ruva::testkit
