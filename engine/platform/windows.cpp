// The engine's operating-system calls on Windows. Paths arrive as UTF-8 and go to the wide
// (UTF-16) API exactly as given: no "\\?\" prefix, no change of separators, nothing cut, so a
// path the system cannot take fails with the system's own reason. Names come back from the
// system in UTF-8 where a lone surrogate, which a Windows name may hold, keeps its three-byte
// form (WTF-8), so every name goes back to the system as the units it was.

#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <share.h>
#include <sys/stat.h>
#include <winioctl.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include "engine/platform/platform.h"
#include "engine/reason.h"
#include "engine/utf8.h"

namespace quorvel::platform {
namespace {

class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE h = INVALID_HANDLE_VALUE) noexcept : h_(h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(std::exchange(other.h_, INVALID_HANDLE_VALUE)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    reset(std::exchange(other.h_, INVALID_HANDLE_VALUE));
    return *this;
  }
  ~UniqueHandle() { reset(); }
  HANDLE get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  // Keeps the last error, so an error path can close first and report after.
  void reset(HANDLE h = INVALID_HANDLE_VALUE) noexcept {
    const DWORD saved = ::GetLastError();
    if (*this) ::CloseHandle(h_);
    h_ = h;
    ::SetLastError(saved);
  }
  // Closes now and tells whether the close itself failed.
  DWORD close_checked() noexcept {
    return ::CloseHandle(std::exchange(h_, INVALID_HANDLE_VALUE)) ? 0 : ::GetLastError();
  }

 private:
  HANDLE h_;
};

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

// --- Text -------------------------------------------------------------------------------------

void push_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16 units to UTF-8; a lone surrogate keeps its three-byte form.
std::string from_wide(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = static_cast<char16_t>(text[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size()) {
      const char32_t low = static_cast<char16_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    push_utf8(out, cp);
  }
  return out;
}

// The character that begins at text[pos]: a UTF-8 character, or a lone surrogate in its
// three-byte form. Nothing for a byte that begins neither.
struct WideChar {
  char32_t code_point;
  std::size_t length;
};
std::optional<WideChar> decode_wtf8(std::string_view text, std::size_t pos) {
  const utf8::Char c = utf8::decode(text, pos);
  if (c.valid) return WideChar{c.code_point, c.length};
  if (const std::optional<char32_t> surrogate = utf8::encoded_surrogate(text, pos)) {
    return WideChar{*surrogate, 3};
  }
  return std::nullopt;
}

// UTF-8 (with lone surrogates in their three-byte form) to UTF-16, without loss. Nothing when
// a byte is no character at all.
std::optional<std::wstring> to_wide(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<WideChar> c = decode_wtf8(text, i);
    if (!c) return std::nullopt;
    i += c->length;
    if (c->code_point >= 0x10000) {
      const char32_t v = c->code_point - 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c->code_point));
    }
  }
  return out;
}

// A path for the wide API. A NUL would end it early, and bytes that are no character have no
// UTF-16 form; either way it names no file, and the call that wanted it fails with this.
Result<std::wstring> wide_path(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) {
    if (std::optional<std::wstring> wide = to_wide(path)) return std::move(*wide);
  }
  return Error::own(
      "The path holds a NUL character or bytes that are not UTF-8, and names no "
      "file on Windows: " +
      quote_path(path));
}

bool ends_message(wchar_t c) {
  // Full stops (also the ideographic and the full-width one), blanks and line ends.
  return c == L'.' || c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == 0x3002 ||
         c == 0xFF0E;
}

std::string windows_message(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  if (n == 0 || buffer == nullptr) {
    char text[48];
    std::snprintf(text, sizeof text, "Windows error 0x%lX", static_cast<unsigned long>(code));
    return text;
  }
  std::wstring_view text(buffer, n);
  while (!text.empty() && ends_message(text.back())) text.remove_suffix(1);
  std::string out = from_wide(text);
  ::LocalFree(buffer);
  return out;
}

std::string crt_message(int err) {
  // The C runtime's table of texts: never written, so reading it from any thread is safe.
  std::string text = std::strerror(err);
  while (!text.empty() && std::strchr(". \r\n", text.back()) != nullptr) text.pop_back();
  return text;
}

