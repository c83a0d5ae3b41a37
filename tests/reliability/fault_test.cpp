// Faults the machine can make: full disks, read-only file systems, permission denied, the
// kernel refusing the calls that copy times or attributes, names too long, a folder that
// vanishes and files replaced while a run is under way. Each gives clear entries and loses
// nothing.

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "engine/file_manager.h"
#include "tests/reliability/harness.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAreArray;

namespace quorvel::reliability {
namespace {

using Entries = std::vector<std::string>;

class Faults : public testing::TempDirTest {
 protected:
  // A tmpfs for the test, or a skip with the reason.
  std::unique_ptr<testing::TmpfsMount> mount(const std::string& rel, std::size_t size) {
    auto m = std::make_unique<testing::TmpfsMount>(path(rel), size);
    return m;
  }
  void write(const std::string& rel, std::string_view bytes) { write_file(path(rel), bytes); }
  std::vector<std::string> log_msgs() {
    const LogReport log = check_log(path("operations.log"));
    EXPECT_TRUE(log.malformed.empty()) << log.malformed.front();
    EXPECT_TRUE(log.ends_whole);
    return log.messages;
  }
  // Names in a folder that are temporaries of a copy.
  int temporaries(const std::string& rel) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(path(rel))) {
      n += e.path().filename().string().rfind(".quorvel-move-", 0) == 0;
    }
    return n;
  }
};

#define SKIP_UNLESS_MOUNTED(m) \
  if (!(m)->ok()) GTEST_SKIP() << (m)->why()

TEST_F(Faults, FullDiskUnderTheLogKeepsEveryFileAndEveryLineWhole) {
  auto logfs = mount("logfs", 64 << 10);
  SKIP_UNLESS_MOUNTED(logfs);
  const int count = 40;
  for (int i = 0; i < count; ++i) write("folder/a_" + std::to_string(i) + ".txt", "x");
  // A log that almost fills its first page, then a file that takes the rest of the disk: the
  // next line fits only in part, and must be taken back whole.
  const std::string first =
      "2025-03-07T14:05:09.120400: Renamed: pad -> " + std::string(4096 - 45 - 40, 'p') + "\n";
  write("logfs/operations.log", first);
  {
    std::ofstream filler(path("logfs/filler"), std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) {
    }
  }
  const std::string log_file = path("logfs/operations.log");
  FileManager fm(log_file);
  const std::string folder = path("folder");

  const RenameResult renamed = fm.bulk_rename(folder, "replace", "a_->b_");
  const OrganizeResult organized = fm.organize_files(folder);
  std::string thrown;
  try {
    fm.organize_files(path("missing"));
  } catch (const LogError& e) {
    thrown = e.what();
  }

  const std::string full = "[Errno 28] No space left on device: '" + log_file + "'";
  EXPECT_EQ(thrown, full);
  EXPECT_EQ(renamed.success, count);
  EXPECT_EQ(organized.moved, count);
  const LogReport log = check_log(path("logfs/operations.log"));
  EXPECT_TRUE(log.malformed.empty()) << log.malformed.front();
  EXPECT_TRUE(log.ends_whole);
  EXPECT_EQ(read_file(path("logfs/operations.log")).substr(0, first.size()), first);
  // Each rename and each move is in the log or has its entry, never both, never neither.
  std::set<std::string> logged(log.messages.begin(), log.messages.end());
  for (int i = 0; i < count; ++i) {
    const std::string a = "a_" + std::to_string(i) + ".txt", b = "b_" + std::to_string(i) + ".txt";
    EXPECT_EQ(read_file(path("folder/documents/" + b)), "x");
    const bool rename_logged = logged.count("Renamed: " + a + " -> " + b) > 0;
    const bool rename_entry =
        std::count(renamed.errors.begin(), renamed.errors.end(),
                   "Log failed after renaming " + a + " -> " + b + ": " + full) == 1;
    EXPECT_NE(rename_logged, rename_entry) << a;
    const bool move_logged = logged.count("Moved: " + b + " -> documents/") > 0;
    const bool move_entry =
        std::count(organized.errors.begin(), organized.errors.end(),
                   "Log failed after moving " + b + " -> documents/: " + full) == 1;
    EXPECT_NE(move_logged, move_entry) << b;
  }
  EXPECT_EQ(renamed.errors.size() + log.messages.size() + organized.errors.size(),
            2u * count + 1u);  // the pad line
}

TEST_F(Faults, FullDiskUnderACrossDeviceCopyLeavesTheSourceAndNoTemporary) {
  auto small = mount("small", 1 << 20);
  SKIP_UNLESS_MOUNTED(small);
  fs::create_directories(path("small/images"));
  fs::create_directories(path("folder"));
  fs::create_directory_symlink(path("small/images"), path("folder/images"));
  const std::string big = make_content(1, 3 << 20), little = make_content(2, 100 << 10);
  write("folder/big.jpg", big);
  write("folder/little.jpg", little);
  write("folder/note.txt", "note");

  FileManager fm;
  const OrganizeResult r = fm.organize_files("folder");

  EXPECT_EQ(r.moved, 2);
  EXPECT_EQ(r.errors, Entries{"Failed to move big.jpg: [Errno 28] No space left on device: "
                              "'folder/big.jpg' -> 'folder/images/big.jpg'"});
  EXPECT_EQ(read_file(path("folder/big.jpg")), big);
  EXPECT_EQ(read_file(path("folder/images/little.jpg")), little);
  EXPECT_EQ(names("small/images"), Entries{"little.jpg"});  // no temporary left
  EXPECT_THAT(log_msgs(), UnorderedElementsAreArray(
                              {"Moved: little.jpg -> images/", "Moved: note.txt -> documents/"}));
}

