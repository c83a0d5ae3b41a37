#pragma once

// The text a run shows in the results pane when it ends: pure functions of the result record.

#include <string>
#include <string_view>
#include <vector>

#include "engine/file_manager.h"

namespace quorvel::app {

// first_line alone when there are no errors; otherwise first_line, the error count, the
// first five entries as bullet lines and, past five, how many more there are. Lines are
// separated by "\n". Entries are shown as they are, one bullet line each.
std::string build_report(std::string_view first_line, const std::vector<std::string>& errors);

std::string rename_report(const RenameResult& result);      // "Successfully renamed ..."
std::string organize_report(const OrganizeResult& result);  // "Successfully organized ..."

// What a screen reader speaks of a text as it arrives in the results pane, as one line: its
// lines as sentences, blank ones, bullets and the dots before a count left out, each cut
// after kSpokenLineChars characters; up to kSpokenLines lines, and of a longer text the
// first kSpokenLines - 1 and how many more lines the pane holds.
inline constexpr int kSpokenLines = 8;
inline constexpr int kSpokenLineChars = 300;
std::string spoken_report(std::string_view message);

}  // namespace quorvel::app