Error win_error(DWORD code, std::string_view path) {
  return Error::from_windows(static_cast<int>(code), windows_reason(static_cast<int>(code), path));
}
Error win_error(DWORD code, std::string_view from, std::string_view to) {
  return Error::from_windows(static_cast<int>(code),
                             windows_reason(static_cast<int>(code), from, to));
}
Error crt_error(int err, std::string_view path) {
  return Error::from_errno(err, errno_reason(err, path));
}

// --- Paths and files --------------------------------------------------------------------------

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

// The text of path before its last component, separator included ("C:\a\" for "C:\a\b.txt",
// "C:" for "C:b.txt", "" for "b.txt"): a name put after it lies beside path's last component.
std::string_view folder_part(std::string_view path) {
  const std::size_t at = path.find_last_of(kSeparators);
  if (at != std::string_view::npos) return path.substr(0, at + 1);
  return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : std::string_view();
}

struct FileId {
  DWORD volume;
  std::uint64_t index;
  bool operator==(const FileId&) const = default;
};

FileId id_of(const BY_HANDLE_FILE_INFORMATION& info) {
  return {info.dwVolumeSerialNumber,
          static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow};
}

std::uint64_t to_u64(DWORD high, DWORD low) { return static_cast<std::uint64_t>(high) << 32 | low; }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A handle that reads nothing and so stands in no other program's way: opening with no access
// at all is never refused for sharing. Follows links unless told not to; opens folders too.
UniqueHandle open_for_status(const std::wstring& path, bool follow_links) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow_links) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return UniqueHandle(
      ::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
}

// What the name path stands for now, without following a link there.
std::optional<FileId> id_at(const std::wstring& path) {
  const UniqueHandle h = open_for_status(path, /*follow_links=*/false);
  BY_HANDLE_FILE_INFORMATION info;
  if (!h || !::GetFileInformationByHandle(h.get(), &info)) return std::nullopt;
  return id_of(info);
}

// Six characters for a fresh name. Not a secret: it only has to differ from names already
// there, and a name that is taken is tried again with the next draw.
std::string random_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32};
  std::string suffix(6, '\0');
  for (char& c : suffix) c = kChars[rng() % (sizeof kChars - 1)];
  return suffix;
}

// The codes with which the system says that a name is taken: a rename, a copy or a folder
// there. No copy could end any other way.
bool is_taken(const Error& e) {
  return e.kind == ErrorKind::Windows &&
         (e.code == ERROR_ALREADY_EXISTS || e.code == ERROR_FILE_EXISTS);
}

// Gives the file behind h (open with delete access) the name to, a path as the wide API takes
// it, never replacing an entry there: the system refuses a taken name at the moment of the
// rename itself.
bool rename_through(HANDLE h, const std::wstring& to) {
  const std::size_t bytes = to.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(offsetof(FILE_RENAME_INFO, FileName) + bytes + sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());  // zeroed: no replace
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(bytes);
  std::memcpy(info->FileName, to.c_str(), bytes + sizeof(wchar_t));
  return ::SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) !=
         0;
}

// The last component of the name that the file behind h bears now, as the volume keeps it.
std::optional<std::wstring> own_name(HANDLE h) {
  std::vector<unsigned char> buffer(sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t));
  if (!::GetFileInformationByHandleEx(h, FileNameInfo, buffer.data(),
                                      static_cast<DWORD>(buffer.size()))) {
    return std::nullopt;
  }
  const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
  std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
  if (const std::size_t at = name.find_last_of(L"\\/"); at != std::wstring_view::npos)
    name.remove_prefix(at + 1);
  return std::wstring(name);
}

// True when to already stands for the file behind h (of identity id) and is not a change of
// the case of its name: the file bears that name already, or another link of it does. A
// rename would change nothing, and the system would still answer success.
bool already_named(HANDLE h, const FileId& id, const std::wstring& to) {
  if (id_at(to) != id) return false;
  std::wstring_view wanted(to);
  if (const std::size_t at = wanted.find_last_of(L"\\/:"); at != std::wstring_view::npos)
    wanted.remove_prefix(at + 1);
  const std::optional<std::wstring> name = own_name(h);
  if (!name) return true;  // no telling whether it is a change of case: nothing is claimed
  const bool same_but_case =
      ::CompareStringOrdinal(name->data(), static_cast<int>(name->size()), wanted.data(),
                             static_cast<int>(wanted.size()), TRUE) == CSTR_EQUAL;
  return !same_but_case || *name == wanted;
}

