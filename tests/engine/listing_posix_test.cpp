// The listings on Linux: names Windows cannot hold, links, pipes and a folder that may not be
// read.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/listing.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

// Each test builds a small tree in a temporary folder, lists it through this helper and compares
// the full paths. The helper also expects every listing to succeed, so a dangling link, a loop or
// a locked subfolder must cost only its own entries and not turn the whole call into an error.
// Directory order is not fixed, so results with several paths are sorted first or checked only
// where their order is known.
std::vector<std::string> paths_of(const std::string& folder, bool deep) {
  Result<std::vector<ListedFile>> listed = list_files(folder, deep);
  EXPECT_TRUE(listed.ok());
  std::vector<std::string> out;
  if (!listed) return out;
  for (const ListedFile& f : *listed) out.push_back(f.path);
  return out;
}

class ListingPosixTest : public testing::TempDirTest {};

TEST_F(ListingPosixTest, WildcardCharactersNameThemselves) {
  make_file("Photos [2020] *?/a.jpg");
  make_file("Photos [2020] xy/b.jpg");  // what the wildcards would also match
  const std::string folder = path("Photos [2020] *?");
  EXPECT_EQ(paths_of(folder, false), std::vector<std::string>{folder + "/a.jpg"});
  // The folder already ends in a slash here, and the expected path still has just one before
  // a.jpg.
  EXPECT_EQ(paths_of(folder + "/", true), std::vector<std::string>{folder + "/a.jpg"});
}

TEST_F(ListingPosixTest, FollowsLinksToFilesAndFolders) {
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
  // The three are file_link, plain.txt and folder_link/real.txt; the dangling link and the pipe
  // are left out. The list stays unsorted because the next check relies on a folder's own files
  // coming before those of its subfolders.
  ASSERT_EQ(deep.size(), 3u);
  EXPECT_EQ(deep.back(), path("top/folder_link/real.txt"));  // listed under the link's path
}

TEST_F(ListingPosixTest, LinkBackToAnAncestorIsNotEnteredAgain) {
  make_file("top/a.txt");
  make_file("top/sub/b.txt");
  make_file("other/c.txt");
  make_symlink("..", "top/sub/up");                 // leads back to top
  make_symlink(path("top/sub"), "top/sub/self");    // leads to the folder it is in
  make_symlink(path("other"), "top/sub/sideways");  // an ordinary linked folder
  make_symlink(path("other"), "top/again");         // the same folder through a second link

  std::vector<std::string> deep = paths_of(path("top"), true);
  std::sort(deep.begin(), deep.end());
  // c.txt appears twice: only links back to an ancestor are refused, not a second route to the
  // same folder.
  EXPECT_EQ(deep,
            (std::vector<std::string>{path("top/a.txt"), path("top/again/c.txt"),
                                      path("top/sub/b.txt"), path("top/sub/sideways/c.txt")}));
}

TEST_F(ListingPosixTest, UnreadableSubfolderIsSkipped) {
  make_file("top/a.txt");
  make_file("top/locked/secret.txt");
  make_file("top/open/b.txt");
  testing::open_to_all(root());
  ::chmod(path("top/locked").c_str(), 0);
  // Mode 0 does not stop root, so the check means something only as an ordinary user.
  testing::OrdinaryUser user;
  if (!user.ok()) GTEST_SKIP() << user.why();
  std::vector<std::string> deep = paths_of(path("top"), true);
  std::sort(deep.begin(), deep.end());
  EXPECT_EQ(deep, (std::vector<std::string>{path("top/a.txt"), path("top/open/b.txt")}));
}

}  // namespace
}  // namespace quorvel
