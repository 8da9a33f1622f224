#pragma once
// A unique temporary directory for one test, removed with everything below it when destroyed.

#include <string>
#include <string_view>

namespace corvane::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

  // Returns Path() joined with `relative`.
  std::string Join(std::string_view relative) const;

  // Writes `content` to `relative`, creating missing parent directories. Aborts the test on
  // failure.
  void Write(std::string_view relative, std::string_view content) const;

  // Reads `relative`; returns "<missing>" when it cannot be read.
  std::string Read(std::string_view relative) const;

  // Creates the directory `relative` with its parents.
  void MakeDir(std::string_view relative) const;

 private:
  std::string path_;
};

}  // namespace corvane::testing