// What became of a name that was to be removed.
struct Removal {
  enum Outcome : std::uint8_t {
    Removed,  // it named the expected file, and is gone
    Gone,     // nothing stood under it any more: another program renamed the file away
    Other,    // another file stood under it, and stays
    Failed,   // the system refused (err); the file stays under its name
  };
  Removal(Outcome o, DWORD e = 0) : outcome(o), err(e) {}

  Outcome outcome;
  DWORD err;
};

// How long a removal waits for a handle that stands in its way: another run of this program
// holds one only for the few calls of a rename or a removal, a program that keeps the file
// open holds it for longer than this.
constexpr DWORD kSharingWaitMs = 1000;

// Opens path with the access given and sharing that lets others read and write it but neither
// rename nor delete it, without following a link there. While another handle with delete
// access is open (a rename or a removal under way in another run), the open waits for it, up to
// kSharingWaitMs, and then fails with the sharing violation.
UniqueHandle open_exclusive(const std::wstring& path, DWORD access) {
  DWORD waited = 0;
  for (DWORD pause = 1;; pause = pause < 32 ? pause * 2 : 32) {
    UniqueHandle h(::CreateFileW(
        path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (h || ::GetLastError() != ERROR_SHARING_VIOLATION || waited >= kSharingWaitMs) return h;
    ::Sleep(pause);
    waited += pause;
  }
}

// Removes path only while it names the file expected. The name is opened for deletion and
// shared with nobody who would rename or delete it, so from the look at the file to its
// deletion no other program can take the name away or put another file under it; a program
// that holds the file open without delete sharing makes the open fail (sharing violation), and
// the file stays. A reader that shares deletion, as another run copying the same file does,
// keeps nothing from going: the system removes the file when that reader closes it. A link is
// looked at and deleted as the link.
Removal remove_if_same(const std::wstring& path, const FileId& expected) {
  UniqueHandle h = open_exclusive(path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES);
  if (!h) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Removal::Gone;
    return {Removal::Failed, err};
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.get(), &info)) return {Removal::Failed, ::GetLastError()};
  if (id_of(info) != expected) return Removal::Other;

  FILE_DISPOSITION_INFO dispose{};
  dispose.DeleteFile = TRUE;
  if (::SetFileInformationByHandle(h.get(), FileDispositionInfo, &dispose, sizeof dispose)) {
    return Removal::Removed;  // gone when the handle closes
  }
  DWORD err = ::GetLastError();
  // The system refuses to delete a read-only file; moved, it goes all the same (its copy is
  // read-only in turn). The attribute is taken off through the same handle, and put back
  // should the deletion still fail.
  if (err == ERROR_ACCESS_DENIED && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (::SetFileInformationByHandle(h.get(), FileBasicInfo, &basic, sizeof basic)) {
      if (::SetFileInformationByHandle(h.get(), FileDispositionInfo, &dispose, sizeof dispose)) {
        return Removal::Removed;
      }
      err = ::GetLastError();
      basic.FileAttributes = info.dwFileAttributes;
      ::SetFileInformationByHandle(h.get(), FileBasicInfo, &basic, sizeof basic);
    }
  }
  return {Removal::Failed, err};
}

// The reason a move gives when its file is in place at to, as what, but its source was not
// removed.
Error not_removed(const Removal& r, const std::string& from, const std::string& to,
                  std::string_view what) {
  if (r.outcome == Removal::Failed) return win_error(r.err, from);
  return Error::own(quote_path(from) + " was renamed or replaced after it was moved; the " +
                    std::string(what) + " stays at " + quote_path(to));
}

constexpr DWORD kCopyChunk = 1 << 20;  // a stop is seen between chunks

// Copies the bytes of src into dst, from where each stands to the end of src.
std::optional<Error> copy_bytes(HANDLE src, HANDLE dst, const std::string& from,
                                const std::string& to, const std::stop_token& stop) {
  std::vector<char> buffer(kCopyChunk);
  for (;;) {
    if (stop.stop_requested())
      return Error::own("The move was stopped before its copy was complete");
    DWORD n = 0;
    if (!::ReadFile(src, buffer.data(), kCopyChunk, &n, nullptr))
      return win_error(::GetLastError(), from, to);
    if (n == 0) return std::nullopt;
    for (DWORD done = 0; done < n;) {
      DWORD written = 0;
      if (!::WriteFile(dst, buffer.data() + done, n - done, &written, nullptr))
        return win_error(::GetLastError(), from, to);
      if (written == 0) return win_error(ERROR_DISK_FULL, from, to);
      done += written;
    }
  }
}

// The attributes a copy takes over; the rest (compression, encryption, sparseness) the system
// gives a file, not its owner.
constexpr DWORD kCopiedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                                    FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

LARGE_INTEGER to_large(const FILETIME& t) {
  LARGE_INTEGER v;
  v.QuadPart = static_cast<LONGLONG>(to_u64(t.dwHighDateTime, t.dwLowDateTime));
  return v;
}

// The errno that the C runtime gives for a Windows error code when one of its calls fails (its
// own table), for the failures of opening a file, which the C runtime's form of reason names.
int crt_errno_of(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_NO_MORE_FILES:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE: return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_ACCESS_DENIED:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_FAIL_I24:
    case ERROR_DRIVE_LOCKED:
    case ERROR_SEEK_ON_DEVICE:
    case ERROR_NOT_LOCKED:
    case ERROR_LOCK_FAILED: return EACCES;
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_TARGET_HANDLE:
    case ERROR_DIRECT_ACCESS_HANDLE: return EBADF;
    case ERROR_ARENA_TRASHED:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_INVALID_BLOCK:
    case ERROR_NOT_ENOUGH_QUOTA: return ENOMEM;
    case ERROR_BAD_ENVIRONMENT: return E2BIG;
    case ERROR_BAD_FORMAT: return ENOEXEC;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_NO_PROC_SLOTS:
    case ERROR_MAX_THRDS_REACHED:
    case ERROR_NESTING_NOT_ALLOWED: return EAGAIN;
    case ERROR_BROKEN_PIPE: return EPIPE;
    case ERROR_DISK_FULL: return ENOSPC;
    case ERROR_WAIT_NO_CHILDREN:
    case ERROR_CHILD_NOT_COMPLETE: return ECHILD;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    default:
      // The ranges the table gives whole: the write-protect and drive faults, and the failures
      // to load a program.
      if (code >= ERROR_WRITE_PROTECT && code <= ERROR_SHARING_BUFFER_EXCEEDED) return EACCES;
      if (code >= ERROR_INVALID_STARTING_CODESEG && code <= ERROR_INFLOOP_IN_RELOC_CHAIN)
        return ENOEXEC;
      return EINVAL;
  }
}

// Sets the delete disposition of the file behind h: a file so marked goes when its last handle
// closes, also when the process that holds it is killed.
bool set_disposition(HANDLE h, bool delete_file) {
  FILE_DISPOSITION_INFO dispose{};
  dispose.DeleteFile = delete_file ? TRUE : FALSE;
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose) != 0;
}

