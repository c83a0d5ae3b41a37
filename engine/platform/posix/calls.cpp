// The plain calls: the reasons for failed calls, listing, status, folders, the log's append,
// reading a file, standard output, threads and the clock. Each is one call or a short loop of
// them, and a failed call comes back with the system's own "[Errno N]" reason.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "engine/platform/posix/posix_internal.h"
#include "engine/reason.h"
#include "engine/utf8.h"

namespace quorvel::platform {
namespace {

std::string system_message(int err) {
  char buf[256];
  // The GNU strerror_r: it returns the text, which need not be in buf.
  std::string text = ::strerror_r(err, buf, sizeof buf);
  while (!text.empty() && std::strchr(". \r\n", text.back()) != nullptr) text.pop_back();
  return text;
}

FileStatus to_status(const struct stat& st) {
  FileKind kind = S_ISREG(st.st_mode)   ? FileKind::Regular
                  : S_ISDIR(st.st_mode) ? FileKind::Directory
                                        : FileKind::Other;
  return {kind, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

Error sys_error(int err, std::string_view path) {
  return Error::from_errno(err, errno_reason(err, path));
}
Error sys_error(int err, std::string_view from, std::string_view to) {
  return Error::from_errno(err, errno_reason(err, from, to));
}

// A failed call of one step of a longer way, with the step named, so that an entry says
// which of them failed: "[Errno 95] Operation not supported: 'a.jpg' (setting the copy's
// permission bits)".
Error step_error(int err, std::string_view path, std::string_view step) {
  Error e = sys_error(err, path);
  e.message.append(" (").append(step).append(")");
  return e;
}
Error step_error(int err, std::string_view from, std::string_view to, std::string_view step) {
  Error e = sys_error(err, from, to);
  e.message.append(" (").append(step).append(")");
  return e;
}

std::string parent_of(std::string_view path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == kSeparator) --end;  // "a/b/" names a/b
  const std::size_t slash = path.substr(0, end).rfind(kSeparator);
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

bool is_exhaustion(const Error& e) {
  return e.is_errno(EMFILE) || e.is_errno(ENFILE) || e.is_errno(ENOMEM);
}

std::string errno_reason(int err, std::string_view path) {
  return "[Errno " + std::to_string(err) + "] " + system_message(err) + ": " + quote_path(path);
}

std::string errno_reason(int err, std::string_view from, std::string_view to) {
  return "[Errno " + std::to_string(err) + "] " + system_message(err) + ": " + quote_path(from) +
         " -> " + quote_path(to);
}

Result<std::vector<DirEntry>> read_dir(const std::string& path, const std::stop_token& stop) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return sys_error(errno, path);
  std::vector<DirEntry> entries;
  for (;;) {
    if (stop.stop_requested()) break;
    errno = 0;
    const struct dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return sys_error(errno, path);
      break;
    }
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    EntryType type;
    switch (e->d_type) {
      case DT_REG: type = EntryType::Regular; break;
      case DT_DIR: type = EntryType::Directory; break;
      case DT_LNK:
      case DT_UNKNOWN: type = EntryType::Unknown; break;
      default: type = EntryType::Other; break;
    }
    entries.push_back({name, type});
  }
  return entries;
}

Result<FileStatus> status(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return sys_error(errno, path);
  return to_status(st);
}

bool exists(const std::string& path, bool follow_links) {
  struct stat st;
  return (follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

bool exists(const std::string& path, bool follow_links, VolumeMemo* memo) {
  // A test that follows links looks without following them first: where no entry stands
  // under the name, no link does either, and that one call is the whole answer; only a link
  // found there is followed. The answers are those of stat alone, and the test that found
  // nothing is one a rename may rely on.
  struct stat st;
  bool found = ::lstat(path.c_str(), &st) == 0;
  const bool absent = !found && errno == ENOENT;
  if (found && follow_links && S_ISLNK(st.st_mode)) found = ::stat(path.c_str(), &st) == 0;
  // Only "nothing there" is the test a rename may rely on: a test that could not be answered
  // is no test, and a link that leads nowhere is an entry under the name.
  if (memo != nullptr) memo->known().tested_absent = absent ? path : std::string();
  return found;
}

std::optional<Error> create_directories(const std::string& path) {
  for (int attempt = 0;; ++attempt) {
    if (::mkdir(path.c_str(), 0777) == 0) return std::nullopt;
    int err = errno;
    if (err == ENOENT && parent_of(path) != path) {
      if (auto parent_failed = create_directories(parent_of(path))) return parent_failed;
      if (::mkdir(path.c_str(), 0777) == 0) return std::nullopt;
      err = errno;
    }
    // A folder there already, or a link to one, is what was asked for, whatever mkdir said.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      return S_ISDIR(st.st_mode) ? std::nullopt : std::optional(sys_error(err, path));
    }
    // It was there for mkdir and gone for the look after it (another program moved it, or a
    // folder above it): what holds is what a new attempt finds.
    if (err != EEXIST || errno != ENOENT || attempt == 3) return sys_error(err, path);
  }
}

std::optional<Error> encode_text(std::string_view text, std::string& out) {
  // The log is UTF-8, and nothing is ever substituted.
  const std::size_t bad = utf8::first_invalid(text);
  if (bad == std::string_view::npos) {
    out.append(text);
    return std::nullopt;
  }
  char reason[96];
  std::snprintf(reason, sizeof reason, "The text is not valid UTF-8: byte 0x%02x at position %zu",
                static_cast<unsigned>(static_cast<unsigned char>(text[bad])), bad);
  return Error::own(reason);
}

namespace {

// Whether this is the first append of this process to path.
bool first_append_to(const std::string& path) {
  static std::mutex mutex;
  static std::set<std::string> appended;
  const std::lock_guard<std::mutex> lock(mutex);
  return appended.insert(path).second;
}

// The length of the run of zero bytes that ends the file read through fd, of size bytes: up to
// kLongestZeros of them.
std::size_t zero_tail(int fd, std::size_t size) {
  constexpr std::size_t kLongestZeros = 16 << 20;
  char block[4096];
  std::size_t zeros = 0;
  while (zeros < size && zeros < kLongestZeros) {
    const std::size_t n = std::min(sizeof block, size - zeros);
    if (::pread(fd, block, n, static_cast<off_t>(size - zeros - n)) != static_cast<ssize_t>(n)) {
      return 0;
    }
    for (std::size_t i = n; i > 0; --i) {
      if (block[i - 1] != '\0') return zeros + (n - i);
    }
    zeros += n;
  }
  return zeros;
}

// Takes back the end of the log file after its last line end, where is_cut knows it for the
// start of a line that a killed writer left; and a run of zero bytes at its very end, which a
// power cut leaves where the file's new length reached the disk and the bytes of its last lines
// did not (ext4 writes an append within a block already on the disk after its length), with
// what is_cut knows before it. Only under the lock of the appends: no append of a living
// process is then under way. Only in a regular file (a pipe or a device in its place is written
// as ever), read through a descriptor of its own, since the append's may only write. A tail
// longer than any line is nobody's cut line.
void take_back_cut_line(int fd, const std::string& path, bool (*is_cut)(std::string_view tail)) {
  constexpr std::size_t kLongestTail = 16 << 10;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
  const UniqueFd reading(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat read_st;
  if (!reading || ::fstat(reading.get(), &read_st) != 0 || read_st.st_dev != st.st_dev ||
      read_st.st_ino != st.st_ino) {
    return;
  }
  const std::size_t zeros = zero_tail(reading.get(), static_cast<std::size_t>(st.st_size));
  const auto size = static_cast<std::size_t>(st.st_size) - zeros;
  if (size == 0) {
    (void)::ftruncate(fd, 0);
    return;
  }
  const std::size_t span = std::min(size, kLongestTail);
  std::string end(span, '\0');
  const off_t from = static_cast<off_t>(size - span);
  if (::pread(reading.get(), end.data(), span, from) != static_cast<ssize_t>(span)) return;
  const std::size_t line_end = end.rfind('\n');
  if (line_end == span - 1) {  // whole lines, then perhaps zeros
    if (zeros > 0) (void)::ftruncate(fd, static_cast<off_t>(size));
    return;
  }
  if (line_end == std::string::npos && span < size) return;
  const std::string_view tail =
      std::string_view(end).substr(line_end == std::string::npos ? 0 : line_end + 1);
  if (is_cut(tail)) (void)::ftruncate(fd, static_cast<off_t>(size - tail.size()));
}

}  // namespace

void take_back_cut_end(const std::string& path, bool (*is_cut)(std::string_view tail)) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK));
  if (!fd || ::flock(fd.get(), LOCK_EX) != 0) return;
  take_back_cut_line(fd.get(), path, is_cut);
}

std::optional<Error> append_line(const std::string& path, std::string_view data,
                                 bool (*is_cut)(std::string_view tail)) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return sys_error(errno, path);
  // Appends take turns under a lock on the file, across threads and processes alike, so that
  // taking back a line cut short can never take back a line that another run appended after
  // it. Where the file system has no such locks, no line is taken back: a cut line stays
  // rather than another run's whole one going.
  const bool locked = ::flock(fd.get(), LOCK_EX) == 0;
  if (locked && is_cut != nullptr && first_append_to(path)) {
    take_back_cut_line(fd.get(), path, is_cut);
  }
  const ssize_t n = ::write(fd.get(), data.data(), data.size());
  if (n < 0) return sys_error(errno, path);
  if (static_cast<std::size_t>(n) < data.size()) {
    // The disk filled up inside the line. Take the part back, so no half line stays behind.
    const off_t end = ::lseek(fd.get(), 0, SEEK_CUR);
    struct stat st;
    if (locked && end >= n && ::fstat(fd.get(), &st) == 0 && st.st_size == end) {
      (void)::ftruncate(fd.get(), end - n);
    }
    return sys_error(ENOSPC, path);
  }
  // Closing releases the lock.
  if (const int err = fd.close_checked()) return sys_error(err, path);
  return std::nullopt;
}

