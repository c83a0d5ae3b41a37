#pragma once

// Computations on names alone: the rename patterns and the category of a file. They touch no
// file and read no clock.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The rename patterns, and the identifiers by which bulk_rename takes them and the window's
// choice gives them: this table is their one spelling. Identifiers compare exactly, case and
// all; any other text names no pattern and renames nothing.
enum class Pattern : std::uint8_t { Sequence, DatePrefix, DateSuffix, Replace };

struct PatternId {
  Pattern pattern;
  std::string_view id;
};

inline constexpr std::array<PatternId, 4> kPatternIds = {{
    {Pattern::Sequence, "sequence"},
    {Pattern::DatePrefix, "date_prefix"},
    {Pattern::DateSuffix, "date_suffix"},
    {Pattern::Replace, "replace"},
}};

constexpr std::optional<Pattern> find_pattern(std::string_view id) {
  for (const PatternId& p : kPatternIds) {
    if (p.id == id) return p.pattern;
  }
  return std::nullopt;
}

constexpr std::string_view pattern_id(Pattern pattern) {
  for (const PatternId& p : kPatternIds) {
    if (p.pattern == pattern) return p.id;
  }
  return {};
}

// The patterns whose names carry today's date.
constexpr bool uses_date(Pattern pattern) {
  return pattern == Pattern::DatePrefix || pattern == Pattern::DateSuffix;
}

struct StemAndExtension {
  std::string_view stem;
  std::string_view ext;  // from the last "." on, dot included; empty when only dots precede it
};

StemAndExtension split_name(std::string_view file_name);

// The new name of file_name under pattern, with date as "YYYY-MM-DD". No pattern, and
// "replace" without "->" in replacement, return file_name unchanged.
std::string apply_naming_pattern(std::string_view file_name, std::optional<Pattern> pattern,
                                 std::string_view replacement, long long sequence_num,
                                 std::string_view date);
// The same, the pattern given by its identifier.
inline std::string apply_naming_pattern(std::string_view file_name, std::string_view pattern,
                                        std::string_view replacement, long long sequence_num,
                                        std::string_view date) {
  return apply_naming_pattern(file_name, find_pattern(pattern), replacement, sequence_num, date);
}

// Text with leading and trailing white space removed, Unicode white space included.
std::string_view strip_whitespace(std::string_view text);

// The category folder for the last component of file_path: "images", "documents", "videos",
// "audio", "archives" or "others".
std::string_view category_of(std::string_view file_path);

}  // namespace quorvel
