#pragma once

// The only place where the engine speaks to the operating system. Paths are texts, used exactly
// as given (no normalisation); every failure comes back as an Error whose message is the full
// reason a user sees, such as "[Errno 2] No such file or directory: 'Photos/a.jpg'".
// posix.cpp implements this for Linux; a windows.cpp would sit beside it.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel {

struct Error {
  int sys_errno = 0;  // 0: no system call behind it
  std::string message;
};

// A value or the reason it could not be had.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

namespace platform {

enum class EntryType : std::uint8_t {
  Regular,    // known to be a regular file without another look (not a link)
  Directory,  // known to be a folder (not a link)
  Other,      // a device, pipe, socket: never a regular file or a folder
  Unknown,    // a symbolic link, or the listing did not say: needs a status that follows links
};

struct DirEntry {
  std::string name;
  EntryType type;
};

enum class FileKind : std::uint8_t { Regular, Directory, Other };

struct FileStatus {
  FileKind kind;
  std::uint64_t device;
  std::uint64_t inode;
  std::uint64_t size;
};

// The path separator, and how a folder path and a name are put together: the folder exactly
// as given, a separator unless it already ends in one, then the name.
inline constexpr char kSeparator = '/';
inline bool ends_with_separator(std::string_view path) {
  return !path.empty() && path.back() == kSeparator;
}
inline std::string join_path(std::string_view folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder);
  if (!ends_with_separator(folder)) path.push_back(kSeparator);
  path.append(name);
  return path;
}
// The last component of a path: what follows its last separator.
inline std::string_view last_component(std::string_view path) {
  std::size_t slash = path.rfind(kSeparator);
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
// A name that would reach another folder, or that the system cannot take at all.
inline bool holds_separator(std::string_view name) {
  return name.find(kSeparator) != std::string_view::npos ||
         name.find('\0') != std::string_view::npos;
}

// The names the engine gives files while it moves them: a copy on its way into its folder, and
// a source put aside, under a name no other program knows, to be removed. Such a name stays
// behind only when the program is killed in the middle of a move.
inline constexpr std::string_view kCopyPrefix = ".quorvel-move-";
inline constexpr std::string_view kAsidePrefix = ".quorvel-remove-";
inline bool is_work_name(std::string_view name) {
  return name.starts_with(kCopyPrefix) || name.starts_with(kAsidePrefix);
}

// "[Errno N] message: 'path'" for a failed system call on one path, and
// "[Errno N] message: 'from' -> 'to'" for one on two paths, the paths quoted by quote_path.
std::string errno_reason(int err, std::string_view path);
std::string errno_reason(int err, std::string_view from, std::string_view to);

// Names of the entries of a folder, in the file system's order, without "." and "..".
Result<std::vector<DirEntry>> read_dir(const std::string& path);

// The status of what path leads to, following symbolic links.
Result<FileStatus> status(const std::string& path);

// True when a call on path would find an entry: follow_links false sees a dangling link too.
// A test that cannot be answered counts as finding nothing.
bool exists(const std::string& path, bool follow_links);

// Renames from to to; fails (never replaces) when to is taken, also at the moment of the call
// on every file system that has a no-replace rename or hard links. Where it lacks the
// no-replace rename, a hard link takes its place, and the old name is removed only while it
// still names the file that was linked. Where it has neither (FAT and exFAT through FUSE), to
// is tested right before a plain rename, which closes the window to all but an entry that
// appears in that instant.
std::optional<Error> rename_no_replace(const std::string& from, const std::string& to);

// Creates path and any missing folders above it with the default permissions. A folder or a
// link to a folder already there is no failure; any other entry of that name is.
std::optional<Error> create_directories(const std::string& path);

// Moves the file from to to, never replacing an entry there. Tries a rename first; when that
// fails, re-creates a symbolic link, or copies a file (content, permission bits, times and
// extended attributes) under a temporary name beside to, flushes it, renames it into place and
// only then removes from: from is put aside under a hidden name and removed only if it is
// still the file that was copied, so a file that another program put under the name
// meanwhile is never removed, and goes back under its name. Whatever happens, the file is
// complete at from or complete at to (and, after a kill in the last step, perhaps under the
// hidden name beside from); a failed or stopped copy leaves no temporary behind. A stop
// requested during the copy rolls it back.
std::optional<Error> move_no_replace(const std::string& from, const std::string& to,
                                     std::stop_token stop = {});

// Opens path for appending (creating it), writes data with one write and closes it.
std::optional<Error> append_to_file(const std::string& path, std::string_view data);

// Reads a file start to end in chunks of up to kReadChunkSize bytes, calling sink for each;
// the file is closed on every path out.
inline constexpr std::size_t kReadChunkSize = 4096;
class ChunkSink {
 public:
  virtual void consume(const unsigned char* data, std::size_t size) = 0;

 protected:
  ~ChunkSink() = default;
};
std::optional<Error> read_file_chunks(const std::string& path, ChunkSink& sink);

// Writes text to the standard output stream where it can be written at once. A process without
// one, or whose standard output is a pipe that nobody reads (its reader gone, or full), loses
// the text; the process is never stopped by it (no SIGPIPE) and the call never waits for a
// reader.
void write_standard_output(std::string_view text);

struct LocalTime {
  int year, month, day, hour, minute, second, microsecond;
};

// The local date and time now, to the microsecond.
LocalTime local_now();

}  // namespace platform
}  // namespace quorvel
