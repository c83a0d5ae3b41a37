#pragma once

// MD5 digests of file contents, read once from start to end in 4096-byte chunks.

#include <array>
#include <memory>
#include <string>

#include "engine/error.h"

namespace quorvel {

using Md5Digest = std::array<unsigned char, 16>;

// 32 lower-case hexadecimal digits.
std::string to_hex(const Md5Digest& digest);

// One digest context, set up once and reused for every file of a walk. Not shared between
// threads.
class FileHasher {
 public:
  // A hasher, or the reason MD5 cannot be had (OpenSSL configured to offer only FIPS
  // algorithms, of which MD5 is none).
  static Result<FileHasher> create();
  ~FileHasher();
  FileHasher(FileHasher&&) noexcept;
  FileHasher& operator=(FileHasher&&) noexcept;

  // The digest of the file's bytes, or the reason it could not be read.
  Result<Md5Digest> digest(const std::string& path);

 private:
  struct Impl;
  explicit FileHasher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel
