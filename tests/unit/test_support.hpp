// Shared helpers for unit tests: a temporary directory that is kept when a test fails, and
// small file utilities.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace pellor_tessel::testing {

// Creates a fresh directory under TMPDIR; removes it at the end unless the test failed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
// Mode bits (& 07777) of a file, not following links.
unsigned file_mode(const std::string& path);

}  // namespace pellor_tessel::testing
