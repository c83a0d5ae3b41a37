#include "engine/oplog.h"

#include <algorithm>
#include <cstdio>

namespace quorvel {

namespace {

// The time stamp goes on every line of the log and the date into every dated name; snprintf's
// parsing of the format costs more than the rest of the line, so the usual case is written
// digit by digit.
constexpr std::size_t kStampSize = 96;  // room for the widest int in every field

char* put_digits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

bool in_range(int value, int max) { return value >= 0 && value <= max; }

// Writes the stamp of t into buf and returns its length.
std::size_t write_timestamp(const platform::LocalTime& t, char (&buf)[kStampSize]) {
  if (in_range(t.year, 9999) && in_range(t.month, 99) && in_range(t.day, 99) &&
      in_range(t.hour, 99) && in_range(t.minute, 99) && in_range(t.second, 99) &&
      in_range(t.microsecond, 999999)) {
    char* p = put_digits(buf, t.year, 4);
    *p++ = '-';
    p = put_digits(p, t.month, 2);
    *p++ = '-';
    p = put_digits(p, t.day, 2);
    *p++ = 'T';
    p = put_digits(p, t.hour, 2);
    *p++ = ':';
    p = put_digits(p, t.minute, 2);
    *p++ = ':';
    p = put_digits(p, t.second, 2);
    if (t.microsecond != 0) {
      *p++ = '.';
      p = put_digits(p, t.microsecond, 6);
    }
    return static_cast<std::size_t>(p - buf);
  }
  const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month,
                              t.day, t.hour, t.minute, t.second);
  std::size_t size = static_cast<std::size_t>(n);
  if (t.microsecond != 0) {
    size += static_cast<std::size_t>(
        std::snprintf(buf + size, sizeof buf - size, ".%06d", t.microsecond));
  }
  return size;
}

// Whether tail, the end of the log after its last line end, is the start of one of its lines
// that a killed run left: it begins as a stamp does ("2026-12-21T17:33:51"), as far as it goes.
bool is_cut_log_line(std::string_view tail) {
  constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:dd";
  if (tail.empty()) return false;
  for (std::size_t i = 0; i < std::min(tail.size(), kForm.size()); ++i) {
    const bool digit = tail[i] >= '0' && tail[i] <= '9';
    if (kForm[i] == 'd' ? !digit : tail[i] != kForm[i]) return false;
  }
  return true;
}

}  // namespace

std::string format_timestamp(const platform::LocalTime& t) {
  char buf[kStampSize];
  return std::string(buf, write_timestamp(t, buf));
}

std::string format_date(const platform::LocalTime& t) {
  char buf[48];
  if (in_range(t.year, 9999) && in_range(t.month, 99) && in_range(t.day, 99)) {
    char* p = put_digits(buf, t.year, 4);
    *p++ = '-';
    p = put_digits(p, t.month, 2);
    *p++ = '-';
    p = put_digits(p, t.day, 2);
    return std::string(buf, p);
  }
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

std::optional<Error> append_log_line(const std::string& log_file, std::string_view message) {
  char stamp[kStampSize];  // digits and punctuation: the same in every encoding
  const std::size_t stamp_size = write_timestamp(platform::local_now(), stamp);
  std::string line;
  line.reserve(stamp_size + 2 + message.size() + platform::kLineEnd.size());
  line.append(stamp, stamp_size).append(": ");
  if (std::optional<Error> unencodable = platform::encode_text(message, line)) return unencodable;
  line.append(platform::kLineEnd);
  return platform::append_line(log_file, line, is_cut_log_line);
}

void take_back_cut_log_end(const std::string& log_file) {
  platform::take_back_cut_end(log_file, is_cut_log_line);
}

}  // namespace quorvel
