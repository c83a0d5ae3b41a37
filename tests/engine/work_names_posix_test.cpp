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
  // Put aside on the way from a.jpg to b.jpg, the old name free: the file gets it back.
  make_file("f/.quorvel-remove-Aa0001-5-5-a.jpgb.jpg", "A");
  // The old name taken by another file: the new one, and the rename is done.
  make_file("f/.quorvel-remove-Aa0002-5-5-c.jpgd.jpg", "C");
  make_file("f/c.jpg", "another c");
  // Both taken: it stays for a later run, and neither file is touched.
  make_file("f/.quorvel-remove-Aa0003-5-5-e.jpgf.jpg", "E");
  make_file("f/e.jpg", "another e");
  make_file("f/f.jpg", "another f");
  // A probe's second name of a file under its old name: removed, the file keeps its own.
  make_file("f/g.jpg", "G");
  link("f/g.jpg", "f/.quorvel-remove-Aa0004-5-g.jpg");
  // Killed after the last step but one: the file stands at its destination, as a second name
  // of the same file (a rename, a move into a subfolder by link) or as a complete copy (a move
  // to another volume). The change is finished: the hidden name goes, the old one stays free.
  make_file("f/i.jpg", "I");
  link("f/i.jpg", "f/.quorvel-remove-Aa0005-5-5-h.jpgi.jpg");
  make_file("f/images/m.jpg", "M");
  link("f/images/m.jpg", "f/.quorvel-remove-Aa0015-5-6+m.jpgimages");
  make_file("f/images/n.jpg", "N");
  make_file("f/.quorvel-remove-Aa0016-5-6+n.jpgimages", "N");
  // On its way into images, not there yet, or another file of the same length there: its name
  // back, and the file in images untouched.
  make_file("f/.quorvel-remove-Aa0017-5-6+o.jpgimages", "O");
  make_file("f/images/p.jpg", "P2");
  make_file("f/.quorvel-remove-Aa0018-5-6+p.jpgimages", "P1");
  // A source whose bytes stand under its name again (another inode): nothing is lost by
  // removing it. Bytes of the same length that differ: it stays.
  make_file("f/j.jpg", "J1");
  make_file("f/.quorvel-remove-Aa0006-5-j.jpg", "J1");
  make_file("f/k.jpg", "K2");
  make_file("f/.quorvel-remove-Aa0007-5-k.jpg", "K1");
  // A symbolic link put aside gets its name back as a link.
  make_symlink("target", "f/.quorvel-remove-Aa0012-5-l.lnk");
  // Put-aside names whose fields do not add up: never read as anything, left alone and
  // reported. The first is one made by hand, whose old name is longer
  // than its length says.
  const Strings unreadable = {".quorvel-remove-FFFFFF-3-h.txtT_009.txt",
                              ".quorvel-remove-Aa0008-9-m.jpg",
                              ".quorvel-remove-Aa0009-05-n.jpg",
                              ".quorvel-remove-Aa001-5-o.jpg",
                              ".quorvel-remove-Aa0011-2-..",
                              ".quorvel-remove-Aa0013-0-",
                              ".quorvel-remove-Aa0019-5-2+q.jpg..",
                              ".quorvel-remove-Aa0020-5-0-r.jpg",
                              ".quorvel-remove-Aa0021-5-3-s.jpgt.jpg"};
  // Names that only begin like a copy's temporary, and a put-aside name too long to have held
  // any name: never touched, never reported.
  const Strings not_ours = {".quorvel-move-Ab12C",      ".quorvel-move-Ab12Cd7",
                            ".quorvel-move-Ab_2Cd",     "x.quorvel-move-Ab12Cd",
                            ".quorvel-move-Ab12Cd.jpg", ".quorvel-remove-Aa0014"};
  for (const std::string& n : unreadable) make_file("f/" + n, n);
  for (const std::string& n : not_ours) make_file("f/" + n, n);
  make_dir("f/.quorvel-move-Fo1der");  // a folder of that name is no temporary

  const platform::Cleanup done = platform::clean_work_names(path("f"));
  EXPECT_EQ(done.given_back, 5);
  Strings finished;
  for (const platform::AsideRecord& r : done.finished) finished.push_back(r.destination());
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ(finished, (Strings{"d.jpg", "i.jpg", "images/m.jpg", "images/n.jpg"}));
  Strings left_alone = done.left_alone;
  std::sort(left_alone.begin(), left_alone.end());
  Strings unreadable_sorted = unreadable;
  std::sort(unreadable_sorted.begin(), unreadable_sorted.end());
  EXPECT_EQ(left_alone, unreadable_sorted);

  Strings expected = {".quorvel-move-Fo1der/",
                      ".quorvel-remove-Aa0003-5-5-e.jpgf.jpg",
                      ".quorvel-remove-Aa0007-5-k.jpg",
                      "a.jpg",
                      "c.jpg",
                      "d.jpg",
                      "e.jpg",
                      "f.jpg",
                      "g.jpg",
                      "i.jpg",
                      "images/",
                      "images/m.jpg",
                      "images/n.jpg",
                      "images/p.jpg",
                      "j.jpg",
                      "k.jpg",
                      "l.lnk",
                      "o.jpg",
                      "p.jpg"};
  for (const std::string& n : unreadable) expected.push_back(n);
  for (const std::string& n : not_ours) expected.push_back(n);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(tree("f"), expected);
  EXPECT_EQ(read("f/a.jpg"), "A");
  EXPECT_EQ(read("f/c.jpg"), "another c");
  EXPECT_EQ(read("f/d.jpg"), "C");
  EXPECT_EQ(read("f/e.jpg"), "another e");
  EXPECT_EQ(read("f/f.jpg"), "another f");
  EXPECT_EQ(read("f/.quorvel-remove-Aa0003-5-5-e.jpgf.jpg"), "E");
  EXPECT_EQ(read("f/g.jpg"), "G");
  EXPECT_EQ(read("f/i.jpg"), "I");
  EXPECT_EQ(read("f/images/m.jpg"), "M");
  EXPECT_EQ(read("f/o.jpg"), "O");
  EXPECT_EQ(read("f/p.jpg"), "P1");
  EXPECT_EQ(read("f/images/p.jpg"), "P2");
  EXPECT_EQ(read("f/k.jpg"), "K2");
  char target[16] = {};
  EXPECT_EQ(::readlink(path("f/l.lnk").c_str(), target, sizeof target - 1), 6);
  EXPECT_STREQ(target, "target");
  for (const std::string& n : unreadable) EXPECT_EQ(read("f/" + n), n);
  for (const std::string& n : not_ours) EXPECT_EQ(read("f/" + n), n);

  // Nothing is left to do, and a second cleanup changes nothing.
  const platform::Cleanup again = platform::clean_work_names(path("f"));
  EXPECT_EQ(again.given_back, 0);
  EXPECT_TRUE(again.finished.empty());
  EXPECT_EQ(tree("f"), expected);
}

