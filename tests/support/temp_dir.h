#pragma once

// A fresh temporary folder for every test, made the working directory for the test's span so
// that "operations.log" lands inside it. Paths are the engine's texts (UTF-8) written with the
// platform's separator; "/" in a relative path given to these helpers stands for it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with rel, each "/" in rel made the platform's separator.
  std::string operator/(const std::string& rel) const;

 private:
  std::string path_;
};

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  const std::string& root() const { return dir_.path(); }
  std::string path(const std::string& rel) const { return dir_ / rel; }

  // Writes a file (and any missing folders above it) at root()/rel.
  void make_file(const std::string& rel, const std::string& content = "") const;
  void make_dir(const std::string& rel) const;
  void make_symlink(const std::string& target, const std::string& rel) const;
  std::string read(const std::string& rel) const;
  bool exists(const std::string& rel) const;  // an entry of any kind, dangling links too
  // The names directly in root()/rel, sorted.
  std::vector<std::string> names(const std::string& rel = "") const;
  // Every path below root()/rel relative to it, joined by "/", folders with a trailing "/",
  // sorted.
  std::vector<std::string> tree(const std::string& rel = "") const;
  // The lines of root()/operations.log without their line ends (empty when it is missing),
  // decoded from the system's encoding for text files, after checking that each ends in the
  // platform's line end.
  std::vector<std::string> log_lines() const;
  // The log lines with their time stamps cut off, after checking each stamp's form.
  std::vector<std::string> log_messages() const;

 private:
  TempDir dir_;
  std::string old_cwd_;
};

// rel with each "/" made the platform's separator, as paths below a folder are written.
std::string native(std::string rel);

// True when the time stamp of a log line has the form the log writes.
bool is_log_timestamp(const std::string& stamp);

}  // namespace quorvel::testing
