#pragma once

// The operation log: one time-stamped line per event, appended whole, the file opened and
// closed for every line.

#include <optional>
#include <string>
#include <string_view>

#include "engine/platform/platform.h"

namespace quorvel {

// "2025-03-07T14:05:09.120400", or "2025-03-07T14:05:10" when the microsecond is 0.
std::string format_timestamp(const platform::LocalTime& t);

// "YYYY-MM-DD" of t.
std::string format_date(const platform::LocalTime& t);

// Appends "{timestamp}: {message}" and the platform's line end to log_file. On failure nothing
// of the line is in the file.
[[nodiscard]] std::optional<Error> append_log_line(const std::string& log_file,
                                                   std::string_view message);

}  // namespace quorvel
