// Running git as a child process: an argv vector through posix_spawnp, never a shell.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hub/installer.h"

extern char** environ;

namespace corvane::hub {
namespace {

bool hasName(const char* entry, std::string_view name) {
  return std::strncmp(entry, name.data(), name.size()) == 0 && entry[name.size()] == '=';
}

// The server's environment with prompts turned off: git must fail, not wait for a terminal, when
// a repository asks for credentials or ssh asks to confirm a host key.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  bool sshCommandSet = false;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (hasName(*entry, "GIT_TERMINAL_PROMPT")) continue;
    if (hasName(*entry, "GIT_SSH_COMMAND")) sshCommandSet = true;
    env.emplace_back(*entry);
  }
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  if (!sshCommandSet) env.emplace_back("GIT_SSH_COMMAND=ssh -o BatchMode=yes");
  return env;
}

std::string describeStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    return "signal: " + std::string(name != nullptr ? name : std::to_string(WTERMSIG(status)));
  }
  return "unexpected wait status " + std::to_string(status);
}

// Owns the spawn settings: standard input from /dev/null, every descriptor above standard error
// closed (the server's sockets must not live on in git or ssh), signals unblocked and SIGPIPE at
// its default action.
class SpawnSettings {
 public:
  SpawnSettings() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  // `errorFd` becomes the child's standard error.
  int Prepare(int errorFd) {
    if (int rc = ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) {
      return rc;
    }
    if (int rc = ::posix_spawn_file_actions_adddup2(&actions_, errorFd, 2)) return rc;
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return rc;
    sigset_t none;
    sigset_t pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &pipe)) return rc;
    return ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Closes a descriptor once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Reads `fd` to its end (every writer gone: git and the helpers it started) and returns git's
// last "fatal:" or "error:" line of at most the last few KiB, or else its last line that holds
// more than white space. git ends a failed clone with advice ("and the repository exists."):
// the last fatal line is the one that says what went wrong.
std::string lastErrorLine(int fd) {
  constexpr size_t kKeep = 8 * 1024;
  std::string tail;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    tail.append(buf, static_cast<size_t>(n));
    if (tail.size() > 2 * kKeep) tail.erase(0, tail.size() - kKeep);
  }
  std::string last;
  std::string lastFatal;
  size_t start = 0;
  while (start < tail.size()) {
    size_t end = tail.find('\n', start);
    if (end == std::string::npos) end = tail.size();
    std::string line = tail.substr(start, end - start);
    start = end + 1;
    // Progress lines are rewritten in place with carriage returns: keep what was written last.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (size_t cr = line.rfind('\r'); cr != std::string::npos) line.erase(0, cr + 1);
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (line.starts_with("fatal:") || line.starts_with("error:")) lastFatal = line;
    last = std::move(line);
  }
  return lastFatal.empty() ? last : lastFatal;
}

}  // namespace

Result<void> gitClone(const std::string& url, const std::string& dir) {
  // An argument ends at its first NUL byte: git would be given another URL than this one.
  if (url.find('\0') != std::string::npos) {
    return MakeError("start git: the URL holds a NUL byte", ErrorKind::kInvalid);
  }
  std::vector<std::string> env = childEnvironment();
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string args[] = {"git", "clone", "--depth=1", "--", url, dir};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // git's standard error comes back through a pipe: its last line says why a clone failed.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return MakeError("prepare git: " + std::string(strerror(errno)));
  Fd errorRead(fds[0]);
  Fd errorWrite(fds[1]);
  SpawnSettings settings;
  if (int rc = settings.Prepare(errorWrite.Get())) {
    return MakeError("prepare git: " + std::string(strerror(rc)));
  }
  pid_t pid;
  int rc =
      ::posix_spawnp(&pid, "git", settings.Actions(), settings.Attr(), argv.data(), envp.data());
  if (rc == ENOENT) return MakeError("git: program not found on the search path (PATH)");
  if (rc != 0) return MakeError("start git: " + std::string(strerror(rc)));
  errorWrite.Close();
  const std::string lastLine = lastErrorLine(errorRead.Get());

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return MakeError("wait for git: " + std::string(strerror(errno)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  // The URL and git's words, without any password either holds.
  std::string message = withoutUserInfo(url) + ": " + describeStatus(status);
  if (!lastLine.empty()) message += ": " + scrubUserInfo(lastLine);
  return MakeError(std::move(message));
}

}  // namespace corvane::hub
