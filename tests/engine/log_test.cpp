// The operation log: the line's form, and appends that fail without leaving half a line.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/file_manager.h"
#include "engine/oplog.h"
#include "tests/support/host.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel {
namespace {

using Strings = std::vector<std::string>;

TEST(Timestamp, IsoFormWithMicrosecondsOnlyWhenNotZero) {
  EXPECT_EQ(format_timestamp({2025, 3, 7, 14, 5, 9, 120400}), "2025-03-07T14:05:09.120400");
  EXPECT_EQ(format_timestamp({2025, 3, 7, 14, 5, 10, 0}), "2025-03-07T14:05:10");
  EXPECT_EQ(format_timestamp({999, 12, 31, 0, 0, 0, 1}), "0999-12-31T00:00:00.000001");
  EXPECT_EQ(format_date({2025, 3, 7, 23, 59, 59, 999999}), "2025-03-07");
  // Years past 9999 are written in full, as wide as they are.
  EXPECT_EQ(format_timestamp({12345, 1, 2, 3, 4, 5, 60}), "12345-01-02T03:04:05.000060");
  EXPECT_EQ(format_date({12345, 1, 2, 0, 0, 0, 0}), "12345-01-02");
}

class LogTest : public testing::TempDirTest {
 protected:
  // Appends message to the log at file (in the test's folder unless absolute); returns the
  // reason of a failure, "" when the line went in.
  std::string log_error(const std::string& message, const std::string& file = "operations.log") {
    std::optional<Error> failed = append_log_line(file, message);
    return failed ? failed->message : "";
  }
  void log(const std::string& message) { EXPECT_EQ(log_error(message), ""); }
};

TEST_F(LogTest, CreatesThenAppendsWholeLines) {
  std::ofstream("operations.log", std::ios::binary) << "kept" << testing::log_line_end();
  log("Renamed: a.txt -> b.txt");
  log("Moved: caf\u00e9.png -> images/");
  const Strings lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "kept");
  const Strings expected = {"Renamed: a.txt -> b.txt", "Moved: caf\u00e9.png -> images/"};
  for (std::size_t i = 1; i < 3; ++i) {
    const std::size_t colon = lines[i].find(": ");
    ASSERT_NE(colon, std::string::npos);
    EXPECT_TRUE(testing::is_log_timestamp(lines[i].substr(0, colon))) << lines[i];
    EXPECT_EQ(lines[i].substr(colon + 2), expected[i - 1]);
  }
}

// The default log is "operations.log" in the working directory of each append, found anew
// every time; a log given to the engine is used as given.
TEST_F(LogTest, EngineWritesTheLogItWasGiven) {
  make_file("in/a.txt");
  make_dir("elsewhere");
  FileManager by_default;
  EXPECT_EQ(by_default.log_file, "operations.log");
  EXPECT_EQ(by_default.bulk_rename(path("in"), "replace", "a->b").success, 1);
  fs::current_path(testing::fs_path(path("elsewhere")));
  const int second = by_default.bulk_rename(path("in"), "replace", "b->c").success;
  fs::current_path(testing::fs_path(root()));
  EXPECT_EQ(second, 1);
  EXPECT_EQ(log_messages(), Strings{"Renamed: a.txt -> b.txt"});
  const std::string end(testing::log_line_end());
  EXPECT_EQ(read("elsewhere/operations.log").substr(read("elsewhere/operations.log").find(": ")),
            ": Renamed: b.txt -> c.txt" + end);

  FileManager given(path("elsewhere/mine.log"));
  EXPECT_EQ(given.log_file, path("elsewhere/mine.log"));
  EXPECT_EQ(given.organize_files(path("in")).moved, 1);
  EXPECT_EQ(log_messages().size(), 1u) << "nothing more in the working directory's log";
  const std::string mine = read("elsewhere/mine.log");
  EXPECT_EQ(mine.substr(mine.find(": ")), ": Moved: c.txt -> documents/" + end);
}

TEST_F(LogTest, TextThatIsNotUtf8IsNotWrittenAtAll) {
  log("first");
  const std::string error = log_error("Renamed: bad\xff.txt -> b.txt");
  EXPECT_EQ(error, "The text is not valid UTF-8: byte 0xff at position 12");
  EXPECT_EQ(log_lines().size(), 1u);
}

TEST_F(LogTest, FolderInThePlaceOfTheLog) {
  make_dir("operations.log");
  EXPECT_EQ(log_error("x"), testing::reason_for(testing::kOpenAFolder, "operations.log"));
}

}  // namespace
}  // namespace quorvel
