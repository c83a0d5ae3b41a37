// The report text a run shows, from its result record.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/report.h"

namespace quorvel::app {
namespace {

// Numbers run from 1, so in the expected texts f1 to f5 are the entries shown and f6 is the first
// one only counted. With n = 0 the list is empty, which gives the case without errors.
std::vector<std::string> entries(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("Target exists: f" + std::to_string(i) + ".jpg");
  return out;
}

// `errors` is the count handed to entries(), and `expected` is the whole report, line ends
// included.
struct ReportCase {
  int errors;
  const char* expected;
};

// The cases stand on both sides of the limit of five. Without errors there is no "Errors" block
// and no final line end. Up to five entries, each bullet line ends with a line end. From six on, a
// closing count follows that has none: 6 - 5 gives "1 more errors", the plural staying as it is.
const ReportCase kReportCases[] = {
    {0, "Done 3 files"},
    {1, "Done 3 files\nErrors (1):\n  \u2022 Target exists: f1.jpg\n"},
    {5,
     "Done 3 files\nErrors (5):\n"
     "  \u2022 Target exists: f1.jpg\n  \u2022 Target exists: f2.jpg\n"
     "  \u2022 Target exists: f3.jpg\n  \u2022 Target exists: f4.jpg\n"
     "  \u2022 Target exists: f5.jpg\n"},
    {6,
     "Done 3 files\nErrors (6):\n"
     "  \u2022 Target exists: f1.jpg\n  \u2022 Target exists: f2.jpg\n"
     "  \u2022 Target exists: f3.jpg\n  \u2022 Target exists: f4.jpg\n"
     "  \u2022 Target exists: f5.jpg\n  ... and 1 more errors"},
    {7,
     "Done 3 files\nErrors (7):\n"
     "  \u2022 Target exists: f1.jpg\n  \u2022 Target exists: f2.jpg\n"
     "  \u2022 Target exists: f3.jpg\n  \u2022 Target exists: f4.jpg\n"
     "  \u2022 Target exists: f5.jpg\n  ... and 2 more errors"},
};

TEST(ReportTest, ShowsTheFirstFiveEntriesAndCountsTheRest) {
  for (const ReportCase& c : kReportCases) {
    SCOPED_TRACE(c.errors);
    EXPECT_EQ(build_report("Done 3 files", entries(c.errors)), c.expected);
  }
  const std::string big = build_report("Done 0 files", entries(100000));
  // Taking what follows the last line end works only because the count line doesn't end with one;
  // otherwise the piece would be empty. Here 100000 - 5 = 99995, with no digit grouping.
  EXPECT_EQ(big.substr(big.rfind('\n') + 1), "  ... and 99995 more errors");
}

TEST(ReportTest, FirstLinesNameTheOperationAndCountInPlainDecimal) {
  EXPECT_EQ(rename_report({0, {}}), "Successfully renamed 0 files");
  EXPECT_EQ(rename_report({1, {}}), "Successfully renamed 1 files");
  EXPECT_EQ(organize_report({12345, {}}), "Successfully organized 12345 files");
  EXPECT_EQ(organize_report({0, {"Operation failed: [Errno 2] No such file or directory: 'x'"}}),
            "Successfully organized 0 files\nErrors (1):\n"
            "  \u2022 Operation failed: [Errno 2] No such file or directory: 'x'\n");
}

// The worked example: seven taken targets, three renamed.
TEST(ReportTest, WorkedExample) {
  const std::vector<std::string> taken = {"beach.jpg",  "dinner.jpg", "forest.jpg", "harbour.jpg",
                                          "market.jpg", "river.jpg",  "sunset.jpg"};
  std::vector<std::string> errors;
  for (const std::string& name : taken) errors.push_back("Target exists: " + name);
  EXPECT_EQ(rename_report({3, errors}),
            "Successfully renamed 3 files\n"
            "Errors (7):\n"
            "  \u2022 Target exists: beach.jpg\n"
            "  \u2022 Target exists: dinner.jpg\n"
            "  \u2022 Target exists: forest.jpg\n"
            "  \u2022 Target exists: harbour.jpg\n"
            "  \u2022 Target exists: market.jpg\n"
            "  ... and 2 more errors");
}

// What a screen reader speaks of a text arriving in the pane: one line of sentences, the
// marks for the eye left out, a long text as its head and a count.
std::string lines(int from, int to) {
  // Both ends are included and each line is ended, the last one too, so calls can be joined to
  // build longer texts.
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

std::string sentences(int from, int to) {
  std::string out;
  // The separator goes only between sentences, so a caller can add its own ending, such as ". And
  // 2 more lines in Results".
  for (int i = from; i <= to; ++i) out += (out.empty() ? "" : ". ") + ("line " + std::to_string(i));
  return out;
}

TEST(SpokenReportTest, SpeaksReportsWholeAndLongTextsAsHeadAndCount) {
  // The texts are strings rather than pointers because several are built at run time and must
  // outlive the expressions that make them.
  struct Case {
    const char* label;
    std::string message;
    std::string spoken;
  };
  // Eight lines are the most spoken whole, just what the longest report needs: first line, error
  // heading, five entries and the count. From nine on, seven are spoken and the rest counted, 9 -
  // 7 = 2, so a remainder of one never arises. Raising the number of entries shown in a report
  // would break this fit.
  const Case cases[] = {
      {"one line", "Successfully renamed 5 files", "Successfully renamed 5 files"},
      {"start line", "Starting bulk rename operation...", "Starting bulk rename operation..."},
      {"errors, the last line ending",
       build_report("Successfully organized 0 files", {"Operation failed: gone"}),
       "Successfully organized 0 files. Errors (1): Operation failed: gone"},
      {"the longest report, whole",
       rename_report({3,
                      {"Target exists: a", "Target exists: b", "Target exists: c",
                       "Target exists: d", "Target exists: e", "Target exists: f"}}),
       "Successfully renamed 3 files. Errors (6): Target exists: a. Target exists: b. "
       "Target exists: c. Target exists: d. Target exists: e. and 1 more errors"},
      {"blank lines and blanks", "\n  first  \n\n \t\nsecond\n\n", "first. second"},
      {"eight lines, whole", lines(1, 8), sentences(1, 8)},
      {"nine lines", lines(1, 9), sentences(1, 7) + ". And 2 more lines in Results"},
      {"thousands", lines(1, 5000), sentences(1, 7) + ". And 4993 more lines in Results"},
      {"blank lines are not counted", lines(1, 4) + "\n\n\n\n\n" + lines(5, 8), sentences(1, 8)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(spoken_report(c.message), c.spoken);
  }
}

TEST(SpokenReportTest, CutsALongLineAtACharacterBoundary) {
  std::string path = "Error: ";
  for (int i = 0; i < 1000; ++i) path += "\u00e9";  // two bytes each
  const std::string spoken = spoken_report(path);
  // The limit counts characters, not bytes: seven ASCII characters of one byte, then two bytes for
  // each remaining character. The input has 1007 characters, so the limit must stay below that for
  // a cut to happen here.
  EXPECT_EQ(spoken.size(), 7 + 2 * (kSpokenLineChars - 7));
  EXPECT_EQ(spoken.substr(spoken.size() - 2), "\u00e9");
  // A line of exactly the limit comes back whole.
  EXPECT_EQ(spoken_report(std::string(kSpokenLineChars, 'a')), std::string(kSpokenLineChars, 'a'));
}

}  // namespace
}  // namespace quorvel::app
