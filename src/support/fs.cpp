/*
 * Wraps POSIX file calls so that failures come back as Result values. WriteFile fills a temporary
 * sibling and renames it over the target, while AppendFile writes in place. The temporary
 * directories form a chain: MakeTempDir works inside ProcessTempDir, which makes its directory
 * with MakeOwnedTempDir, whose names carry the process id that RemoveStaleTempDirs later reads
 * back through ownerOf. The cached process directory is state shared between threads and is
 * guarded by a mutex.
 */
#include "support/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>

namespace corvane {
namespace {

// Takes err as an argument because a close or unlink between the failure and this call may
// overwrite errno. Errors without a case here stay kInternal.
Error errnoError(std::string_view op, const std::string& path, int err) {
  ErrorKind kind = ErrorKind::kInternal;
  if (err == ENOENT) kind = ErrorKind::kNotFound;
  if (err == ENAMETOOLONG) kind = ErrorKind::kInvalid;
  if (err == EISDIR) kind = ErrorKind::kConflict;
  std::string message(op);
  message += " ";
  message += path;
  message += ": ";
  message += std::strerror(err);
  return MakeError(std::move(message), kind);
}

// write may take only part of the data, so the loop drops what was written and goes on with the
// rest; an interrupted call is repeated. The error names no path, which WriteFile adds.
Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeError(std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

constexpr std::string_view kTempPrefix = ".tmp-";
constexpr std::string_view kTempDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kTempDigitCount = 12;

// A fresh name for a temporary file beside `path`, of fixed length whatever the length of the
// file name in `path`, so that any name the file system takes can be written.
std::string tempPathBeside(const std::string& path) {
  // One generator per thread needs no lock. Keeping the directory part of path puts the temporary
  // file beside the target, because rename cannot move a file across file systems.
  static thread_local std::mt19937_64 rng(std::random_device{}());
  std::size_t slash = path.rfind('/');
  std::string s = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  s += kTempPrefix;
  for (std::size_t i = 0; i < kTempDigitCount; ++i) s += kTempDigits[rng() % kTempDigits.size()];
  return s;
}

}  // namespace

bool IsWriteFileTempName(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempDigitCount || !name.starts_with(kTempPrefix)) {
    return false;
  }
  return name.substr(kTempPrefix.size()).find_first_not_of(kTempDigits) == std::string_view::npos;
}

bool IsSinglePathElement(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open", path, errno);
  struct stat st;
  // Opening a directory read-only succeeds on POSIX systems, so it is detected here, before read
  // fails with EISDIR, which errnoError would map to kConflict instead of kInvalid.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return MakeError("read " + path + ": is a directory", ErrorKind::kInvalid);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errnoError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<void> WriteFile(const std::string& path, std::string_view content, unsigned mode) {
  std::string tmp = tempPathBeside(path);
  // O_EXCL makes a name that is already taken an error instead of overwriting that file. The umask
  // can narrow the mode given to open, so fchmod sets it again.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errnoError("open", path, errno);
  ::fchmod(fd, mode);
  Result<void> written = writeAll(fd, content);
  // close can report a write error late, so its result counts, but an earlier error is kept.
  if (::close(fd) != 0 && written) written = MakeError(std::strerror(errno));
  if (!written) {
    ::unlink(tmp.c_str());
    return Wrap("write " + path, written.error());
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return errnoError("rename", path, err);
  }
  return Ok();
}

Result<void> AppendFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return errnoError("open", path, errno);
  ssize_t n;
  // Only an interrupted write is repeated. A partial one is reported, since a second write could
  // land after data appended by another process.
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (n < 0) return errnoError("write", path, err);
  if (static_cast<size_t>(n) != data.size()) return MakeError("write " + path + ": short write");
  return Ok();
}

