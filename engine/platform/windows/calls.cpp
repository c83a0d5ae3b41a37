// The plain calls on Windows: listing, status, folders, the log's append, reading a file,
// standard output and the fatal report, threads and the time. Each is the system's own call or
// a few of them, and a failure comes back with the system's code and reason.

#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/platform/platform.h"
#include "engine/platform/windows/windows_internal.h"

namespace quorvel::platform {
namespace {

struct FindCloser {
  void operator()(HANDLE h) const noexcept { ::FindClose(h); }
};

// A descriptor of the C runtime.
class UniqueCrtFd {
 public:
  explicit UniqueCrtFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueCrtFd(const UniqueCrtFd&) = delete;
  UniqueCrtFd& operator=(const UniqueCrtFd&) = delete;
  ~UniqueCrtFd() { reset(); }
  int get() const noexcept { return fd_; }
  HANDLE handle() const noexcept { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)); }
  // Keeps errno, so an error path can close first and report after.
  void reset() noexcept {
    const int saved = errno;
    if (fd_ >= 0) ::_close(fd_);
    fd_ = -1;
    errno = saved;
  }
  int close_checked() noexcept { return ::_close(std::exchange(fd_, -1)) == 0 ? 0 : errno; }

 private:
  int fd_;
};

// How long the root of path is: "C:\" 3, "C:" 2, "\" 1, "\\server\share\" up to and with
// the separator after the share, and 0 for a relative path.
std::size_t root_length(std::string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    std::size_t pos = 2;
    for (int part = 0; part < 2 && pos < path.size(); ++part) {
      while (pos < path.size() && !is_separator(path[pos])) ++pos;
      if (pos < path.size()) ++pos;
    }
    return pos;
  }
  if (path.size() >= 2 && path[1] == ':') return path.size() >= 3 && is_separator(path[2]) ? 3 : 2;
  return !path.empty() && is_separator(path[0]) ? 1 : 0;
}

// The folder that holds path: "C:\a\b" gives "C:\a", "C:\a" gives "C:\", "C:a" gives "C:",
// "a" gives ".". A root is its own parent.
std::string parent_of(std::string_view path) {
  const std::size_t root = root_length(path);
  std::size_t end = path.size();
  while (end > root && is_separator(path[end - 1])) --end;  // "a\b\" names a\b
  std::size_t cut = end;
  while (cut > root && !is_separator(path[cut - 1])) --cut;
  while (cut > root && is_separator(path[cut - 1])) --cut;
  if (cut <= root) return root > 0 ? std::string(path.substr(0, root)) : std::string(".");
  return std::string(path.substr(0, cut));
}

// Where a log line's appends take turns: one byte far beyond the end of any log, so that the
// lock keeps no reader or writer of the file's text waiting.
constexpr DWORD kAppendLockHigh = 0x7FFFFFFF;
constexpr DWORD kAppendLockLow = 0xFFFFFFF0;

}  // namespace

FileId id_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}

std::uint64_t to_u64(DWORD high, DWORD low) { return static_cast<std::uint64_t>(high) << 32 | low; }

UniqueHandle open_for_status(const std::wstring& path, bool follow_links) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return UniqueHandle(
      ::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
}

std::optional<FileId> id_at(const std::wstring& path) {
  const UniqueHandle h = open_for_status(path, /*follow_links=*/false);
  BY_HANDLE_FILE_INFORMATION info;
  if (!h || !::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  return id_of(info);
}

Result<std::vector<DirEntry>> read_dir(const std::string& path, const std::stop_token& stop) {
  // "" joined with "*" would be "\*", the root of the drive: the empty path names no folder.
  if (path.empty()) return win_error(ERROR_PATH_NOT_FOUND, path);
  Result<std::wstring> pattern = system_path(join_path(path, "*"));
  if (!pattern) return pattern.error();
  WIN32_FIND_DATAW found;
  const HANDLE first =
      ::FindFirstFileExW(pattern->c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                         FIND_FIRST_EX_LARGE_FETCH);
  std::vector<DirEntry> entries;
  if (first == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // A folder with nothing in it, not even "." and "..": the root of an empty drive.
    if (err == ERROR_FILE_NOT_FOUND) return entries;
    return win_error(err, path);
  }
  const std::unique_ptr<void, FindCloser> find(first);
  for (;;) {
    if (stop.stop_requested()) break;
    const wchar_t* name = found.cFileName;
    const bool dots = name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
    if (!dots) {
      const DWORD attrs = found.dwFileAttributes;
      EntryType type;
      if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        type = EntryType::Unknown;  // a symbolic link or a junction: the status follows it
      } else if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        type = EntryType::Directory;
      } else if ((attrs & FILE_ATTRIBUTE_DEVICE) != 0) {
        type = EntryType::Other;
      } else {
        type = EntryType::Regular;
      }
      entries.push_back({from_wide(name), type});
    }
    if (!::FindNextFileW(find.get(), &found)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      return win_error(err, path);
    }
  }
  return entries;
}