TEST_F(Faults, ReadOnlyFileSystemGivesOneEntryPerFileAndChangesNothing) {
  auto ro = mount("ro", 1 << 20);
  SKIP_UNLESS_MOUNTED(ro);
  auto rodest = mount("rodest", 1 << 20);
  SKIP_UNLESS_MOUNTED(rodest);
  write("ro/a.txt", "A");
  write("ro/b.jpg", "B");
  fs::create_directories(path("rodest/images"));
  fs::create_directories(path("folder"));
  fs::create_directory_symlink(path("rodest/images"), path("folder/images"));
  write("folder/c.jpg", "C");
  ASSERT_TRUE(ro->remount(true));
  ASSERT_TRUE(rodest->remount(true));

  FileManager fm;
  const RenameResult renamed = fm.bulk_rename("ro", "replace", "a->z");
  const OrganizeResult organized = fm.organize_files("ro");
  const OrganizeResult copied = fm.organize_files("folder");
  ro->remount(false);
  rodest->remount(false);

  EXPECT_EQ(renamed.success, 0);
  EXPECT_EQ(renamed.errors, Entries{"Failed to rename a.txt: [Errno 30] Read-only file system: "
                                    "'ro/a.txt' -> 'ro/z.txt'"});
  EXPECT_EQ(organized.moved, 0);
  EXPECT_THAT(organized.errors,
              UnorderedElementsAreArray(
                  {"Failed to move a.txt: [Errno 30] Read-only file system: 'ro/documents'",
                   "Failed to move b.jpg: [Errno 30] Read-only file system: 'ro/images'"}));
  EXPECT_EQ(copied.moved, 0);
  EXPECT_EQ(copied.errors, Entries{"Failed to move c.jpg: [Errno 30] Read-only file system: "
                                   "'folder/images/c.jpg'"});
  EXPECT_EQ(names("ro"), (Entries{"a.txt", "b.jpg"}));
  EXPECT_EQ(read_file(path("folder/c.jpg")), "C");
  EXPECT_TRUE(log_msgs().empty());
}

TEST_F(Faults, PermissionDeniedAsAnOrdinaryUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as the user nobody";
  write("locked/a.txt", "A");
  write("locked/b.jpg", "B");
  write("secret/s.txt", "S");
  write("open/a.txt", "O");
  testing::open_to_all(root());
  ::chmod(path("locked").c_str(), 0555);
  ::chmod(path("secret").c_str(), 0700);  // root's alone

  FileManager fm;
  RenameResult renamed;
  OrganizeResult organized, unlisted;
  {
    testing::OrdinaryUser nobody;
    if (!nobody.ok()) GTEST_SKIP() << nobody.why();
    renamed = fm.bulk_rename("locked", "replace", "a->z");
    organized = fm.organize_files("locked");
    unlisted = fm.organize_files("secret");
  }
  EXPECT_EQ(renamed.success, 0);
  EXPECT_EQ(renamed.errors, Entries{"Failed to rename a.txt: [Errno 13] Permission denied: "
                                    "'locked/a.txt' -> 'locked/z.txt'"});
  EXPECT_THAT(organized.errors,
              UnorderedElementsAreArray(
                  {"Failed to move a.txt: [Errno 13] Permission denied: 'locked/documents'",
                   "Failed to move b.jpg: [Errno 13] Permission denied: 'locked/images'"}));
  EXPECT_EQ(unlisted.errors, Entries{"Operation failed: [Errno 13] Permission denied: 'secret'"});
  EXPECT_EQ(log_msgs(), Entries{"ERROR: [Errno 13] Permission denied: 'secret'"});

  // A log the user may not write: files are still renamed, and the outer failure reaches the
  // caller as the log's own failure.
  ::chmod(path("operations.log").c_str(), 0444);
  std::string thrown;
  {
    testing::OrdinaryUser nobody;
    renamed = fm.bulk_rename("open", "replace", "a->z");
    try {
      fm.organize_files("secret");
    } catch (const LogError& e) {
      thrown = e.what();
    }
  }
  EXPECT_EQ(renamed.success, 1);
  EXPECT_EQ(renamed.errors, Entries{"Log failed after renaming a.txt -> z.txt: [Errno 13] "
                                    "Permission denied: 'operations.log'"});
  EXPECT_EQ(read_file(path("open/z.txt")), "O");
  EXPECT_EQ(thrown, "[Errno 13] Permission denied: 'operations.log'");
  EXPECT_EQ(tree("locked"), (Entries{"a.txt", "b.jpg"}));
}

TEST_F(Faults, ASourceThatCannotBeRemovedLeavesItsCompleteCopyAndItsSource) {
  auto other = mount("other", 4 << 20);
  SKIP_UNLESS_MOUNTED(other);
  fs::create_directories(path("other/images"));
  fs::create_directories(path("keep"));
  fs::create_directory_symlink(path("other/images"), path("keep/images"));
  const std::string content = make_content(3, 200 << 10);
  write("keep/k.jpg", content);
  testing::open_to_all(root());
  ::chmod(path("keep").c_str(), 0555);

  FileManager fm;
  OrganizeResult first, second;
  {
    testing::OrdinaryUser nobody;
    if (!nobody.ok()) GTEST_SKIP() << nobody.why();
    first = fm.organize_files("keep");
    second = fm.organize_files("keep");
  }
  EXPECT_EQ(first.moved, 0);
  EXPECT_EQ(first.errors,
            Entries{"Failed to move k.jpg: [Errno 13] Permission denied: 'keep/k.jpg'"});
  EXPECT_EQ(read_file(path("keep/k.jpg")), content);
  EXPECT_EQ(read_file(path("keep/images/k.jpg")), content);
  EXPECT_EQ(names("other/images"), Entries{"k.jpg"});
  EXPECT_EQ(second.errors, Entries{"Target exists: images/k.jpg"});
  EXPECT_TRUE(log_msgs().empty());
}

