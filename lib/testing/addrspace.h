// An address-space limit for a forked copy of a test (a death test), so that an allocation fails
// there the way it does on a machine that runs out of memory.
//
// Thread-safety: for the single-threaded child of a death test.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace ruva::testing {

// The sanitizers reserve terabytes of shadow memory: under them no useful limit exists.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kAddressSpaceLimits = false;
#else
inline constexpr bool kAddressSpaceLimits = true;
#endif

// Limits this process to the address space it maps now and `room` bytes more; child processes
// started afterwards inherit the limit. False when it could not be set.
inline bool LimitAddressSpace(size_t room) {
  size_t pages = 0;
  if (!(std::ifstream("/proc/self/statm") >> pages)) return false;
  const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + room;
  const rlimit lim{limit, limit};
  return ::setrlimit(RLIMIT_AS, &lim) == 0;
}

}  // namespace ruva::testing
