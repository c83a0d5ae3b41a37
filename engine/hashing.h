#pragma once

// MD5 digests of file contents, read once from start to end in 4096-byte chunks.

#include <array>
#include <memory>
#include <string>

#include "engine/platform/platform.h"

namespace quorvel {

using Md5Digest = std::array<unsigned char, 16>;

// 32 lower-case hexadecimal digits.
std::string to_hex(const Md5Digest& digest);

// One digest context, set up once and reused for every file of a walk. Not shared between
// threads.
class FileHasher {
 public:
  FileHasher();
  ~FileHasher();
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;

  // The digest of the file's bytes, or the reason it could not be read.
  Result<Md5Digest> digest(const std::string& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel
