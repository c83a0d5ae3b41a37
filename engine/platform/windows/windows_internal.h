#pragma once

// What the Windows files of the platform layer share, and nothing that the engine sees: the
// owner of a handle, a file's identity, the text conversions and error builders, and the two
// steps that a rename and a move both take. Each heading names the file that defines its part.
//
// In all of them, paths arrive as UTF-8 and go to the wide (UTF-16) API in the "\\?\" form
// (system_path, paths.cpp), in which the system takes every name as it stands, while reasons
// name the path as the caller gave it. Names come back from the system in UTF-8 where a lone
// surrogate, which a Windows name may hold, keeps its three-byte form (WTF-8), so every name
// goes back to the system as the units it was.

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/error.h"

namespace quorvel::platform {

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

struct FileId {
  DWORD volume;
  std::uint64_t index;
  bool operator==(const FileId&) const = default;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// --- Text and reasons (text.cpp) --------------------------------------------------------------

// UTF-16 units to UTF-8; a lone surrogate keeps its three-byte form.
std::string from_wide(std::wstring_view text);

// UTF-8 (with lone surrogates in their three-byte form) to UTF-16, without loss. Nothing when
// a byte is no character at all.
std::optional<std::wstring> to_wide(std::string_view text);

// The C runtime's text for errno err, without the full stop, blanks and line end at its end.
std::string crt_message(int err);

// The error of a failed call that reports a Windows error code, on one path or two, and of a
// failed call of the C runtime.
Error win_error(DWORD code, std::string_view path);
Error win_error(DWORD code, std::string_view from, std::string_view to);
Error crt_error(int err, std::string_view path);

// The errno that the C runtime gives for a Windows error code when one of its calls fails (its
// own table), for the failures of opening a file, which the C runtime's form of reason names.
int crt_errno_of(DWORD code);

// --- Files (calls.cpp) ------------------------------------------------------------------------

FileId id_of(const BY_HANDLE_FILE_INFORMATION& info);
std::uint64_t to_u64(DWORD high, DWORD low);

// A handle that reads nothing and so stands in no other program's way: opening with no access
// at all is never refused for sharing. Follows links unless told not to; opens folders too.
UniqueHandle open_for_status(const std::wstring& path, bool follow_links);

// What the name path stands for now, without following a link there.
std::optional<FileId> id_at(const std::wstring& path);

// --- Paths (paths.cpp): system_path, declared in platform.h ---------------------------------

// --- Rename (rename.cpp) ----------------------------------------------------------------------

// Opens path with the access given and sharing that lets others read and write it but neither
// rename nor delete it, without following a link there. While another handle with delete
// access is open (a rename or a removal under way in another run), the open waits for it, up to
// kSharingWaitMs, and then fails with the sharing violation.
UniqueHandle open_exclusive(const std::wstring& path, DWORD access);

// Gives the file behind h (open with delete access) the name to, a path as the wide API takes
// it, never replacing an entry there: the system refuses a taken name at the moment of the
// rename itself.
bool rename_through(HANDLE h, const std::wstring& to);

// Why the entry behind h (whose information is info), opened by wpath (path as the caller gave
// it, in its system form) without following a link there, is not what a rename or a move of that
// name may act on, or nothing: it must bear the last name of path exactly, case included, and be no
// folder. Opening by a name can reach another entry (a volume that finds names without regard to
// case, or an entry swapped in since the listing), and this is the look that tells.
std::optional<Error> not_the_listed_file(HANDLE h, const BY_HANDLE_FILE_INFORMATION& info,
                                         const std::wstring& wpath, std::string_view path);

}  // namespace quorvel::platform
