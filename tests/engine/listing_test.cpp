// The flat and the deep listing.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/listing.h"
#include "engine/platform/path_rules.h"
#include "engine/platform/platform.h"
#include "tests/support/host.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace quorvel {
namespace {

using testing::TempDirTest;

std::vector<std::string> paths_of(const std::string& folder, bool deep) {
  Result<std::vector<ListedFile>> listed = list_files(folder, deep);
  EXPECT_TRUE(listed.ok());
  std::vector<std::string> out;
  if (!listed) return out;
  for (const ListedFile& f : *listed) {
    EXPECT_EQ(f.path.substr(f.name_offset), f.name());
    EXPECT_EQ(std::string(f.folder()) + std::string(f.name()), f.path);
    out.push_back(f.path);
  }
  return out;
}

// The order the directory itself returns, which the listing must keep (nothing sorted).
std::vector<std::string> readdir_order(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(testing::fs_path(folder)))
    names.push_back(testing::utf8_of(e.path().filename()));
  return names;
}

class ListingTest : public TempDirTest {};

TEST_F(ListingTest, DeepIsPreOrderInDirectoryOrder) {
  make_file("top/a.txt");
  make_file("top/sub1/b.txt");
  make_file("top/sub1/deeper/c.txt");
  make_file("top/sub2/d.txt");
  const std::string top = path("top");
  const std::string sep(1, platform::kSeparator);

  // Expected: this folder's files in its own order, then each subfolder's walk in turn, each
  // part joined by the platform's separator.
  std::vector<std::string> expected;
  const std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    for (const std::string& n : readdir_order(dir))
      if (fs::is_regular_file(testing::fs_path(dir + sep + n))) expected.push_back(dir + sep + n);
    for (const std::string& n : readdir_order(dir))
      if (fs::is_directory(testing::fs_path(dir + sep + n))) walk(dir + sep + n);
  };
  walk(top);
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(paths_of(top, true), expected);
  EXPECT_EQ(paths_of(top, false), std::vector<std::string>{top + sep + "a.txt"});
}

// The folder path is kept exactly as given: the separator is added only where it does not
// already end in one (on Windows "\" or "/"), and brackets mean themselves.
TEST_F(ListingTest, JoinsWithOneSeparatorAndTakesThePathLiterally) {
  make_file("Photos [2020] {x}/a.jpg");
  const std::string folder = path("Photos [2020] {x}");
  EXPECT_EQ(paths_of(folder, false),
            std::vector<std::string>{folder + platform::kSeparator + "a.jpg"});
  for (const char end : platform::kSeparators) {
    const std::string ended = folder + end;
    SCOPED_TRACE(ended);
    EXPECT_EQ(paths_of(ended, false), std::vector<std::string>{ended + "a.jpg"});
    EXPECT_EQ(paths_of(ended, true), std::vector<std::string>{ended + "a.jpg"});
  }
}

TEST_F(ListingTest, LeavesOutDotNamesAndWhatIsBelowThem) {
  make_file("top/.env");
  make_file("top/.git/config");
  make_file("top/.cache/visible.txt");
  EXPECT_TRUE(paths_of(path("top"), true).empty());
  make_file("top/sub/.hidden");
  make_file("top/sub/shown");
  EXPECT_EQ(paths_of(path("top"), true), std::vector<std::string>{path("top/sub/shown")});
  EXPECT_TRUE(paths_of(path("top"), false).empty());
}

TEST_F(ListingTest, MissingFolderOrFileGivesNothing) {
  make_file("file.txt");
  for (const std::string& p : {path("missing"), path("file.txt"), std::string()}) {
    EXPECT_TRUE(paths_of(p, false).empty()) << p;
    EXPECT_TRUE(paths_of(p, true).empty()) << p;
  }
}

// A listing asked for with a stop already requested reads nothing, not even the entries of the
// folder itself.
TEST_F(ListingTest, AStopRequestedBeforehandListsNothing) {
  make_file("top/a.txt");
  make_file("top/sub/b.txt");
  std::stop_source stop;
  Result<std::vector<platform::DirEntry>> before =
      platform::read_dir(path("top"), stop.get_token());
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->size(), 2u);
  stop.request_stop();
  Result<std::vector<platform::DirEntry>> after = platform::read_dir(path("top"), stop.get_token());
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty());
  for (const bool deep : {false, true}) {
    Result<std::vector<ListedFile>> listed = list_files(path("top"), deep, stop.get_token());
    ASSERT_TRUE(listed.ok()) << deep;
    EXPECT_TRUE(listed->empty()) << deep;
  }
}

// A stop requested while a long deep listing is under way ends it within a moment, and the
// listing then holds nothing: not the part walked so far, which would pass for the whole.
TEST_F(ListingTest, AStopDuringALongListingEndsItAtOnce) {
  std::string why;
  if (!testing::make_linked_folders(path("tree"), why)) GTEST_SKIP() << why;
  std::stop_source stop;
  std::optional<Result<std::vector<ListedFile>>> listed;
  std::chrono::steady_clock::time_point ended;
  std::thread walk([&] {
    listed = list_files(path("tree"), true, stop.get_token());
    ended = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(500ms);
  const auto stopped = std::chrono::steady_clock::now();
  stop.request_stop();
  walk.join();
  ASSERT_GT(ended, stopped) << "the listing was over before the stop";
  EXPECT_LT(ended - stopped, 1s);
  ASSERT_TRUE(listed->ok());
  EXPECT_TRUE((*listed)->empty()) << (*listed)->size() << " files";
}

}  // namespace
}  // namespace quorvel
