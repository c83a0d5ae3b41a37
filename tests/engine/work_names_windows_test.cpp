// The cleanup of work names on Windows (platform::clean_work_names): a copy's temporary that a
// live run holds, open and shared with no one who would delete it, stays; one that nobody holds
// is removed, hidden or not; names that only look like a temporary's are never touched. A
// source put aside on its way to another volume is removed where its complete copy stands at
// the destination its name records, and the move logged; else it gets its name back.

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/file_manager.h"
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

// What a run killed in the middle of a move to another volume leaves, as the next organize run
// meets it: the source put aside beside its complete copy (the move is finished and logged),
// put aside with no copy in place (it gets its name back and is moved), or put aside by a run
// that still holds it (left alone). A put-aside name whose fields do not add up is reported.
TEST_F(WorkNamesWindowsTest, AnOrganizeRunFinishesOrUndoesWhatAKilledMoveLeft) {
  make_file("top/images/a.jpg", "A");
  make_file("top/.quorvel-remove-Zz0001-5-6+a.jpgimages", "A");
  make_file("top/.quorvel-remove-Zz0002-5-6+b.jpgimages", "B");
  make_file("top/images/c.jpg", "C2");
  make_file("top/.quorvel-remove-Zz0003-5-6+c.jpgimages", "C1");
  make_file("top/.quorvel-remove-Zz0004-5-6+d.jpgimages", "D");
  make_file("top/.quorvel-remove-FFFFFF-3-h.txtT_009.txt", "H");
  // As a live run holds its source put aside: delete access, shared with no one who deletes.
  HANDLE held = ::CreateFileW(
      std::filesystem::path(path("top/.quorvel-remove-Zz0004-5-6+d.jpgimages")).c_str(),
      DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  FileManager fm;
  const OrganizeResult r = fm.organize_files(path("top"));
  ::CloseHandle(held);
  EXPECT_EQ(r.moved, 1);  // b.jpg; c.jpg meets another file in images
  EXPECT_EQ(r.errors,
            (Strings{"Left alone: .quorvel-remove-FFFFFF-3-h.txtT_009.txt: its name does not say "
                     "which file it holds or where that file belongs",
                     "Target exists: images/c.jpg"}));
  EXPECT_EQ(tree("top"), (Strings{".quorvel-remove-FFFFFF-3-h.txtT_009.txt",
                                  ".quorvel-remove-Zz0004-5-6+d.jpgimages", "c.jpg", "images/",
                                  "images/a.jpg", "images/b.jpg", "images/c.jpg"}));
  EXPECT_EQ(read("top/c.jpg"), "C1");
  EXPECT_EQ(read("top/images/c.jpg"), "C2");
  EXPECT_EQ(log_messages(), (Strings{"Moved: a.jpg -> images/", "Moved: b.jpg -> images/"}));
}

}  // namespace
}  // namespace quorvel
