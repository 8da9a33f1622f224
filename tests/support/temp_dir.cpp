/*
 * Keeps a test's files under one fresh directory that lives as long as the object. The other
 * methods resolve their relative paths through Join.
 */
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include "support/fs.h"

namespace corvane::testing {

TempDir::TempDir() {
  Result<std::string> dir = MakeTempDir("corvane-test-");
  if (!dir) {
    // ADD_FAILURE because the ASSERT macros cannot be used in a constructor; path_ stays empty,
    // and the destructor then removes nothing.
    ADD_FAILURE() << dir.error().Message;
    return;
  }
  path_ = *dir;
}

TempDir::~TempDir() {
  if (!path_.empty()) (void)RemoveAll(path_);
}

std::string TempDir::Join(std::string_view relative) const { return JoinPath(path_, relative); }

void TempDir::Write(std::string_view relative, std::string_view content) const {
  std::string path = Join(relative);
  size_t slash = path.rfind('/');
  Result<void> made = MakeDirs(path.substr(0, slash));
  // A failed ASSERT_TRUE returns from Write, before the file is written.
  ASSERT_TRUE(made) << made.error().Message;
  Result<void> written = WriteFile(path, content);
  ASSERT_TRUE(written) << written.error().Message;
}

std::string TempDir::Read(std::string_view relative) const {
  Result<std::string> content = ReadFile(Join(relative));
  return content ? *content : std::string("<missing>");
}

void TempDir::MakeDir(std::string_view relative) const {
  Result<void> made = MakeDirs(Join(relative));
  ASSERT_TRUE(made) << made.error().Message;
}

}  // namespace corvane::testing
