#pragma once

// What differs between the systems the tests run on, for tests that run on every one of them:
// the temporary folder, how a path text becomes a std::filesystem path, the log's line end and
// text encoding, the reasons the system gives for a failed call, and a folder whose listing
// order a test can choose. host_posix.cpp and host_windows.cpp implement it; CMake builds the
// one that fits.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

namespace quorvel::testing {

// A new, empty folder in the system's place for temporary files; its path in UTF-8.
std::string make_temp_folder();
// Removes path and everything below it, whatever rights or attributes the test left on it.
void remove_temp_folder(const std::string& path);

// The path text of the engine (UTF-8) as a std::filesystem path, and back.
std::filesystem::path fs_path(std::string_view path);
std::string utf8_of(const std::filesystem::path& path);

// False when the system's file names cannot hold name: on Windows one with any of < > : " | ? *
// or a control character. (Separators are the engine's own business.)
bool system_holds_name(std::string_view name);

// Today's local date as "YYYY-MM-DD", the form the date patterns write. Safe to call while
// the engine reads the clock on other threads.
std::string today();

// The text line end of the platform, which ends every line of the operation log.
std::string_view log_line_end();
// The bytes of the log, in the system's encoding for text files, as UTF-8.
std::string log_text_to_utf8(std::string_view bytes);

// A failure as each platform reports it: Linux's errno, and what Windows gives for the same
// call, a Windows error code or, for the calls of the C runtime, an errno of its own.
struct SysFailure {
  int linux_errno;
  int windows_code;
  bool windows_errno = false;  // windows_code is an errno of the C runtime
  int windows_other = 0;       // a second code that some Windows systems give instead, or 0
};

// The failures the platform-neutral tests meet, with the codes of each system.
// A name that is taken, for a rename or a new folder: EEXIST, ERROR_ALREADY_EXISTS.
inline constexpr SysFailure kNameTaken{17, 183};
// A rename of a file that is not there: ENOENT, ERROR_FILE_NOT_FOUND.
inline constexpr SysFailure kNoSuchFile{2, 2};
// A listing of a folder that is not there: ENOENT, ERROR_PATH_NOT_FOUND.
inline constexpr SysFailure kNoSuchFolder{2, 3};
// A listing of a path that names a file: ENOTDIR, ERROR_DIRECTORY (Wine: ERROR_INVALID_NAME).
inline constexpr SysFailure kNotAFolder{20, 267, false, 123};
// Opening a file that is not there, with the C runtime: ENOENT on both.
inline constexpr SysFailure kOpenNoSuchFile{2, 2, true};
// Opening a folder to append to it, with the C runtime: EISDIR, EACCES.
inline constexpr SysFailure kOpenAFolder{21, 13, true};

// True when e is this failure as this system reports it.
bool is_failure(const std::optional<Error>& e, const SysFailure& f);
// The reasons the engine gives for f on this system, built here from the system's own message
// for the code ("[Errno N] message: 'path'", "[WinError N] message: 'from' -> 'to'"): the
// first for the code the system is expected to give, then one for any second code it may.
std::vector<std::string> reasons_for(const SysFailure& f, std::string_view path);
std::vector<std::string> reasons_for(const SysFailure& f, std::string_view from,
                                     std::string_view to);
// The first of them.
std::string reason_for(const SysFailure& f, std::string_view path);
std::string reason_for(const SysFailure& f, std::string_view from, std::string_view to);

// Nine folders d1 to d9 in root, each holding one file (f1.txt in d1) and a link to each of the
// other eight (d1/l2 leads to d2): symbolic links on Linux (l2 -> ../d2), junctions on Windows.
// The deep listing enters every link but one back to a folder it is already inside, so its walk
// of root follows every path through the folders that meets none twice: close to a million
// folders, tens of seconds of a listing whose every step is the same on every run. False, with
// why, when this system makes no such links (Wine makes none).
bool make_linked_folders(const std::string& root, std::string& why);

// A folder whose listing order a test can choose, or at least check: on Linux a tmpfs of its
// own, which lists newest first; on Windows a plain folder, which NTFS and Wine list sorted by
// name, so that only names given in that order can be had. ok() is false, and why() says why,
// when no such folder can be had.
class OrderedFolder {
 public:
  explicit OrderedFolder(const std::string& where);
  ~OrderedFolder();
  OrderedFolder(const OrderedFolder&) = delete;
  OrderedFolder& operator=(const OrderedFolder&) = delete;

  bool ok() const;
  const std::string& why() const;
  const std::string& path() const;
  // Creates files named names (content "x") in folder, path() or a folder below it, so that
  // the folder lists them in this order. False when it does not list them so.
  bool make_files(const std::string& folder, const std::vector<std::string>& names) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::testing