Result<FileStatus> status(const std::string& path) {
  Result<std::wstring> wide = system_path(path);
  if (!wide) return wide.error();
  const UniqueHandle h = open_for_status(*wide, /*follow_links=*/true);
  if (!h) return win_error(::GetLastError(), path);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.get(), &info)) return win_error(::GetLastError(), path);
  const FileKind kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                            ? FileKind::Directory
                        : ::GetFileType(h.get()) == FILE_TYPE_DISK ? FileKind::Regular
                                                                   : FileKind::Other;
  const FileId id = id_of(info);
  return FileStatus{kind, id.volume, id.index, to_u64(info.nFileSizeHigh, info.nFileSizeLow)};
}

bool exists(const std::string& path, bool follow_links) {
  const Result<std::wstring> wide = system_path(path);
  if (!wide) return false;
  const DWORD attrs = ::GetFileAttributesW(wide->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  if (!follow_links || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
  return static_cast<bool>(open_for_status(*wide, /*follow_links=*/true));
}

std::optional<Error> create_directories(const std::string& path) {
  Result<std::wstring> wide = system_path(path);
  if (!wide) return wide.error();
  for (int attempt = 0;; ++attempt) {
    if (::CreateDirectoryW(wide->c_str(), nullptr)) return std::nullopt;
    DWORD err = ::GetLastError();
    if (err == ERROR_PATH_NOT_FOUND && parent_of(path) != path) {
      if (auto parent_failed = create_directories(parent_of(path))) return parent_failed;
      if (::CreateDirectoryW(wide->c_str(), nullptr)) return std::nullopt;
      err = ::GetLastError();
    }
    // A folder there already, or a link to one, is what was asked for, whatever the system
    // said.
    const Result<FileStatus> st = status(path);
    if (st) {
      return st->kind == FileKind::Directory ? std::nullopt : std::optional(win_error(err, path));
    }
    // It was there for the system and gone for the look after it (another program moved it,
    // or a folder above it): what holds is what a new attempt finds.
    const bool gone =
        st.error().kind == ErrorKind::Windows &&
        (st.error().code == ERROR_FILE_NOT_FOUND || st.error().code == ERROR_PATH_NOT_FOUND);
    if (err != ERROR_ALREADY_EXISTS || !gone || attempt == 3) return win_error(err, path);
  }
}

// A log on Windows is never taken back: NTFS writes a line's bytes before its length.
void take_back_cut_end(const std::string& /*path*/, bool (* /*is_cut*/)(std::string_view)) {}

std::optional<Error> append_line(const std::string& path, std::string_view data,
                                 bool (* /*is_cut*/)(std::string_view tail)) {
  Result<std::wstring> wide = system_path(path);
  if (!wide) return wide.error();
  int fd = -1;
  if (const errno_t err = ::_wsopen_s(&fd, wide->c_str(),
                                      _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                                      _SH_DENYNO, _S_IREAD | _S_IWRITE)) {
    return crt_error(err, path);
  }
  UniqueCrtFd log(fd);
  // Appends take turns under a lock on the file, across threads and processes alike: a write at
  // the end is a seek and a write, two steps that another run's append could come between.
  // Under the lock, taking back a line cut short can never take back a line that another run
  // appended after it. Where the file system has no such locks, no line is taken back: a cut
  // line stays rather than another run's whole one going.
  const HANDLE h = log.handle();
  OVERLAPPED at{};
  at.Offset = kAppendLockLow;
  at.OffsetHigh = kAppendLockHigh;
  const bool locked = ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &at) != 0;
  // The line goes to the end with one write of the system's own, and a failure is the system's
  // code: the C runtime's write names a full disk only as well as it maps codes to errno (Wine's
  // leaves a stale one after a short write).
  LARGE_INTEGER start{};
  const LARGE_INTEGER zero{};
  std::optional<Error> failed;
  if (!::SetFilePointerEx(h, zero, &start, FILE_END)) {
    failed = win_error(::GetLastError(), path);
  } else {
    DWORD written = 0;
    const BOOL wrote =
        ::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    if (!wrote || written < data.size()) {
      // A write that reports success but is cut short met a full disk.
      const DWORD err = wrote ? static_cast<DWORD>(ERROR_DISK_FULL) : ::GetLastError();
      // The disk filled up inside the line, and a failed write may still have written part
      // of it. Take the part back, so no half line stays behind.
      LARGE_INTEGER end{};
      if (locked && ::GetFileSizeEx(h, &end) && end.QuadPart > start.QuadPart &&
          end.QuadPart <= start.QuadPart + static_cast<LONGLONG>(data.size()) &&
          ::SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) {
        ::SetEndOfFile(h);
      }
      failed = win_error(err, path);
    }
  }
  if (locked) ::UnlockFileEx(h, 0, 1, 0, &at);
  if (failed) return failed;
  if (const int err = log.close_checked()) return crt_error(err, path);
  return std::nullopt;
}

std::optional<Error> read_file_chunks(const std::string& path, ChunkSink& sink) {
  Result<std::wstring> wide = system_path(path);
  if (!wide) return wide.error();
  int fd = -1;
  if (const errno_t err =
          ::_wsopen_s(&fd, wide->c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, 0)) {
    return crt_error(err, path);
  }
  const UniqueCrtFd file(fd);
  unsigned char buffer[kReadChunkSize];
  for (;;) {
    const int n = ::_read(fd, buffer, sizeof buffer);
    if (n == 0) return std::nullopt;
    if (n < 0) return crt_error(errno, path);
    sink.consume(buffer, static_cast<std::size_t>(n));
  }
}

void write_standard_output(std::string_view text) {
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;  // the windowed program has none
  std::fflush(stdout);  // what the C runtime still holds goes first
  const DWORD type = ::GetFileType(out);
  DWORD mode = 0;
  DWORD written = 0;
  if (type == FILE_TYPE_CHAR && ::GetConsoleMode(out, &mode)) {
    // A console shows characters, not bytes: they go to it as UTF-16.
    if (const std::optional<std::wstring> wide = to_wide(text)) {
      ::WriteConsoleW(out, wide->data(), static_cast<DWORD>(wide->size()), &written, nullptr);
    }
    return;
  }
  if (type == FILE_TYPE_PIPE) {
    // A pipe whose reader is gone fails the write at once (no signal on Windows). One that is
    // full would hold the writer, so for this one write the pipe does not wait: what does not
    // fit now is lost. The mode belongs to the pipe handle that the whole process shares, so
    // it is set back at once; a pipe that cannot be switched is not written to.
    DWORD no_wait = PIPE_NOWAIT;
    if (!::SetNamedPipeHandleState(out, &no_wait, nullptr, nullptr)) return;
    ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    DWORD wait = PIPE_WAIT;
    ::SetNamedPipeHandleState(out, &wait, nullptr, nullptr);
    return;
  }
  ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

void report_fatal(std::string_view title, std::string_view text) {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  const std::wstring wide = to_wide(text).value_or(L"(the reason is not valid UTF-8)");
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    DWORD mode = 0;
    DWORD written = 0;
    if (::GetFileType(err) == FILE_TYPE_CHAR && ::GetConsoleMode(err, &mode)) {
      const std::wstring line = wide + L"\r\n";
      ::WriteConsoleW(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    } else {
      const std::string line = std::string(text) + std::string(kLineEnd);
      ::WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
    return;
  }
  const std::wstring caption = to_wide(title).value_or(L"");
  ::MessageBoxW(nullptr, wide.c_str(), caption.c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

namespace {

using Work = std::function<void()>;

unsigned __stdcall run_detached(void* arg) {
  const std::unique_ptr<Work> work(static_cast<Work*>(arg));
  (*work)();
  return 0;
}

}  // namespace

// The C runtime's own thread start, whose handle is closed at once: the thread runs on and
// ends by itself. Not pthread_create followed by pthread_detach (what std::thread::detach does
// with mingw's posix-thread runtime): winpthreads' detach closes the handle of a thread that may
// not have begun yet, and under load such a thread was seen never to begin.
std::optional<Error> start_detached_thread(std::function<void()> work) {
  auto owned = std::make_unique<Work>(std::move(work));
  const std::uintptr_t thread = ::_beginthreadex(nullptr, 0, run_detached, owned.get(), 0, nullptr);
  if (thread == 0) {
    const int err = errno;
    return Error::from_errno(err, "[Errno " + std::to_string(err) + "] " + crt_message(err));
  }
  static_cast<void>(owned.release());  // the thread's own now
  ::CloseHandle(reinterpret_cast<HANDLE>(thread));
  return std::nullopt;
}

LocalTime local_now() {
  FILETIME now;
  ::GetSystemTimePreciseAsFileTime(&now);
  SYSTEMTIME utc;
  SYSTEMTIME local;
  ::FileTimeToSystemTime(&now, &utc);
  // The zone's rules for that date, summer time included.
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  const std::uint64_t ticks = to_u64(now.dwHighDateTime, now.dwLowDateTime);  // 100 ns each
  return {local.wYear,
          local.wMonth,
          local.wDay,
          local.wHour,
          local.wMinute,
          local.wSecond,
          static_cast<int>(ticks / 10 % 1000000)};
}

namespace {

// The codes with which the system says that this handle or volume cannot be flushed (a
// folder on a volume that keeps no such flush, a handle it may not write through): such a
// volume is taken as it is.
bool cannot_flush(DWORD code) {
  return code == ERROR_INVALID_FUNCTION || code == ERROR_ACCESS_DENIED ||
         code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_PARAMETER;
}

std::optional<Error> flush_path(const std::string& path, DWORD flags) {
  Result<std::wstring> wide = system_path(path);
  if (!wide) return wide.error();
  const UniqueHandle h(::CreateFileW(wide->c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                     OPEN_EXISTING, flags, nullptr));
  if (!h) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || cannot_flush(code)) {
      return std::nullopt;
    }
    return win_error(code, path);
  }
  if (!::FlushFileBuffers(h.get()) && !cannot_flush(::GetLastError())) {
    return win_error(::GetLastError(), path);
  }
  return std::nullopt;
}

// The serial number and file system of the volume that holds path (a folder), if it can be had.
std::optional<std::pair<DWORD, std::wstring>> volume_of(const std::string& folder) {
  Result<std::wstring> wide = system_path(folder);
  if (!wide) return std::nullopt;
  const UniqueHandle h = open_for_status(*wide, /*follow_links=*/true);
  if (!h) return std::nullopt;
  DWORD serial = 0;
  wchar_t kind[MAX_PATH + 1] = {};
  if (!::GetVolumeInformationByHandleW(h.get(), nullptr, 0, &serial, nullptr, nullptr, kind,
                                       MAX_PATH + 1)) {
    return std::nullopt;
  }
  return std::make_pair(serial, std::wstring(kind));
}

}  // namespace

std::optional<Error> flush_folder(const std::string& folder) {
  return flush_path(folder, FILE_FLAG_BACKUP_SEMANTICS);
}

std::optional<Error> flush_volume(const std::string& folder) { return flush_folder(folder); }

std::optional<Error> flush_file(const std::string& path) { return flush_path(path, 0); }

// NTFS logs a change to a folder, and a file's new length, in one journal in the order they
// were made; the bytes of a line are written after their length is (a crash in between reads
// zeros there, never another line). A volume cannot be synced whole without an administrator's
// rights: every other volume's folders are flushed one by one.
std::optional<VolumeDurability> durability_of(const std::string& folder, VolumeMemo* /*memo*/) {
  const auto volume = volume_of(folder);
  if (!volume) return std::nullopt;
  return VolumeDurability{volume->first, volume->second == L"NTFS" ? Durability::OrderedJournal
                                                                   : Durability::FolderByFolder};
}

}  // namespace quorvel::platform