// An organize run that meets a source left put aside beside its complete copy finishes the
// move and logs it, as the killed run would have; one left before its copy was in place gets
// its name back and is moved with the rest. A put-aside name that says nothing is reported.
TEST_F(WorkNamesTest, AnOrganizeRunFinishesAMoveThatAKillCutShort) {
  make_file("top/images/a.jpg", "A");
  link("top/images/a.jpg", "top/.quorvel-remove-Zz0001-5-6+a.jpgimages");
  make_file("top/.quorvel-remove-Zz0002-5-6+b.jpgimages", "B");
  make_file("top/.quorvel-remove-FFFFFF-3-h.txtT_009.txt", "H");
  FileManager fm;
  const OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.moved, 1);
  EXPECT_EQ(r.errors, (Strings{"Left alone: .quorvel-remove-FFFFFF-3-h.txtT_009.txt: its name "
                               "does not say which file it holds or where that file belongs"}));
  EXPECT_EQ(tree("top"), (Strings{".quorvel-remove-FFFFFF-3-h.txtT_009.txt", "images/",
                                  "images/a.jpg", "images/b.jpg"}));
  EXPECT_EQ(read("top/images/b.jpg"), "B");
  EXPECT_EQ(log_messages(), (Strings{"Moved: a.jpg -> images/", "Moved: b.jpg -> images/"}));
}

// A bulk rename that meets a file put aside by a killed rename gives it its name back first,
// and renames it with the rest, in subfolders of a deep run too.
TEST_F(WorkNamesTest, ARenameRunTakesUpAFileLeftUnderAWorkName) {
  make_file("top/a_1.txt", "1");
  make_file("top/sub/.quorvel-remove-Zz9999-7-7-a_2.txtb_2.txt", "2");
  FileManager fm;
  const RenameResult r = fm.bulk_rename(path("top"), "replace", "a_->b_", true);
  EXPECT_EQ(r.success, 2);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(tree("top"), (Strings{"b_1.txt", "sub/", "sub/b_2.txt"}));
  EXPECT_EQ(read("top/sub/b_2.txt"), "2");
}

}  // namespace
}  // namespace quorvel