std::optional<Error> read_file_chunks(const std::string& path, ChunkSink& sink) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return sys_error(errno, path);
  unsigned char buffer[kReadChunkSize];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return std::nullopt;
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_error(errno, path);
    }
    sink.consume(buffer, static_cast<std::size_t>(n));
  }
}

namespace {

// SIGPIPE held back for this thread while it lives; one that a write of its own raised is taken
// away again, so it never reaches the process.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    ::sigemptyset(&pipe_);
    ::sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    ::sigpending(&pending);
    was_pending_ = ::sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeHeld() {
    sigset_t pending;
    if (!was_pending_ && ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1) {
      const struct timespec now {};
      ::sigtimedwait(&pipe_, nullptr, &now);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
};

}  // namespace

void write_standard_output(std::string_view text) {
  struct stat st;
  if (::fstat(STDOUT_FILENO, &st) != 0) return;  // no standard output
  const SigpipeHeld held;
  if (!S_ISFIFO(st.st_mode)) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return;
  }
  // A pipe: written through a descriptor of our own that does not wait, so that a pipe that
  // is full, or that nobody holds open to read, loses the text instead of holding the caller.
  UniqueFd out(::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (out) {
    (void)!::write(out.get(), text.data(), text.size());
    return;
  }
  if (errno == ENXIO) return;  // nobody reads
  // No /proc: write only when the pipe has room now.
  struct pollfd room {
    STDOUT_FILENO, POLLOUT, 0
  };
  if (::poll(&room, 1, 0) == 1 && room.revents == POLLOUT) {
    (void)!::write(STDOUT_FILENO, text.data(), text.size());
  }
}

void report_fatal(std::string_view /*title*/, std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
}

namespace {

using Work = std::function<void()>;

extern "C" void* run_detached(void* arg) {
  const std::unique_ptr<Work> work(static_cast<Work*>(arg));
  (*work)();
  return nullptr;
}

}  // namespace

std::optional<Error> start_detached_thread(std::function<void()> work) {
  auto owned = std::make_unique<Work>(std::move(work));
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc == 0) {
    rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    if (rc == 0) rc = ::pthread_create(&thread, &attr, run_detached, owned.get());
    ::pthread_attr_destroy(&attr);
  }
  if (rc != 0)
    return Error::from_errno(rc, "[Errno " + std::to_string(rc) + "] " + system_message(rc));
  static_cast<void>(owned.release());  // the thread's own now
  return std::nullopt;
}

