#pragma once

// How path texts are put together and taken apart on this platform: the separator, which
// characters end a folder path, and which new names a rename refuses. Pure text rules; the
// folder path a caller gives is always kept exactly as given.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::platform {

#if defined(_WIN32)
// "\" joins; a folder path that already ends in "\" or "/" gets no second one.
inline constexpr char kSeparator = '\\';
inline constexpr std::string_view kSeparators = "\\/";
inline constexpr bool is_separator(char c) { return c == '\\' || c == '/'; }
// How a line of a text file ends.
inline constexpr std::string_view kLineEnd = "\r\n";
// A name is a sequence of UTF-16 units, and may hold a lone surrogate; in the engine's UTF-8
// texts such a unit stands in its three-byte form, and is shown as the unit it is.
inline constexpr bool kNamesHoldLoneSurrogates = true;
#else
inline constexpr char kSeparator = '/';
inline constexpr std::string_view kSeparators = "/";
inline constexpr bool is_separator(char c) { return c == '/'; }
inline constexpr std::string_view kLineEnd = "\n";
// A name is bytes; three bytes that would encode a surrogate are three bytes that are not UTF-8.
inline constexpr bool kNamesHoldLoneSurrogates = false;
#endif

inline bool ends_with_separator(std::string_view path) {
  return !path.empty() && is_separator(path.back());
}

// The folder exactly as given, a separator unless it already ends in one, then the name.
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
  std::size_t at = path.size();
  while (at > 0 && !is_separator(path[at - 1])) --at;
  return path.substr(at);
}

#if defined(_WIN32)
// The most UTF-16 units that one name may hold.
inline constexpr std::size_t kMaxNameUnits = 255;

// How many UTF-16 units the UTF-8 text name takes: one for each character, two for one beyond
// U+FFFF (a four-byte sequence). A lone surrogate in its three-byte form is one unit, and a
// byte that begins no character counts as one, as it cannot make the name shorter.
inline std::size_t utf16_units(std::string_view name) {
  std::size_t units = 0;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

// True when Win32 takes name for a device: CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9 (the
// digits ¹, ² and ³ too), CONIN$ and CONOUT$, in any case, alone or followed by an extension
// (NUL.txt, aux.tar.gz) and with blanks before the dot (nul .txt). Another program that opens
// such a file by its plain path reaches the device instead.
inline bool is_device_name(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  const auto is = [&](std::string_view word) {
    if (stem.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (upper(stem[i]) != word[i]) return false;
    }
    return true;
  };
  if (stem.size() == 3) return is("CON") || is("PRN") || is("AUX") || is("NUL");
  if (stem.size() == 6 || stem.size() == 7) return stem.size() == 6 ? is("CONIN$") : is("CONOUT$");
  if (!is("COM") && !is("LPT")) return false;
  const std::string_view digit = stem.substr(3);
  return (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\u00B9" ||
         digit == "\u00B2" || digit == "\u00B3";
}
#endif

// Why a rename refuses new_name, or nothing. A name that would reach another folder, or that
// the system cannot take at all, is refused. So, on Windows, are a name that ends in a dot or a
// blank, which Win32 would quietly cut off and so create under another name, a device's name,
// which other programs could not open as a file, and a name longer than a name may be.
inline std::optional<std::string_view> refused_name(std::string_view name) {
  for (const char c : name) {
    if (is_separator(c) || c == '\0') return "new name holds a path separator";
  }
#if defined(_WIN32)
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
    return "new name ends in a dot or a blank";
  }
  if (is_device_name(name)) return "new name is the name of a device";
  if (utf16_units(name) > kMaxNameUnits) {
    return "new name is longer than 255 characters, the most a name may have";
  }
#endif
  return std::nullopt;
}

// The names the engine gives files while it moves them: a copy on its way into its folder, and
// a source put aside, under a name no other program knows, to be removed. Such a name stays
// behind only when the program is killed in the middle of a move.
inline constexpr std::string_view kCopyPrefix = ".quorvel-move-";
inline constexpr std::string_view kAsidePrefix = ".quorvel-remove-";
inline bool is_work_name(std::string_view name) {
  return name.starts_with(kCopyPrefix) || name.starts_with(kAsidePrefix);
}

// The six letters or digits that make a work name fresh.
inline constexpr std::size_t kWorkSuffixSize = 6;
inline bool is_work_suffix(std::string_view text) {
  if (text.size() != kWorkSuffixSize) return false;
  for (const char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}
// True for a name of exactly the form a copy's temporary has: kCopyPrefix and six letters or
// digits, nothing before or after.
inline bool is_copy_temp_name(std::string_view name) {
  return name.starts_with(kCopyPrefix) && is_work_suffix(name.substr(kCopyPrefix.size()));
}

}  // namespace quorvel::platform
