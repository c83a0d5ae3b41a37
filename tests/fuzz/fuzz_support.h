#pragma once

// Reference rules the fuzz targets hold the engine to, written from what a user is promised
// rather than from the engine's code: UTF-8 characters by the table of well-formed byte
// sequences, the white space that trims a find or replace-with text, and the stem/extension
// split of the rename patterns.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::fuzz {

// Stops the run with the property that broke; libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}
#define QUORVEL_REQUIRE(cond)                  \
  do {                                         \
    if (!(cond)) ::quorvel::fuzz::fail(#cond); \
  } while (0)

struct RefChar {
  std::size_t length;  // bytes
  char32_t code_point;
  bool valid;
};

// One character at text[pos]: a well-formed UTF-8 sequence by the byte ranges of Unicode's
// table, or else the single byte on its own.
inline RefChar ref_char(std::string_view text, std::size_t pos) {
  const auto b = [&](std::size_t i) -> unsigned {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0x100u;
  };
  const auto in = [](unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
  const unsigned b0 = b(0);
  if (b0 < 0x80) return {1, b0, true};
  struct Row {
    unsigned lo0, hi0, lo1, hi1;
    std::size_t len;
  };
  static constexpr Row kRows[] = {
      {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
      {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
      {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  for (const Row& r : kRows) {
    if (!in(b0, r.lo0, r.hi0)) continue;
    if (!in(b(1), r.lo1, r.hi1)) break;
    for (std::size_t i = 2; i < r.len; ++i) {
      if (!in(b(i), 0x80, 0xBF)) return {1, b0, false};
    }
    char32_t cp = b0 & (r.len == 2 ? 0x1F : r.len == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < r.len; ++i) cp = (cp << 6) | (b(i) & 0x3F);
    return {r.len, cp, true};
  }
  return {1, b0, false};
}

inline std::vector<std::string_view> ref_chars(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = ref_char(text, i).length;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

inline bool ref_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const RefChar c = ref_char(text, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

// Unicode's White_Space characters, and the four information separators U+001C to U+001F,
// which the strip of a text treats as white space as well.
inline bool ref_is_space(char32_t c) {
  static constexpr char32_t kSpaces[] = {
      0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,
      0x85,   0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
      0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t s : kSpaces) {
    if (s == c) return true;
  }
  return false;
}

inline std::string ref_strip(std::string_view text) {
  std::vector<std::string_view> chars = ref_chars(text);
  std::size_t begin = 0, end = chars.size();
  const auto space = [](std::string_view ch) {
    const RefChar c = ref_char(ch, 0);
    return c.valid && c.length == ch.size() && ref_is_space(c.code_point);
  };
  while (begin < end && space(chars[begin])) ++begin;
  while (end > begin && space(chars[end - 1])) --end;
  std::string out;
  for (std::size_t i = begin; i < end; ++i) out.append(chars[i]);
  return out;
}

// The rename patterns' split: the extension runs from the last "." on, unless only dots (or
// nothing) come before that dot.
struct RefSplit {
  std::string stem, ext;
};
inline RefSplit ref_split(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {std::string(name), ""};
  bool only_dots = true;
  for (std::size_t i = 0; i < dot; ++i) only_dots = only_dots && name[i] == '.';
  if (only_dots) return {std::string(name), ""};
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

}  // namespace quorvel::fuzz
