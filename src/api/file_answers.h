#pragma once
// Answer bodies made from whole files, kept while their file stays as it was, so that a file read
// again and again (a day's history) is read and written out once per change. Thread-safe.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/result.h"

namespace corvane::api {

class FileAnswers {
 public:
  // What a body is made from: the file's whole content.
  using Render = std::function<std::string(std::string_view content)>;

  // Keeps bodies of at most `budgetBytes` in all, the least recently used given up first, each
  // made of a file unchanged for `settled` when it was read.
  explicit FileAnswers(std::size_t budgetBytes,
                       std::chrono::nanoseconds settled = std::chrono::seconds(1))
      : budget_(budgetBytes), settled_(settled) {}
  FileAnswers(const FileAnswers&) = delete;
  FileAnswers& operator=(const FileAnswers&) = delete;

  // The body `render` makes of the regular file at `path`. The body kept for `path` serves when
  // a stat shows the same file (device, inode, size, modification and change times) as when it
  // was made; otherwise the file is read and rendered anew, and the body kept when the file had
  // not changed for `settled` (a change within the same tick of the file system's clock leaves
  // its times as they were, so a file changed just now is not trusted to show its next change).
  // Fails as ReadFile does: a missing file, a directory, a read error. `render` runs without the
  // lock held.
  Result<std::shared_ptr<const std::string>> Get(const std::string& path, const Render& render);

 private:
  struct Version {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    struct timespec Modified = {};
    struct timespec Changed = {};
    bool operator==(const Version& other) const;
  };
  struct Kept {
    std::string Path;
    Version Of;
    std::shared_ptr<const std::string> Body;
  };

  std::shared_ptr<const std::string> find(const std::string& path, const Version& version);
  void keep(const std::string& path, const Version& version,
            std::shared_ptr<const std::string> body);

  const std::size_t budget_;
  const std::chrono::nanoseconds settled_;
  std::mutex mu_;
  std::list<Kept> kept_;  // Most recently used first. Guarded by mu_.
  std::unordered_map<std::string, std::list<Kept>::iterator> byPath_;  // Guarded by mu_.
  std::size_t bytes_ = 0;                                              // Guarded by mu_.
};

}  // namespace corvane::api
