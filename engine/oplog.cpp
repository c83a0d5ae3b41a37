#include "engine/oplog.h"

#include <cstdio>

#include "engine/utf8.h"

namespace quorvel {

std::string format_timestamp(const platform::LocalTime& t) {
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day,
                        t.hour, t.minute, t.second);
  if (t.microsecond != 0) std::snprintf(buf + n, sizeof buf - n, ".%06d", t.microsecond);
  return buf;
}

std::string format_date(const platform::LocalTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

std::optional<Error> check_utf8(std::string_view text) {
  const std::size_t bad = utf8::first_invalid(text);
  if (bad == std::string_view::npos) return std::nullopt;
  char buf[96];
  std::snprintf(buf, sizeof buf, "The text is not valid UTF-8: byte 0x%02x at position %zu",
                static_cast<unsigned>(static_cast<unsigned char>(text[bad])), bad);
  return Error{0, buf};
}

std::optional<Error> append_log_line(const std::string& log_file, std::string_view message) {
  if (auto bad = check_utf8(message)) return bad;
  std::string line = format_timestamp(platform::local_now());
  line.reserve(line.size() + 2 + message.size() + 1);
  line.append(": ").append(message).push_back('\n');
  return platform::append_to_file(log_file, line);
}

}  // namespace quorvel
