#include "lib/fd.h"

#include <fcntl.h>

#include <cerrno>

namespace ruva {

bool OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open takes the lowest free number, and every one below fd is open by now.
    int got;
    do {
      got = ::open("/dev/null", O_RDWR);
    } while (got < 0 && errno == EINTR);
    if (got == fd) continue;
    if (got >= 0) ::close(got);
    return false;
  }
  return true;
}

}  // namespace ruva
