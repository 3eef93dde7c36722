#include "lib/fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <set>

namespace ruva {
namespace {

// Runs body in a child process and returns its exit status: descriptors 0 to 2 of the test
// itself are left as they are.
int InChild(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

long OpenDescriptors() {
  auto it = std::filesystem::directory_iterator("/proc/self/fd");
  return std::distance(it, std::filesystem::directory_iterator());
}

bool IsDevNull(int fd) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat("/dev/null", &b) == 0 && a.st_rdev == b.st_rdev && S_ISCHR(a.st_mode);
}

TEST(StandardDescriptors, ClosedOnesGetTheNullDeviceAndOpenOnesStay) {
  const std::set<int> cases[] = {{}, {0}, {1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}};
  for (const auto& closed : cases) {
    int status = InChild([&] {
      // Each open one is a pipe, so that it is told apart from the null device.
      int p[2];
      if (::pipe(p) != 0) return 10;
      for (int fd = 0; fd <= 2; ++fd) {
        if (closed.contains(fd))
          ::close(fd);
        else if (::dup2(fd == 0 ? p[0] : p[1], fd) < 0)
          return 11;
      }
      for (int fd : p)
        if (fd > 2) ::close(fd);
      const long before = OpenDescriptors();
      if (!OpenStandardDescriptors()) return 12;
      for (int fd = 0; fd <= 2; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return 20 + fd;
        if (closed.contains(fd) != IsDevNull(fd)) return 30 + fd;
        if (!closed.contains(fd) && !S_ISFIFO(st.st_mode)) return 40 + fd;
      }
      // Nothing else was left open.
      return OpenDescriptors() == before + static_cast<long>(closed.size()) ? 0 : 50;
    });
    EXPECT_EQ(status, 0) << "closed: " << closed.size() << " starting with " << (closed.empty() ? -1 : *closed.begin());
  }
}

TEST(StandardDescriptors, FailsWhenTheNullDeviceCannotBeOpened) {
  int status = InChild([] {
    ::close(0);
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) return 10;
    return OpenStandardDescriptors() ? 1 : 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace ruva
