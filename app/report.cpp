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

namespace {

// A line as a sentence to speak: without the blanks around it and without the marks that
// only guide the eye (an entry's bullet, the dots before the count of the rest), which a
// synthesizer would read out as "bullet" and "dot dot dot". Cut after kSpokenLineChars
// characters, at a character's first byte.
std::string_view spoken_line(std::string_view line) {
  auto trim = [&line] {
    const std::size_t first = line.find_first_not_of(" \t\r");
    line = first == std::string_view::npos ? std::string_view() : line.substr(first);
    const std::size_t last = line.find_last_not_of(" \t\r");
    line = line.substr(0, last + 1);
  };
  trim();
  for (std::string_view mark : {std::string_view("\u2022"), std::string_view("...")}) {
    if (line.starts_with(mark)) {
      line.remove_prefix(mark.size());
      trim();
    }
  }
  std::size_t bytes = 0;
  for (int chars = 0; bytes < line.size(); ++bytes) {
    if ((static_cast<unsigned char>(line[bytes]) & 0xC0) != 0x80 && chars++ == kSpokenLineChars) {
      break;
    }
  }
  return line.substr(0, bytes);
}

}  // namespace

// A report reaches the reader's ear whatever the user is doing, so what is spoken must stay
// short enough to let them go on. The runs' reports have at most eight lines (the count, the
// number of errors, five entries and how many more), so each of them is spoken whole. Any
// other text of more lines (an error of the engine quoting many paths) is spoken as its head
// and a count of the rest, which the user reads in the pane at leisure. A line is cut too: a
// path can be thousands of characters long, and no one listens to it all. The lines become
// sentences of one line of speech: a line end means nothing to a synthesizer.
std::string spoken_report(std::string_view message) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= message.size();) {
    std::size_t end = message.find('\n', at);
    if (end == std::string_view::npos) end = message.size();
    const std::string_view line = spoken_line(message.substr(at, end - at));
    if (!line.empty()) lines.push_back(line);
    at = end + 1;
  }
  const std::size_t total = lines.size();
  const std::size_t kept = total > kSpokenLines ? kSpokenLines - 1 : total;
  std::string spoken;
  auto add = [&spoken](std::string_view sentence) {
    if (!spoken.empty())
      spoken += std::string_view(".:!?").find(spoken.back()) == std::string_view::npos ? ". " : " ";
    spoken.append(sentence);
  };
  for (std::size_t i = 0; i < kept; ++i) add(lines[i]);
  if (kept < total) {
    const std::size_t more = total - kept;
    add("And " + std::to_string(more) + (more == 1 ? " more line" : " more lines") + " in Results");
  }
  return spoken;
}

}  // namespace quorvel::app