LocalTime local_now() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The conversion to local time (a search of the zone's rules under glibc's lock) is made once
  // a second on each thread, not once a log line: time-zone changes fall on whole seconds, so
  // within one second the date and time of day are the same.
  thread_local time_t converted_second = 0;
  thread_local bool converted = false;
  thread_local struct tm tm {};
  if (!converted || now.tv_sec != converted_second) {
    ::localtime_r(&now.tv_sec, &tm);
    converted_second = now.tv_sec;
    converted = true;
  }
  return {tm.tm_year + 1900,
          tm.tm_mon + 1,
          tm.tm_mday,
          tm.tm_hour,
          tm.tm_min,
          tm.tm_sec,
          static_cast<int>(now.tv_nsec / 1000)};
}

namespace {

// The codes with which fsync says that this volume cannot flush what it was asked to: such a
// volume is taken as it is.
bool cannot_flush(int err) { return err == EINVAL || err == ENOTSUP || err == ENOSYS; }

std::optional<Error> flush_open(const std::string& path, int flags) {
  UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? std::nullopt : std::optional<Error>(sys_error(errno, path));
  while (::fsync(fd.get()) != 0) {
    if (errno == EINTR) continue;
    if (cannot_flush(errno)) return std::nullopt;
    return sys_error(errno, path);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Error> flush_folder(const std::string& folder) {
  return flush_open(folder, O_RDONLY | O_DIRECTORY);
}

std::optional<Error> flush_volume(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno == ENOENT ? std::nullopt : std::optional<Error>(sys_error(errno, folder));
  if (::syncfs(fd.get()) != 0 && !cannot_flush(errno)) return sys_error(errno, folder);
  return std::nullopt;
}

std::optional<Error> flush_file(const std::string& path) {
  // Without waiting for a writer, should the log be a pipe (which then cannot flush).
  return flush_open(path, O_RDONLY | O_NONBLOCK);
}

}  // namespace quorvel::platform
