/*
 * Builds the folder trees that the timed runs work on. Each builder makes the root folders first,
 * then writes every file into all copies before it goes on to the next file, which keeps the
 * creation order the same in each copy. Random choices come from SplitMix with fixed seeds, so
 * adding, dropping or reordering a single draw changes the fixture from that point on.
 * make_content_tree settles all seeds and sizes before it writes, and can so count the duplicates
 * without reading a file back. A folder or file that cannot be made ends the build with a
 * runtime_error.
 */
#include "bench/fixtures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string_view>

namespace quorvel::bench {
namespace {

// A small, fast generator whose stream is the same on every run.
class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}
  // Each step of the mix can be undone, so different seeds always give a different first word.
  // make_content_tree counts on this: files of 8 bytes or more with different seeds cannot be
  // equal.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The top 53 bits fill a double's mantissa exactly, giving a value from 0 up to but not
  // including 1.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // n must not be 0. The remainder favours low values very slightly, which does not matter for the
  // small n used here.
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_;
};

// Reads errno, so call it before anything else can change it.
[[noreturn]] void fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// One write may take fewer bytes than asked, so the loop goes on from where it stopped. With size
// 0 it makes no call and the file stays empty.
void write_all(int fd, const char* data, std::size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", path);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Writes the same bytes under name in every copy.
void write_file(const std::vector<std::string>& copies, const std::string& rel,
                std::string_view content) {
  for (const std::string& root : copies) {
    const std::string path = root + "/" + rel;
    // O_EXCL makes a name left over from an earlier fixture an error instead of silently reusing
    // the file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail("create", path);
    write_all(fd, content.data(), content.size(), path);
    ::close(fd);
  }
}

void make_dir_in_copies(const std::vector<std::string>& copies, const std::string& rel) {
  for (const std::string& root : copies) make_dirs(root + "/" + rel);
}

// A name such as "IMG_004711.jpg" or "Scan 2023-04 page 17.PDF": a realistic spread of
// lengths and extensions, unique through n.
std::string photo_name(int n) {
  static constexpr std::array<const char*, 6> kForms = {
      "IMG_%06d.jpg",        "DSC%06d.JPG",    "Scan 2023-04 page %d.pdf",
      "holiday clip %d.mp4", "notes-%06d.txt", "voice memo %d.m4a"};
  char buf[64];
  // n picks the form as well as the number: 7 % 6 is 1, so n = 7 gives "DSC000007.JPG".
  std::snprintf(buf, sizeof buf, kForms[static_cast<std::size_t>(n) % kForms.size()], n);
  return buf;
}

}  // namespace

void make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw std::runtime_error("mkdir " + path + ": " + ec.message());
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  // The error is dropped, whatever it is; a file that stays behind shows up when write_file is
  // asked to create the same name again.
  std::filesystem::remove_all(path, ec);
}

void make_flat_folder(const std::vector<std::string>& copies, int files, std::size_t bytes) {
  for (const std::string& root : copies) make_dirs(root);
  const std::string content(bytes, 'x');
  for (int i = 0; i < files; ++i) write_file(copies, photo_name(i), content);
}

void make_deep_tree(const std::vector<std::string>& copies, int files, int folders) {
  for (const std::string& root : copies) make_dirs(root);
  constexpr int kTop = 10;
  // For 1,000 folders this is 99, and 10 * (1 + 99) makes 1,000 again.
  const int per_top = folders / kTop - 1;  // each top folder counts itself too
  std::vector<std::string> all;
  for (int t = 0; t < kTop; ++t) {
    char top[32];
    std::snprintf(top, sizeof top, "album %02d", t);
    all.emplace_back(top);
    make_dir_in_copies(copies, top);
    for (int s = 0; s < per_top; ++s) {
      char sub[64];
      std::snprintf(sub, sizeof sub, "%s/day %03d", top, s);
      all.emplace_back(sub);
      make_dir_in_copies(copies, sub);
    }
  }
  // The division drops any remainder, so files must be a multiple of the folder count to come out
  // exactly: 100,000 over 1,000 gives 100 each.
  const int per_folder = files / static_cast<int>(all.size());
  int n = 0;
  for (const std::string& folder : all) {
    // n runs on across folders, so no name occurs twice in the whole tree.
    for (int i = 0; i < per_folder; ++i, ++n) {
      write_file(copies, folder + "/" + photo_name(n), {});
    }
  }
}

void make_mixed_types(const std::vector<std::string>& copies, int files, std::size_t bytes) {
  const std::string content(bytes, 'x');
  static constexpr std::array<const char*, 25> kListed = {
      ".jpg",  ".jpeg", ".png", ".gif", ".bmp", ".svg", ".pdf", ".doc", ".docx",
      ".txt",  ".rtf",  ".mp4", ".avi", ".mkv", ".mov", ".wmv", ".mp3", ".wav",
      ".flac", ".aac",  ".zip", ".rar", ".7z",  ".tar", ".gz"};
  static constexpr std::array<const char*, 8> kUnknown = {".xyz", ".tgz", ".md", ".json",
                                                          ".csv", ".log", ".py", ".m4a"};
  for (const std::string& root : copies) make_dirs(root);
  SplitMix rng(4);
  for (int i = 0; i < files; ++i) {
    char name[64];
    const double u = rng.uniform();
    if (u < 0.70) {
      std::string ext = kListed[rng.below(kListed.size())];
      if (rng.below(5) == 0) {  // "photo.JPG", "report.Docx"
        // Starts after the dot and moves one or two letters at a time: ".jpg" becomes ".JpG" with
        // a step of two, ".JPG" with steps of one.
        for (std::size_t c = 1; c < ext.size(); c += 1 + rng.below(2)) {
          ext[c] = static_cast<char>(std::toupper(static_cast<unsigned char>(ext[c])));
        }
      }
      std::snprintf(name, sizeof name, "file %06d%s", i, ext.c_str());
    } else if (u < 0.90) {
      std::snprintf(name, sizeof name, "data_%06d%s", i, kUnknown[rng.below(kUnknown.size())]);
    } else if (u < 0.98) {
      std::snprintf(name, sizeof name, "README_%06d", i);
    } else {
      std::snprintf(name, sizeof name, ".config_%06d", i);  // organize takes dot files too
    }
    write_file(copies, name, content);
  }
}