// The kernel refuses one of the calls of a cross-device move (seccomp in the driver), the
// way a file system that will not take times or attributes refuses them.
struct RefusalCase {
  const char* refuse;
  bool with_xattr;
  const char* entry;  // nullptr: the move succeeds
  bool copy_stays;    // only the removal failed: the complete copy stays too
};
const RefusalCase kRefusals[] = {
    {"utimensat:EPERM", false,
     "Failed to move a.jpg: [Errno 1] Operation not permitted: 'folder/images/a.jpg' (setting "
     "the copy's times)",
     false},
    {"fchmod:EPERM", false,
     "Failed to move a.jpg: [Errno 1] Operation not permitted: 'folder/images/a.jpg' (setting "
     "the copy's permission bits)",
     false},
    {"fsetxattr:EPERM", true,
     "Failed to move a.jpg: [Errno 1] Operation not permitted: 'folder/images/a.jpg' (setting "
     "the copy's extended attribute user.tag)",
     false},
    {"fsetxattr:EACCES", true,
     "Failed to move a.jpg: [Errno 13] Permission denied: 'folder/images/a.jpg' (setting the "
     "copy's extended attribute user.tag)",
     false},
    {"fsetxattr:ENOSPC", true,
     "Failed to move a.jpg: [Errno 28] No space left on device: 'folder/images/a.jpg' (setting "
     "the copy's extended attribute user.tag)",
     false},
    // A destination without extended attributes at all: the file moves without them; one
    // that cannot keep permission bits or times (gvfs's SMB mount): without those.
    {"fsetxattr:ENOTSUP", true, nullptr, false},
    {"fchmod:ENOTSUP", false, nullptr, false},
    {"utimensat:ENOTSUP", false, nullptr, false},
    // EIO for the list of the source's attributes, on a disk of the kernel's: the disk's
    // answer, with the step named. (A FUSE volume's EIO there means "none can be read".)
    {"flistxattr:EIO", true,
     "Failed to move a.jpg: [Errno 5] Input/output error: 'folder/a.jpg' (listing its extended "
     "attributes)",
     false},
    {"fsync:EIO", false,
     "Failed to move a.jpg: [Errno 5] Input/output error: 'folder/a.jpg' -> "
     "'folder/images/a.jpg' (flushing the copy to disk)",
     false},
    {"sendfile:EIO", false,
     "Failed to move a.jpg: [Errno 5] Input/output error: 'folder/a.jpg' -> "
     "'folder/images/a.jpg'",
     false},
    // Without sendfile the copy reads and writes.
    {"sendfile:EINVAL", true, nullptr, false},
    {"unlink:EPERM,unlinkat:EPERM", false,
     "Failed to move a.jpg: [Errno 1] Operation not permitted: 'folder/a.jpg'", true},
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << "refusing " << c.refuse; }

