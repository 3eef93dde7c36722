#include <sys/wait.h>

#include "pipeline/testutil.h"

namespace ruva::pipeline {
namespace {

using testing::TempDir;
using testing::WriteFile;

// Runs the tree's tests from inside it, so that relative given paths can be checked.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    old_ = buf;
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // searchable by the unprivileged check
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    for (const char* f : {"d/a.wav", "d/b.WAV", "d/c.Wav", "d/d.wave", "d/e.wav.bak", "d/f.mp3", "d/g",
                          "d/.noise.wav", "d/.wav", "d/.hidden/i.wav", "d/j.wav/x.wav", "d/B.wav",
                          "other/o.wav", "other/t.txt", "d-x.wav", "notes.txt", ".noise.wav"}) {
      WriteFile(f, "x");
    }
    std::filesystem::create_directories("d/empty");
    Link("../other/t.txt", "d/k.wav");
    Link("nowhere", "d/dangling.wav");
    Link("../other", "d/linked");  // a directory reached only through a link: not visited
    Link("other", "dirlink");
    Link("other", "dirlink.wav");
    Link("nowhere", "dangle");
  }
  void TearDown() override { ASSERT_EQ(::chdir(old_.c_str()), 0); }

  static void Link(const char* target, const char* name) { ASSERT_EQ(::symlink(target, name), 0) << name; }

  TempDir dir_;
  std::string old_;
};

std::string Show(const Result<std::vector<std::string>>& r) {
  if (!r) return "error: " + r.error().message();
  std::string s;
  for (const auto& p : *r) s += p + "\n";
  return s;
}

TEST_F(Discovery, WalksAndSortsByBytes) {
  EXPECT_EQ(Show(FindWavs({"d"})),
            "d/.hidden/i.wav\nd/B.wav\nd/a.wav\nd/b.WAV\nd/c.Wav\nd/dangling.wav\nd/j.wav/x.wav\nd/k.wav\n");

  // Given files stay as given whatever their names; walked paths are cleaned; duplicates stay.
  EXPECT_EQ(Show(FindWavs({"./d/", "d-x.wav", "notes.txt", ".noise.wav", "dirlink", "dirlink.wav", "other",
                           "./d/a.wav", "d/a.wav", "d/empty"})),
            "./d/a.wav\n"
            ".noise.wav\n"
            "d-x.wav\n"  // '-' sorts before '/'
            "d/.hidden/i.wav\nd/B.wav\nd/a.wav\nd/a.wav\nd/b.WAV\nd/c.Wav\nd/dangling.wav\nd/j.wav/x.wav\n"
            "d/k.wav\n"
            "dirlink.wav\n"  // a given link to a directory counts only by its own name
            "notes.txt\n"
            "other/o.wav\n");
}

TEST_F(Discovery, Failures) {
  struct Case {
    std::vector<std::string> given;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"d", "dangle"}, "error: stat dangle: No such file or directory"},
      {{"nope", "d"}, "error: stat nope: No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(FindWavs(c.given)), c.want);
}

// Runs fn as an unprivileged user when the tests run as root, who could read any directory.
std::string Unprivileged(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? fn() : "setuid failed";
    [[maybe_unused]] ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(Discovery, UnreadableDirectoryStopsDiscovery) {
  WriteFile("u/a.wav", "x");
  WriteFile("u/locked/b.wav", "x");
  ASSERT_EQ(::chmod("u/locked", 0), 0);
  EXPECT_EQ(Unprivileged([] { return Show(FindWavs({"d", "u"})); }), "error: open u/locked: Permission denied");
  EXPECT_EQ(Unprivileged([] { return Show(FindWavs({"u/locked/b.wav"})); }),
            "error: stat u/locked/b.wav: Permission denied");
  ::chmod("u/locked", 0755);
}

}  // namespace
}  // namespace ruva::pipeline