ContentTree make_content_tree(const std::vector<std::string>& copies, int files) {
  constexpr std::uint64_t kMaxSize = 4u << 20;
  constexpr int kTop = 20;
  constexpr int kSub = 10;
  for (const std::string& root : copies) make_dirs(root);
  std::vector<std::string> folders;
  for (int t = 0; t < kTop; ++t) {
    for (int s = 0; s < kSub; ++s) {
      char rel[48];
      std::snprintf(rel, sizeof rel, "set %02d/roll %02d", t, s);
      folders.emplace_back(rel);
      make_dir_in_copies(copies, rel);
    }
  }

  // Sizes: 1% empty, most under 64 KiB, a seventh up to 1 MiB and a few large ones; the
  // first file holds the largest size exactly.
  struct Content {
    std::uint64_t seed, size;
  };
  SplitMix rng(15);
  const auto log_uniform = [&rng](double lo, double hi) {
    // Spreads sizes evenly over their logarithm, so each doubling is equally likely: between 16
    // and 65,536 a draw of 0.5 gives about 1,024. lo must be above 0.
    return static_cast<std::uint64_t>(std::exp(std::log(lo) + rng.uniform() * std::log(hi / lo)));
  };
  std::vector<Content> contents;
  contents.reserve(static_cast<std::size_t>(files));
  ContentTree tree;
  tree.files = files;
  for (int i = 0; i < files; ++i) {
    // Seeds start at 1, which leaves the key {0, 0} below free for empty files.
    Content c{static_cast<std::uint64_t>(i) + 1, 0};
    const double u = rng.uniform();
    if (i == 0) {
      c.size = kMaxSize;
    } else if (i > 10 && rng.uniform() < 0.15) {
      // Copies seed and size together, so the bytes come out identical. The source may itself be a
      // copy or empty, so one content can occur many times.
      c = contents[rng.below(contents.size())];
    } else if (u < 0.01) {
      c.size = 0;
    } else if (u < 0.85) {
      c.size = log_uniform(16, 64 << 10);  // 8 bytes and more never collide by chance
    } else if (u < 0.991) {
      c.size = log_uniform(64 << 10, 1 << 20);
    } else {
      // The + 1 lets the draw reach kMaxSize itself.
      c.size = (1u << 20) + rng.below(kMaxSize - (1u << 20) + 1);
    }
    contents.push_back(c);
    tree.bytes += c.size;
  }

  // Count what the finder must report: every file after the first of its content.
  {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    for (const Content& c : contents) {
      // Empty files have different seeds but equal content, so they share one key.
      const auto key =
          c.size == 0 ? std::pair<std::uint64_t, std::uint64_t>{0, 0} : std::pair{c.seed, c.size};
      seen.push_back(key);
    }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    // unique only drops neighbours, hence the sort. Contents A, B, A, empty, empty leave 3
    // distinct of 5 files: 2 duplicates.
    const auto distinct = std::unique(sorted.begin(), sorted.end()) - sorted.begin();
    tree.duplicates = files - static_cast<int>(distinct);
  }

  std::vector<std::uint64_t> buffer(1 << 17);  // 1 MiB
  for (int i = 0; i < files; ++i) {
    const Content& c = contents[static_cast<std::size_t>(i)];
    char name[40];
    std::snprintf(name, sizeof name, "/frame_%05d.raw", i);
    // Deals the files out in turn: with 200 folders, file 201 goes to "set 00/roll 01".
    const std::string rel = folders[static_cast<std::size_t>(i) % folders.size()] + name;
    std::vector<int> fds;
    for (const std::string& root : copies) {
      const std::string path = root + "/" + rel;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) fail("create", path);
      fds.push_back(fd);
    }
    SplitMix bytes(c.seed);
    for (std::uint64_t left = c.size; left > 0;) {
      const std::size_t chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size() * 8));
      // Rounds up to whole words: a rest of 17 bytes fills 3 words, of which 17 bytes are written.
      // Only the last chunk can end inside a word, so the stream has no gaps.
      for (std::size_t w = 0; w < (chunk + 7) / 8; ++w) buffer[w] = bytes.next();
      for (std::size_t k = 0; k < fds.size(); ++k) {
        write_all(fds[k], reinterpret_cast<const char*>(buffer.data()), chunk, rel);
      }
      left -= chunk;
    }
    for (int fd : fds) ::close(fd);
  }
  return tree;
}

}  // namespace quorvel::bench
