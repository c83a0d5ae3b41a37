#pragma once

// Reads a quoted path of a reason back to the bytes it stands for: the inverse of the quoting
// that reasons use (single or double quotes, backslash escapes \\ \' \" \n \r \t \xNN \uNNNN
// \UNNNNNNNN for characters, and \udcNN for a byte that is not UTF-8); and a name in a line of
// the operation log back to the name, whose escapes are the same but for the quotes.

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

// Reads the escape that begins with the backslash at text[i] onto out and moves i past it:
// \\ \' \" \n \r \t \xNN \uNNNN \UNNNNNNNN for characters, and \udcNN for a byte that is not
// UTF-8. False when it is no escape that the quoting or the log writes.
inline bool read_escape(std::string_view text, std::size_t& i, std::string& out) {
  const auto hex = [&](std::size_t at, std::size_t digits) -> std::optional<char32_t> {
    if (at + digits > text.size()) return std::nullopt;
    char32_t v = 0;
    for (std::size_t k = at; k < at + digits; ++k) {
      const char c = text[k];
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
  if (i + 1 >= text.size() || text[i] != '\\') return false;
  const char e = text[i + 1];
  std::optional<char32_t> v;
  switch (e) {
    case '\\':
    case '\'':
    case '"':
      out.push_back(e);
      i += 2;
      return true;
    case 'n':
      out.push_back('\n');
      i += 2;
      return true;
    case 'r':
      out.push_back('\r');
      i += 2;
      return true;
    case 't':
      out.push_back('\t');
      i += 2;
      return true;
    case 'x':
      if (!(v = hex(i + 2, 2))) return false;
      append_utf8(out, *v);
      i += 4;
      return true;
    case 'u':
      if (!(v = hex(i + 2, 4))) return false;
      if (*v >= 0xDC80 && *v <= 0xDCFF) {
        out.push_back(static_cast<char>(*v - 0xDC00));  // a byte that was not UTF-8
      } else if (*v >= 0xD800 && *v <= 0xDFFF) {
        return false;
      } else {
        append_utf8(out, *v);
      }
      i += 6;
      return true;
    case 'U':
      if (!(v = hex(i + 2, 8)) || *v > 0x10FFFF) return false;
      append_utf8(out, *v);
      i += 10;
      return true;
    default: return false;
  }
}

// The quoted text that begins at text[pos]; on success pos is moved past its closing quote.
// nullopt when it is not a well-formed quoted text.
inline std::optional<std::string> unquote(std::string_view text, std::size_t& pos) {
  if (pos >= text.size() || (text[pos] != '\'' && text[pos] != '"')) return std::nullopt;
  const char quote = text[pos];
  std::string out;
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
    if (!read_escape(text, i, out)) return std::nullopt;
  }
  return std::nullopt;
}

// A name as a line of the operation log shows it, read back to the name: the inverse of the
// log's escaping, in which a backslash always begins an escape (\\ for a backslash itself;
// quotes are never escaped there). nullopt when shown holds a line end or a backslash that
// begins no escape the log writes.
inline std::optional<std::string> unescape_log_name(std::string_view shown) {
  std::string out;
  for (std::size_t i = 0; i < shown.size();) {
    const char c = shown[i];
    if (c == '\n' || c == '\r') return std::nullopt;  // a log line ends there
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    const bool quote = i + 1 < shown.size() && (shown[i + 1] == '\'' || shown[i + 1] == '"');
    if (quote || !read_escape(shown, i, out)) return std::nullopt;
  }
  return out;
}

}  // namespace quorvel::reliability