class RefusedCalls : public testing::TempDirTest,
                     public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusedCalls, CrossDeviceMoveFailsCleanlyOrCompletes) {
  const RefusalCase& c = GetParam();
  testing::TmpfsMount other(path("other"), 8 << 20);
  if (!other.ok()) GTEST_SKIP() << other.why();
  fs::create_directories(path("other/images"));
  fs::create_directories(path("folder"));
  fs::create_directory_symlink(path("other/images"), path("folder/images"));
  const std::string content = make_content(4, 2 << 20);
  write_file(path("folder/a.jpg"), content);
  if (c.with_xattr && !testing::set_xattr(path("folder/a.jpg"), "user.tag", "kept")) {
    GTEST_SKIP() << "the test folder's file system takes no user attributes";
  }

  const ChildRun run =
      run_driver({"--refuse=" + std::string(c.refuse), "organize", "folder"}, root());
  if (run.exit_code == kDriverNoSeccomp) {
    GTEST_SKIP() << "the kernel cannot be made to refuse a call here: " << run.output;
  }
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const DriverRecord r = parse_record(run.output);
  ASSERT_TRUE(r.parsed) << run.output;

  const LogReport log = check_log(path("operations.log"));
  EXPECT_TRUE(log.malformed.empty());
  std::vector<std::string> left_in_other;
  for (const auto& e : fs::directory_iterator(path("other/images")))
    left_in_other.push_back(e.path().filename().string());
  if (c.entry == nullptr) {
    EXPECT_EQ(r.count, 1);
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
    EXPECT_FALSE(fs::exists(path("folder/a.jpg")));
    EXPECT_EQ(read_file(path("folder/images/a.jpg")), content);
    if (std::string(c.refuse) == "sendfile:EINVAL") {
      EXPECT_EQ(testing::get_xattr(path("folder/images/a.jpg"), "user.tag"), "kept");
    }
    EXPECT_EQ(log.messages, Entries{"Moved: a.jpg -> images/"});
    EXPECT_EQ(left_in_other, Entries{"a.jpg"});
  } else {
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.errors, Entries{c.entry});
    EXPECT_EQ(read_file(path("folder/a.jpg")), content);
    EXPECT_TRUE(log.messages.empty());
    if (c.copy_stays) {
      EXPECT_EQ(read_file(path("folder/images/a.jpg")), content);
      EXPECT_EQ(left_in_other, Entries{"a.jpg"});
    } else {
      EXPECT_TRUE(left_in_other.empty()) << left_in_other.front();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, RefusedCalls, ::testing::ValuesIn(kRefusals));

TEST_F(Faults, NameTooLongForTheFileSystem) {
  const std::string name = std::string(251, 'n') + ".txt";  // 255 bytes, the most a name holds
  write("folder/" + name, "N");
  FileManager fm;
  const RenameResult r = fm.bulk_rename("folder", "replace", "n->nn");
  const std::string longer = std::string(502, 'n') + ".txt";
  EXPECT_EQ(r.success, 0);
  EXPECT_EQ(r.errors, Entries{"Failed to rename " + name + ": [Errno 36] File name too long: " +
                              "'folder/" + name + "' -> 'folder/" + longer + "'"});
  EXPECT_EQ(names("folder"), Entries{name});
  EXPECT_TRUE(log_msgs().empty());
}

// Runs op in a thread and pulls its folder away once the first line is in the log. Returns
// false when the run ended before the folder went.
template <typename Op>
bool vanish_during(const std::string& folder, const std::string& away, Op op) {
  std::atomic<bool> done{false};
  std::thread run([&] {
    op();
    done = true;
  });
  while (!done && (!fs::exists("operations.log") || fs::file_size("operations.log") == 0)) {
  }
  const bool in_time = !done;
  fs::rename(folder, away);
  run.join();
  return in_time;
}

TEST_F(Faults, AFolderThatVanishesDuringTheRun) {
  FileManager fm;
  for (const bool organize : {false, true}) {
    SCOPED_TRACE(organize ? "organize" : "rename");
    bool in_time = false;
    for (int attempt = 0; attempt < 3 && !in_time; ++attempt) {
      fs::remove_all(path("v"));
      fs::remove("operations.log");
      const int count = 3000 << attempt;
      for (int i = 0; i < count; ++i) write("v/folder/f_" + std::to_string(i) + ".txt", "x");
      int done = 0;
      std::vector<std::string> errors;
      in_time = vanish_during("v/folder", "v/gone", [&] {
        if (organize) {
          OrganizeResult r = fm.organize_files("v/folder");
          done = r.moved, errors = std::move(r.errors);
        } else {
          RenameResult r = fm.bulk_rename("v/folder", "replace", "f_->g_");
          done = r.success, errors = std::move(r.errors);
        }
      });
      if (!in_time) continue;
      // Every file is in the folder that moved, once; every other file has its entry.
      const std::vector<FoundFile> found = census(path("v/gone"));
      EXPECT_EQ(found.size(), static_cast<std::size_t>(count));
      EXPECT_EQ(static_cast<std::size_t>(done) + errors.size(), static_cast<std::size_t>(count));
      EXPECT_FALSE(errors.empty());
      for (const std::string& e : errors) {
        EXPECT_NE(e.find("[Errno 2] No such file or directory: 'v/folder/f_"), std::string::npos)
            << e;
      }
      const std::vector<std::string> messages = log_msgs();
      EXPECT_EQ(messages.size(), static_cast<std::size_t>(done));
      int finished = 0;
      for (const FoundFile& f : found) finished += f.rel.find(organize ? "documents/" : "g_") == 0;
      EXPECT_EQ(finished, done);
      // What stands at the old path now holds no file.
      if (fs::exists(path("v/folder"))) {
        EXPECT_TRUE(census(path("v/folder")).empty());
      }
    }
    if (!in_time) ADD_FAILURE() << "the runs always ended before the folder vanished";
  }
}

TEST_F(Faults, FilesReplacedByFoldersWhileTheRunIsUnderWay) {
  FileManager fm;
  for (const bool organize : {false, true}) {
    SCOPED_TRACE(organize ? "organize" : "rename");
    fs::remove_all(path("r"));
    fs::remove("operations.log");
    const int count = 2000;
    std::map<std::uint64_t, int> expected;  // content -> how many times it must be there
    for (int i = 0; i < count; ++i) {
      const std::string c = make_content(static_cast<std::uint64_t>(i), 64);
      write("r/folder/f_" + std::to_string(i) + ".txt", c);
      ++expected[fingerprint(c)];
    }
    fs::create_directories(path("r/held"));
    int done = 0;
    std::vector<std::string> errors;
    std::thread run([&] {
      if (organize) {
        OrganizeResult r = fm.organize_files("r/folder");
        done = r.moved, errors = std::move(r.errors);
      } else {
        RenameResult r = fm.bulk_rename("r/folder", "replace", "f_->g_");
        done = r.success, errors = std::move(r.errors);
      }
    });
    // From the end of the numbering down, each file is swapped for a folder of that name
    // holding a marker file.
    for (int i = count - 1; i >= count / 2; i -= 3) {
      const std::string name = "f_" + std::to_string(i) + ".txt";
      const std::string made = path("r/made-" + std::to_string(i));
      const std::string marker = make_content(1'000'000 + static_cast<std::uint64_t>(i), 64);
      fs::create_directory(made);
      write_file(made + "/marker", marker);
      std::error_code ec;
      fs::rename(path("r/folder/" + name), path("r/held/" + name), ec);
      if (!ec) fs::rename(made, path("r/folder/" + name), ec);  // the folder, whole, at once
      ++expected[fingerprint(marker)];
    }
    run.join();
    std::map<std::uint64_t, int> found;
    for (const FoundFile& f : census(path("r"))) ++found[f.print];
    EXPECT_EQ(found, expected) << "a file was lost or doubled";
    const std::vector<std::string> messages = log_msgs();
    EXPECT_EQ(messages.size(), static_cast<std::size_t>(done));
    // The file was gone when its turn came, or a folder already stood under its name when the
    // move looked at what to copy.
    for (const std::string& e : errors) {
      const bool gone =
          e.find("[Errno 2] No such file or directory: 'r/folder/f_") != std::string::npos;
      const bool folder = e.find("' is not a regular file") != std::string::npos;
      EXPECT_TRUE(gone || folder) << e;
    }
  }
}

// While a big file is being copied to another file system, another program renames it away
// and puts a new file under its name. The move must not remove the new file.
TEST_F(Faults, AFileRenamedAndReplacedDuringItsCopyIsNotRemoved) {
  auto other = mount("other", 256 << 20);
  SKIP_UNLESS_MOUNTED(other);
  fs::create_directories(path("other/images"));
  fs::create_directories(path("folder"));
  fs::create_directory_symlink(path("other/images"), path("folder/images"));
  const std::string original = make_content(5, 48 << 20);
  const std::string newcomer = make_content(6, 1000);
  bool swapped = false;
  for (int attempt = 0; attempt < 5 && !swapped; ++attempt) {
    fs::remove_all(path("other/images"));
    fs::create_directories(path("other/images"));
    std::error_code ec;
    fs::remove(path("held.jpg"), ec);
    fs::remove("operations.log", ec);
    write("folder/big.jpg", original);

    FileManager fm;
    std::atomic<bool> done{false};
    OrganizeResult r;
    // The copy is under way once it has written to the other file system (its file may have
    // no name until it is complete).
    const std::uint64_t before = testing::used_bytes(path("other"));
    std::thread run([&] {
      r = fm.organize_files("folder");
      done = true;
    });
    while (!done && testing::used_bytes(path("other")) <= before) {
    }
    if (!done) {
      fs::rename(path("folder/big.jpg"), path("held.jpg"));
      write("folder/big.jpg", newcomer);
      swapped = !done;
    }
    run.join();
    if (!swapped) continue;

    std::map<std::uint64_t, int> found;
    for (const FoundFile& f : census(path("folder"))) ++found[f.print];
    ++found[fingerprint(read_file(path("held.jpg")))];
    EXPECT_GE(found[fingerprint(newcomer)], 1) << "the new file under the old name was removed";
    EXPECT_GE(found[fingerprint(original)], 1);
    EXPECT_EQ(temporaries("other/images"), 0);
    EXPECT_EQ(log_msgs().size(), static_cast<std::size_t>(r.moved));
  }
  if (!swapped) GTEST_SKIP() << "the copy always ended before the swap";
}

}  // namespace
}  // namespace quorvel::reliability

