// The moves' finer steps, each held or refused at its moment by the driver's gate: which reason
// an entry gives, which path it names, when the copy's temporary is closed and the folder
// flushed, and which way a refusal leads to. Each case is a mistake in those steps that would
// reach a user unseen.

#include <fnmatch.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/file_manager.h"
#include "tests/reliability/harness.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel::reliability {
namespace {

using Entries = std::vector<std::string>;

class MovePins : public testing::TempDirTest {
 protected:
  // folder/a.jpg, of content, and folder/images leading to a tmpfs of its own, so that its move
  // is a copy; or a skip with the reason.
  bool set_up_copy(const std::string& content) {
    other_.emplace(path("other"), 8 << 20);
    if (!other_->ok()) return false;
    fs::create_directories(path("other/images"));
    fs::create_directories(path("folder"));
    fs::create_directory_symlink(path("other/images"), path("folder/images"));
    write_file(path("folder/a.jpg"), content);
    return true;
  }
  std::string why_not() const { return other_ ? other_->why() : "no tmpfs"; }

  // These pins follow the copy's named temporary: the tmpfs could make the copy without a name,
  // so the driver refuses that (--no-tmpfile), as a volume that cannot does.
  DriverRecord drive(const std::vector<std::string>& args, ChildRun& run) {
    std::vector<std::string> named = {"--no-tmpfile"};
    named.insert(named.end(), args.begin(), args.end());
    run = run_driver(named, root());
    return parse_record(run.output);
  }
  Entries work_names(const std::string& rel) {
    Entries out;
    for (const auto& e : fs::directory_iterator(path(rel))) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".quorvel-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  std::optional<testing::TmpfsMount> other_;
};

// Every way a copy can fail once its bytes are written: its temporary is closed before it is
// removed (a volume that writes a file out when it is closed, as rclone does, would bring it
// back otherwise), and an entry that names the user's file, never the temporary.
TEST_F(MovePins, TheCopysTemporaryIsClosedBeforeItIsRemovedOnEveryFailure) {
  const std::string content = make_content(21, 300 << 10);
  struct Case {
    const char* label;
    std::vector<std::string> args;
    bool xattr;
    const char* entry;
  };
  const Case kCases[] = {
      {"xattr set refused",
       {"--refuse=fsetxattr:EPERM"},
       true,
       "Failed to move a.jpg: [Errno 1] Operation not permitted: 'folder/images/a.jpg' (setting "
       "the copy's extended attribute user.tag)"},
      {"permission bits refused",
       {"--refuse=fchmod:EPERM"},
       false,
       "Failed to move a.jpg: [Errno 1] Operation not permitted: 'folder/images/a.jpg' (setting "
       "the copy's permission bits)"},
      {"times refused",
       {"--refuse=utimensat:EPERM"},
       false,
       "Failed to move a.jpg: [Errno 1] Operation not permitted: 'folder/images/a.jpg' (setting "
       "the copy's times)"},
      {"flush refused",
       {"--at=fsync:*/.quorvel-move-*:fail:EIO"},
       false,
       "Failed to move a.jpg: [Errno 5] Input/output error: 'folder/a.jpg' -> "
       "'folder/images/a.jpg' (flushing the copy to disk)"},
      {"source swapped during the copy",
       {"--swap=folder/a.jpg,folder/images/.quorvel-move-*,held", "--swap-at-look"},
       false,
       "Failed to move a.jpg: 'folder/a.jpg' was renamed or replaced while it was being copied"},
      {"destination taken at the last moment",
       {"--appear=folder/images/.quorvel-move-,folder/images/a.jpg"},
       false,
       "Failed to move a.jpg: [Errno 17] File exists: 'folder/a.jpg' -> 'folder/images/a.jpg'"},
      {"hard link refused at the placement",
       {"--no-noreplace", "--at=link:*/images/a.jpg:fail:EACCES",
        "--at=linkat:*/images/a.jpg:fail:EACCES"},
       false,
       "Failed to move a.jpg: [Errno 13] Permission denied: 'folder/a.jpg' -> "
       "'folder/images/a.jpg' (making a hard link)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(path("folder"));
    fs::remove_all(path("held"));
    if (other_) fs::remove_all(path("other/images"));
    if (!other_) {
      if (!set_up_copy(content)) GTEST_SKIP() << why_not();
    } else {
      fs::create_directories(path("other/images"));
      fs::create_directories(path("folder"));
      fs::create_directory_symlink(path("other/images"), path("folder/images"));
      write_file(path("folder/a.jpg"), content);
    }
    if (c.xattr && !testing::set_xattr(path("folder/a.jpg"), "user.tag", "kept")) {
      GTEST_SKIP() << "the test folder's file system takes no user attributes";
    }
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--trace=" + path("trace"), "organize", "folder"});
    ChildRun run;
    const DriverRecord r = drive(args, run);
    SKIP_WITHOUT_SECCOMP(run);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    ASSERT_TRUE(r.parsed) << run.output;
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.errors, Entries{c.entry});
    const Entries trace = file_lines(path("trace"));
    const int removal = first_match(trace, "unlink* */images/.quorvel-move-*");
    ASSERT_GE(removal, 0) << "the temporary was never removed:" << joined(trace);
    EXPECT_EQ(trace[removal].find("(open)"), std::string::npos)
        << "removed while still open: " << trace[removal];
    EXPECT_TRUE(work_names("other/images").empty()) << work_names("other/images").front();
  }
}

// A temporary that another program removed first: its removal finds nothing, which is what was
// wanted, and the entry says only why the move failed.
TEST_F(MovePins, ATemporaryAlreadyGoneAddsNothingToTheEntry) {
  if (!set_up_copy(make_content(22, 200 << 10))) GTEST_SKIP() << why_not();
  ChildRun run;
  const DriverRecord r = drive({"--refuse=fchmod:EPERM", "--at=unlinkat:*/.quorvel-move-*:remove:",
                                "--at=unlink:*/.quorvel-move-*:remove:", "organize", "folder"},
                               run);
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_TRUE(r.parsed) << run.output;
  EXPECT_EQ(r.errors, Entries{"Failed to move a.jpg: [Errno 1] Operation not permitted: "
                              "'folder/images/a.jpg' (setting the copy's permission bits)"});
  EXPECT_EQ(read_file(path("folder/a.jpg")), make_content(22, 200 << 10));
  EXPECT_TRUE(names("other/images").empty());
}

// The order of a move across volumes, against crashes: the source is put aside under a name
// that records where it goes, and that name is flushed to disk, before the copy takes its name;
// the copy's folder is flushed before the source's hidden name is removed; and that removal is
// flushed before the move is told done. Where the copy's folder cannot be flushed, the source
// gets its name back, and the entry names the step.
TEST_F(MovePins, AMoveAcrossVolumesFlushesEachStepBeforeTheNext) {
  const std::string content = make_content(23, 200 << 10);
  if (!set_up_copy(content)) GTEST_SKIP() << why_not();
  ChildRun run;
  DriverRecord r = drive({"--trace=" + path("trace"), "--trace-opens", "organize", "folder"}, run);
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_TRUE(r.parsed) << run.output;
  EXPECT_EQ(r.count, 1);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  const Entries trace = file_lines(path("trace"));
  const int aside =
      first_match(trace, "renameat2 */folder/a.jpg */folder/.quorvel-remove-*-5-6+a.jpgimages");
  const int aside_flushed = first_match(trace, "fsync */folder", aside);
  // The copy takes its name from a named temporary, or from a file without a name by a link.
  int placed = first_match(trace, "renameat2 */.quorvel-move-* */folder/images/a.jpg");
  if (placed < 0) placed = first_match(trace, "linkat * */folder/images/a.jpg");
  const int placed_flushed = first_match(trace, "fsync */other/images", placed);
  const int removed = first_match(trace, "unlink */folder/.quorvel-remove-*");
  const int removal_flushed = first_match(trace, "fsync */folder", removed);
  const int logged = first_match(trace, "openat */operations.log", removed);
  ASSERT_GE(aside, 0) << joined(trace);
  ASSERT_GE(placed, 0) << joined(trace);
  ASSERT_GE(removed, 0) << joined(trace);
  EXPECT_LT(aside_flushed, placed) << joined(trace);
  EXPECT_GE(aside_flushed, 0) << joined(trace);
  EXPECT_LT(placed_flushed, removed) << joined(trace);
  EXPECT_GE(placed_flushed, 0) << joined(trace);
  EXPECT_GE(removal_flushed, 0) << joined(trace);
  EXPECT_LT(removal_flushed, logged)
      << "the move was logged before its removal was flushed" << joined(trace);

  // The flush refused: the source is not removed, the copy stays at its name, and the step is
  // named; a later run finds the copy there.
  fs::remove_all(path("folder/images/a.jpg"));
  write_file(path("folder/a.jpg"), content);
  fs::remove(path("operations.log"));
  r = drive({"--at=fsync:*/other/images:fail:EIO", "organize", "folder"}, run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_TRUE(r.parsed) << run.output;
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.errors, Entries{"Failed to move a.jpg: [Errno 5] Input/output error: "
                              "'folder/images' (flushing the folder of the copy to disk)"});
  EXPECT_EQ(read_file(path("folder/a.jpg")), content);
  EXPECT_EQ(read_file(path("folder/images/a.jpg")), content);
  EXPECT_EQ(names("other/images"), Entries{"a.jpg"});
  EXPECT_TRUE(work_names("folder").empty());
  EXPECT_FALSE(fs::exists(path("operations.log")));
}

// A file that stands in the place of the one copied by the time the source is to be put aside
// (another run renamed the source away and put another file under its name) is left where it
// is: it is never put aside, so its name is never free for a third run to take, after which it
// could not be given back.
TEST_F(MovePins, AFileSwappedInBeforeThePutAsideIsNeverPutAside) {
  const std::string content = make_content(29, 200 << 10);
  if (!set_up_copy(content)) GTEST_SKIP() << why_not();
  ChildRun run;
  const DriverRecord r =
      drive({"--no-tmpfile", "--swap=folder/a.jpg,folder/images/.quorvel-move-*,held",
             "--swap-at-look", "--trace=" + path("trace"), "organize", "folder"},
            run);
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_TRUE(r.parsed) << run.output;
  ASSERT_TRUE(fs::exists(path("held"))) << "the source was never looked at once it was copied";
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.errors, Entries{"Failed to move a.jpg: 'folder/a.jpg' was renamed or replaced "
                              "while it was being copied"});
  EXPECT_EQ(read_file(path("folder/a.jpg")), "newcomer");
  EXPECT_EQ(read_file(path("held")), content);
  EXPECT_FALSE(fs::exists(path("folder/images/a.jpg")));
  const Entries trace = file_lines(path("trace"));
  EXPECT_LT(first_match(trace, "renameat2 */folder/a.jpg */folder/.quorvel-remove-*"), 0)
      << "the file swapped in was put aside:" << joined(trace);
  EXPECT_TRUE(work_names("folder").empty());
  EXPECT_TRUE(names("other/images").empty());
}

// A volume whose fsync answers EINVAL cannot flush, and takes moves as one without the step.
TEST_F(MovePins, AVolumeThatCannotFlushStillTakesMoves) {
  const std::string content = make_content(24, 200 << 10);
  if (!set_up_copy(content)) GTEST_SKIP() << why_not();
  ChildRun run;
  const DriverRecord r = drive({"--refuse=fsync:EINVAL", "organize", "folder"}, run);
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_TRUE(r.parsed) << run.output;
  EXPECT_EQ(r.count, 1);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(read_file(path("folder/images/a.jpg")), content);
  EXPECT_FALSE(fs::exists(path("folder/a.jpg")));
  EXPECT_EQ(names("other/images"), Entries{"a.jpg"});
}

// A failure to read one of the source's extended attributes names the source.
TEST_F(MovePins, AnAttributeThatCannotBeReadNamesTheSource) {
  const std::string content = make_content(25, 100 << 10);
  if (!set_up_copy(content)) GTEST_SKIP() << why_not();
  if (!testing::set_xattr(path("folder/a.jpg"), "user.tag", "kept")) {
    GTEST_SKIP() << "the test folder's file system takes no user attributes";
  }
  ChildRun run;
  const DriverRecord r =
      drive({"--at=fgetxattr:*/folder/a.jpg:fail:EIO", "organize", "folder"}, run);
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_TRUE(r.parsed) << run.output;
  EXPECT_EQ(r.errors, Entries{"Failed to move a.jpg: [Errno 5] Input/output error: "
                              "'folder/a.jpg' (reading its extended attribute user.tag)"});
  EXPECT_EQ(read_file(path("folder/a.jpg")), content);
  EXPECT_TRUE(names("other/images").empty());
}

// A rename within one volume that the volume refuses for a reason of its own is that refusal:
// no copy is tried, since it would end in the same refusal after writing the whole file anew.
TEST_F(MovePins, ARenameRefusedWithinTheVolumeIsNeverTurnedIntoACopy) {
  for (const char* code : {"EACCES", "EROFS", "EPERM"}) {
    SCOPED_TRACE(code);
    fs::remove_all(path("folder"));
    write_file(path("folder/a.jpg"), "A");
    fs::create_directories(path("folder/images"));
    ChildRun run;
    const DriverRecord r =
        drive({"--trace=" + path("trace"),
               "--refuse=renameat2:" + std::string(code) + ",rename:" + code + ",renameat:" + code,
               "organize", "folder"},
              run);
    SKIP_WITHOUT_SECCOMP(run);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    ASSERT_TRUE(r.parsed) << run.output;
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_TRUE(r.errors[0].starts_with("Failed to move a.jpg: [Errno ")) << r.errors[0];
    EXPECT_TRUE(r.errors[0].ends_with(": 'folder/a.jpg' -> 'folder/images/a.jpg'")) << r.errors[0];
    const Entries trace = file_lines(path("trace"));
    EXPECT_LT(first_match(trace, "*.quorvel-move-*"), 0) << "a copy was tried:" << joined(trace);
    EXPECT_EQ(names("folder"), (Entries{"a.jpg", "images"}));
    EXPECT_TRUE(names("folder/images").empty());
  }
}

// The rename by hard link, on a volume without the no-replace flag: a link refused after the
// probe found links is the link's own answer, with its step named, whatever calls came after
// it; only a taken name is a plain "File exists". The file keeps its name, and nothing put
// aside is left.
TEST_F(MovePins, ALinkRefusedAfterTheProbeIsItsOwnAnswerWithItsStep) {
  const struct {
    const char* code;
    const char* entry;
  } kCases[] = {
      {"EIO",
       "Failed to rename a.txt: [Errno 5] Input/output error: 'folder/a.txt' -> 'folder/b.txt' "
       "(making a hard link)"},
      {"EACCES",
       "Failed to rename a.txt: [Errno 13] Permission denied: 'folder/a.txt' -> 'folder/b.txt' "
       "(making a hard link)"},
      {"EMLINK",
       "Failed to rename a.txt: [Errno 31] Too many links: 'folder/a.txt' -> 'folder/b.txt' "
       "(making a hard link)"},
      {"ENOSPC",
       "Failed to rename a.txt: [Errno 28] No space left on device: 'folder/a.txt' -> "
       "'folder/b.txt' (making a hard link)"},
      {"EPERM",
       "Failed to rename a.txt: [Errno 1] Operation not permitted: 'folder/a.txt' -> "
       "'folder/b.txt' (making a hard link)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    fs::remove_all(path("folder"));
    write_file(path("folder/a.txt"), "a");
    ChildRun run;
    const std::string fail = std::string(":*/folder/b.txt:fail:") + c.code;
    const DriverRecord r = drive({"--no-noreplace", "--at=link" + fail, "--at=linkat" + fail,
                                  "rename", "folder", "replace", "a->b"},
                                 run);
    SKIP_WITHOUT_SECCOMP(run);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    ASSERT_TRUE(r.parsed) << run.output;
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.errors, Entries{c.entry});
    EXPECT_EQ(names("folder"), Entries{"a.txt"});
    EXPECT_EQ(read_file(path("folder/a.txt")), "a");
  }
}

// The copy's placement by hard link, where the destination lacks the no-replace flag: EIO is
// the link's answer here (a disk of the kernel's, not a volume that answers EIO for "no
// links"), and stays EIO after the volume's facts were looked up.
TEST_F(MovePins, ALinkThatFailsAtThePlacementKeepsItsCode) {
  const std::string content = make_content(26, 100 << 10);
  if (!set_up_copy(content)) GTEST_SKIP() << why_not();
  ChildRun run;
  const DriverRecord r = drive({"--no-noreplace", "--at=link:*/images/a.jpg:fail:EIO",
                                "--at=linkat:*/images/a.jpg:fail:EIO", "organize", "folder"},
                               run);
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_TRUE(r.parsed) << run.output;
  EXPECT_EQ(r.errors, Entries{"Failed to move a.jpg: [Errno 5] Input/output error: "
                              "'folder/a.jpg' -> 'folder/images/a.jpg' (making a hard link)"});
  EXPECT_EQ(read_file(path("folder/a.jpg")), content);
  EXPECT_TRUE(names("other/images").empty());
}

// A source that vanished, on the ways that a volume without the no-replace flag takes: the
// plain reason of a missing file, whichever step met it, never a step's name or "[Errno 0]".
TEST_F(MovePins, ASourceThatVanishedGetsThePlainReason) {
  const std::string entry =
      "Failed to rename a.txt: [Errno 2] No such file or directory: 'folder/a.txt' -> "
      "'folder/b.txt'";
  const struct {
    const char* label;
    std::vector<std::string> args;
  } kCases[] = {
      // Gone before the probe of hard links (ntfs-3g, sshfs): the probe's link finds nothing.
      {"before the probe", {"--at=renameat2:*/folder/b.txt:move:folder/a.txt>held"}},
      // Gone between the probe and the put-aside, as the probe's name is removed; the
      // put-aside, a plain rename on a volume known to lack the flag, finds nothing.
      {"after the probe", {"--at=unlink:*/.quorvel-remove-*:move:folder/a.txt>held"}},
      // Gone at the put-aside itself.
      {"at the put-aside", {"--at=rename:*/.quorvel-remove-*:move:folder/a.txt>held"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(path("folder"));
    fs::remove_all(path("held"));
    write_file(path("folder/a.txt"), "a");
    std::vector<std::string> args{"--no-noreplace"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"rename", "folder", "replace", "a->b"});
    ChildRun run;
    const DriverRecord r = drive(args, run);
    SKIP_WITHOUT_SECCOMP(run);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    ASSERT_TRUE(r.parsed) << run.output;
    ASSERT_TRUE(fs::exists(path("held"))) << "the source did not vanish";
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.errors, Entries{entry});
    EXPECT_TRUE(names("folder").empty()) << names("folder").front();
  }
}

// The last way, a test right before a plain rename (exFAT, smbnetfs): it never follows a link
// at the new name, and an entry for a name taken at the last moment names the user's file.
TEST_F(MovePins, TheTestBeforeARenameSeesLinksAndNamesTheUsersFile) {
  // No no-replace flag, no hard links.
  const std::vector<std::string> last_way = {"--no-noreplace", "--refuse=link:EPERM,linkat:EPERM"};
  // A dangling link at the new name: the existence test of the rename follows links and does
  // not see it; the rename must, also once the run knows the volume (the first file, listed
  // before the subfolder's, asks it) and takes its own test for the way's.
  write_file(path("folder/ka.txt"), "ka");
  write_file(path("folder/sub/a.txt"), "a");
  fs::create_symlink("nowhere", path("folder/sub/b.txt"));
  std::vector<std::string> args = last_way;
  args.insert(args.end(), {"rename", "folder", "replace", "a->b", "deep"});
  ChildRun run;
  DriverRecord r = drive(args, run);
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_TRUE(r.parsed) << run.output;
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.errors, Entries{"Failed to rename a.txt: [Errno 17] File exists: "
                              "'folder/sub/a.txt' -> 'folder/sub/b.txt'"});
  EXPECT_EQ(fs::read_symlink(path("folder/sub/b.txt")), "nowhere");
  EXPECT_EQ(read_file(path("folder/sub/a.txt")), "a");
  EXPECT_EQ(read_file(path("folder/kb.txt")), "ka");

