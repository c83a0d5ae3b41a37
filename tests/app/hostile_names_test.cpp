// Names that would do harm if Tcl ever parsed them: in texts given to the pane directly, and
// as real files under a rename and an organize run started from the buttons. Each must show
// as it is, raise no Tcl error in the foreground or the background, and run nothing.

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "tests/app/hostile_names_fixture.h"

namespace quorvel::app::testing {
namespace {

// Valid UTF-8, each harmful or broken as a Tcl word or script.
const Strings kTexts = {
    "[exec touch PWNED].txt",
    "$env(HOME) {brace ;semi}.pdf",
    "{unbalanced.txt",
    "trailing\\",
    "it's \"quoted\".txt",
    "%s%n%x.txt",
    "\xF0\x9F\x98\x80 smile.png",
    "line\nbreak\ttab.txt",
};

// Names every system holds and logs (Windows in the ANSI code page), as files of the runs.
const std::vector<Name> kNames = {
    {kTexts[0], "documents", true, kTexts[0]},
    {kTexts[1], "documents", false, kTexts[1]},
    {kTexts[2], "documents", false, kTexts[2]},
    {kTexts[5], "documents", false, kTexts[5]},
    {"caf\u00E9 \u00D1and\u00FA.txt", "documents", true, "caf\u00E9 \u00D1and\u00FA.txt"},
};

TEST_F(HostileNamesTest, PaneShowsEveryTextAsItIsAndRunsNone) {
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text);
    clear_pane();
    EXPECT_NO_THROW(app_->log_result(text));
    EXPECT_EQ(shown(), text + "\n\n");
  }
  clear_pane();
  for (const std::string& text : kTexts) app_->log_result(text);
  std::string all;
  for (const std::string& text : kTexts) all += text + "\n\n";
  EXPECT_EQ(shown(), all) << "texts in turn keep their order and bounds";
  pump_for(100ms);
  EXPECT_EQ(pwned(), Strings{});
  EXPECT_EQ(background_errors(), "");
}

TEST_F(HostileNamesTest, RunsOverHostileNamesRenameMoveAndReportThemAsTheyAre) {
  runs_over(kNames);
}

}  // namespace
}  // namespace quorvel::app::testing
