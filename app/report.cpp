/*
 * Turns the result record of a finished run into display text: both public functions word a
 * success line and share one builder that adds a capped error list.
 */
#include "app/report.h"

#include <algorithm>
#include <cstddef>

namespace quorvel::app {
namespace {

constexpr std::size_t kShownErrors = 5;

}  // namespace

// An empty errors list gives first_line alone, with no newline at its end.
std::string build_report(std::string_view first_line, const std::vector<std::string>& errors) {
  std::string report(first_line);
  if (errors.empty()) return report;
  report += "\nErrors (" + std::to_string(errors.size()) + "):\n";
  const std::size_t shown = std::min(errors.size(), kShownErrors);
  for (std::size_t i = 0; i < shown; ++i) report.append("  \u2022 ").append(errors[i]) += '\n';
  // Seven errors list five and add "... and 2 more errors"; exactly five add nothing. The test
  // also keeps the unsigned subtraction from wrapping.
  if (errors.size() > kShownErrors) {
    // "errors" also for one: the text is fixed, not pluralised.
    report += "  ... and " + std::to_string(errors.size() - kShownErrors) + " more errors";
  }
  return report;
}

std::string rename_report(const RenameResult& result) {
  return build_report("Successfully renamed " + std::to_string(result.success) + " files",
                      result.errors);
}

std::string organize_report(const OrganizeResult& result) {
  return build_report("Successfully organized " + std::to_string(result.moved) + " files",
                      result.errors);
}

}  // namespace quorvel::app
