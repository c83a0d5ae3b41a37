// The flat and the deep listing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/listing.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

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
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  return names;
}

class ListingTest : public TempDirTest {};

TEST_F(ListingTest, DeepIsPreOrderInDirectoryOrder) {
  make_file("top/a.txt");
  make_file("top/sub1/b.txt");
  make_file("top/sub1/deeper/c.txt");
  make_file("top/sub2/d.txt");
  const std::string top = path("top");

  // Expected: this folder's files in its own order, then each subfolder's walk in turn.
  std::vector<std::string> expected;
  const std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    for (const std::string& n : readdir_order(dir))
      if (fs::is_regular_file(dir + "/" + n)) expected.push_back(dir + "/" + n);
    for (const std::string& n : readdir_order(dir))
      if (fs::is_directory(dir + "/" + n)) walk(dir + "/" + n);
  };
  walk(top);
  ASSERT_EQ(expected.size(), 4u);
  EXPECT_EQ(paths_of(top, true), expected);
  EXPECT_EQ(paths_of(top, false), std::vector<std::string>{top + "/a.txt"});
}

TEST_F(ListingTest, JoinsWithOneSeparatorAndTakesThePathLiterally) {
  make_file("Photos [2020] *?/a.jpg");
  const std::string folder = path("Photos [2020] *?");
  EXPECT_EQ(paths_of(folder, false), std::vector<std::string>{folder + "/a.jpg"});
  EXPECT_EQ(paths_of(folder + "/", false), std::vector<std::string>{folder + "/a.jpg"});
  EXPECT_EQ(paths_of(folder + "/", true), std::vector<std::string>{folder + "/a.jpg"});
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

TEST_F(ListingTest, FollowsLinksToFilesAndFolders) {
  make_file("data/real.txt");
  make_file("top/plain.txt");
  make_symlink(path("data/real.txt"), "top/file_link");
  make_symlink(path("nowhere"), "top/dangling");
  make_symlink(path("data"), "top/folder_link");
  ASSERT_EQ(::mkfifo(path("top/pipe").c_str(), 0600), 0);

  std::vector<std::string> flat = paths_of(path("top"), false);
  std::sort(flat.begin(), flat.end());
  EXPECT_EQ(flat, (std::vector<std::string>{path("top/file_link"), path("top/plain.txt")}));

  std::vector<std::string> deep = paths_of(path("top"), true);
  ASSERT_EQ(deep.size(), 3u);
  EXPECT_EQ(deep.back(), path("top/folder_link/real.txt"));  // listed under the link's path
}

TEST_F(ListingTest, LinkBackToAnAncestorIsNotEnteredAgain) {
  make_file("top/a.txt");
  make_file("top/sub/b.txt");
  make_file("other/c.txt");
  make_symlink("..", "top/sub/up");                 // leads back to top
  make_symlink(path("top/sub"), "top/sub/self");    // leads to the folder it is in
  make_symlink(path("other"), "top/sub/sideways");  // an ordinary linked folder
  make_symlink(path("other"), "top/again");         // the same folder through a second link

  std::vector<std::string> deep = paths_of(path("top"), true);
  std::sort(deep.begin(), deep.end());
  EXPECT_EQ(deep,
            (std::vector<std::string>{path("top/a.txt"), path("top/again/c.txt"),
                                      path("top/sub/b.txt"), path("top/sub/sideways/c.txt")}));
}

TEST_F(ListingTest, UnreadableSubfolderIsSkipped) {
  make_file("top/a.txt");
  make_file("top/locked/secret.txt");
  make_file("top/open/b.txt");
  testing::open_to_all(root());
  ::chmod(path("top/locked").c_str(), 0);
  testing::OrdinaryUser user;
  if (!user.ok()) GTEST_SKIP() << user.why();
  std::vector<std::string> deep = paths_of(path("top"), true);
  std::sort(deep.begin(), deep.end());
  EXPECT_EQ(deep, (std::vector<std::string>{path("top/a.txt"), path("top/open/b.txt")}));
}

}  // namespace
}  // namespace quorvel
