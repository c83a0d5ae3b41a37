#pragma once

// Reads a quoted path of a reason back to the bytes it stands for: the inverse of the quoting
// that reasons use (single or double quotes, backslash escapes \\ \' \" \n \r \t \xNN \uNNNN
// \UNNNNNNNN for characters, and \udcNN for a byte that is not UTF-8).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::reliability {

inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The quoted text that begins at text[pos]; on success pos is moved past its closing quote.
// nullopt when it is not a well-formed quoted text.
inline std::optional<std::string> unquote(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || (text[pos] != '\'' && text[pos] != '"')) return std::nullopt;
  const char quote = text[pos];
  std::string out;
  const auto hex = [&](std::size_t at, std::size_t digits) -> std::optional<char32_t> {
    if (at + digits > text.size()) return std::nullopt;
    char32_t v = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
      const char c = text[i];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else
        return std::nullopt;  // the quoting writes lower-case digits only
      v = v * 16 + static_cast<char32_t>(d);
    }
    return v;
  };
  for (std::size_t i = pos + 1; i < text.size();) {
    const char c = text[i];
    if (c == quote) {
      pos = i + 1;
      return out;
    }
    if (c == '\n' || c == '\r') return std::nullopt;  // a quoted text is one line
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const char e = text[i + 1];
    std::optional<char32_t> v;
    switch (e) {
      case '\\':
      case '\'':
      case '"':
        out.push_back(e);
        i += 2;
        continue;
      case 'n':
        out.push_back('\n');
        i += 2;
        continue;
      case 'r':
        out.push_back('\r');
        i += 2;
        continue;
      case 't':
        out.push_back('\t');
        i += 2;
        continue;
      case 'x':
        if (!(v = hex(i + 2, 2))) return std::nullopt;
        append_utf8(out, *v);
        i += 4;
        continue;
      case 'u':
        if (!(v = hex(i + 2, 4))) return std::nullopt;
        if (*v >= 0xDC80 && *v <= 0xDCFF) {
          out.push_back(static_cast<char>(*v - 0xDC00));  // a byte that was not UTF-8
        } else if (*v >= 0xD800 && *v <= 0xDFFF) {
          return std::nullopt;
        } else {
          append_utf8(out, *v);
        }
        i += 6;
        continue;
      case 'U':
        if (!(v = hex(i + 2, 8)) || *v > 0x10FFFF) return std::nullopt;
        append_utf8(out, *v);
        i += 10;
        continue;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace quorvel::reliability
