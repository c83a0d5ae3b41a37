// Runs on Linux alone: closing the window while a move crosses to another file system, a
// tmpfs of the test's own behind a category folder that is a symbolic link.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/app/run_fixture.h"
#include "tests/support/system.h"

namespace quorvel::app::testing {
namespace {

TEST_F(ClosingTest, ClosingDuringACrossDeviceMoveRollsTheCopyBackWithinASecond) {
  quorvel::testing::TmpfsMount other(path("other"), std::size_t{3} << 30);
  if (!other.ok()) GTEST_SKIP() << other.why();
  make_dir("in");
  make_symlink(other.path(), "in/videos");  // the category folder is on another device
  make_file("in/big.mp4", "head");
  constexpr off_t kSize = off_t{1} << 30;  // sparse: cheap to make, slow to copy
  ASSERT_EQ(::truncate(path("in/big.mp4").c_str(), kSize), 0);

  set(form_.organize_path, path("in"));
  // The copy is under way once it has written to the tmpfs: its file has no name until it is
  // complete.
  const std::uint64_t before = quorvel::testing::used_bytes(path("other"));
  start_organize();
  ASSERT_TRUE(pump_until([&] { return quorvel::testing::used_bytes(path("other")) > before; }))
      << "the copy never started";
  tcl("destroy .");
  const auto took = destroy_app();
  EXPECT_LT(took, 1s);
  EXPECT_EQ(names("other"), Strings{}) << "the partial copy is gone";
  EXPECT_EQ(quorvel::testing::used_bytes(path("other")), before) << "the partial copy is gone";
  ASSERT_TRUE(exists("in/big.mp4"));
  EXPECT_EQ(std::filesystem::file_size(path("in/big.mp4")), static_cast<std::uintmax_t>(kSize));
  std::ifstream in(path("in/big.mp4"), std::ios::binary);
  char head[4] = {};
  in.read(head, sizeof head);
  EXPECT_EQ(std::string(head, sizeof head), "head");
}

}  // namespace
}  // namespace quorvel::app::testing
