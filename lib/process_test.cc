#include "lib/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "lib/fd.h"
#include "lib/testing/addrspace.h"
#include "lib/testing/tempdir.h"
#include "lib/text.h"

namespace ruva::process {
namespace {

namespace fs = std::filesystem;

class ProcessTest : public ::testing::Test {
 protected:
  std::string Script(const std::string& name, const std::string& body) {
    auto p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  ruva::testing::TempDir tmp_;
  fs::path dir_{tmp_.path()};
};

TEST_F(ProcessTest, CollectsBothStreamsWhole) {
  // More than a pipe buffer on each stream, so reading only one of them would stall the child.
  // Standard output spans several collection chunks.
  auto s = Script("both", "seq 1 400000; head -c 200000 /dev/zero >&2; echo tail >&2\n");
  auto r = process::Run({s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->ok());
  std::string want;
  for (int i = 1; i <= 400000; ++i) want += std::to_string(i) + "\n";
  ASSERT_GT(want.size(), 2u << 20);
  EXPECT_EQ(r->out.size(), want.size());
  EXPECT_TRUE(r->out.str() == want);
  std::string drained;
  r->out.Drain([&](const char* p, size_t n) { drained.append(p, n); });
  EXPECT_TRUE(drained == want);
  EXPECT_EQ(r->out.size(), 0u);
  EXPECT_EQ(r->err.size(), 200005u);
  EXPECT_EQ(r->err.substr(r->err.size() - 5), "tail\n");
}

TEST_F(ProcessTest, ArgumentsGoUnquotedAndStdinIsNull) {
  auto s = Script("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; cat\n");
  auto r = process::Run({s, "a b", "$HOME", "-", "concat:x|y"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.str(), "[a b][$HOME][-][concat:x|y]");
}

TEST_F(ProcessTest, ExitStatusAndSignal) {
  auto r = process::Run({Script("fail", "echo bad >&2; exit 3\n")});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->Describe(), "exit status 3");
  EXPECT_EQ(r->err, "bad\n");
  auto k = process::Run({Script("kill", "kill -9 $$\n")});
  ASSERT_TRUE(k);
  EXPECT_EQ(k->signal, SIGKILL);
  EXPECT_EQ(k->Describe(), "signal: killed");
}

TEST_F(ProcessTest, LookupFailures) {
  auto missing = process::Run({"ruva-no-such-program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "exec: \"ruva-no-such-program\": executable file not found in $PATH");
  auto nopath = process::Run({(dir_ / "absent").string()});
  ASSERT_FALSE(nopath);
  EXPECT_EQ(nopath.error().message(), "fork/exec " + (dir_ / "absent").string() + ": No such file or directory");
  auto found = process::Run({"sh", "-c", "printf ok"});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->out.str(), "ok");
}

// PATH set (or unset) and the working directory changed for the life of the guard.
class PathAndCwd {
 public:
  PathAndCwd(std::optional<std::string> path, const std::string& cwd) : oldCwd_(fs::current_path()) {
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
    if (path)
      ::setenv("PATH", path->c_str(), 1);
    else
      ::unsetenv("PATH");
    fs::current_path(cwd);
  }
  ~PathAndCwd() {
    fs::current_path(oldCwd_);
    if (oldPath_)
      ::setenv("PATH", oldPath_->c_str(), 1);
    else
      ::unsetenv("PATH");
  }
  PathAndCwd(const PathAndCwd&) = delete;
  PathAndCwd& operator=(const PathAndCwd&) = delete;

 private:
  fs::path oldCwd_;
  std::optional<std::string> oldPath_;
};

TEST_F(ProcessTest, EmptyPathElementsNeverMeanTheWorkingDirectory) {
  // An executable ffmpeg in the working directory, and a directory on PATH that lacks it.
  Script("ffmpeg", "echo ran\n");
  fs::create_directory(dir_ / "bin");
  const std::string bin = (dir_ / "bin").string();
  const std::string notFound = "exec: \"ffmpeg\": executable file not found in $PATH";
  const std::optional<std::string> paths[] = {
      std::nullopt, "", ":", "::", bin + ":", ":" + bin, bin + "::" + bin,
  };
  for (const auto& path : paths) {
    PathAndCwd env(path, dir_.string());
    const std::string shown = path ? Quote(*path) : "unset";
    auto found = process::LookPath("ffmpeg");
    ASSERT_FALSE(found) << "PATH " << shown << ": " << *found;
    EXPECT_EQ(found.error().message(), notFound) << "PATH " << shown;
    auto ran = process::Run({"ffmpeg"});
    ASSERT_FALSE(ran) << "PATH " << shown << ": ran, printing " << ran->out.str();
    EXPECT_EQ(ran.error().message(), notFound);
  }

  // The directories around an empty element are still searched, and a name with a slash is a
  // path from the working directory whatever PATH holds.
  Script("bin/ffmpeg", "echo ran\n");
  PathAndCwd env(":/nonexistent::" + bin + ":", dir_.string());
  auto inBin = process::LookPath("ffmpeg");
  ASSERT_TRUE(inBin) << inBin.error().message();
  EXPECT_EQ(*inBin, bin + "/ffmpeg");
  ::unsetenv("PATH");
  auto relative = process::LookPath("./ffmpeg");
  ASSERT_TRUE(relative) << relative.error().message();
  EXPECT_EQ(*relative, "./ffmpeg");
  auto ran = process::Run({"./ffmpeg"});
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->out.str(), "ran\n");
}

TEST_F(ProcessTest, ChildInheritsOnlyTheStandardDescriptors) {
  // Opened without O_CLOEXEC, as a library in this process may do behind our back.
  UniqueFd held(::open((dir_ / "held").c_str(), O_WRONLY | O_CREAT, 0600));
  ASSERT_TRUE(held);
  auto s = Script("fds", "find /proc/$$/fd -mindepth 1 -printf '%f -> %l\\n'\n");
  auto r = process::Run({s});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->ok()) << r->err;
  // Lines "FD -> TARGET": above 2 only the shell's own hold on its script.
  std::istringstream in(r->out.str());
  int standard = 0;
  for (std::string line; std::getline(in, line);) {
    size_t arrow = line.find(" -> ");
    ASSERT_NE(arrow, std::string::npos) << line;
    const int fd = std::stoi(line.substr(0, arrow));
    const std::string target = line.substr(arrow + 4);
    if (fd <= 2) {
      ++standard;
      continue;
    }
    EXPECT_EQ(target, s) << "descriptor " << fd << " inherited; held is " << held.get();
  }
  EXPECT_EQ(standard, 3) << r->out.str();
}

TEST_F(ProcessTest, OutOfMemoryWhileCollectingEndsTheChild) {
  if (!ruva::testing::kAddressSpaceLimits) GTEST_SKIP() << "no address-space limit under a sanitizer";
  // A child that writes without end, collected under a limit: the collection runs out of memory.
  // Run must give that back as its error, with the child ended and reaped, rather than throw or
  // wait for a child that blocks on its full pipe.
  auto s = Script("endless", "exec cat /dev/zero\n");
  EXPECT_EXIT(
      {
        ::alarm(30);  // a hang fails the test instead of stalling it
        if (!ruva::testing::LimitAddressSpace(size_t{256} << 20)) ::_exit(3);
        auto r = process::Run({s});
        if (r) ::_exit(4);
        const bool reaped = ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
        fmt::print(stderr, "{}\n", r.error().message());
        ::_exit(reaped ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "^out of memory after [0-9]+ bytes of output\n$");
}

TEST(SignalDescription, GoNames) {
  EXPECT_EQ(SignalDescription(SIGINT), "interrupt");
  EXPECT_EQ(SignalDescription(SIGTERM), "terminated");
}

}  // namespace
}  // namespace ruva::process