namespace quorvel::reliability {
namespace {

// The window asks a run to stop when it closes: the copy in progress is finished or rolled
// back, nothing later is touched, and nothing is left half-made.
TEST_F(Faults, AStopDuringACopyLeavesEveryFileWholeOnce) {
  auto other = mount("other", 128 << 20);
  SKIP_UNLESS_MOUNTED(other);
  fs::create_directories(path("other/images"));
  fs::create_directories(path("folder"));
  fs::create_directory_symlink(path("other/images"), path("folder/images"));
  std::map<std::uint64_t, int> expected;
  const auto add = [&](const std::string& rel, const std::string& content) {
    write(rel, content);
    ++expected[fingerprint(content)];
  };
  add("folder/big.jpg", make_content(7, 48 << 20));
  for (int i = 0; i < 50; ++i)
    add("folder/n_" + std::to_string(i) + ".txt", make_content(100 + i, 99));

  FileManager fm;
  std::stop_source stop;
  std::atomic<bool> done{false};
  OrganizeResult r;
  const std::uint64_t before = testing::used_bytes(path("other"));
  std::thread run([&] {
    r = fm.organize_files("folder", stop.get_token());
    done = true;
  });
  while (!done && testing::used_bytes(path("other")) <= before) {
  }
  stop.request_stop();
  run.join();

  std::map<std::uint64_t, int> found;
  int in_categories = 0;
  for (const FoundFile& f : census(path("folder"))) {
    ++found[f.print];
    in_categories += f.rel.find('/') != std::string::npos;
  }
  EXPECT_EQ(found, expected);
  EXPECT_EQ(temporaries("other/images"), 0);
  EXPECT_EQ(in_categories, r.moved);
  EXPECT_EQ(log_msgs().size(), static_cast<std::size_t>(r.moved));
  EXPECT_LE(r.errors.size(), 1u);  // at most the copy that was rolled back
}

}  // namespace
}  // namespace quorvel::reliability

namespace quorvel::reliability {
namespace {

// Another program swaps the source at the worst moment: the move has its copy (or the text of
// its link) ready and is about to put the source aside, when the source is renamed away and a
// new file put under its name, or nothing; or the copy is complete but not yet in place. A file
// swapped in survives, whole, under its name; the file it took the place of is where the other
// program put it; nothing is placed at the destination, no name put aside stays behind, and
// the entry says what happened.
struct SwapCase {
  const char* label;
  bool organize;      // else a bulk rename, replace a->b
  bool link;          // the source is a symbolic link
  bool no_noreplace;  // the file system lacks the no-replace rename
  bool gone;          // nothing is put under the source's name
  bool at_look;       // the swap comes at a look at the source's name, not at its removal
  const char* source;
  const char* dest;
  const char* when;  // the swap waits until this exists ("*": a name that begins so); null: dest
  const char* entry;
  bool at_dest;             // the moved file stays at dest too
  bool named_temp = false;  // the copy takes a named temporary (--no-tmpfile)
  // Else the swap comes at this call putting the source aside.
  const char* at_put_aside = nullptr;
};
const SwapCase kSwaps[] = {
    {"copy", true, false, false, false, false, "folder/a.jpg", "folder/images/a.jpg", nullptr,
     "Failed to move a.jpg: 'folder/a.jpg' was renamed or replaced while it was being copied",
     false, false, "renameat2"},
    {"relink", true, true, false, false, false, "folder/a.jpg", "folder/images/a.jpg", nullptr,
     "Failed to move a.jpg: 'folder/a.jpg' was renamed or replaced while it was being moved", false,
     false, "renameat2"},
    // Renamed away on a volume that lacks the no-replace rename and so puts aside by a plain
    // rename to a fresh name: nothing stays behind.
    {"gone", true, false, true, true, false, "folder/a.jpg", "folder/images/a.jpg",
     "folder/images/.quorvel-move-*",
     "Failed to move a.jpg: 'folder/a.jpg' was renamed or replaced while it was being copied",
     false, true},
    // Swapped while its copy waits beside the destination: the copy is dropped.
    {"during_copy", true, false, false, false, true, "folder/a.jpg", "folder/images/a.jpg",
     "folder/images/.quorvel-move-*",
     "Failed to move a.jpg: 'folder/a.jpg' was renamed or replaced while it was being copied",
     false, true},
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.label; }

class Swaps : public Faults, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(Swaps, TheFileSwappedInSurvives) {
  const SwapCase& c = GetParam();
  testing::TmpfsMount other(path("other"), 8 << 20);
  if (c.organize && !other.ok()) GTEST_SKIP() << other.why();
  fs::create_directories(path("folder"));
  if (c.organize) {
    fs::create_directories(path("other/images"));
    fs::create_directory_symlink(path("other/images"), path("folder/images"));
  }
  const std::string content = make_content(8, 300 << 10);
  if (c.link) {
    write_file(path("target.bin"), content);
    fs::create_symlink("../target.bin", path(c.source));
  } else {
    write_file(path(c.source), content);
  }

