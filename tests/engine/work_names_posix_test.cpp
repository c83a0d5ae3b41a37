// The cleanup of work names that killed runs left in a folder (platform::clean_work_names), on
// the kinds of entry it may meet: a copy's temporary, a file put aside with the names it came
// from and was going to, second names of files that stand under their own, and names that only
// look like work names, which it never touches.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "engine/file_manager.h"
#include "engine/platform/platform.h"
#include "tests/support/temp_dir.h"

namespace quorvel {
namespace {

using Strings = std::vector<std::string>;

class WorkNamesTest : public testing::TempDirTest {
 protected:
  void link(const std::string& from, const std::string& to) const {
    ASSERT_EQ(::link(path(from).c_str(), path(to).c_str()), 0) << from;
  }
};

TEST_F(WorkNamesTest, GoneRunsWorkNamesAreClearedAndFilesGetTheirNamesBack) {
  // Temporaries of copies that never took their place: their sources still stand.
  make_file("f/.quorvel-move-Ab12Cd", "partial copy");
  // Put aside, the old name free: the file gets it back.
  make_file("f/.quorvel-remove-Aa0001-5-a.jpgb.jpg", "A");
  // The old name taken by another file: the new one.
  make_file("f/.quorvel-remove-Aa0002-5-c.jpgd.jpg", "C");
  make_file("f/c.jpg", "another c");
  // Both taken: it stays for a later run, and neither file is touched.
  make_file("f/.quorvel-remove-Aa0003-5-e.jpgf.jpg", "E");
  make_file("f/e.jpg", "another e");
  make_file("f/f.jpg", "another f");
  // A probe's second name of a file under its old name, and a second name of a file already
  // linked to its new name: removed, the file keeps its own.
  make_file("f/g.jpg", "G");
  link("f/g.jpg", "f/.quorvel-remove-Aa0004-5-g.jpg");
  make_file("f/i.jpg", "I");
  link("f/i.jpg", "f/.quorvel-remove-Aa0005-5-h.jpgi.jpg");
  // A source whose bytes stand under its name again (another inode): nothing is lost by
  // removing it. Bytes of the same length that differ: it stays.
  make_file("f/j.jpg", "J1");
  make_file("f/.quorvel-remove-Aa0006-5-j.jpg", "J1");
  make_file("f/k.jpg", "K2");
  make_file("f/.quorvel-remove-Aa0007-5-k.jpg", "K1");
  // A symbolic link put aside gets its name back as a link.
  make_symlink("target", "f/.quorvel-remove-Aa0012-5-l.lnk");
  // Names that are not exactly the engine's: never touched.
  const Strings not_ours = {".quorvel-move-Ab12C",
                            ".quorvel-move-Ab12Cd7",
                            ".quorvel-move-Ab_2Cd",
                            "x.quorvel-move-Ab12Cd",
                            ".quorvel-move-Ab12Cd.jpg",
                            ".quorvel-remove-Aa0008-9-m.jpg",
                            ".quorvel-remove-Aa0009-05-n.jpg",
                            ".quorvel-remove-Aa001-5-o.jpg",
                            ".quorvel-remove-Aa0011-2-..",
                            ".quorvel-remove-Aa0013-0-",
                            ".quorvel-remove-Aa0014"};
  for (const std::string& n : not_ours) make_file("f/" + n, n);
  make_dir("f/.quorvel-move-Fo1der");  // a folder of that name is no temporary

  EXPECT_EQ(platform::clean_work_names(path("f")), 3);

  Strings expected = {".quorvel-move-Fo1der/",
                      ".quorvel-remove-Aa0003-5-e.jpgf.jpg",
                      ".quorvel-remove-Aa0007-5-k.jpg",
                      "a.jpg",
                      "c.jpg",
                      "d.jpg",
                      "e.jpg",
                      "f.jpg",
                      "g.jpg",
                      "i.jpg",
                      "j.jpg",
                      "k.jpg",
                      "l.lnk"};
  for (const std::string& n : not_ours) expected.push_back(n);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree("f"), expected);
  EXPECT_EQ(read("f/a.jpg"), "A");
  EXPECT_EQ(read("f/c.jpg"), "another c");
  EXPECT_EQ(read("f/d.jpg"), "C");
  EXPECT_EQ(read("f/e.jpg"), "another e");
  EXPECT_EQ(read("f/f.jpg"), "another f");
  EXPECT_EQ(read("f/.quorvel-remove-Aa0003-5-e.jpgf.jpg"), "E");
  EXPECT_EQ(read("f/g.jpg"), "G");
  EXPECT_EQ(read("f/i.jpg"), "I");
  EXPECT_EQ(read("f/k.jpg"), "K2");
  char target[16] = {};
  EXPECT_EQ(::readlink(path("f/l.lnk").c_str(), target, sizeof target - 1), 6);
  EXPECT_STREQ(target, "target");
  for (const std::string& n : not_ours) EXPECT_EQ(read("f/" + n), n);

  // Nothing is left to do, and a second cleanup changes nothing.
  EXPECT_EQ(platform::clean_work_names(path("f")), 0);
  EXPECT_EQ(tree("f"), expected);
}

// A bulk rename that meets a file put aside by a killed rename gives it its name back first,
// and renames it with the rest, in subfolders of a deep run too.
TEST_F(WorkNamesTest, ARenameRunTakesUpAFileLeftUnderAWorkName) {
  make_file("top/a_1.txt", "1");
  make_file("top/sub/.quorvel-remove-Zz9999-7-a_2.txtb_2.txt", "2");
  FileManager fm;
  const RenameResult r = fm.bulk_rename(path("top"), "replace", "a_->b_", true);
  EXPECT_EQ(r.success, 2);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(tree("top"), (Strings{"b_1.txt", "sub/", "sub/b_2.txt"}));
  EXPECT_EQ(read("top/sub/b_2.txt"), "2");
}

}  // namespace
}  // namespace quorvel
