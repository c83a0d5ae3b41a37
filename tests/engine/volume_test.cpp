// Every operation on every kind of file system a user's files live on: volumes of their own,
// made by the test on loop devices (ext4, xfs, btrfs, exFAT through FUSE, NTFS through
// ntfs-3g) and a tmpfs. Each test skips, saying why, where its volume cannot be had.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/file_manager.h"
#include "engine/platform/platform.h"
#include "engine/reason.h"
#include "tests/support/network_mount.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel {
namespace {

using Strings = std::vector<std::string>;

struct Volume {
  const char* name;   // the kind, and the test's parameter name
  bool ignores_case;  // names that differ only in case name one entry
  bool no_replace;    // renameat2 knows RENAME_NOREPLACE
  bool hard_links;
  bool symlinks;
  int no_links_answer = EPERM;  // what link() answers where there are no hard links
  bool network = false;         // served over loopback and mounted through FUSE
  // Its view of a folder may be minutes old, and it can refuse to replace neither by a flag
  // nor by a link: renames onto it are refused, each with the reason.
  bool refuses_renames = false;
};

// exFAT has neither a no-replace rename nor hard links: renames there take the last way, a
// test right before a plain rename. NTFS through ntfs-3g lacks the flag but has links.
// clang-format off
const Volume kVolumes[] = {
    // name    ignores_case  no_replace  hard_links  symlinks
    {"ext4",   false,        true,       true,       true},
    {"tmpfs",  false,        true,       true,       true},
    {"xfs",    false,        true,       true,       true},
    {"btrfs",  false,        true,       true,       true},
    {"exfat",  true,         false,      false,      false},
    {"ntfs",   false,        false,      true,       true},
};

// Volumes that a user's files live on at home or at work, each served from this machine over
// loopback. sshfs makes up an inode number for each name, so a hard link shows another one
// than its file. rclone answers EIO for a link.
const Volume kNetworkVolumes[] = {
    // name           ignores_case  no_replace  hard_links  symlinks  no_links  network  refuses
    {"sshfs",         false,        false,      true,       true,     EPERM,    true,    false},
    {"smbnetfs",      true,         false,      false,      false,    EPERM,    true,    false},
    {"gvfs",          true,         true,       false,      false,    EPERM,    true,    false},
    {"rclone_writes", false,        false,      false,      false,    EIO,      true,    true},
    {"rclone_off",    false,        false,      false,      false,    EIO,      true,    true},
};
// clang-format on

void PrintTo(const Volume& v, std::ostream* os) { *os << v.name; }

Strings sorted(Strings v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The errno behind a failure, 0 for none, kOwnReason for a failure the engine gives its own
// reason (a rename it refuses).
constexpr int kOwnReason = -1;
int errno_of(const std::optional<Error>& e) {
  if (!e) return 0;
  return e->kind == ErrorKind::Errno ? e->code : kOwnReason;
}

// What the skip of a rename case says on a volume that refuses renames onto it.
constexpr const char* kRefusedThere =
    "renames onto this volume are refused; RefusingVolumeTest shows it";

class VolumeTest : public testing::TempDirTest, public ::testing::WithParamInterface<Volume> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    const std::string kind = GetParam().name;
    if (kind == "tmpfs") {
      tmpfs_.emplace(path("vol"), 64 << 20);
      if (!tmpfs_->ok()) GTEST_SKIP() << tmpfs_->why();
    } else if (GetParam().network) {
      std::string client = kind;
      std::replace(client.begin(), client.end(), '_', '-');
      network_.emplace(client, path("server/work"), path("server/files"), path("vol"));
      if (!network_->ok()) GTEST_SKIP() << kind << ": " << network_->why();
    } else {
      loop_.emplace(kind, path("vol.img"), path("vol"));
      if (!loop_->ok()) GTEST_SKIP() << loop_->why();
    }
    make_dir("vol/w");  // below the volume's root, where ext4 keeps lost+found
  }

