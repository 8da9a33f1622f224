#pragma once
// Ports on 127.0.0.1 that never answer: one where nothing listens, so connections to it are
// refused, and one whose connections are never accepted, so they never open, for as long as the
// object lives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace corvane::testing {

// Binds `fd` to a free port of 127.0.0.1; its address.
inline sockaddr_in BindLoopback(int fd) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return address;
}

class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    port_ = ntohs(BindLoopback(fd_).sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>/v1".
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port that listens with a full backlog: one connection waits in it, never accepted, so the
// handshake of every further connection goes unanswered (its SYN is dropped) until it times out.
class SilentPort {
 public:
  SilentPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = BindLoopback(listener_);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 0);  // Room for one connection waiting to be accepted.
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(filler_, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  }
  ~SilentPort() {
    ::close(filler_);
    ::close(listener_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>/v1".
  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

}  // namespace corvane::testing
