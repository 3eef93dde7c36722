// RAII owner of a file descriptor, and the standard descriptors of a process.
//
// Thread-safety: a UniqueFd is owned by one task at a time. OpenStandardDescriptors must run
// before any other thread exists.
#pragma once

#include <unistd.h>

#include <utility>

namespace ruva {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open, so that no file opened
// later takes one of their numbers and receives what is written to standard output or error.
// False when one of them cannot be opened.
bool OpenStandardDescriptors();

}  // namespace ruva
