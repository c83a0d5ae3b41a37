// The cleanup of work names on Windows (platform::clean_work_names): a copy's temporary that a
// live run holds, open and shared with no one who would delete it, stays; one that nobody holds
// is removed, hidden or not; names that only look like a temporary's are never touched.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/platform/platform.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using Strings = std::vector<std::string>;

class WorkNamesWindowsTest : public testing::TempDirTest {};

TEST_F(WorkNamesWindowsTest, AHeldTemporaryStaysAndAnOrphanGoes) {
  make_file("f/.quorvel-move-Held01", "in use");
  make_file("f/.quorvel-move-Gone01", "left by a killed run");
  make_file("f/.quorvel-move-Hidn01", "left by a killed run, hidden");
  ASSERT_TRUE(::SetFileAttributesW(std::filesystem::path(path("f/.quorvel-move-Hidn01")).c_str(),
                                   FILE_ATTRIBUTE_HIDDEN));
  const Strings not_ours = {".quorvel-move-Ab12C", ".quorvel-move-Ab12Cd7", "x.quorvel-move-Ab12Cd",
                            ".quorvel-remove-Ab12Cd"};
  for (const std::string& n : not_ours) make_file("f/" + n, n);

  // As a live run holds its temporary: write access, shared for reading and writing only.
  HANDLE held = ::CreateFileW(std::filesystem::path(path("f/.quorvel-move-Held01")).c_str(),
                              GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(platform::clean_work_names(path("f")).given_back, 0);
  Strings expected = not_ours;
  expected.push_back(".quorvel-move-Held01");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names("f"), expected);

  ::CloseHandle(held);
  (void)platform::clean_work_names(path("f"));
  expected.erase(std::find(expected.begin(), expected.end(), ".quorvel-move-Held01"));
  EXPECT_EQ(names("f"), expected);
  for (const std::string& n : not_ours) EXPECT_EQ(read("f/" + n), n);
}

}  // namespace
}  // namespace quorvel