// Moves a regular file where a rename cannot (another volume, or a file that another program
// holds open): a temporary file beside to receives the content, the attributes and the times,
// is flushed, and is renamed into place without replace; only then is from removed, and only
// while it still names the file that was copied. On any failure before the copy is in place,
// the temporary is removed and from stays as it was.
//
// The temporary is hidden, and marked for deletion from its first byte until the moment it
// takes its name, so that the system removes it itself when the process is killed (its handles
// are closed then). It is held open without delete sharing for its whole life: a look for work
// files left by killed runs, which opens a work file for deletion, fails with a sharing
// violation and leaves it alone while this run lives. The source is read with delete sharing:
// another run that has put its own copy in place meanwhile removes the source all the same, and
// the system carries that out when this reader closes it.
std::optional<Error> copy_then_remove(const std::string& from, const std::wstring& wfrom,
                                      const std::string& to, const std::wstring& wto,
                                      const std::stop_token& stop) {
  UniqueHandle src(::CreateFileW(wfrom.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!src) return crt_error(crt_errno_of(::GetLastError()), from);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(src.get(), &info)) return win_error(::GetLastError(), from);
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      ::GetFileType(src.get()) != FILE_TYPE_DISK) {
    return Error::own(quote_path(from) + " is not a regular file");
  }
  const FileId copied = id_of(info);

  const std::string folder(folder_part(to));
  std::string temp;
  std::wstring wtemp;
  UniqueHandle dst;
  for (int attempt = 0; attempt < 100 && !dst; ++attempt) {
    temp = folder + std::string(kCopyPrefix) + random_suffix();
    wtemp = *to_wide(temp);  // to converted, so its folder does, and the rest is ASCII
    dst.reset(::CreateFileW(wtemp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (!dst && ::GetLastError() != ERROR_FILE_EXISTS && ::GetLastError() != ERROR_ALREADY_EXISTS)
      return win_error(::GetLastError(), to);
  }
  if (!dst) return win_error(ERROR_FILE_EXISTS, to);
  // A volume that keeps no delete disposition (some network and FUSE volumes) gets the copy all
  // the same; a kill then leaves the hidden temporary, for a later run to find.
  const bool disposed = set_disposition(dst.get(), true);

  // Removes the temporary on every way out before it is in place: through its handle while
  // that is open, else by its name, which only this call knows.
  struct TempGuard {
    const std::wstring& path;
    UniqueHandle& handle;
    bool armed = true;
    ~TempGuard() {
      if (!armed) return;
      if (handle && set_disposition(handle.get(), true)) {
        handle.reset();
        return;
      }
      // No handle, or a volume that keeps no delete disposition: closed, and removed by name.
      handle.reset();
      ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);  // it may be read-only by now
      ::DeleteFileW(path.c_str());
    }
  } guard{wtemp, dst};

  if (auto err = copy_bytes(src.get(), dst.get(), from, to, stop)) return err;
  // Closed now: the source's removal need wait for no handle of ours.
  src.reset();
  if (!::FlushFileBuffers(dst.get())) return win_error(::GetLastError(), from, to);
  // Times first, with the attributes that let the temporary be renamed and stay hidden: a write
  // after them would set the time of the last write anew. Read-only comes after the placement.
  const DWORD attributes = info.dwFileAttributes & kCopiedAttributes;
  FILE_BASIC_INFO basic{};
  basic.CreationTime = to_large(info.ftCreationTime);
  basic.LastAccessTime = to_large(info.ftLastAccessTime);
  basic.LastWriteTime = to_large(info.ftLastWriteTime);
  basic.FileAttributes =
      (attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) | FILE_ATTRIBUTE_HIDDEN;
  if (!::SetFileInformationByHandle(dst.get(), FileBasicInfo, &basic, sizeof basic))
    return win_error(::GetLastError(), to);

  // Another program (or another run) may have renamed the source, removed it, or put another
  // file under its name, while it was copied: then the copy is dropped and that name is left
  // alone.
  if (id_at(wfrom) != copied) {
    return Error::own(quote_path(from) + " was renamed or replaced while it was being copied");
  }
  // The copy takes its name still marked for deletion where the system renames a file so
  // marked, and the mark goes right after: a kill in between takes the placed copy away, and
  // the source, not yet removed, stays. Where the system refuses that rename, the mark goes at
  // the last moment before it: a kill in between leaves the complete, hidden temporary. Never
  // over an entry at to. NTFS journals the new name before the deletion that follows, so a
  // crash in between leaves the file under both names, never under neither.
  const bool placed_marked = disposed && rename_through(dst.get(), wto);
  if (!placed_marked) {
    const DWORD err = ::GetLastError();
    if (disposed && (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS))
      return win_error(err, from, to);
    if (disposed && !set_disposition(dst.get(), false)) return win_error(::GetLastError(), to);
    if (!rename_through(dst.get(), wto)) return win_error(::GetLastError(), from, to);
  } else if (!set_disposition(dst.get(), false)) {
    return win_error(::GetLastError(), to);  // still marked: the guard takes the copy back
  }
  guard.armed = false;
  // Under its own name, the copy bears the source's attributes, and so is no longer hidden
  // unless the source was. Should that fail, the copy is taken back through its handle and the
  // source stays.
  FILE_BASIC_INFO placed{};
  placed.FileAttributes = attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
  if (!::SetFileInformationByHandle(dst.get(), FileBasicInfo, &placed, sizeof placed)) {
    const DWORD err = ::GetLastError();
    set_disposition(dst.get(), true);
    dst.reset();
    return win_error(err, to);
  }
  if (const DWORD err = dst.close_checked()) return win_error(err, from, to);

  const Removal removed = remove_if_same(wfrom, copied);
  if (removed.outcome != Removal::Removed) return not_removed(removed, from, to, "copy");
  return std::nullopt;
}

