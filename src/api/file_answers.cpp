/*
 * Serves a rendered body for a path, from memory when the file's version still matches. Get opens
 * and stats the file, asks find for a body, and on a miss reads, renders and hands the result to
 * keep. The list holds the bodies in order of use and the map points into it, so both change
 * together under the lock. Two threads that miss at once both render, and the later keep replaces
 * the earlier body.
 */
#include "api/file_answers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::api {
namespace {

std::chrono::nanoseconds sinceEpoch(const struct timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

Error readError(const char* what, const std::string& path, int err) {
  return MakeError(std::string(what) + " " + path + ": " + std::strerror(err),
                   err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kInternal);
}

}  // namespace

bool FileAnswers::Version::operator==(const Version& other) const {
  return Device == other.Device && Inode == other.Inode && Size == other.Size &&
         sameTime(Modified, other.Modified) && sameTime(Changed, other.Changed);
}

Result<std::shared_ptr<const std::string>> FileAnswers::Get(const std::string& path,
                                                            const Render& render) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return readError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return readError("stat", path, err);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return MakeError("read " + path + ": is a directory", ErrorKind::kInvalid);
  }
  // Taken from the open descriptor, so it describes the very file read below even if the path is
  // replaced meanwhile.
  Version version{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  if (std::shared_ptr<const std::string> body = find(path, version)) {
    ::close(fd);
    return body;
  }
  std::string content;
  if (S_ISREG(st.st_mode)) content.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return readError("read", path, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto body = std::make_shared<const std::string>(render(content));
  // Kept only when what was read is the version stat saw, and that version has settled.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // With a settled_ of 1 s and a change at 10.0, a clock of 10.5 keeps nothing, 11.2 does.
  const bool settled =
      sinceEpoch(st.st_ctim) + settled_ < now && sinceEpoch(st.st_mtim) + settled_ < now;
  // A file that grew from 100 to 120 bytes during the read is answered but not kept.
  if (S_ISREG(st.st_mode) && settled && content.size() == static_cast<std::size_t>(st.st_size)) {
    keep(path, version, body);
  }
  return body;
}

std::shared_ptr<const std::string> FileAnswers::find(const std::string& path,
                                                     const Version& version) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byPath_.find(path);
  if (it == byPath_.end() || !(it->second->Of == version)) return nullptr;
  // Splicing moves the node without invalidating the iterator the map holds.
  kept_.splice(kept_.begin(), kept_, it->second);
  return it->second->Body;
}

void FileAnswers::keep(const std::string& path, const Version& version,
                       std::shared_ptr<const std::string> body) {
  const std::size_t size = body->size();
  if (size > budget_) return;
  std::lock_guard<std::mutex> lock(mu_);
  // A second node for the path would, once evicted, erase the map entry of the newer one.
  if (auto it = byPath_.find(path); it != byPath_.end()) {
    bytes_ -= it->second->Body->size();
    kept_.erase(it->second);
    byPath_.erase(it);
  }
  // With a budget of 100, 90 bytes held and 30 coming, bodies go from the back until at most 70
  // remain.
  while (!kept_.empty() && bytes_ + size > budget_) {
    bytes_ -= kept_.back().Body->size();
    byPath_.erase(kept_.back().Path);
    kept_.pop_back();
  }
  kept_.push_front(Kept{path, version, std::move(body)});
  byPath_[path] = kept_.begin();
  bytes_ += size;
}

}  // namespace corvane::api
