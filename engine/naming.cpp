/*
 * Works out a file's new name under a rename pattern, and the category folder for its extension,
 * from text alone. apply_naming_pattern splits the name and joins the parts anew, except under
 * Replace, which trims both sides of the arrow and substitutes over the whole name. category_of
 * lower-cases the extension into a small fixed buffer and looks it up in a constant table. Nothing
 * is kept between calls, so they may come in any order.
 */
#include "engine/naming.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

#include "engine/platform/platform.h"
#include "engine/utf8.h"

namespace quorvel {
namespace {

constexpr std::string_view kArrow = "->";

// Takes a decoded code point, not a byte. Zero-width characters such as U+200B are not in the set
// and so stay in the text.
bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Every occurrence of find in text replaced by with, left to right, none overlapping; an empty
// find stands before every character and after the last.
std::string replace_all(std::string_view text, std::string_view find, std::string_view with) {
  std::string out;
  if (find.empty()) {
    if (with.empty()) return std::string(text);
    // Counts one insertion per byte plus one, enough for any text: "ab" with "-" needs 2 + 1 * 3 =
    // 5 bytes for "-a-b-".
    out.reserve(text.size() + with.size() * (text.size() + 1));
    out.append(with);
    for (std::size_t i = 0; i < text.size();) {
      const std::size_t len = utf8::decode(text, i).length;
      out.append(text.substr(i, len));
      out.append(with);
      i += len;
    }
    return out;
  }
  std::size_t from = 0;
  // The search resumes behind the match in text, never in out, so inserted text is not searched
  // again: "aaa" with "aa" replaced by "b" gives "ba".
  for (std::size_t at; (at = text.find(find, from)) != std::string_view::npos;
       from = at + find.size()) {
    out.append(text.substr(from, at - from));
    out.append(with);
  }
  out.append(text.substr(from));
  return out;
}

struct Category {
  std::string_view name;
  std::array<std::string_view, 6> extensions;  // unused places are empty
};

constexpr std::array<Category, 5> kCategories = {{
    {"images", {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".svg"}},
    {"documents", {".pdf", ".doc", ".docx", ".txt", ".rtf"}},
    {"videos", {".mp4", ".avi", ".mkv", ".mov", ".wmv"}},
    {"audio", {".mp3", ".wav", ".flac", ".aac"}},
    {"archives", {".zip", ".rar", ".7z", ".tar", ".gz"}},
}};
constexpr std::string_view kOthers = "others";
// Must be at least the length of the longest table entry, dot included; a longer entry would never
// match, since lower_extension gives up beyond this size.
constexpr std::size_t kLongestExtension = 5;  // ".jpeg", ".docx", ".flac"

// The extension lower-cased, or "" when it cannot equal any extension of the table. Only A to Z
// and the Kelvin sign lower-case to plain ASCII letters; any other character rules a match out.
struct LoweredExtension {
  std::array<char, kLongestExtension> chars{};
  std::size_t size = 0;
  std::string_view view() const { return {chars.data(), size}; }
};

LoweredExtension lower_extension(std::string_view ext) {
  LoweredExtension out;
  for (std::size_t i = 0; i < ext.size(); ++i) {
    // Tested before each write, which keeps chars in bounds: ".jpegs" fills five places and is
    // rejected at the "s".
    if (out.size == kLongestExtension) return {};
    const unsigned char c = static_cast<unsigned char>(ext[i]);
    if (c < 0x80) {
      out.chars[out.size++] =
          c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    } else if (ext.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out.chars[out.size++] = 'k';
      // The loop's own increment passes the third byte of the sign.
      i += 2;
    } else {
      return {};
    }
  }
  return out;
}

}  // namespace

// Both parts are views into file_name and together make up all of it. "a.tar.gz" splits into
// "a.tar" and ".gz"; ".profile" is all stem.
StemAndExtension split_name(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos ||
      file_name.find_first_not_of('.') >= dot) {  // only dots (or nothing) before it
    return {file_name, {}};
  }
  return {file_name.substr(0, dot), file_name.substr(dot)};
}

std::string_view strip_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const utf8::Char c = utf8::decode(text, begin);
    if (!c.valid || !is_whitespace(c.code_point)) break;
    begin += c.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character: at most three continuation bytes.
    std::size_t start = end - 1;
    // For U+3000, bytes E3 80 80, this steps back twice and stops at E3.
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const utf8::Char c = utf8::decode(text, start);
    // The length test keeps a stray continuation byte: for 20 80 the step back lands on the space,
    // whose length 1 does not reach end, so nothing is trimmed.
    if (!c.valid || start + c.length != end || !is_whitespace(c.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string apply_naming_pattern(std::string_view file_name, std::optional<Pattern> pattern,
                                 std::string_view replacement, long long sequence_num,
                                 std::string_view date) {
  if (!pattern) return std::string(file_name);
  const auto [name, ext] = split_name(file_name);
  std::string out;
  switch (*pattern) {
    case Pattern::Sequence: {
      // "%03lld" by hand: snprintf's parsing of the format costs more than the rest of the name.
      char number[32];
      std::size_t digits;
      // Negative numbers go to snprintf because the sign counts towards the width: -5 becomes
      // "-05", where padding by hand would give "0-5". Its result has three characters or more, so
      // the padding below serves only this branch: 7 becomes "007", 1234 stays whole.
      if (sequence_num >= 0) {
        const char* end = std::to_chars(number, number + sizeof number, sequence_num).ptr;
        digits = static_cast<std::size_t>(end - number);
      } else {
        const int n = std::snprintf(number, sizeof number, "%03lld", sequence_num);
        digits = static_cast<std::size_t>(n);
      }
      out.reserve(replacement.size() + 4 + std::max<std::size_t>(digits, 3) + ext.size());
      out.append(replacement).append("_");
      if (digits < 3) out.append(3 - digits, '0');
      out.append(number, digits).append(ext);
      return out;
    }
    case Pattern::DatePrefix:
      out.append(date).append("_");
      // An empty replacement drops its separator too, so no double underscore appears: "a.txt"
      // becomes "2026-01-02_a.txt", or "2026-01-02_x_a.txt" with "x".
      if (!replacement.empty()) out.append(replacement).append("_");
      out.append(name).append(ext);
      return out;
    case Pattern::DateSuffix:
      out.append(name).append("_");
      if (!replacement.empty()) out.append(replacement).append("_");
      out.append(date).append(ext);
      return out;
    case Pattern::Replace: {
      // The first arrow divides, so "a->b->c" replaces "a" by "b->c". The extension takes part:
      // "jpeg -> jpg" turns "a.jpeg" into "a.jpg".
      const std::size_t arrow = replacement.find(kArrow);
      if (arrow == std::string_view::npos) return std::string(file_name);
      return replace_all(file_name, strip_whitespace(replacement.substr(0, arrow)),
                         strip_whitespace(replacement.substr(arrow + kArrow.size())));
    }
  }
  return std::string(file_name);
}

std::string_view category_of(std::string_view file_path) {
  const std::string_view name = platform::last_component(file_path);
  const std::size_t dot = name.rfind('.');
  // No dot, a leading dot as the only one, or a dot at the end leaves no extension to look up.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return kOthers;
  const LoweredExtension lowered = lower_extension(name.substr(dot));
  if (lowered.size == 0) return kOthers;
  for (const Category& category : kCategories) {
    for (std::string_view ext : category.extensions) {
      // The name returned lies in the constant table, so it stays valid after file_path is gone.
      if (!ext.empty() && ext == lowered.view()) return category.name;
    }
  }
  return kOthers;
}

}  // namespace quorvel