// The head of the system's record of a symbolic link (REPARSE_DATA_BUFFER, which only the
// driver kit's headers declare), followed by the two names.
struct SymlinkReparseData {
  ULONG tag;
  USHORT data_length;
  USHORT reserved;
  USHORT substitute_offset;
  USHORT substitute_length;
  USHORT print_offset;
  USHORT print_length;
  ULONG flags;
};

// Moves a symbolic link by making a new one with the same target text at to. The old link is
// held by a handle of its own, so the text read and the link removed are that one link.
std::optional<Error> relink(const std::string& from, const std::wstring& wfrom,
                            const std::string& to, const std::wstring& wto) {
  UniqueHandle link = open_for_status(wfrom, /*follow_links=*/false);
  if (!link) return win_error(::GetLastError(), from);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(link.get(), &info)) return win_error(::GetLastError(), from);
  std::vector<unsigned char> data(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD size = 0;
  if (!::DeviceIoControl(link.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, data.data(),
                         static_cast<DWORD>(data.size()), &size, nullptr)) {
    return win_error(::GetLastError(), from);
  }
  link.reset();
  SymlinkReparseData head;
  if (size < sizeof head) return Error::own(quote_path(from) + " is no longer a symbolic link");
  std::memcpy(&head, data.data(), sizeof head);
  if (head.tag != IO_REPARSE_TAG_SYMLINK)
    return Error::own(quote_path(from) + " is no longer a symbolic link");
  // The text a user gave the link (print name), or the system's form of it where no print name
  // was stored.
  const bool has_print = head.print_length > 0;
  const std::size_t offset = sizeof head + (has_print ? head.print_offset : head.substitute_offset);
  const std::size_t length = has_print ? head.print_length : head.substitute_length;
  if (offset + length > size) return Error::own(quote_path(from) + " has a damaged link record");
  std::wstring target(length / sizeof(wchar_t), L'\0');
  std::memcpy(target.data(), data.data() + offset, target.size() * sizeof(wchar_t));

  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  BOOL made = ::CreateSymbolicLinkW(wto.c_str(), target.c_str(), flags);
  if (!made && ::GetLastError() == ERROR_INVALID_PARAMETER) {
    // A system from before the flag for unprivileged links knows no such flag.
    made = ::CreateSymbolicLinkW(
        wto.c_str(), target.c_str(),
        flags & ~static_cast<DWORD>(SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
  }
  if (!made) return win_error(::GetLastError(), from_wide(target), to);
  const Removal removed = remove_if_same(wfrom, id_of(info));
  if (removed.outcome != Removal::Removed) return not_removed(removed, from, to, "new link");
  return std::nullopt;
}

// Where a log line's appends take turns: one byte far beyond the end of any log, so that the
// lock keeps no reader or writer of the file's text waiting.
constexpr DWORD kAppendLockHigh = 0x7FFFFFFF;
constexpr DWORD kAppendLockLow = 0xFFFFFFF0;

Error cannot_represent(UINT code_page, char32_t cp) {
  char text[112];
  std::snprintf(text, sizeof text,
                "The text holds a character that code page %u cannot represent: U+%04X",
                static_cast<unsigned>(code_page), static_cast<unsigned>(cp));
  return Error::own(text);
}

}  // namespace

bool is_exhaustion(const Error& e) {
  if (e.kind == ErrorKind::Windows) {
    return e.code == ERROR_NOT_ENOUGH_MEMORY || e.code == ERROR_OUTOFMEMORY ||
           e.code == ERROR_TOO_MANY_OPEN_FILES;
  }
  return e.is_errno(EMFILE) || e.is_errno(ENOMEM);
}

std::string errno_reason(int err, std::string_view path) {
  return "[Errno " + std::to_string(err) + "] " + crt_message(err) + ": " + quote_path(path);
}

std::string errno_reason(int err, std::string_view from, std::string_view to) {
  return "[Errno " + std::to_string(err) + "] " + crt_message(err) + ": " + quote_path(from) +
         " -> " + quote_path(to);
}

std::string windows_reason(int code, std::string_view path) {
  return "[WinError " + std::to_string(code) + "] " + windows_message(static_cast<DWORD>(code)) +
         ": " + quote_path(path);
}

std::string windows_reason(int code, std::string_view from, std::string_view to) {
  return "[WinError " + std::to_string(code) + "] " + windows_message(static_cast<DWORD>(code)) +
         ": " + quote_path(from) + " -> " + quote_path(to);
}

Result<std::vector<DirEntry>> read_dir(const std::string& path, const std::stop_token& stop) {
  // "" joined with "*" would be "\*", the root of the drive: the empty path names no folder.
  if (path.empty()) return win_error(ERROR_PATH_NOT_FOUND, path);
  Result<std::wstring> pattern = wide_path(join_path(path, "*"));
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
  Result<std::wstring> wide = wide_path(path);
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
  const std::optional<std::wstring> wide =
      path.find('\0') == std::string::npos ? to_wide(path) : std::nullopt;
  if (!wide) return false;
  const DWORD attrs = ::GetFileAttributesW(wide->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  if (!follow_links || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
  return static_cast<bool>(open_for_status(*wide, /*follow_links=*/true));
}

struct VolumeMemo::Known {};
VolumeMemo::VolumeMemo() : known_(std::make_unique<Known>()) {}
VolumeMemo::~VolumeMemo() = default;

bool exists(const std::string& path, bool follow_links, VolumeMemo* /*memo*/) {
  return exists(path, follow_links);
}

std::optional<Error> rename_no_replace(const std::string& from, const std::string& to,
                                       VolumeMemo* /*memo*/) {
  Result<std::wstring> wfrom = wide_path(from);
  if (!wfrom) return wfrom.error();
  Result<std::wstring> wto = wide_path(to);
  if (!wto) return wto.error();
  // Through a handle of this call's own that shares deletion with nobody: while it is open no
  // other run, nor any other program, can rename or delete the file, so it bears the name it
  // was opened by until this rename. A rename that another run made first is never taken for
  // this one's (the system's own rename opens a handle that shares deletion, and another run
  // could rename the file through its own handle in between; renamed onto the name it has by
  // then, the system answers success). The rename never copies, and a link is renamed as the
  // link.
  const UniqueHandle h = open_exclusive(*wfrom, DELETE | FILE_READ_ATTRIBUTES);
  if (!h) return win_error(::GetLastError(), from, to);
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h.get(), &info)) return win_error(::GetLastError(), from, to);
  if (already_named(h.get(), id_of(info), *wto)) return win_error(ERROR_ALREADY_EXISTS, from, to);
  if (!rename_through(h.get(), *wto)) return win_error(::GetLastError(), from, to);
  return std::nullopt;
}

std::optional<Error> create_directories(const std::string& path) {
  Result<std::wstring> wide = wide_path(path);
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

std::optional<Error> move_no_replace(const std::string& from, const std::string& to,
                                     std::stop_token stop, VolumeMemo* /*memo*/) {
  std::optional<Error> renamed = rename_no_replace(from, to);
  if (!renamed) return std::nullopt;
  // The destination is taken (or a path cannot be had at all): copying could not end any other
  // way. Any other refusal, another volume (ERROR_NOT_SAME_DEVICE) or a file that another
  // program holds open (ERROR_SHARING_VIOLATION) above all, leads to the copy.
  if (is_taken(*renamed) || renamed->kind == ErrorKind::None) return renamed;
  const std::wstring wfrom = *to_wide(from);
  const std::wstring wto = *to_wide(to);
  const UniqueHandle h = open_for_status(wfrom, /*follow_links=*/false);
  if (!h) return win_error(::GetLastError(), from);
  FILE_ATTRIBUTE_TAG_INFO tag;
  if (!::GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
    return win_error(::GetLastError(), from);
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      tag.ReparseTag == IO_REPARSE_TAG_SYMLINK) {
    return relink(from, wfrom, to, wto);
  }
  return copy_then_remove(from, wfrom, to, wto, stop);
}

std::optional<Error> encode_text(std::string_view text, std::string& out) {
  // Bytes that are no character at all come first, with the reason Linux gives them too; a
  // lone surrogate is a character that no code page represents.
  for (std::size_t i = 0; i < text.size();) {
    const std::optional<WideChar> c = decode_wtf8(text, i);
    if (!c) {
      char reason[96];
      std::snprintf(reason, sizeof reason,
                    "The text is not valid UTF-8: byte 0x%02x at position %zu",
                    static_cast<unsigned>(static_cast<unsigned char>(text[i])), i);
      return Error::own(reason);
    }
    i += c->length;
  }
  const UINT code_page = ::GetACP();
  const std::wstring wide = *to_wide(text);
  if (code_page == CP_UTF8) {
    for (std::size_t i = 0; i < text.size();) {
      const WideChar c = *decode_wtf8(text, i);
      if (c.code_point >= 0xD800 && c.code_point <= 0xDFFF)
        return cannot_represent(code_page, c.code_point);
      i += c.length;
    }
    out.append(text);
    return std::nullopt;
  }
  if (wide.empty()) return std::nullopt;
  // No best fit: a character the code page lacks is never written as a look-alike ("a" for
  // "ā"), it makes the append fail.
  BOOL used_default = FALSE;
  const int wide_size = static_cast<int>(wide.size());
  const int size = ::WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), wide_size,
                                         nullptr, 0, nullptr, &used_default);
  if (size > 0 && !used_default) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(size));
    if (::WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), wide_size,
                              out.data() + at, size, nullptr, &used_default) == size &&
        !used_default) {
      return std::nullopt;
    }
    out.resize(at);
  }
  // Name the first character that the code page cannot take.
  for (std::size_t i = 0; i < text.size();) {
    const WideChar c = *decode_wtf8(text, i);
    const std::wstring one = *to_wide(text.substr(i, c.length));
    used_default = FALSE;
    const int n =
        ::WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, one.data(),
                              static_cast<int>(one.size()), nullptr, 0, nullptr, &used_default);
    if (n == 0 || used_default) return cannot_represent(code_page, c.code_point);
    i += c.length;
  }
  return Error::own("The text cannot be written in code page " + std::to_string(code_page));
}