  // A copy whose destination appears while it is made: the entry names the user's file, not
  // the temporary, and the newcomer stays.
  const std::string content = make_content(27, 200 << 10);
  fs::remove_all(path("folder"));
  if (!set_up_copy(content)) GTEST_SKIP() << why_not();
  args = last_way;
  args.insert(args.end(),
              {"--appear=folder/images/.quorvel-move-,folder/images/a.jpg", "organize", "folder"});
  r = drive(args, run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_TRUE(r.parsed) << run.output;
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.errors, Entries{"Failed to move a.jpg: [Errno 17] File exists: 'folder/a.jpg' -> "
                              "'folder/images/a.jpg'"});
  EXPECT_EQ(read_file(path("folder/images/a.jpg")), "newcomer");
  EXPECT_EQ(read_file(path("folder/a.jpg")), content);
  EXPECT_EQ(names("other/images"), Entries{"a.jpg"}) << "the copy's temporary was left behind";
}

}  // namespace
}  // namespace quorvel::reliability

namespace quorvel::reliability {
namespace {

// A folder of the same file system mounted a second time (a bind mount): a rename between the
// two mounts answers EXDEV although the volume is the same, and the move is done by the copy.
class BindMount {
 public:
  BindMount(const std::string& from, const std::string& where) : where_(where) {
    if (::geteuid() != 0) {
      why_ = "a bind mount needs root";
    } else if (::mount(from.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_ = "cannot bind " + from + " on " + where + ": " + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~BindMount() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string where_, why_;
  bool mounted_ = false;
};

TEST_F(MovePins, AMoveBetweenTwoMountsOfOneFileSystemIsDoneByTheCopy) {
  const std::string content = make_content(28, 300 << 10);
  write_file(path("folder/a.jpg"), content);
  fs::create_directories(path("store"));
  fs::create_directories(path("folder/images"));
  BindMount bind(path("store"), path("folder/images"));
  if (!bind.ok()) GTEST_SKIP() << bind.why();
  struct stat folder, images;
  ASSERT_EQ(::stat(path("folder").c_str(), &folder), 0);
  ASSERT_EQ(::stat(path("folder/images").c_str(), &images), 0);
  ASSERT_EQ(folder.st_dev, images.st_dev) << "not one file system";

  FileManager fm;
  const OrganizeResult r = fm.organize_files("folder");
  EXPECT_EQ(r.moved, 1);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(read_file(path("folder/images/a.jpg")), content);
  EXPECT_EQ(names("store"), Entries{"a.jpg"});
  EXPECT_EQ(names("folder"), Entries{"images"});
  EXPECT_EQ(log_messages(), Entries{"Moved: a.jpg -> images/"});
}

}  // namespace
}  // namespace quorvel::reliability

namespace quorvel::reliability {
namespace {

// Two organize runs at once over one folder (two windows): while one run moves a file, the other
// never opens it, but waits for its turn. The run whose turn comes first is held at its first
// call on the file until the other has listed it and looked for it at its destination (a look
// the gate is shown by a rule that matches nothing), so that the other waits for its turn with
// the file on its list; then its copy is held complete, before it takes its name, until the
// other run opens the file or a second has passed: a move that did not wait would open the file
// for its own copy meanwhile. (On rclone, an open that meets the first run's
// rename of the file to its hidden name leaves the volume's cache without the file's bytes, or
// writes the file back under the hidden name after its removal.)
TEST_F(MovePins, TwoRunsMovingOneFileTakeTurns) {
  const std::string content = make_content(29, 300 << 10);
  if (!set_up_copy(content)) GTEST_SKIP() << why_not();
  ChildRun run;
  const DriverRecord r =
      drive({"--runs=2", "--trace=" + path("trace"),
             "--at=renameat2:*/folder/a.jpg:hold:*/folder/images/a.jpg",
             "--at=newfstatat:*/no-such-name:fail:EIO",
             "--at=renameat2:*/.quorvel-move-*:hold:*/folder/a.jpg", "organize", "folder"},
            run);
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_TRUE(r.parsed) << run.output;
  const Entries trace = file_lines(path("trace"));
  // A held call stands in the trace where it began; the copy's open comes after its release.
  const int copied = first_match(trace, "openat */folder/a.jpg");
  int looks = 0;
  for (int i = 0; i < copied; ++i) {
    looks += ::fnmatch("newfstatat */folder/images/a.jpg", trace[i].c_str(), 0) == 0;
  }
  EXPECT_EQ(looks, 2) << "both runs listed the file before either moved it:" << joined(trace);
  const int removed = first_match(trace, "unlink* */folder/.quorvel-remove-*");
  ASSERT_GE(removed, 0) << "the source was never removed:" << joined(trace);
  int opens = 0;
  for (int i = 0; i < removed; ++i) {
    opens += ::fnmatch("openat */folder/a.jpg", trace[i].c_str(), 0) == 0;
  }
  EXPECT_EQ(opens, 1) << "the other run opened the file while it was being moved:" << joined(trace);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(r.errors, Entries{"Failed to move a.jpg: [Errno 2] No such file or directory: "
                              "'folder/a.jpg'"});
  EXPECT_EQ(read_file(path("folder/images/a.jpg")), content);
  EXPECT_EQ(names("folder"), Entries{"images"});
  EXPECT_EQ(names("other/images"), Entries{"a.jpg"});
}

}  // namespace
}  // namespace quorvel::reliability
