#pragma once

// Computations on names alone: the rename patterns and the category of a file. They touch no
// file and read no clock.

#include <string>
#include <string_view>

namespace quorvel {

struct StemAndExtension {
  std::string_view stem;
  std::string_view ext;  // from the last "." on, dot included; empty when only dots precede it
};

StemAndExtension split_name(std::string_view file_name);

// The new name of file_name under pattern, with date as "YYYY-MM-DD". Unknown patterns, and
// "replace" without "->" in replacement, return file_name unchanged.
std::string apply_naming_pattern(std::string_view file_name, std::string_view pattern,
                                 std::string_view replacement, long long sequence_num,
                                 std::string_view date);

// Text with leading and trailing white space removed, Unicode white space included.
std::string_view strip_whitespace(std::string_view text);

// The category folder for the last component of file_path: "images", "documents", "videos",
// "audio", "archives" or "others".
std::string_view category_of(std::string_view file_path);

}  // namespace quorvel
