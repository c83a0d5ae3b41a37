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

// Takes back what a killed run or a power cut left at the end of log_file after its last whole
// line (platform::take_back_cut_end), as the first append of a process does: a run that has
// nothing to log leaves its log whole too.
void take_back_cut_log_end(const std::string& log_file);

}  // namespace quorvel
