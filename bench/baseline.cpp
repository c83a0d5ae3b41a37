/*
 * Renames files to a numbered sequence, sorts them into folders by extension and counts files of
 * equal content, all through direct Linux system calls. Each operation first gathers its complete
 * list of names and only then acts on it, so files it renames or moves cannot turn up again in its
 * own walk. The renaming and sorting operations append a line to operations.log after each
 * success, while the duplicate search only reads. The two plain variants do the same work with
 * fewer system calls per file. Results come back as tallies in an Outcome, not as exceptions or
 * messages.
 */
#include "bench/baseline.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace quorvel::bench::baseline {
namespace {

// Regular files of folder, names beginning with "." left out; with deep, a depth-first walk in
// pre-order: the folder's own entries, then the walk of each subfolder in entry order.
void list(const std::string& folder, bool deep, std::vector<std::string>& out) {
  DIR* dir = ::opendir(folder.c_str());
  // A folder that cannot be opened adds nothing and raises no error; the walk goes on with its
  // siblings.
  if (dir == nullptr) return;
  std::vector<std::string> subfolders;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::string path = folder + "/" + e->d_name;
    unsigned char type = e->d_type;
    // Some file systems leave d_type unknown, and a link's own type says nothing of its target.
    // Only these entries cost a stat, which follows links, so a link to a file is listed as a file
    // and a dangling one is left out.
    if (type == DT_LNK || type == DT_UNKNOWN) {
      struct stat st;
      if (::stat(path.c_str(), &st) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type == DT_REG) {
      out.push_back(std::move(path));
    } else if (type == DT_DIR && deep) {
      subfolders.push_back(std::move(path));
    }
  }
  ::closedir(dir);
  // Recursing after closedir keeps a single directory open at a time, however deep the tree. It
  // also puts the folder's own files before those of its subfolders.
  for (const std::string& sub : subfolders) list(sub, deep, out);
}

// "{local time to the microsecond}: {message}\n", appended with the log opened and closed.
bool log_line(const std::string& message) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm tm;
  ::localtime_r(&now.tv_sec, &tm);
  char stamp[48];
  int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long micro = now.tv_nsec / 1000;
  // A time that falls on a whole second gets no fraction. Otherwise six digits are appended at
  // offset n, so 5000 ns gives 5 and is written as ".000005".
  if (micro != 0)
    std::snprintf(stamp + n, sizeof stamp - static_cast<std::size_t>(n), ".%06ld", micro);
  std::string line = stamp;
  line += ": ";
  line += message;
  line += '\n';
  // The path is relative, so the log lies in the process's working directory. O_APPEND places each
  // write at the current end of the file.
  const int fd = ::open("operations.log", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // A short write counts as failure, and so does an error that only close reports.
  const bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  return ::close(fd) == 0 && whole;
}

// Looks up the text from the last dot on, with ASCII capitals lowered: "Photo.JPG" gives ".jpg"
// and so "images", and "a.tar.gz" is judged by ".gz" alone. Names with no dot, only a leading dot
// or a trailing dot go to "others". The result points to a string literal, so callers may keep it.
const char* category(const std::string& name) {
  struct Row {
    const char* folder;
    std::array<const char*, 6> extensions;
  };
  static constexpr std::array<Row, 5> kTable = {{
      {"images", {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".svg"}},
      {"documents", {".pdf", ".doc", ".docx", ".txt", ".rtf", nullptr}},
      {"videos", {".mp4", ".avi", ".mkv", ".mov", ".wmv", nullptr}},
      {"audio", {".mp3", ".wav", ".flac", ".aac", nullptr, nullptr}},
      {"archives", {".zip", ".rar", ".7z", ".tar", ".gz", nullptr}},
  }};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "others";
  std::string ext = name.substr(dot);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const Row& row : kTable) {
    for (const char* e : row.extensions) {
      // Shorter rows are padded with nullptr, which must not reach the string comparison.
      if (e != nullptr && ext == e) return row.folder;
    }
  }
  return "others";
}

// Takes the first bytes of the digest as the hash, since MD5 output is already evenly spread. The
// map still compares all 16 bytes, so two digests with the same beginning stay apart.
struct DigestHash {
  std::size_t operator()(const std::array<unsigned char, 16>& d) const noexcept {
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

}  // namespace

Outcome rename_sequence(const std::string& folder, const std::string& base, bool deep) {
  Outcome out;
  std::vector<std::string> paths;
  list(folder, deep, paths);
  int number = 0;
  for (const std::string& from : paths) {
    // Counts every listed file, also those skipped or failed below, so a failure leaves a gap in
    // the sequence. With deep the count runs on across subfolders.
    ++number;
    const std::size_t slash = from.rfind('/');
    const std::string name = from.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    const char* ext = dot == std::string::npos || dot == 0 ? "" : name.c_str() + dot;
    char new_name[512];
    // With base "trip", the third file "b.JPG" becomes "trip_003.JPG"; the extension keeps its
    // case. The width is a minimum, so number 1000 takes four digits.
    std::snprintf(new_name, sizeof new_name, "%s_%03d%s", base.c_str(), number, ext);
    // A file that already bears its name is neither done nor failed, and is not logged.
    if (name == new_name) continue;
    const std::string to = from.substr(0, slash + 1) + new_name;
    struct stat st;
    // RENAME_NOREPLACE makes the kernel refuse an existing target, which also covers one that
    // appears after the stat.
    if (::stat(to.c_str(), &st) == 0 ||
        ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
      ++out.failed;
      continue;
    }
    ++out.done;
    // The rename stands even if its log line cannot be written; such a file counts in both done
    // and failed.
    if (!log_line("Renamed: " + name + " -> " + new_name)) ++out.failed;
  }
  return out;
}

namespace {

// The names of the regular files directly in folder (links followed), as organize lists them;
// false when the folder cannot be read.
bool regular_files(const std::string& folder, std::vector<std::string>& names) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  while (const dirent* e = ::readdir(dir)) {
    const char* n = e->d_name;
    // Only "." and ".." are left out, so hidden files are organized too, unlike in list.
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    bool regular = e->d_type == DT_REG;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      regular = ::stat((folder + "/" + n).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) names.emplace_back(n);
  }
  ::closedir(dir);
  return true;
}

}  // namespace

