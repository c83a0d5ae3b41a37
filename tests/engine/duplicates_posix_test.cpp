// The duplicate finder on Linux: linked folders, and a file that may not be read.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "engine/file_manager.h"
#include "tests/engine/duplicates_fixture.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using testing::Pairs;

class DuplicatesPosixTest : public testing::DuplicatesFixture {};

TEST_F(DuplicatesPosixTest, DotNamesAreNeverExaminedAndLinkedFoldersAreWalked) {
  make_file("t/a", "same");
  make_file("t/.hidden", "same");
  make_file("t/.cache/x", "same");
  make_file("data/inner", "other");
  make_symlink(path("data"), "t/link1");
  make_symlink(path("data"), "t/link2");
  Pairs p = pairs_of(fm.find_duplicates(path("t")));
  ASSERT_EQ(p.size(), 1u);  // the same file met under its second path
  EXPECT_NE(p[0].first, p[0].second);
  EXPECT_TRUE(p[0].first.ends_with("/inner") && p[0].second.ends_with("/inner"));
}

TEST_F(DuplicatesPosixTest, UnreadableFileEndsTheWalkAndSaysWhy) {
  make_file("t/a", "same");
  make_file("t/d/b", "same");
  make_file("t/d/d/locked", "secret");
  make_file("t/d/d/d/c", "same");
  testing::open_to_all(root());
  ::chmod(path("t/d/d/locked").c_str(), 0);
  testing::OrdinaryUser user;
  if (!user.ok()) GTEST_SKIP() << user.why();
  ::testing::internal::CaptureStdout();
  DuplicateResult r = fm.find_duplicates(path("t"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string reason = "[Errno 13] Permission denied: '" + path("t/d/d/locked") + "'";
  EXPECT_EQ(out, "Error finding duplicates: " + reason + "\n");
  EXPECT_EQ(r.error, reason);
  EXPECT_EQ(pairs_of(r), (Pairs{{"t/a", "t/d/b"}}));  // t/d/d/d/c was not examined
}

}  // namespace
}  // namespace quorvel
