// The form in which every path reaches the system: absolute, in the "\\?\" form. A plain path
// is rewritten by Win32 before the file system sees it: a trailing dot or blank is cut from each
// name, CON, NUL.txt and aux.jpg name devices, and past MAX_PATH (260 characters) the call fails
// unless the program and the system both allow long paths. In the "\\?\" form the system takes
// each name as it stands and the whole path up to 32,767 units, so the file acted on is the one
// that bears the name listed. That form is taken only absolute, with backslashes, and without
// "." or ".." in it, so those are settled here, by text, as Win32 settled them.

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/platform.h"
#include "engine/platform/windows/windows_internal.h"
#include "engine/reason.h"

namespace quorvel::platform {
namespace {

constexpr std::wstring_view kLiteralPrefix = L"\\\\?\\";
constexpr std::wstring_view kUncPrefix = L"\\\\?\\UNC\\";

bool is_wide_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool is_drive_letter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// The names of path from pos on, with "." dropped and ".." taking back the name before it (never
// the root), and empty names (doubled separators, a separator at the end) dropped.
void add_names(std::wstring_view path, std::size_t pos, std::vector<std::wstring_view>& names) {
  while (pos < path.size()) {
    std::size_t end = pos;
    while (end < path.size() && !is_wide_separator(path[end])) ++end;
    const std::wstring_view name = path.substr(pos, end - pos);
    if (name == L"..") {
      if (!names.empty()) names.pop_back();
    } else if (!name.empty() && name != L".") {
      names.push_back(name);
    }
    pos = end + 1;
  }
}

std::wstring joined(std::wstring root, const std::vector<std::wstring_view>& names) {
  // A root is a folder only with its separator: "\\?\C:" would name the volume itself.
  if (names.empty()) return root + L'\\';
  for (const std::wstring_view name : names) {
    root += L'\\';
    root += name;
  }
  return root;
}

// The end of the first count names of path from pos, each ended by a separator or the end.
std::size_t after_names(std::wstring_view path, std::size_t pos, int count) {
  for (int i = 0; i < count && pos < path.size(); ++i) {
    while (pos < path.size() && !is_wide_separator(path[pos])) ++pos;
    if (i + 1 < count && pos < path.size()) ++pos;
  }
  return pos;
}

// Where the root of a path in the "\\?\" form ends: after "\\?\UNC\server\share" or "\\?\C:".
std::size_t literal_root_end(std::wstring_view path) {
  return path.starts_with(kUncPrefix) ? after_names(path, kUncPrefix.size(), 2)
                                      : after_names(path, kLiteralPrefix.size(), 1);
}

// A path that begins at a root: "C:\...", "\\server\share\..." or "\\.\...". Nothing for one
// that is relative to the working directory or to a drive's (":" alone after the letter).
std::optional<std::wstring> absolute_form(std::wstring_view path) {
  if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == L':' &&
      is_wide_separator(path[2])) {
    std::vector<std::wstring_view> names;
    add_names(path, 3, names);
    return joined(std::wstring(kLiteralPrefix) + std::wstring(path.substr(0, 2)), names);
  }
  if (path.size() >= 2 && is_wide_separator(path[0]) && is_wide_separator(path[1])) {
    // "\\.\" and "//?/" name the system's own namespace as "\\?\" does; the first name after
    // them (a drive, "UNC", a device) is the root.
    if (path.size() >= 4 && (path[2] == L'.' || path[2] == L'?') && is_wide_separator(path[3])) {
      const std::size_t root_end = after_names(path, 4, 1);
      std::vector<std::wstring_view> names;
      add_names(path, root_end, names);
      return joined(std::wstring(kLiteralPrefix) + std::wstring(path.substr(4, root_end - 4)),
                    names);
    }
    // A share: "\\server\share" is the root.
    const std::size_t root_end = after_names(path, 2, 2);
    std::wstring root(kUncPrefix);
    for (const wchar_t c : path.substr(2, root_end - 2)) root += is_wide_separator(c) ? L'\\' : c;
    std::vector<std::wstring_view> names;
    add_names(path, root_end, names);
    return joined(std::move(root), names);
  }
  return std::nullopt;
}

// What the system names by a path without a root of its own: for "C:" the current folder of
// drive C:, for "" the working directory, in whatever form they were set.
std::optional<std::wstring> current_folder(std::wstring_view drive) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n;
    if (drive.empty()) {
      n = ::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
    } else {
      const std::wstring query(drive);
      n = ::GetFullPathNameW(query.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(),
                             nullptr);
    }
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(n);
  }
}

}  // namespace

Result<std::wstring> system_path(std::string_view path) {
  std::optional<std::wstring> wide;
  if (path.find('\0') == std::string_view::npos) wide = to_wide(path);
  if (!wide) {
    return Error::own(
        "The path holds a NUL character or bytes that are not UTF-8, and names no "
        "file on Windows: " +
        quote_path(path));
  }
  // Already literal: the system takes it as it stands, and so does this.
  if (wide->starts_with(kLiteralPrefix)) return std::move(*wide);
  if (std::optional<std::wstring> absolute = absolute_form(*wide)) return std::move(*absolute);

  // Relative: to a drive's current folder ("C:a"), to the root of the working directory's
  // drive ("\a"), or to the working directory ("a"). The folder the system names for it is
  // absolute, and its names are settled as they were set.
  const bool on_drive = wide->size() >= 2 && is_drive_letter((*wide)[0]) && (*wide)[1] == L':';
  const std::optional<std::wstring> base_text =
      current_folder(on_drive ? std::wstring_view(*wide).substr(0, 2) : std::wstring_view());
  if (!base_text) return win_error(::GetLastError(), path);
  std::optional<std::wstring> base = absolute_form(*base_text);
  if (!base) {
    if (!base_text->starts_with(kLiteralPrefix)) return win_error(ERROR_BAD_PATHNAME, path);
    base = *base_text;
  }
  std::size_t start = on_drive ? 2 : 0;
  if (!on_drive && !wide->empty() && is_wide_separator((*wide)[0])) {
    // The root of the working directory: "\\?\C:\" or "\\?\UNC\server\share\".
    base = base->substr(0, literal_root_end(*base));
    start = 1;
  }
  // The base's own names stand settled; only the relative names are added to them.
  std::vector<std::wstring_view> names;
  std::wstring_view b(*base);
  while (!b.empty() && b.back() == L'\\') b.remove_suffix(1);
  const std::size_t root_end = literal_root_end(b);
  add_names(b, root_end, names);
  add_names(*wide, start, names);
  return joined(std::wstring(b.substr(0, root_end)), names);
}

}  // namespace quorvel::platform