Outcome organize(const std::string& folder) {
  Outcome out;
  std::vector<std::string> names;
  // An unreadable folder gives the same Outcome as an empty one.
  if (!regular_files(folder, names)) return out;

  for (const std::string& name : names) {
    const char* cat = category(name);
    const std::string cat_path = folder + "/" + cat;
    // mkdir, and when something bears the name, the test that tells a folder from the rest.
    struct stat st;
    // Trying mkdir first spares a check beforehand. EEXIST is fine only if the name belongs to a
    // folder or a link to one; a regular file called "images" makes the images fail here.
    if (::mkdir(cat_path.c_str(), 0777) != 0 &&
        (errno != EEXIST || ::stat(cat_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
      ++out.failed;
      continue;
    }
    const std::string destination = cat_path + "/" + name;
    const std::string from = folder + "/" + name;
    // lstat also sees a dangling link at the destination, which stat would report as absent.
    if (::lstat(destination.c_str(), &st) == 0 ||
        ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0) {
      ++out.failed;
      continue;
    }
    ++out.done;
    if (!log_line("Moved: " + name + " -> " + cat + "/")) ++out.failed;
  }
  return out;
}

Outcome rename_plain(const std::string& folder, const std::string& base) {
  Outcome out;
  std::vector<std::string> paths;
  // Takes the folder's own files only, numbered as rename_sequence does.
  list(folder, /*deep=*/false, paths);
  int number = 0;
  for (const std::string& from : paths) {
    ++number;
    const std::size_t slash = from.rfind('/');
    const std::string name = from.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    const char* ext = dot == std::string::npos || dot == 0 ? "" : name.c_str() + dot;
    char new_name[512];
    std::snprintf(new_name, sizeof new_name, "%s_%03d%s", base.c_str(), number, ext);
    if (name == new_name) continue;
    const std::string to = from.substr(0, slash + 1) + new_name;
    if (::rename(from.c_str(), to.c_str()) != 0) {
      ++out.failed;
      continue;
    }
    ++out.done;
    if (!log_line("Renamed: " + name + " -> " + new_name)) ++out.failed;
  }
  return out;
}

Outcome organize_plain(const std::string& folder) {
  Outcome out;
  std::vector<std::string> names;
  if (!regular_files(folder, names)) return out;

  std::vector<std::string> made;
  for (const std::string& name : names) {
    const char* cat = category(name);
    const std::string cat_path = folder + "/" + cat;
    // Each category folder is created or found once per run and then remembered; with six possible
    // names a linear search is enough. A failed mkdir is not remembered, so the next file of that
    // category tries again.
    if (std::find(made.begin(), made.end(), cat_path) == made.end()) {
      if (::mkdir(cat_path.c_str(), 0777) != 0 && errno != EEXIST) {
        ++out.failed;
        continue;
      }
      made.push_back(cat_path);
    }
    if (::rename((folder + "/" + name).c_str(), (cat_path + "/" + name).c_str()) != 0) {
      ++out.failed;
      continue;
    }
    ++out.done;
    if (!log_line("Moved: " + name + " -> " + cat + "/")) ++out.failed;
  }
  return out;
}

Outcome duplicates(const std::string& folder) {
  Outcome out;
  std::vector<std::string> paths;
  list(folder, /*deep=*/true, paths);
  EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  struct Record {
    std::string original, duplicate;
    std::uint64_t size;
  };
  std::vector<Record> records;
  // Maps a digest to the index in paths of the first file that had it.
  std::unordered_map<std::array<unsigned char, 16>, std::size_t, DigestHash> first;
  unsigned char buffer[4096];
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const char* path = paths[i].c_str();
    struct stat st;
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) continue;  // gone since the listing
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    // Starts a fresh digest, so one context serves all files.
    EVP_DigestInit_ex(ctx, md5, nullptr);
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      EVP_DigestUpdate(ctx, buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // A read error ends the whole search, as a failed open does; the duplicates found until then
    // still count. A file that vanished before its first stat is merely skipped.
    if (n < 0) break;
    std::array<unsigned char, 16> digest;
    EVP_DigestFinal_ex(ctx, digest.data(), nullptr);
    // try_emplace keeps the existing entry, so the earliest file in walk order remains the
    // original. Three equal files A, B and C give two records, A with B and A with C. Empty files
    // share one digest and match each other as well.
    const auto [it, inserted] = first.try_emplace(digest, i);
    if (inserted) continue;
    if (::stat(path, &st) != 0) break;
    records.push_back({paths[it->second], paths[i], static_cast<std::uint64_t>(st.st_size)});
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md5);
  out.done = static_cast<long>(records.size());
  return out;
}

}  // namespace quorvel::bench::baseline
