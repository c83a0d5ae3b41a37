#pragma once

// Files that can be told apart after any failure: content that depends on a key alone, and a
// census of what a folder holds, so that a test can say which file was lost, cut short, or left
// in two places. No test framework in here.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::testing {

// Bytes that depend on key alone, so that any file found later can be matched with the file it
// came from; a partial copy matches nothing.
std::string make_content(std::uint64_t key, std::size_t size);
// A 64-bit hash of the bytes and their length: enough to tell a few hundred contents and
// their truncations apart.
std::uint64_t fingerprint(std::string_view bytes);

// Writes a file, making any missing folders above it.
void write_file(const std::string& path, std::string_view bytes);
// A file's bytes; throws std::runtime_error when it cannot be read.
std::string read_file(const std::string& path);

struct FoundFile {
  std::string rel;  // below the census root, "/"-separated
  std::uint64_t print;
  // Which file it is, and how many names it has: two entries of one file share device and
  // inode, and a name outside the census shows in links alone.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t links = 0;
};
// Every regular file below root, hidden ones too, entering linked folders (category folders
// that lead to another file system), in sorted order.
std::vector<FoundFile> census(const std::string& root);

}  // namespace quorvel::testing
