#pragma once

// Files made, read and looked at by "\\?\" paths, on Windows: every name as it stands (a
// trailing dot or blank, a device's name) and past MAX_PATH, as a folder written from Linux or
// an unpacked archive holds them. std::filesystem hands plain paths to the system, which would
// reach another file or a device instead. Paths are the engine's texts (UTF-8), absolute.

#include <windows.h>

#include <optional>
#include <string>

#include "tests/support/host.h"

namespace quorvel::testing {

// path in the "\\?\" form.
inline std::wstring literal_path(const std::string& path) {
  return L"\\\\?\\" + fs_path(path).native();
}

// Creates the folder path; false when the system refuses.
inline bool make_literal_dir(const std::string& path) {
  return ::CreateDirectoryW(literal_path(path).c_str(), nullptr) != 0;
}

// Creates the file path, which must not exist yet, with content; false when that fails.
inline bool make_literal_file(const std::string& path, const std::string& content) {
  const HANDLE h = ::CreateFileW(literal_path(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL wrote =
      ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  ::CloseHandle(h);
  return wrote && written == content.size();
}

// The first 64 KiB of the file path, or nothing when it cannot be opened (or is a folder).
inline std::optional<std::string> read_literal_file(const std::string& path) {
  const std::wstring wide = literal_path(path);
  const DWORD attrs = ::GetFileAttributesW(wide.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0)
    return std::nullopt;
  const HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string content(1 << 16, '\0');
  DWORD n = 0;
  const BOOL read = ::ReadFile(h, content.data(), static_cast<DWORD>(content.size()), &n, nullptr);
  ::CloseHandle(h);
  if (!read) return std::nullopt;
  content.resize(n);
  return content;
}

}  // namespace quorvel::testing
