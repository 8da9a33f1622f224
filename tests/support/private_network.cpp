/*
 * Moves the process into a fresh network namespace and then brings up its loopback interface with
 * one extra address. The order matters: a new namespace starts with loopback down, and the
 * interface calls need the rights gained by entering it. The first failing step ends the work with
 * an error that names it.
 */
#include "support/private_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::testing {

namespace {

// Uses a single write, since the kernel takes an id map in one piece. errno is saved because close
// may change it.
Result<void> writeText(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return MakeError(std::string("open ") + path + ": " + std::strerror(errno));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  int err = errno;
  ::close(fd);
  if (!ok) return MakeError(std::string("write ") + path + ": " + std::strerror(err));
  return Ok();
}

Result<void> unshareNetwork() {
  // Read before unshare: in a new user namespace without a map, both calls return the overflow id.
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWNET) == 0) return Ok();
  int direct = errno;
  // Without the right to make a network namespace, a user namespace grants it inside.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    return MakeError(std::string("unshare: ") + std::strerror(direct) + ", then " +
                     std::strerror(errno));
  }
  // Without privileges, the kernel refuses a gid_map until setgroups is denied.
  if (Result<void> r = writeText("/proc/self/setgroups", "deny"); !r) return r;
  // For uid 1000 this writes "0 1000 1": one id, 1000 outside, is 0 inside.
  if (Result<void> r = writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1"); !r) {
    return r;
  }
  return writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

Result<void> ioctlStep(int fd, unsigned long request, ifreq* ifr, const char* what) {
  if (::ioctl(fd, request, ifr) != 0) {
    return MakeError(std::string(what) + ": " + std::strerror(errno));
  }
  return Ok();
}

Result<void> setUpLoopback() {
  // The socket carries no traffic; it is only a handle for the interface ioctls.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return MakeError(std::string("socket: ") + std::strerror(errno));
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  Result<void> r = ioctlStep(fd, SIOCGIFFLAGS, &lo, "read lo flags");
  lo.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (r) r = ioctlStep(fd, SIOCSIFFLAGS, &lo, "bring lo up");
  ifreq alias{};
  // The alias label adds a second address; setting it on "lo" itself would replace 127.0.0.1.
  std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
  auto* in = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
  in->sin_family = AF_INET;
  ::inet_pton(AF_INET, kPrivateAddress, &in->sin_addr);
  if (r) r = ioctlStep(fd, SIOCSIFADDR, &alias, "add the address");
  ::inet_pton(AF_INET, "255.255.255.0", &in->sin_addr);
  // The address must come first, as it creates the alias that the netmask applies to.
  if (r) r = ioctlStep(fd, SIOCSIFNETMASK, &alias, "set its netmask");
  ::close(fd);
  return r;
}

}  // namespace

Result<void> EnterPrivateNetwork() {
  if (Result<void> r = unshareNetwork(); !r) return r;
  return setUpLoopback();
}

}  // namespace corvane::testing