  // rel inside the volume, as a path relative to root().
  static std::string vol(const std::string& rel) { return "vol/w/" + rel; }
  // rel inside the volume as its server holds it (the volume itself for a local one).
  std::string server(const std::string& rel) const {
    return GetParam().network ? "server/files/w/" + rel : vol(rel);
  }
  // Removes the operation log, so that the next round counts its own lines.
  void fs_remove_log() const {
    std::error_code ec;
    std::filesystem::remove(path("operations.log"), ec);
  }
  // The inode number of rel as the server holds it, 0 when there is none.
  std::uint64_t server_inode(const std::string& rel) const {
    struct stat st;
    return ::lstat(path(server(rel)).c_str(), &st) == 0 ? st.st_ino : 0;
  }

  FileManager fm;

 private:
  std::optional<testing::TmpfsMount> tmpfs_;
  std::optional<testing::LoopMount> loop_;
  std::optional<testing::NetworkMount> network_;
};

std::string volume_name(const ::testing::TestParamInfo<Volume>& info) { return info.param.name; }

// The table must say what each file system really does, or a row would not test the way of
// renaming that it is there for.
TEST_P(VolumeTest, FileSystemIsWhatTheTableSays) {
  const Volume& v = GetParam();
  make_file(vol("a"), "a");
  make_file(vol("b"), "b");
  const std::string a = path(vol("a")), b = path(vol("b")), c = path(vol("c"));
  EXPECT_EQ(::access(path(vol("A")).c_str(), F_OK) == 0, v.ignores_case);
  // A taken target is refused by the kernel's own lookup, flag or no flag.
  ASSERT_NE(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_NOREPLACE), 0);
  EXPECT_EQ(errno, EEXIST);
  const int renamed = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, c.c_str(), RENAME_NOREPLACE);
  EXPECT_EQ(renamed == 0, v.no_replace) << std::strerror(errno);
  if (!v.no_replace) {
    EXPECT_EQ(errno, EINVAL);
  }
  const std::string now = renamed == 0 ? c : a;
  const int linked = ::link(now.c_str(), path(vol("d")).c_str());
  EXPECT_EQ(linked == 0, v.hard_links) << std::strerror(errno);
  if (!v.hard_links) {
    EXPECT_EQ(errno, v.no_links_answer);
  }
  EXPECT_EQ(::symlink("a", path(vol("e")).c_str()) == 0, v.symlinks) << std::strerror(errno);
}