  std::vector<std::string> args;
  if (c.no_noreplace) args.emplace_back("--no-noreplace");
  if (c.named_temp) args.emplace_back("--no-tmpfile");
  if (c.at_put_aside != nullptr) {
    const std::string at = std::string("--at=") + c.at_put_aside + ":*/folder/.quorvel-remove-*:";
    args.push_back(at + "move:" + c.source + ">held");
    if (!c.gone) args.push_back(at + "newcomer:" + c.source);
  } else {
    args.push_back(std::string("--swap=") + c.source + "," + (c.when ? c.when : c.dest) + ",held");
  }
  if (c.gone) args.emplace_back("--swap-gone");
  if (c.at_look) args.emplace_back("--swap-at-look");
  if (c.organize) {
    args.insert(args.end(), {"organize", "folder"});
  } else {
    args.insert(args.end(), {"rename", "folder", "replace", "a->b"});
  }
  const ChildRun run = run_driver(args, root());
  if (run.exit_code == kDriverNoSeccomp) {
    GTEST_SKIP() << "no call can be held for the swap here: " << run.output;
  }
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const DriverRecord r = parse_record(run.output);
  ASSERT_TRUE(r.parsed) << run.output;
  // With at_look, a move that never looks at its source once the copy is made never swaps.
  ASSERT_TRUE(fs::exists(fs::symlink_status(path("held"))))
      << "the swap did not happen: no call met the moment it waits for";

  if (c.gone) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(path(c.source))));
  } else {
    EXPECT_EQ(read_file(path(c.source)), "newcomer") << "the file swapped in was removed";
  }
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.errors, Entries{c.entry});
  if (c.link) {
    EXPECT_EQ(fs::read_symlink(path("held")), "../target.bin");
  } else {
    EXPECT_EQ(read_file(path("held")), content);
  }
  if (!c.at_dest) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(path(c.dest)))) << "the file kept both names";
  } else if (c.link) {
    EXPECT_EQ(fs::read_symlink(path(c.dest)), "../target.bin");
  } else {
    EXPECT_EQ(read_file(path(c.dest)), content);
  }
  if (c.organize) {
    EXPECT_EQ(names("other/images"), c.at_dest ? Entries{"a.jpg"} : Entries{})
        << "a copy or its temporary was left behind";
  }
  Entries left = c.organize ? Entries{"a.jpg", "images"} : Entries{"a.jpg"};
  if (c.gone) left.erase(left.begin());
  EXPECT_EQ(names("folder"), left) << "a name put aside was left behind";
  EXPECT_TRUE(log_msgs().empty());
}

INSTANTIATE_TEST_SUITE_P(Faults, Swaps, ::testing::ValuesIn(kSwaps),
                         [](const auto& info) { return std::string(info.param.label); });

// Another program puts a file at the destination in the last instant of a copy, when the copy
// is complete and about to take its name: the copy never replaces it, whether it takes the name
// from a file without one (a link of its descriptor), or from a named temporary by the
// no-replace rename or, where the volume lacks it, by the hard link.
TEST_F(Faults, AFileThatAppearsAtTheDestinationDuringTheCopyIsNeverReplaced) {
  auto other = mount("other", 8 << 20);
  SKIP_UNLESS_MOUNTED(other);
  const std::string content = make_content(9, 300 << 10);
  enum Way { kUnnamed, kRename, kLink };
  for (const Way way : {kUnnamed, kRename, kLink}) {
    const bool no_noreplace = way == kLink;
    SCOPED_TRACE(way == kUnnamed  ? "from a file without a name"
                 : way == kRename ? "by the no-replace rename"
                                  : "by hard link");
    fs::remove_all(path("folder"));
    fs::remove_all(path("other/images"));
    fs::create_directories(path("other/images"));
    fs::create_directories(path("folder"));
    fs::create_directory_symlink(path("other/images"), path("folder/images"));
    write_file(path("folder/a.jpg"), content);

    std::vector<std::string> args;
    if (no_noreplace) args.emplace_back("--no-noreplace");
    if (way != kUnnamed) args.emplace_back("--no-tmpfile");
    // The first call that names the copy: the link of its descriptor, or its hidden name.
    args.push_back(way == kUnnamed ? "--appear=/proc/self/fd/,folder/images/a.jpg"
                                   : "--appear=folder/images/.quorvel-move-,folder/images/a.jpg");
    args.insert(args.end(), {"organize", "folder"});
    const ChildRun run = run_driver(args, root());
    SKIP_WITHOUT_SECCOMP(run);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const DriverRecord r = parse_record(run.output);
    ASSERT_TRUE(r.parsed) << run.output;

    EXPECT_EQ(read_file(path("folder/images/a.jpg")), "newcomer") << "the new file was replaced";
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.errors, Entries{"Failed to move a.jpg: [Errno 17] File exists: 'folder/a.jpg' -> "
                                "'folder/images/a.jpg'"});
    EXPECT_EQ(read_file(path("folder/a.jpg")), content);
    EXPECT_EQ(names("other/images"), Entries{"a.jpg"}) << "the copy's temporary was left behind";
  }
  EXPECT_TRUE(log_msgs().empty());
}

