#pragma once

// Reading UTF-8 one character at a time, without trusting the bytes: names on Linux are bytes,
// and any of them may not be UTF-8 at all.

#include <cstddef>
#include <optional>
#include <string_view>

namespace quorvel::utf8 {

struct Char {
  char32_t code_point;  // the byte itself when !valid
  std::size_t length;   // bytes taken: 1 for a byte that does not begin a valid character
  bool valid;
};

// The character that begins at text[pos] (pos < text.size()). Overlong forms, surrogates and
// values above U+10FFFF are not valid: each of their bytes is taken on its own.
inline Char decode(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {b0, 1, false};
  }
  if (pos + len > text.size()) return {b0, 1, false};
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return {b0, 1, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {b0, 1, false};
  return {cp, len, true};
}

// The surrogate U+D800 to U+DFFF whose three-byte form begins at text[pos], if one does. Such a
// form is not UTF-8, but it is how a name that holds a lone surrogate (which a Windows name
// may) is carried in UTF-8 text (the form called WTF-8).
inline std::optional<char32_t> encoded_surrogate(std::string_view text, std::size_t pos) {
  if (pos + 3 > text.size()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(text[pos]);
  const auto b1 = static_cast<unsigned char>(text[pos + 1]);
  const auto b2 = static_cast<unsigned char>(text[pos + 2]);
  if (b0 != 0xED || b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return std::nullopt;
  return 0xD000 | static_cast<char32_t>(b1 & 0x3F) << 6 | (b2 & 0x3F);
}

// The position of the first byte that does not belong to a valid character, or npos.
inline std::size_t first_invalid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const Char c = decode(text, i);
    if (!c.valid) return i;
    i += c.length;
  }
  return std::string_view::npos;
}

}  // namespace quorvel::utf8