std::optional<Error> append_line(const std::string& path, std::string_view data) {
  Result<std::wstring> wide = wide_path(path);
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
  Result<std::wstring> wide = wide_path(path);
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

// The cleanup of work names that killed runs left. A live run holds its temporary open with no
// FILE_SHARE_DELETE, so that opening it for DELETE fails with ERROR_SHARING_VIOLATION (or, once
// it is marked for deletion, with ERROR_ACCESS_DENIED): such a temporary is in use and stays.
// One that opens is nobody's: its copy never took its place, or took it by a rename, so the
// source still stands where it was. Windows puts no file aside, so no file is given a name back.
int clean_work_names(const std::string& folder) {
  Result<std::vector<DirEntry>> entries = read_dir(folder);
  if (!entries) return 0;
  for (const DirEntry& entry : *entries) {
    if (!is_copy_temp_name(entry.name) || entry.type != EntryType::Regular) continue;
    Result<std::wstring> wide = wide_path(join_path(folder, entry.name));
    if (!wide) continue;
    const UniqueHandle temp(::CreateFileW(wide->c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!temp) continue;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(temp.get(), &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      continue;
    }
    FILE_DISPOSITION_INFO dispose{};
    dispose.DeleteFile = TRUE;
    (void)::SetFileInformationByHandle(temp.get(), FileDispositionInfo, &dispose, sizeof dispose);
  }
  return 0;
}

}  // namespace quorvel::platform