TEST_P(VolumeTest, PlatformRenameNeverReplaces) {
  const Volume& v = GetParam();
  const struct {
    const char* label;
    Strings before;  // "name/" is a folder, "name@" a link that leads nowhere
    const char* to;
    int error;
    Strings after;
  } kCases[] = {
      {"plain",
       {"a.txt"},
       "b.txt",
       v.refuses_renames ? kOwnReason : 0,
       v.refuses_renames ? Strings{"a.txt"} : Strings{"b.txt"}},
      {"exists", {"a.txt", "b.txt"}, "b.txt", EEXIST, {"a.txt", "b.txt"}},
      {"missing", {}, "b.txt", ENOENT, {}},
      {"folder there", {"a.txt", "b.txt/"}, "b.txt", EEXIST, {"a.txt", "b.txt"}},
      {"dangling link there", {"a.txt", "b.txt@"}, "b.txt", EEXIST, {"a.txt", "b.txt"}},
      {"other case there",
       {"a.txt", "b.txt"},
       "B.txt",
       v.ignores_case      ? EEXIST
       : v.refuses_renames ? kOwnReason
                           : 0,
       v.ignores_case || v.refuses_renames ? Strings{"a.txt", "b.txt"} : Strings{"B.txt", "b.txt"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::string dir = vol(c.label);
    make_dir(dir);
    bool can_make = true;
    for (const std::string& f : c.before) {
      if (f.ends_with("/")) {
        make_dir(dir + "/" + f);
      } else if (f.ends_with("@")) {
        can_make = v.symlinks;
        if (can_make) make_symlink("nowhere", dir + "/" + f.substr(0, f.size() - 1));
      } else {
        make_file(dir + "/" + f, f);
      }
    }
    if (!can_make) continue;  // no links on this file system
    EXPECT_EQ(errno_of(platform::rename_no_replace(path(dir + "/a.txt"), path(dir + "/" + c.to))),
              c.error);
    EXPECT_EQ(names(dir), c.after);
    if (c.error == EEXIST) {
      EXPECT_EQ(read(dir + "/a.txt"), "a.txt");
    }
  }
}

TEST_P(VolumeTest, SequenceRenameNumbersInListingOrder) {
  if (GetParam().refuses_renames) GTEST_SKIP() << kRefusedThere;
  make_file(vol("d/a.jpg"), "a.jpg");
  make_file(vol("d/b.jpg"), "b.jpg");
  make_file(vol("d/c.txt"), "c.txt");
  make_file(vol("d/.hidden"), "h");
  RenameResult r = fm.bulk_rename(path(vol("d")), "sequence", "Trip");
  EXPECT_EQ(r.success, 3);
  EXPECT_TRUE(r.errors.empty()) << r.errors[0];

  // The listing order is the file system's own: the log tells it, and the numbers follow it.
  const Strings messages = log_messages();
  ASSERT_EQ(messages.size(), 3u);
  Strings old_names, new_names{".hidden"};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(messages[i]);
    const std::size_t arrow = messages[i].find(" -> ");
    ASSERT_TRUE(messages[i].starts_with("Renamed: ") && arrow != std::string::npos);
    const std::string from = messages[i].substr(9, arrow - 9);
    const std::string to = messages[i].substr(arrow + 4);
    EXPECT_EQ(to, "Trip_00" + std::to_string(i + 1) + from.substr(from.rfind('.')));
    EXPECT_EQ(read(vol("d/" + to)), from);
    old_names.push_back(from);
    new_names.push_back(to);
  }
  EXPECT_EQ(sorted(old_names), (Strings{"a.jpg", "b.jpg", "c.txt"}));
  EXPECT_EQ(names(vol("d")), sorted(new_names));
}

TEST_P(VolumeTest, ReplaceRenameLeavesATakenTargetAlone) {
  if (GetParam().refuses_renames) GTEST_SKIP() << kRefusedThere;
  make_file(vol("d/IMG_1.JPG"), "1");
  make_file(vol("d/IMG_2.JPG"), "2");
  make_file(vol("d/Trip_2.JPG"), "old");
  RenameResult r = fm.bulk_rename(path(vol("d")), "replace", "IMG->Trip");
  EXPECT_EQ(r.success, 1);
  EXPECT_EQ(r.errors, Strings{"Target exists: Trip_2.JPG"});
  EXPECT_EQ(log_messages(), Strings{"Renamed: IMG_1.JPG -> Trip_1.JPG"});
  EXPECT_EQ(names(vol("d")), (Strings{"IMG_2.JPG", "Trip_1.JPG", "Trip_2.JPG"}));
  EXPECT_EQ(read(vol("d/Trip_1.JPG")), "1");
  EXPECT_EQ(read(vol("d/IMG_2.JPG")), "2");
  EXPECT_EQ(read(vol("d/Trip_2.JPG")), "old");
}

TEST_P(VolumeTest, OrganizeOnTheVolume) {
  if (GetParam().refuses_renames) GTEST_SKIP() << kRefusedThere;
  for (const char* f : {"photo.JPG", "report.Docx", "clip.mp4", "README"})
    make_file(vol("top/") + f, f);
  make_file(vol("top/a.txt"), "new");
  make_file(vol("top/documents/a.txt"), "old");
  make_file(vol("top/sub/keep.txt"), "k");
  const std::uint64_t inode = server_inode("top/photo.JPG");
  OrganizeResult r = fm.organize_files(path(vol("top")));
  EXPECT_EQ(r.moved, 4);
  // Each move within the volume was a rename on it, not a copy: the server still holds the
  // same file.
  EXPECT_EQ(server_inode("top/images/photo.JPG"), inode);
  EXPECT_EQ(r.errors, Strings{"Target exists: documents/a.txt"});
  EXPECT_EQ(tree(vol("top")),
            (Strings{"a.txt", "documents/", "documents/a.txt", "documents/report.Docx", "images/",
                     "images/photo.JPG", "others/", "others/README", "sub/", "sub/keep.txt",
                     "videos/", "videos/clip.mp4"}));
  EXPECT_EQ(read(vol("top/images/photo.JPG")), "photo.JPG");
  EXPECT_EQ(read(vol("top/videos/clip.mp4")), "clip.mp4");
  EXPECT_EQ(read(vol("top/a.txt")), "new");
  EXPECT_EQ(read(vol("top/documents/a.txt")), "old");
  EXPECT_EQ(sorted(log_messages()),
            (Strings{"Moved: README -> others/", "Moved: clip.mp4 -> videos/",
                     "Moved: photo.JPG -> images/", "Moved: report.Docx -> documents/"}));

  OrganizeResult again = fm.organize_files(path(vol("top")));
  EXPECT_EQ(again.moved, 0);
  EXPECT_EQ(again.errors, Strings{"Target exists: documents/a.txt"});
  EXPECT_EQ(log_messages().size(), 4u);
}

// The volumes that have symbolic links, for the tests of links.
std::vector<Volume> with_symlinks() {
  std::vector<Volume> out;
  for (const Volume& v : kVolumes) {
    if (v.symlinks) out.push_back(v);
  }
  return out;
}

class LinkVolumeTest : public VolumeTest {};

// A symbolic link is renamed and moved as the link: one name afterwards, the same text, on a
// volume without the no-replace rename too, where the hard link that stands in for it is a
// link to the link.
TEST_P(LinkVolumeTest, ALinkIsRenamedAndMovedAsOneLink) {
  make_file(vol("data/real.pdf"), "R");
  make_dir(vol("l"));
  make_symlink("../data/real.pdf", vol("l/report.pdf"));
  RenameResult renamed = fm.bulk_rename(path(vol("l")), "replace", "report->summary");
  EXPECT_EQ(renamed.success, 1);
  EXPECT_TRUE(renamed.errors.empty()) << renamed.errors[0];
  EXPECT_EQ(names(vol("l")), Strings{"summary.pdf"});
  EXPECT_EQ(fs::read_symlink(path(vol("l/summary.pdf"))), "../data/real.pdf");

  OrganizeResult organized = fm.organize_files(path(vol("l")));
  EXPECT_EQ(organized.moved, 1);
  EXPECT_TRUE(organized.errors.empty()) << organized.errors[0];
  EXPECT_EQ(tree(vol("l")), (Strings{"documents/", "documents/summary.pdf"}));
  EXPECT_TRUE(fs::is_symlink(path(vol("l/documents/summary.pdf"))));
  EXPECT_EQ(fs::read_symlink(path(vol("l/documents/summary.pdf"))), "../data/real.pdf");
  EXPECT_EQ(names(vol("data")), Strings{"real.pdf"});
  EXPECT_EQ(log_messages(),
            (Strings{"Renamed: report.pdf -> summary.pdf", "Moved: summary.pdf -> documents/"}));
}

// A content large enough that the copy takes several writes, and unique to its file.
std::string big_content(char fill) {
  std::string content(3 << 20, fill);
  content += "end";
  return content;
}

TEST_P(VolumeTest, OrganizeMovesOntoTheVolume) {
  if (GetParam().refuses_renames) GTEST_SKIP() << kRefusedThere;
  const std::string photo = big_content('p');
  make_file("top/photo.jpg", photo);
  make_file("top/notes.txt", "n");
  make_file("top/taken.png", "new");
  make_file(vol("pics/taken.png"), "old");
  make_dir(vol("docs"));
  make_symlink(path(vol("pics")), "top/images");
  make_symlink(path(vol("docs")), "top/documents");

  OrganizeResult r = fm.organize_files(path("top"));
  EXPECT_EQ(r.moved, 2);
  EXPECT_EQ(r.errors, Strings{"Target exists: images/taken.png"});
  EXPECT_EQ(names("top"), (Strings{"documents", "images", "taken.png"}));
  EXPECT_EQ(names(vol("pics")), (Strings{"photo.jpg", "taken.png"}));  // no temporary left
  EXPECT_EQ(names(vol("docs")), Strings{"notes.txt"});
  EXPECT_EQ(read(vol("pics/photo.jpg")), photo);
  EXPECT_EQ(read(vol("docs/notes.txt")), "n");
  EXPECT_EQ(read(vol("pics/taken.png")), "old");
  EXPECT_EQ(read("top/taken.png"), "new");
  EXPECT_EQ(sorted(log_messages()),
            (Strings{"Moved: notes.txt -> documents/", "Moved: photo.jpg -> images/"}));
}

TEST_P(VolumeTest, OrganizeMovesOffTheVolume) {
  const std::string photo = big_content('q');
  make_file(vol("top/photo.jpg"), photo);
  make_file(vol("top/notes.txt"), "n");
  make_file(vol("top/taken.png"), "new");
  // Category folders that are file systems of their own, mounted on the volume.
  testing::TmpfsMount images(path(vol("top/images")), 16 << 20);
  if (!images.ok()) GTEST_SKIP() << images.why();
  testing::TmpfsMount documents(path(vol("top/documents")), 1 << 20);
  if (!documents.ok()) GTEST_SKIP() << documents.why();
  make_file(vol("top/images/taken.png"), "old");

  OrganizeResult r = fm.organize_files(path(vol("top")));
  EXPECT_EQ(r.moved, 2);
  EXPECT_EQ(r.errors, Strings{"Target exists: images/taken.png"});
  EXPECT_EQ(tree(vol("top")), (Strings{"documents/", "documents/notes.txt", "images/",
                                       "images/photo.jpg", "images/taken.png", "taken.png"}));
  EXPECT_EQ(read(vol("top/images/photo.jpg")), photo);
  EXPECT_EQ(read(vol("top/documents/notes.txt")), "n");
  EXPECT_EQ(read(vol("top/images/taken.png")), "old");
  EXPECT_EQ(read(vol("top/taken.png")), "new");
  EXPECT_EQ(sorted(log_messages()),
            (Strings{"Moved: notes.txt -> documents/", "Moved: photo.jpg -> images/"}));
}

// Where a rename can refuse to replace neither by a flag nor by a link, and the mount's view
// of a folder may be minutes old, a test of the new name proves nothing: a file that another
// computer put on the server is not seen, and a plain rename would replace it. Every rename
// and move onto such a volume is refused, each with the reason, and nothing is changed or
// left behind, on the mount or on the server. Moves off it work (OrganizeMovesOffTheVolume).
class RefusingVolumeTest : public VolumeTest {};

TEST_P(RefusingVolumeTest, RefusedRenamesSayWhyAndChangeNothing) {
  const std::string reason =
      " cannot refuse to replace a file, and its view of the folder may "
      "be minutes old, so a file that another computer made under that "
      "name could be lost: ";
  make_file(vol("d/a.jpg"), "a");
  make_file(vol("d/b.jpg"), "b");
  ASSERT_EQ(names(vol("d")), (Strings{"a.jpg", "b.jpg"}));  // the mount has seen the folder
  // Another computer puts Trip_001.jpg on the server; the mount does not see it yet.
  make_file(server("d/Trip_001.jpg"), "theirs");
  ASSERT_FALSE(exists(vol("d/Trip_001.jpg")));

  RenameResult renamed = fm.bulk_rename(path(vol("d")), "sequence", "Trip");
  EXPECT_EQ(renamed.success, 0);
  ASSERT_EQ(renamed.errors.size(), 2u);
  for (const auto& [entry, from, to] : {std::tuple{renamed.errors[0], "a.jpg", "Trip_001.jpg"},
                                        std::tuple{renamed.errors[1], "b.jpg", "Trip_002.jpg"}}) {
    EXPECT_EQ(entry, std::string("Failed to rename ") + from + ": This rclone mount" + reason +
                         quote_path(path(vol("d/") + from)) + " -> " +
                         quote_path(path(vol("d/") + to)));
  }
  EXPECT_EQ(read(server("d/Trip_001.jpg")), "theirs");
  // The mount's own view: with a cache for writes, the server has our files only seconds later.
  EXPECT_EQ(names(vol("d")), (Strings{"a.jpg", "b.jpg"}));
  EXPECT_EQ(read(vol("d/a.jpg")), "a");

  // Organize on the volume, and onto it from a local folder: the same reason, every file in
  // its place, no temporary in the category folders.
  make_file(vol("top/notes.txt"), "n");
  OrganizeResult on = fm.organize_files(path(vol("top")));
  EXPECT_EQ(on.moved, 0);
  ASSERT_EQ(on.errors.size(), 1u);
  EXPECT_TRUE(on.errors[0].starts_with("Failed to move notes.txt: This rclone mount" + reason))
      << on.errors[0];
  make_file("local/photo.jpg", big_content('r'));
  make_dir(vol("pics"));
  make_symlink(path(vol("pics")), "local/images");
  OrganizeResult onto = fm.organize_files(path("local"));
  EXPECT_EQ(onto.moved, 0);
  ASSERT_EQ(onto.errors.size(), 1u);
  EXPECT_TRUE(onto.errors[0].starts_with("Failed to move photo.jpg: This rclone mount" + reason))
      << onto.errors[0];
  EXPECT_EQ(read("local/photo.jpg"), big_content('r'));
  EXPECT_EQ(tree(vol("top")), (Strings{"documents/", "notes.txt"}));
  EXPECT_EQ(names(vol("pics")), Strings{});
  EXPECT_EQ(names(server("pics")), Strings{});
  EXPECT_TRUE(log_messages().empty());
}

TEST_P(VolumeTest, DuplicatesArePairedWithTheFirstMet) {
  const std::string dir = vol("dup");
  const Strings same = {"a.txt", "sub/b.txt", "sub/deeper/c.bin"};
  const Strings other = {"x.txt", "sub/y.txt"};
  for (const std::string& f : same) make_file(dir + "/" + f, "same");
  for (const std::string& f : other) make_file(dir + "/" + f, "other content");
  make_file(dir + "/z.txt", "unique");
  make_file(dir + "/.hidden", "same");
  make_file(dir + "/.cache/d.txt", "same");

  const std::string prefix = path(dir) + "/";
  DuplicateResult r = fm.find_duplicates(path(dir));
  EXPECT_FALSE(r.error.has_value()) << *r.error;
  // The walk's order is the file system's: each group has one original, met first, and every
  // other file of the group is its duplicate, once.
  std::map<std::string, Strings> by_original;
  for (const DuplicateRecord& d : r.duplicates) {
    ASSERT_TRUE(d.original.starts_with(prefix) && d.duplicate.starts_with(prefix))
        << d.original << " " << d.duplicate;
    const std::string duplicate = d.duplicate.substr(prefix.size());
    by_original[d.original.substr(prefix.size())].push_back(duplicate);
    EXPECT_EQ(d.size, read(dir + "/" + duplicate).size()) << duplicate;
  }
  ASSERT_EQ(by_original.size(), 2u);
  EXPECT_EQ(r.duplicates.size(), 3u);
  for (const Strings& group : {same, other}) {
    Strings found;
    for (const auto& [original, duplicates] : by_original) {
      if (std::find(group.begin(), group.end(), original) == group.end()) continue;
      found = duplicates;
      found.push_back(original);
    }
    EXPECT_EQ(sorted(found), sorted(group));
  }
  EXPECT_FALSE(exists("operations.log"));
}

// On a volume that ignores case, a name that differs only in case names the entry that is
// there: a case-only rename keeps its name, and A.JPG does not join images/a.jpg.
TEST_P(VolumeTest, NamesThatDifferOnlyInCase) {
  if (GetParam().refuses_renames) GTEST_SKIP() << kRefusedThere;
  const bool ignores = GetParam().ignores_case;
  make_file(vol("r/photo.JPG"), "p");
  RenameResult renamed = fm.bulk_rename(path(vol("r")), "replace", "JPG->jpg");
  if (ignores) {
    EXPECT_EQ(renamed.success, 0);
    EXPECT_EQ(renamed.errors, Strings{"Target exists: photo.jpg"});
    EXPECT_EQ(names(vol("r")), Strings{"photo.JPG"});
  } else {
    EXPECT_EQ(renamed.success, 1);
    EXPECT_TRUE(renamed.errors.empty()) << renamed.errors[0];
    EXPECT_EQ(names(vol("r")), Strings{"photo.jpg"});
  }

  make_file(vol("o/A.JPG"), "upper");
  make_file(vol("o/images/a.jpg"), "lower");
  OrganizeResult on = fm.organize_files(path(vol("o")));
  // The same, for a file that comes from another file system through the copy.
  make_file("top/B.PNG", "upper");
  make_file(vol("pics/b.png"), "lower");
  make_symlink(path(vol("pics")), "top/images");
  OrganizeResult onto = fm.organize_files(path("top"));
  if (ignores) {
    EXPECT_EQ(on.moved, 0);
    EXPECT_EQ(on.errors, Strings{"Target exists: images/A.JPG"});
    EXPECT_EQ(tree(vol("o")), (Strings{"A.JPG", "images/", "images/a.jpg"}));
    EXPECT_EQ(read(vol("o/A.JPG")), "upper");
    EXPECT_EQ(onto.moved, 0);
    EXPECT_EQ(onto.errors, Strings{"Target exists: images/B.PNG"});
    EXPECT_EQ(names(vol("pics")), Strings{"b.png"});
    EXPECT_EQ(read("top/B.PNG"), "upper");
  } else {
    EXPECT_EQ(on.moved, 1);
    EXPECT_TRUE(on.errors.empty()) << on.errors[0];
    EXPECT_EQ(tree(vol("o")), (Strings{"images/", "images/A.JPG", "images/a.jpg"}));
    EXPECT_EQ(onto.moved, 1);
    EXPECT_EQ(names(vol("pics")), (Strings{"B.PNG", "b.png"}));
  }
  EXPECT_EQ(read(vol("o/images/a.jpg")), "lower");
  EXPECT_EQ(read(vol("pics/b.png")), "lower");
  EXPECT_EQ(log_messages().size(), ignores ? 0u : 3u);
}

// Two organize runs at once on one folder of the volume, each with its own engine object, as
// two windows would: files of most kinds move within the volume, images off it to a tmpfs
// mounted on its images folder. Whatever the two do, every file is afterwards whole in exactly
// one place, nothing was replaced, no work name is left on the volume, its server or the
// tmpfs, and the
// two counts together are the files moved. QUORVEL_VOLUME_RACE_ROUNDS sets the rounds
// (default 2); the figures are printed for a long run.
TEST_P(VolumeTest, TwoOrganizeRunsAtOnceLoseNothing) {
  const char* env = std::getenv("QUORVEL_VOLUME_RACE_ROUNDS");
  const int rounds = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 2;
  constexpr int kFiles = 24;
  const char* const kExtensions[] = {".jpg", ".txt", ".mp3", ".zip", ".xyz", ".png"};
  int checked = 0, lost = 0, replaced = 0, left_behind = 0, kept_both = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string folder = vol("race" + std::to_string(round));
    std::map<std::string, std::string> expected;  // name -> content, unique to the file
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "f" + std::to_string(i) + kExtensions[i % std::size(kExtensions)];
      expected[name] = "round " + std::to_string(round) + " file " + std::to_string(i) +
                       (i % 5 == 0 ? big_content('x') : std::string());
      make_file(folder + "/" + name, expected[name]);
    }
    // The images folder is a file system of its own, mounted on the volume's folder.
    std::optional<testing::TmpfsMount> images;
    images.emplace(path(folder + "/images"), 64 << 20);
    if (!images->ok()) GTEST_SKIP() << images->why();

    OrganizeResult results[2];
    {
      std::thread first([&] { results[0] = FileManager().organize_files(path(folder)); });
      results[1] = FileManager().organize_files(path(folder));
      first.join();
    }

    // Where each content is now, on the volume and in the local folder.
    std::map<std::string, Strings> found;  // content -> the places it is at
    for (const std::string& where : {folder}) {
      for (const std::string& rel : tree(where)) {
        if (rel.ends_with("/")) continue;
        if (platform::is_work_name(std::string(platform::last_component(rel)))) {
          ++left_behind;
          ADD_FAILURE() << "left behind: " << where << "/" << rel;
          continue;
        }
        found[read(where + "/" + rel)].push_back(where + "/" + rel);
      }
    }
    for (const std::string& rel : tree(server("race" + std::to_string(round)))) {
      if (platform::is_work_name(std::string(platform::last_component(rel)))) {
        ++left_behind;
        ADD_FAILURE() << "left behind on the server: " << rel;
      }
    }
    int moved_now = 0, both_now = 0;
    for (const auto& [name, content] : expected) {
      ++checked;
      const auto at = found.find(content);
      if (at == found.end()) {
        ++lost;
        // Lost: replaced when another file now holds its name where it would be.
        ADD_FAILURE() << "lost: " << name;
        continue;
      }
      for (const std::string& place : at->second) {
        SCOPED_TRACE(place);
        EXPECT_TRUE(place.ends_with("/" + name)) << "a file under another's name";
        replaced += !place.ends_with("/" + name);
      }
      // Two places only where the source could not be removed after its copy (an SMB server
      // refuses while the other run reads it): the entry is the removal's reason, which names
      // the source alone, and is never that the source was gone (the other run moved it).
      const std::string head = "Failed to move " + name + ": ";
      const std::string tail = ": " + quote_path(path(folder + "/" + name));
      const std::string gone = head + platform::errno_reason(ENOENT, path(folder + "/" + name));
      const auto says_both = [&](const OrganizeResult& r) {
        return std::any_of(r.errors.begin(), r.errors.end(), [&](const std::string& e) {
          return e.starts_with(head) && e.ends_with(tail) && e != gone;
        });
      };
      const bool both = says_both(results[0]) || says_both(results[1]);
      EXPECT_EQ(at->second.size(), both ? 2u : 1u)
          << name << ::testing::PrintToString(results[0].errors)
          << ::testing::PrintToString(results[1].errors);
      kept_both += both;
      both_now += both;
      moved_now += !both && at->second.front() != folder + "/" + name;
    }
    EXPECT_EQ(results[0].moved + results[1].moved, moved_now)
        << ::testing::PrintToString(results[0].errors)
        << ::testing::PrintToString(results[1].errors);
    if (!GetParam().refuses_renames) {
      EXPECT_EQ(moved_now + both_now, kFiles);
    }
    EXPECT_EQ(log_messages().size(), static_cast<std::size_t>(moved_now)) << "log lines so far";
    fs_remove_log();
    images.reset();  // the next rounds must not fill the volume
    std::error_code ec;
    std::filesystem::remove_all(path(folder), ec);
  }
  std::printf(
      "two organize runs at once on %s: %d rounds, %d files checked, %d lost, %d "
      "replaced, %d left behind; %d kept at both places, each with its entry\n",
      GetParam().name, rounds, checked, lost, replaced, left_behind, kept_both);
}

INSTANTIATE_TEST_SUITE_P(Volumes, VolumeTest, ::testing::ValuesIn(kVolumes), volume_name);
INSTANTIATE_TEST_SUITE_P(NetworkVolumes, VolumeTest, ::testing::ValuesIn(kNetworkVolumes),
                         volume_name);
std::vector<Volume> refusing_volumes() {
  std::vector<Volume> refusing;
  for (const Volume& v : kNetworkVolumes) {
    if (v.refuses_renames) refusing.push_back(v);
  }
  return refusing;
}
INSTANTIATE_TEST_SUITE_P(NetworkVolumes, RefusingVolumeTest,
                         ::testing::ValuesIn(refusing_volumes()), volume_name);
INSTANTIATE_TEST_SUITE_P(Volumes, LinkVolumeTest, ::testing::ValuesIn(with_symlinks()),
                         volume_name);

}  // namespace
}  // namespace quorvel
