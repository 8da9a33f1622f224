#pragma once
// A file descriptor closed on every way out of a scope, shared by the package copy and the ZIP
// extraction.

#include <unistd.h>

namespace corvane::hub {

// Closes the descriptor when it goes out of scope; a failure to close is ignored there.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  // Closes now and reports the failure (a deferred write error shows here).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

}  // namespace corvane::hub
