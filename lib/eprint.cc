/*
 * Loops on write(2) until nothing is left, resuming a short write where it stopped.
 */
#include "lib/eprint.h"

#include <unistd.h>

#include <cerrno>

namespace ruva {

void WriteStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace ruva
