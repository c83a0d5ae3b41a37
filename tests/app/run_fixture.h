#pragma once

// The window with a hand for its start buttons, for the tests of runs: pressing a button,
// waiting for the report, and reading a report against its form.

#include <algorithm>
#include <string>
#include <vector>

#include "tests/app/window_fixture.h"

namespace quorvel::app::testing {

constexpr const char* kRefused = "A run is already under way; its report will follow.";

inline Strings split_lines(const std::string& text) {
  Strings out;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    out.push_back(text.substr(from, at - from));
  out.push_back(text.substr(from));
  return out;
}

inline Strings sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

class RunTest : public WindowTest {
 protected:
  void choose(const char* caption) { tcl({widget("Radiobutton", caption), "invoke"}); }
  void start_rename() { press(form_.rename_tab, "Start Rename"); }
  void start_organize() { press(form_.organize_tab, "Organize Files"); }

  // Runs the event loop until the pane holds piece, and a little longer.
  std::string pane_once_it_holds(const std::string& piece) {
    EXPECT_TRUE(pump_until([&] { return pane().find(piece) != std::string::npos; }))
        << "never arrived: " << piece << "\npane: " << pane();
    pump_for(100ms);
    return pane();
  }

  // The files of rel that carry today's date prefix.
  int prefixed(const std::string& rel) {
    const Strings all = names(rel);
    return static_cast<int>(std::count_if(all.begin(), all.end(), [](const std::string& n) {
      return n.rfind(today() + "_", 0) == 0;
    }));
  }

  // The report between start line and end, checked against its form for these entries, which
  // reach it in the file system's order: the first line, the count, at most five distinct
  // entries as bullets and the number of the rest.
  void expect_report(const std::string& start, const std::string& first_line,
                     const Strings& entries) {
    const std::string all = pane_once_it_holds(first_line);
    const std::string head = start + "\n\n";
    ASSERT_EQ(all.substr(0, head.size()), head);
    ASSERT_GE(all.size(), head.size() + 2);
    ASSERT_EQ(all.substr(all.size() - 2), "\n\n");
    const std::string report = all.substr(head.size(), all.size() - head.size() - 2);
    if (entries.empty()) {
      EXPECT_EQ(report, first_line);
      return;
    }
    const Strings lines = split_lines(report);
    const std::size_t shown = std::min<std::size_t>(entries.size(), 5);
    ASSERT_GE(lines.size(), 2 + shown) << report;
    std::string expected = first_line + "\nErrors (" + std::to_string(entries.size()) + "):\n";
    Strings seen;
    for (std::size_t i = 0; i < shown; ++i) {
      const std::string bullet = "  \u2022 ";
      ASSERT_EQ(lines[2 + i].substr(0, bullet.size()), bullet) << report;
      const std::string entry = lines[2 + i].substr(bullet.size());
      EXPECT_NE(std::find(entries.begin(), entries.end(), entry), entries.end()) << entry;
      EXPECT_EQ(std::find(seen.begin(), seen.end(), entry), seen.end()) << "twice: " << entry;
      seen.push_back(entry);
      expected += bullet + entry + "\n";
    }
    if (entries.size() > 5)
      expected += "  ... and " + std::to_string(entries.size() - 5) + " more errors";
    EXPECT_EQ(report, expected);
  }
};

class ClosingTest : public RunTest {
 protected:
  // Starts a date-prefix rename of twenty files and returns once it has renamed one and is
  // stalled on the log line for it.
  LogGate& stall_a_run() {
    for (int i = 0; i < 20; ++i) make_file("in/f" + std::to_string(i) + ".txt");
    LogGate& gate = gate_log();
    set(form_.rename_path, path("in"));
    choose("Add Date Prefix");
    start_rename();
    EXPECT_TRUE(pump_until([&] { return prefixed("in") == 1; }));
    return gate;
  }
};

}  // namespace quorvel::app::testing
