#pragma once
// Helpers for the installer's tests: ZIP archives written with libzip, environment variables set
// for one scope, commands run from an argv vector, and a listing of a whole tree.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "hub/team.h"
#include "support/fs.h"

extern char** environ;

namespace corvane::hub {

// Shows a record readably in test failures.
inline void PrintTo(const Team& team, std::ostream* os) { *os << teamYAML(team); }

}  // namespace corvane::hub

namespace corvane::testing {

// One entry of a test archive.
struct ZipEntry {
  std::string Name;
  std::string Data = "";
  bool Dir = false;
  std::optional<unsigned> UnixMode = std::nullopt;  // Full st_mode, file type included.
  std::optional<unsigned> DosAttributes = std::nullopt;
  bool Stored = false;              // Uncompressed, so tests can find and change its bytes.
  unsigned Opsys = ZIP_OPSYS_UNIX;  // The system that UnixMode is recorded for.
  bool LegacyName = false;          // Name bytes stored as given, without the UTF-8 flag.
};

// Writes `entries` as a ZIP archive at `path`, in order.
inline void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(archive, nullptr) << "zip_open " << code;
  for (const ZipEntry& entry : entries) {
    zip_int64_t index;
    const zip_flags_t nameFlags = entry.LegacyName ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_UTF_8;
    if (entry.Dir) {
      index = zip_dir_add(archive, entry.Name.c_str(), nameFlags);
    } else {
      zip_source_t* source = zip_source_buffer(archive, entry.Data.data(), entry.Data.size(), 0);
      ASSERT_NE(source, nullptr);
      index = zip_file_add(archive, entry.Name.c_str(), source, nameFlags);
      if (index < 0) zip_source_free(source);
    }
    ASSERT_GE(index, 0) << entry.Name << ": " << zip_strerror(archive);
    auto i = static_cast<zip_uint64_t>(index);
    if (entry.UnixMode) {
      ASSERT_EQ(zip_file_set_external_attributes(archive, i, 0, entry.Opsys, *entry.UnixMode << 16),
                0);
    }
    if (entry.DosAttributes) {
      ASSERT_EQ(
          zip_file_set_external_attributes(archive, i, 0, ZIP_OPSYS_DOS, *entry.DosAttributes), 0);
    }
    if (entry.Stored) {
      ASSERT_EQ(zip_set_file_compression(archive, i, ZIP_CM_STORE, 0), 0);
    }
  }
  ASSERT_EQ(zip_close(archive), 0) << zip_strerror(archive);
}

// Sets (or, with nullopt, unsets) one environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Runs `argv` (looked up on PATH) with its output discarded; returns its exit status, or -1.
inline int RunCommand(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every path below `root`, relative to it, in byte order; directories end in "/", symbolic links
// in "@".
inline std::vector<std::string> ListTree(const std::string& root, const std::string& prefix = "") {
  std::vector<std::string> out;
  Result<std::vector<DirEntry>> entries = ListDir(prefix.empty() ? root : JoinPath(root, prefix));
  if (!entries) return out;
  for (const DirEntry& entry : *entries) {
    std::string rel = prefix.empty() ? entry.Name : prefix + "/" + entry.Name;
    if (entry.IsDir) {
      out.push_back(rel + "/");
      for (std::string& sub : ListTree(root, rel)) out.push_back(std::move(sub));
    } else {
      out.push_back(entry.IsSymlink ? rel + "@" : rel);
    }
  }
  return out;
}

// The permission bits of `path` (not following a link), or -1.
inline int ModeOf(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace corvane::testing
