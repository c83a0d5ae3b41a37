/*
 * Makes reproducible file contents, puts them on disk, and later lists what a folder tree holds.
 * census reads each regular file back whole through read_file and keeps only its fingerprint, to
 * be compared with the fingerprint of the expected bytes. No state is kept between calls, and a
 * file that cannot be opened ends the whole census with an exception.
 */
#include "tests/support/census.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace fs = std::filesystem;

namespace quorvel::testing {

std::string make_content(std::uint64_t key, std::size_t size) {
  std::string out = "quorvel-file-" + std::to_string(key) + "\n";
  const std::size_t head = out.size();
  // The header line is never cut: key 7 with size 0 still gives its 15 bytes.
  out.resize(std::max(size, head));
  // Xorshift never leaves zero, so the + 1 lets key 0 start from 1.
  std::uint64_t x = key * 0x9E3779B97F4A7C15ull + 1;
  // Eight bytes at a time: the sanitizer builds pay for every access.
  for (std::size_t i = head; i < out.size(); i += sizeof x) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;  // xorshift64
    std::memcpy(out.data() + i, &x, std::min(sizeof x, out.size() - i));
  }
  return out;
}

std::uint64_t fingerprint(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull ^ bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, sizeof w);
    h = (h ^ w) * 0x100000001b3ull;
    h ^= h >> 29;
  }
  // The tail goes in byte by byte: of 20 bytes, two words above and four here.
  for (; i < bytes.size(); ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 0x100000001b3ull;
  return h;
}

void write_file(const std::string& path, std::string_view bytes) {
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) fs::create_directories(parent);
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write failure shows in the check below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<FoundFile> census(const std::string& root) {
  std::vector<FoundFile> out;
  const auto options = fs::directory_options::follow_directory_symlink;
  for (auto it = fs::recursive_directory_iterator(root, options); it != fs::end(it); ++it) {
    if (!it->is_regular_file()) continue;
    FoundFile found{it->path().lexically_relative(root).string(),
                    fingerprint(read_file(it->path()))};
    struct stat st;
    // stat follows links, so a linked file reports its target's identity; on failure the three
    // fields stay 0.
    if (::stat(it->path().c_str(), &st) == 0) {
      found.device = st.st_dev;
      found.inode = st.st_ino;
      found.links = st.st_nlink;
    }
    out.push_back(std::move(found));
  }
  std::sort(out.begin(), out.end(),
            [](const FoundFile& a, const FoundFile& b) { return a.rel < b.rel; });
  return out;
}

}  // namespace quorvel::testing
