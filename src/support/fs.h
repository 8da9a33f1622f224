#pragma once
// Whole-file I/O, directory helpers and the single-path-element test. Every whole-file write goes
// through WriteFile, which replaces the file atomically. All functions are thread-safe; concurrent
// writers of one path must be serialised by the caller if the last writer must win.

#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace corvane {

// True when `name` can be joined to a directory as one path element: not empty, not "." or "..",
// no '/' and no NUL byte (the operating system would cut the path at the NUL).
bool IsSinglePathElement(std::string_view name);

// Reads the whole file. A missing file is an error of kind kNotFound; a directory is kInvalid.
Result<std::string> ReadFile(const std::string& path);

// Writes `content` to a temporary file beside `path` (".tmp-" and 12 characters, whatever the
// length of the name) with permission bits `mode` (0644 unless told) and renames it over
// `path`, so readers see the old content or the new, never part of it. The parent must exist.
Result<void> WriteFile(const std::string& path, std::string_view content, unsigned mode = 0644);

// True when `name` has the shape of WriteFile's temporary files: ".tmp-" and 12 characters of
// [0-9a-z]. Such a file outlives its write only when the process was killed during it.
bool IsWriteFileTempName(std::string_view name);

// Appends `data` with one write(2) on a descriptor opened with O_APPEND (created 0644).
Result<void> AppendFile(const std::string& path, std::string_view data);

// Creates `path` and its missing parents with permission bits 0755. An existing directory is
// success; an existing non-directory is an error.
Result<void> MakeDirs(const std::string& path);

// Removes `path` and everything below it; a missing path is success.
Result<void> RemoveAll(const std::string& path);

struct DirEntry {
  std::string Name;
  bool IsDir = false;      // A real directory; a symbolic link never counts.
  bool IsRegular = false;  // A regular file, not a link.
  bool IsSymlink = false;
};

// Lists `path` in ascending byte order of the names, without "." and "..".
Result<std::vector<DirEntry>> ListDir(const std::string& path);

// True when `path` names a directory (symbolic links are followed) / a regular file.
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
bool PathExists(const std::string& path);

// Creates a fresh directory "<tmp>/<prefix>XXXXXX" with permission bits 0700, where <tmp> is
// this process's own temporary directory (ProcessTempDir). Returns its path.
Result<std::string> MakeTempDir(std::string_view prefix);

// The temporary directory of this process, "<TMPDIR or /tmp>/corvane-<pid>-XXXXXX" (0700), made
// at the first call; later calls return the same path while TMPDIR stays and the directory is
// there. What a killed process leaves there
// is removed by the next start (RemoveStaleTempDirs).
Result<std::string> ProcessTempDir();
// TMPDIR, or /tmp when it is unset or empty.
std::string SystemTempDir();

// Creates a fresh directory "<dir>/<prefix><pid>-XXXXXX" with permission bits 0700, <pid> being
// this process's id. Returns its path.
Result<std::string> MakeOwnedTempDir(std::string_view dir, std::string_view prefix);
// Removes, with everything below it, every entry "<prefix><pid>-..." of `dir` whose <pid> is
// not a running process: the leftovers of a killed process. Failures are ignored.
void RemoveStaleTempDirs(const std::string& dir, std::string_view prefix);
// True when `name` has the shape MakeOwnedTempDir gives names with `prefix`.
bool IsOwnedTempName(std::string_view name, std::string_view prefix);

// Joins two path pieces with one '/'.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace corvane