// Another program takes the category folder away between the attempt to make it, which finds
// it there, and the look that follows: the folder is made again and the file moved into it.
TEST_F(Faults, ACategoryFolderThatVanishesAfterItsCreationIsMadeAgain) {
  write("folder/a.txt", "A");
  fs::create_directories(path("folder/documents"));
  const ChildRun run = run_driver({"--swap=folder/documents,folder/documents,held", "--swap-gone",
                                   "--swap-at-look", "organize", "folder"},
                                  root());
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const DriverRecord r = parse_record(run.output);
  ASSERT_TRUE(r.parsed) << run.output;
  ASSERT_TRUE(fs::is_directory(path("held"))) << "the folder did not vanish";
  EXPECT_EQ(r.count, 1);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(tree("folder"), (Entries{"documents/", "documents/a.txt"}));
  EXPECT_EQ(read_file(path("folder/documents/a.txt")), "A");
  EXPECT_EQ(log_msgs(), Entries{"Moved: a.txt -> documents/"});
}

// The rename's own answer decides its way: a code that says the file system lacks the
// no-replace rename leads to the hard link, and every other code is the rename's answer.
TEST_F(Faults, ARenameRefusedForAnotherReasonThanTheFlagIsTheAnswer) {
  const struct {
    const char* refuse;
    const char* entry;  // nullptr: renamed
  } kCases[] = {
      {"renameat2:EINVAL", nullptr},
      // A kernel without renameat2 (glibc answers EINVAL for it when flags are given): the
      // hard link is tried, and its own answer is the rename's.
      {"renameat2:ENOSYS,link:EMLINK,linkat:EMLINK",
       "Failed to rename a.jpg: [Errno 31] Too many links: 'folder/a.jpg' -> 'folder/b.jpg' "
       "(making a hard link)"},
      {"renameat2:EACCES",
       "Failed to rename a.jpg: [Errno 13] Permission denied: 'folder/a.jpg' -> 'folder/b.jpg'"},
      {"renameat2:EXDEV",
       "Failed to rename a.jpg: [Errno 18] Invalid cross-device link: 'folder/a.jpg' -> "
       "'folder/b.jpg'"},
      {"renameat2:EMLINK",
       "Failed to rename a.jpg: [Errno 31] Too many links: 'folder/a.jpg' -> 'folder/b.jpg'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.refuse);
    fs::remove_all(path("folder"));
    write("folder/a.jpg", "A");
    const ChildRun run = run_driver(
        {"--refuse=" + std::string(c.refuse), "rename", "folder", "replace", "a->b"}, root());
    SKIP_WITHOUT_SECCOMP(run);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const DriverRecord r = parse_record(run.output);
    ASSERT_TRUE(r.parsed) << run.output;
    if (c.entry == nullptr) {
      EXPECT_EQ(r.count, 1);
      EXPECT_TRUE(r.errors.empty()) << r.errors.front();
      EXPECT_EQ(names("folder"), Entries{"b.jpg"});
    } else {
      EXPECT_EQ(r.count, 0);
      EXPECT_EQ(r.errors, Entries{c.entry});
      EXPECT_EQ(names("folder"), Entries{"a.jpg"});
    }
  }
}

// A rename where the file system lacks the no-replace flag, and link() answers: each code that
// means "no hard links here" leads to the test right before a plain rename, which renames;
// any other code is the rename's answer, with the step named, and the file keeps its name.
TEST_F(Faults, ALinkRefusedForAnotherReasonIsTheRenamesAnswer) {
  const struct {
    const char* refuse;
    const char* entry;  // nullptr: renamed
  } kCases[] = {
      {"link:EPERM,linkat:EPERM", nullptr},
      {"link:ENOTSUP,linkat:ENOTSUP", nullptr},
      {"link:EIO,linkat:EIO",
       "Failed to rename a.txt: [Errno 5] Input/output error: 'folder/a.txt' -> 'folder/b.txt' "
       "(making a hard link)"},
      {"link:EACCES,linkat:EACCES",
       "Failed to rename a.txt: [Errno 13] Permission denied: 'folder/a.txt' -> 'folder/b.txt' "
       "(making a hard link)"},
      {"link:ENOSYS,linkat:ENOSYS", nullptr},
      {"link:EXDEV,linkat:EXDEV",
       "Failed to rename a.txt: [Errno 18] Invalid cross-device link: 'folder/a.txt' -> "
       "'folder/b.txt' (making a hard link)"},
      {"link:EMLINK,linkat:EMLINK",
       "Failed to rename a.txt: [Errno 31] Too many links: 'folder/a.txt' -> 'folder/b.txt' "
       "(making a hard link)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.refuse);
    fs::remove_all(path("folder"));
    write("folder/a.txt", "a");
    const ChildRun run = run_driver({"--no-noreplace", std::string("--refuse=") + c.refuse,
                                     "rename", "folder", "replace", "a->b"},
                                    root());
    SKIP_WITHOUT_SECCOMP(run);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    const DriverRecord r = parse_record(run.output);
    ASSERT_TRUE(r.parsed) << run.output;
    if (c.entry == nullptr) {
      EXPECT_EQ(r.count, 1);
      EXPECT_TRUE(r.errors.empty()) << r.errors.front();
      EXPECT_EQ(names("folder"), Entries{"b.txt"});
    } else {
      EXPECT_EQ(r.count, 0);
      EXPECT_EQ(r.errors, Entries{c.entry});
      EXPECT_EQ(names("folder"), Entries{"a.txt"});  // nothing put aside is left
    }
  }
}

// OpenSSL configured to offer only FIPS algorithms, and no FIPS provider: MD5 cannot be had.
std::string write_fips_only_config(const std::string& where) {
  write_file(where,
             "openssl_conf = init\n[init]\nalg_section = algorithms\n"
             "[algorithms]\ndefault_properties = fips=yes\n");
  return "OPENSSL_CONF=" + where;
}

TEST_F(Faults, TheDuplicateFinderWithoutMd5SaysWhyAndReturns) {
  write("folder/a.txt", "same");
  write("folder/b.txt", "same");
  const std::string config = write_fips_only_config(path("fips.cnf"));
  // Its output is a pipe that is read, as in a terminal or a script.
  const ChildRun run = run_driver({"duplicates", "folder"}, root(), std::nullopt, {config});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::string head = "Error finding duplicates: MD5 is not available from OpenSSL: error:";
  EXPECT_EQ(run.output.rfind(head, 0), 0u) << run.output;
  const std::size_t line_end = run.output.find('\n');
  ASSERT_NE(line_end, std::string::npos);
  const DriverRecord r = parse_record(run.output.substr(line_end + 1));
  ASSERT_TRUE(r.parsed) << run.output;
  EXPECT_EQ(r.count, 0);
  const std::size_t reason_at = head.find("MD5");
  EXPECT_EQ(r.errors, Entries{run.output.substr(reason_at, line_end - reason_at)});
}

// The one output line of the duplicate finder, into a pipe that nobody reads: the line is
// lost, the process lives on and the call returns its result.
TEST_F(Faults, TheDuplicateFinderLineIntoAPipeThatNobodyReads) {
  write("folder/a.txt", "same");
  const std::string config = write_fips_only_config(path("fips.cnf"));
  for (const DeadPipe pipe : {DeadPipe::Closed, DeadPipe::Full}) {
    SCOPED_TRACE(pipe == DeadPipe::Closed ? "reader gone" : "full, never read");
    const DeadPipeRun run =
        run_driver_into(pipe, {"duplicates", "folder"}, root(), {config}, std::chrono::seconds(20));
    ASSERT_TRUE(run.ended) << "the driver hung on its output line";
    EXPECT_EQ(run.signal, 0) << "the driver was ended by signal " << run.signal;
    EXPECT_EQ(run.exit_code, 0);
    const DriverRecord r = parse_record(run.record);
    ASSERT_TRUE(r.parsed) << run.record;
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors.front().rfind("MD5 is not available from OpenSSL", 0), 0u);
  }
}

}  // namespace
}  // namespace quorvel::reliability

