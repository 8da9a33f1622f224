// Copying a package tree into the data directories: regular files and directories only, files
// streamed rather than read whole, every file 0644 and every directory 0755.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hub/fd_closer.h"
#include "hub/installer.h"
#include "support/fs.h"

namespace corvane::hub {
namespace {

Error errnoError(std::string_view what, const std::string& path, int err) {
  return MakeError(std::string(what) + " " + path + ": " + std::strerror(err));
}

Result<void> pump(int in, int out, const std::string& src, const std::string& dst) {
  std::vector<char> buffer(64 * 1024);
  while (true) {
    ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errnoError("read", src, errno);
    if (n == 0) return Ok();
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errnoError("write", dst, errno);
      done += w;
    }
  }
}

// Streams `src` into a fresh file beside `dst` and renames it over `dst`, so that a reader of
// `dst` (an agent being loaded) sees the old content or the new, never part of it.
Result<void> copyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errnoError("open", src, errno);
  FdCloser closeIn(in);
  std::string tmp = dst + ".copy-XXXXXX";
  int out = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) return errnoError("create", dst, errno);
  FdCloser closeOut(out);
  Result<void> copied = Ok();
  if (::fchmod(out, 0644) != 0) copied = errnoError("chmod", dst, errno);
  if (copied) copied = pump(in, out, src, dst);
  if (closeOut.Close() != 0 && copied) copied = errnoError("write", dst, errno);
  if (copied && ::rename(tmp.c_str(), dst.c_str()) != 0) copied = errnoError("rename", dst, errno);
  if (!copied) ::unlink(tmp.c_str());
  return copied;
}

}  // namespace

Result<void> copyDir(const std::string& src, const std::string& dst) {
  if (!PathExists(src)) return Ok();
  (void)MakeDirs(dst);  // A file that cannot be written below it reports the failure.
  Result<std::vector<DirEntry>> entries = ListDir(src);
  if (!entries) return entries.error();
  for (const DirEntry& entry : *entries) {
    std::string from = JoinPath(src, entry.Name);
    std::string to = JoinPath(dst, entry.Name);
    if (entry.IsDir) {
      Result<void> copied = copyDir(from, to);
      if (!copied) return copied;
    } else if (entry.IsRegular) {
      Result<void> copied = copyFile(from, to);
      if (!copied) return copied;
    }
    // Anything else, a symbolic link in particular, is neither followed nor copied.
  }
  return Ok();
}

}  // namespace corvane::hub