Result<void> MakeDirs(const std::string& path) {
  if (path.empty()) return MakeError("mkdir: empty path", ErrorKind::kInvalid);
  std::string prefix;
  size_t pos = 0;
  // Creates each ancestor in turn: "a/b/c" tries "a", "a/b" and "a/b/c". The last prefix is the
  // whole path, after which pos passes its size and ends the loop.
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    prefix = path.substr(0, next);
    pos = next + 1;
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return errnoError("mkdir", prefix, errno);
    }
  }
  // EEXIST is accepted above even when the entry is a file, so the final path is checked here.
  if (!IsDirectory(path)) return errnoError("mkdir", path, ENOTDIR);
  return Ok();
}

Result<void> RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return MakeError("remove " + path + ": " + ec.message());
  return Ok();
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return errnoError("open", path, errno);
  std::vector<DirEntry> entries;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.Name = std::string(name);
    struct stat st;
    // Looks at the entry itself, so a link to a directory has IsDir false. An entry that cannot be
    // examined is still listed, with all three flags false.
    if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.IsDir = S_ISDIR(st.st_mode);
      entry.IsRegular = S_ISREG(st.st_mode);
      entry.IsSymlink = S_ISLNK(st.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return entries;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// lstat does not follow links, so a dangling symbolic link exists here, while IsDirectory and
// IsRegularFile give false for it.
bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {

Result<std::string> makeTempDirIn(std::string_view dir, std::string name) {
  std::string pattern = JoinPath(dir, name + "XXXXXX");
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return errnoError("mkdtemp", pattern, errno);
  return std::string(buf.data());
}

// The <pid> of a name "<prefix><pid>-...", or 0 when the name has another shape.
pid_t ownerOf(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  name.remove_prefix(prefix.size());
  std::size_t dash = name.find('-');
  // At most nine digits keeps the number below 2^31. With prefix "corvane-", the name
  // "corvane-123-abc" has its dash at 3 and gives 123.
  if (dash == 0 || dash == std::string_view::npos || dash > 9) return 0;
  pid_t pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return 0;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

}  // namespace

std::string SystemTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
}

Result<std::string> ProcessTempDir() {
  static std::mutex mu;
  static std::string base;  // Guarded by mu: the TMPDIR `dir` was made in.
  static std::string dir;   // Guarded by mu; empty until made.
  // Held while the directory is made, so that concurrent first calls share one directory.
  std::lock_guard<std::mutex> lock(mu);
  // Made anew when TMPDIR changed or the directory was removed meanwhile.
  std::string current = SystemTempDir();
  if (!dir.empty() && base == current && IsDirectory(dir)) return dir;
  Result<std::string> made = MakeOwnedTempDir(current, "corvane-");
  if (!made) return made.error();
  base = std::move(current);
  dir = std::move(*made);
  return dir;
}

Result<std::string> MakeTempDir(std::string_view prefix) {
  Result<std::string> base = ProcessTempDir();
  if (!base) return base.error();
  return makeTempDirIn(*base, std::string(prefix));
}

Result<std::string> MakeOwnedTempDir(std::string_view dir, std::string_view prefix) {
  return makeTempDirIn(dir, std::string(prefix) + std::to_string(::getpid()) + "-");
}

bool IsOwnedTempName(std::string_view name, std::string_view prefix) {
  return ownerOf(name, prefix) > 0;
}

void RemoveStaleTempDirs(const std::string& dir, std::string_view prefix) {
  Result<std::vector<DirEntry>> entries = ListDir(dir);
  if (!entries) return;
  for (const DirEntry& entry : *entries) {
    pid_t owner = ownerOf(entry.Name, prefix);
    if (owner <= 0 || owner == ::getpid()) continue;
    // Signal 0 delivers nothing and only tests the process. ESRCH alone proves that it is gone;
    // EPERM, for one, means it exists under another user.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;  // Running, or not ours to judge.
    (void)RemoveAll(JoinPath(dir, entry.Name));             // What stays is tried again next start.
  }
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // An empty dir gives name alone rather than a path from the root. Slashes already in the pieces
  // are not collapsed.
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace corvane