namespace quorvel::reliability {
namespace {

// Several runs append to a log on a full disk while space comes and goes (another program
// freeing and taking pages). A line cut short is taken back, and taking it back never takes
// another run's line with it: every rename is in the log or has its entry, never neither.
TEST_F(Faults, FullDiskUnderTheLogWithRunsAtOnceTakesBackOnlyItsOwnLine) {
  auto logfs = mount("logfs", 256 << 10);
  SKIP_UNLESS_MOUNTED(logfs);
  constexpr int kRuns = 4, kFiles = 300;
  for (int r = 0; r < kRuns; ++r) {
    for (int i = 0; i < kFiles; ++i) {
      write("f" + std::to_string(r) + "/a_" + std::to_string(i) + ".txt", "x");
    }
  }
  // Fill the disk, keeping the fillers in pages that can be given back one at a time.
  std::vector<std::string> fillers;
  for (int i = 0;; ++i) {
    const std::string filler = path("logfs/filler-" + std::to_string(i));
    std::ofstream out(filler, std::ios::binary);
    if (!out.write(std::string(4096, 'f').data(), 4096) || !out.flush()) break;
    fillers.push_back(filler);
  }
  fs::current_path(path("logfs"));
  FileManager fm;
  std::atomic<bool> done{false};
  std::thread churn([&] {
    for (std::size_t k = 0; !done; ++k) {
      const std::string& f = fillers[k % fillers.size()];
      fs::remove(f);
      std::ofstream(f, std::ios::binary).write(std::string(4096, 'f').data(), 4096);
    }
  });
  std::vector<RenameResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int r = 0; r < kRuns; ++r) {
    runs.emplace_back([&, r] {
      results[r] = fm.bulk_rename(path("f" + std::to_string(r)), "replace", "a_->b_");
    });
  }
  for (std::thread& t : runs) t.join();
  done = true;
  churn.join();
  fs::current_path(root());

  const LogReport log = check_log(path("logfs/operations.log"));
  EXPECT_TRUE(log.malformed.empty()) << log.malformed.front();
  EXPECT_TRUE(log.ends_whole);
  const std::multiset<std::string> logged(log.messages.begin(), log.messages.end());
  int in_log = 0, with_entry = 0;
  for (int r = 0; r < kRuns; ++r) {
    EXPECT_EQ(results[r].success, kFiles);
    const std::set<std::string> entries(results[r].errors.begin(), results[r].errors.end());
    for (int i = 0; i < kFiles; ++i) {
      const std::string names =
          "a_" + std::to_string(i) + ".txt -> b_" + std::to_string(i) + ".txt";
      const bool entry = std::any_of(entries.begin(), entries.end(), [&](const std::string& e) {
        return e.rfind("Log failed after renaming " + names + ": ", 0) == 0;
      });
      in_log += !entry;
      with_entry += entry;
    }
  }
  // Lines of different runs read alike: count them.
  EXPECT_EQ(static_cast<int>(log.messages.size()), in_log) << "a line went missing, or doubled";
  EXPECT_GT(with_entry, 0) << "the disk never filled under the log";
}

}  // namespace
}  // namespace quorvel::reliability
