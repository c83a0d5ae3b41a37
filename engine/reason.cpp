#include "engine/reason.h"

#include <algorithm>
#include <cstdio>

#include "engine/platform/path_rules.h"
#include "engine/utf8.h"

namespace quorvel {
namespace {

// Characters that would break a line or vanish from sight: the C0 and C1 controls, DEL, the
// Unicode space and format characters other than the plain blank, line and paragraph
// separators, and private-use characters.
bool is_unprintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0)) return true;
  if (c < 0x80) return false;
  switch (c) {
    case 0xAD:
    case 0x61C:
    case 0x6DD:
    case 0x70F:
    case 0x890:
    case 0x891:
    case 0x8E2:
    case 0x1680:
    case 0x180E:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
    case 0x110BD:
    case 0x110CD:
    case 0xE0001: return true;
    default: break;
  }
  return (c >= 0x600 && c <= 0x605) || (c >= 0x2000 && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x206F) || (c >= 0xE000 && c <= 0xF8FF) ||
         (c >= 0xFFF9 && c <= 0xFFFB) || (c & 0xFFFE) == 0xFFFE || (c >= 0x13430 && c <= 0x1343F) ||
         (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
         (c >= 0xE0020 && c <= 0xE007F) || c >= 0xF0000;
}

// The characters escape_name shows escaped: those that would end or break a line.
bool breaks_line(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

void append_escape(std::string& out, char32_t c) {
  char buf[12];
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (c < 0x100) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
  } else if (c < 0x10000) {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
  } else {
    std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
  }
  out += buf;
}

// The name with the characters that break a line escaped, and, with backslashes, each
// backslash doubled.
std::string escape_in_line(std::string_view name, bool backslashes) {
  // Every character that breaks_line accepts begins with one of these bytes (U+0080 to U+009F
  // with 0xC2, U+2028 and U+2029 with 0xE2). A name without them, nearly every name, comes
  // back as it is without being decoded.
  const auto may_need_escape = [backslashes](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F || b == 0xC2 || b == 0xE2 || (backslashes && c == '\\');
  };
  if (std::none_of(name.begin(), name.end(), may_need_escape)) return std::string(name);
  std::string out;
  out.reserve(name.size() + 8);
  for (std::size_t i = 0; i < name.size();) {
    const utf8::Char c = utf8::decode(name, i);
    if (c.valid && breaks_line(c.code_point)) {
      append_escape(out, c.code_point);
    } else if (backslashes && c.code_point == '\\') {
      out += "\\\\";
    } else {
      out.append(name.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

}  // namespace

std::string quote_path(std::string_view path) {
  const bool has_single = path.find('\'') != std::string_view::npos;
  const bool has_double = path.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out;
  out.reserve(path.size() + 2);
  out.push_back(quote);
  for (std::size_t i = 0; i < path.size();) {
    const utf8::Char c = utf8::decode(path, i);
    if (!c.valid && platform::kNamesHoldLoneSurrogates) {
      if (const std::optional<char32_t> surrogate = utf8::encoded_surrogate(path, i)) {
        append_escape(out, *surrogate);
        i += 3;
        continue;
      }
    }
    if (!c.valid) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\udc%02x", static_cast<unsigned>(c.code_point));
      out += buf;
    } else if (c.code_point == static_cast<unsigned char>(quote) || c.code_point == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c.code_point));
    } else if (is_unprintable(c.code_point)) {
      append_escape(out, c.code_point);
    } else {
      out.append(path.substr(i, c.length));
    }
    i += c.length;
  }
  out.push_back(quote);
  return out;
}

std::string escape_name(std::string_view name) {
  return escape_in_line(name, /*backslashes=*/false);
}

std::string log_name(std::string_view name) { return escape_in_line(name, /*backslashes=*/true); }

}  // namespace quorvel
