// What a run asks of each volume it meets, seen by strace on the driver: a volume's facts
// (the no-replace flag, hard links, its kind in the mount table) are learned by the first file
// on it and not asked again, and a run that crosses several volumes learns each one once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/path_rules.h"
#include "tests/reliability/harness.h"
#include "tests/support/child_process.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace quorvel::reliability {
namespace {

// Runs argv with its output in output; its exit code, or -1. A driver built with
// AddressSanitizer runs without its leak check, which cannot work under strace.
int run(const std::vector<std::string>& argv, const std::string& cwd, const std::string& output) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  testing::SpawnOptions options;
  options.output_file = output;
  options.errors_with_output = false;
  options.cwd = cwd;
  options.environment = {std::string("ASAN_OPTIONS=") +
                         (asan != nullptr ? std::string(asan) + ":" : "") + "detect_leaks=0"};
  std::string why;
  const pid_t pid = testing::spawn_process(argv, options, why);
  if (pid < 0) return -1;
  const int status = testing::wait_for_exit(pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The calls of one strace record that matter here, per volume (the first path's folder below
// the test's root, "ntfs/..." counted for "ntfs").
struct Asked {
  int noreplace = 0;  // renameat2 with RENAME_NOREPLACE of a user's file, not of a work name
  int probes = 0;     // a link of a user's file to a work name: the probe for hard links
};

std::string first_path(const std::string& call) {
  const std::size_t open = call.find('"');
  const std::size_t close = open == std::string::npos ? open : call.find('"', open + 1);
  return close == std::string::npos ? "" : call.substr(open + 1, close - open - 1);
}
std::string second_path(const std::string& call) {
  std::size_t at = call.find('"');
  for (int quote = 0; quote < 2 && at != std::string::npos; ++quote) at = call.find('"', at + 1);
  const std::size_t close = at == std::string::npos ? at : call.find('"', at + 1);
  return close == std::string::npos ? "" : call.substr(at + 1, close - at - 1);
}
bool is_work(const std::string& path) {
  return platform::is_work_name(path.substr(path.rfind('/') + 1));
}

class VolumeFactsTest : public testing::TempDirTest {};

// A deep rename over three volumes: ext4 has the no-replace flag, NTFS through ntfs-3g hard
// links without the flag, exFAT through FUSE neither. Each volume's lack of the flag is met
// once, the probe for links is made once on each volume without the flag, and the mount table
// is read once per volume; every file is renamed all the same.
TEST_F(VolumeFactsTest, EachVolumeIsAskedWhatItCanDoOncePerRun) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is missing (package strace)";
  constexpr int kFiles = 6;
  std::map<std::string, std::optional<testing::LoopMount>> volumes;
  for (const char* kind : {"ext4", "ntfs", "exfat"}) {
    auto& mount = volumes[kind];
    mount.emplace(kind, path(std::string(kind) + ".img"), path(std::string("top/") + kind));
    if (!mount->ok()) GTEST_SKIP() << mount->why();
    for (int i = 0; i < kFiles; ++i) {
      make_file("top/" + std::string(kind) + "/w/f" + std::to_string(i) + ".txt", "x");
    }
  }
  const std::string trace = path("trace.txt");
  const int rc =
      run({"/usr/bin/strace", "-f", "-qq", "-s", "4096", "-e", "trace=renameat2,link,linkat,openat",
           "-o", trace, QUORVEL_DRIVER_PATH, "rename", path("top"), "sequence", "Trip", "deep"},
          root(), path("record.txt"));
  ASSERT_EQ(rc, 0) << read_file(path("record.txt"));
  const DriverRecord record = parse_record(read_file(path("record.txt")));
  ASSERT_TRUE(record.parsed);
  EXPECT_EQ(record.count, 3 * kFiles);
  EXPECT_TRUE(record.errors.empty()) << record.errors.front();

  std::map<std::string, Asked> asked;
  int mount_tables = 0;
  std::ifstream in(trace);
  const std::string top = path("top") + "/";
  for (std::string line; std::getline(in, line);) {
    // "1234  renameat2(...) = 0": the process id, padded, then the call.
    const std::size_t at = line.find_first_not_of(' ', line.find(' '));
    const std::string call = at == std::string::npos ? "" : line.substr(at);
    if (call.starts_with("openat(") && call.find("\"/proc/self/mountinfo\"") != std::string::npos)
      ++mount_tables;
    const std::string from = first_path(call), to = second_path(call);
    if (!from.starts_with(top) || is_work(from)) continue;
    const std::string volume = from.substr(top.size(), from.find('/', top.size()) - top.size());
    if (call.starts_with("renameat2(") && call.find("RENAME_NOREPLACE") != std::string::npos &&
        !is_work(to)) {
      ++asked[volume].noreplace;
    }
    if ((call.starts_with("link(") || call.starts_with("linkat(")) && is_work(to)) {
      ++asked[volume].probes;
    }
  }
  EXPECT_EQ(asked["ext4"].noreplace, kFiles) << "each file's rename itself";
  EXPECT_EQ(asked["ext4"].probes, 0);
  EXPECT_EQ(asked["ntfs"].noreplace, 1);
  EXPECT_EQ(asked["ntfs"].probes, 1);
  EXPECT_EQ(asked["exfat"].noreplace, 1);
  EXPECT_EQ(asked["exfat"].probes, 1);
  EXPECT_EQ(mount_tables, 3);
}

// Organize and rename on exFAT, whose only guard is a test of the target right before a plain
// rename: once the run knows that, the target is tested once per file, by the test that the
// operation makes anyway (rename's, which follows links, looks without following them first
// and so is that test too); the first file, which the volume is asked about, is tested again
// after the asking. A target taken is still never replaced.
TEST_F(VolumeFactsTest, ATestRightBeforeTheRenameIsMadeOnce) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is missing (package strace)";
  constexpr int kFiles = 6;
  struct Case {
    const char* name;                // the driver's operation
    std::vector<std::string> after;  // the driver's words after the folder
    const char* targets;             // what every target's path starts with, on the volume
    const char* taken;               // the target already there, on the volume
    const char* entry;
  };
  const Case cases[] = {
      {"organize", {}, "documents/f", "documents/f9.txt", "Target exists: documents/f9.txt"},
      {"rename", {"replace", "f->g"}, "g", "g9.txt", "Target exists: g9.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string here = path(c.name);
    testing::LoopMount exfat("exfat", here + ".img", here);
    if (!exfat.ok()) GTEST_SKIP() << exfat.why();
    const std::string vol = std::string(c.name) + "/";
    for (int i = 0; i < kFiles; ++i) make_file(vol + "f" + std::to_string(i) + ".txt", "x");
    make_file(vol + c.taken, "kept");
    make_file(vol + "f9.txt", "new");
    std::vector<std::string> args = {"/usr/bin/strace",
                                     "-f",
                                     "-qq",
                                     "-s",
                                     "4096",
                                     "-e",
                                     "trace=stat,lstat,newfstatat,statx",
                                     "-o",
                                     path("trace.txt"),
                                     QUORVEL_DRIVER_PATH,
                                     c.name,
                                     here};
    args.insert(args.end(), c.after.begin(), c.after.end());
    const int rc = run(args, root(), path("record.txt"));
    ASSERT_EQ(rc, 0) << read_file(path("record.txt"));
    const DriverRecord record = parse_record(read_file(path("record.txt")));
    ASSERT_TRUE(record.parsed);
    EXPECT_EQ(record.count, kFiles);
    EXPECT_EQ(record.errors, std::vector<std::string>{c.entry});
    EXPECT_EQ(read_file(vol + c.taken), "kept");

    int tests = 0;
    std::ifstream in(path("trace.txt"));
    const std::string targets = here + "/" + c.targets;
    for (std::string line; std::getline(in, line);) {
      const std::string tested = first_path(line);
      if (tested.starts_with(targets) && tested != here + "/" + c.taken) ++tests;
    }
    EXPECT_EQ(tests, kFiles + 1);
  }
}

// One traced run of the driver: its record's checks, and the trace's lines, each without the
// process id.
std::vector<std::string> traced_run(const std::vector<std::string>& driver_args,
                                    const std::string& trace_set, const std::string& root,
                                    const std::string& trace, const std::string& output) {
  std::vector<std::string> argv = {
      "/usr/bin/strace",  "-f", "-qq", "-s", "4096", "-e", trace_set, "-o", trace,
      QUORVEL_DRIVER_PATH};
  argv.insert(argv.end(), driver_args.begin(), driver_args.end());
  const int rc = run(argv, root, output);
  EXPECT_EQ(rc, 0) << read_file(output);
  // A call that another thread's line cut in two ("openat(... <unfinished ...>", later
  // "<... openat resumed>) = 5" from the same process id) is joined again.
  std::vector<std::string> calls;
  std::map<std::string, std::string> unfinished;
  std::ifstream in(trace);
  constexpr std::string_view kCut = " <unfinished ...>";
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find_first_not_of(' ', line.find(' '));
    if (at == std::string::npos) continue;
    const std::string pid = line.substr(0, line.find(' '));
    std::string call = line.substr(at);
    if (call.ends_with(kCut)) {
      unfinished[pid] = call.substr(0, call.size() - kCut.size());
      continue;
    }
    if (call.starts_with("<... ")) {
      const std::size_t resumed = call.find(" resumed>");
      if (resumed == std::string::npos) continue;
      call = unfinished[pid] + call.substr(resumed + std::string_view(" resumed>").size());
      unfinished.erase(pid);
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// A rename by hard link (NTFS through ntfs-3g: links, no no-replace flag) of files in one
// folder: each file costs the plain rename that puts it aside, the link and the removal of the
// hidden name. The flag is asked for once, the folder is claimed once (an exclusive try and
// the shared claim), and a fresh hidden name is tested before the rename onto it only where
// something could stand under it: a work name that a killed run left in the folder and
// cleanup could not give back, another run's claim on the folder, or a work name that this
// run could not remove (the probe's, or a file's hidden name once it is linked).
TEST_F(VolumeFactsTest, ARenameByLinkCostsThreeCallsPerFileInAFolderItHolds) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is missing (package strace)";
  constexpr int kFiles = 6;
  testing::LoopMount ntfs("ntfs", path("ntfs.img"), path("vol"));
  if (!ntfs.ok()) GTEST_SKIP() << ntfs.why();
  // The name of a file a killed run put aside on its way from "x" to "y", both of which are
  // taken by other files now: cleanup leaves it.
  const std::string left = std::string(platform::kAsidePrefix) + "AbCdEf-1-1-xy";
  struct Case {
    const char* what;
    bool left_work_name;
    bool other_claim;
    bool tested;  // fresh names are tested
    // A removal of a work name that fails (EIO), leaving it: the probe's, or the hidden name
    // of each file once it is linked to its new name, after which every later file is tested.
    const char* failed_removal = "";
    int untested = 0;  // files renamed before the first test
  };
  // The rows that make a removal fail need the driver's seccomp gate, which a user-mode
  // emulator (qemu-user) lacks; there they are left out, and the others still run.
  const bool gate =
      run_driver({"--refuse=fsync:EIO", "rename", path("no-folder"), "sequence", "Trip"}, root())
          .exit_code != kDriverNoSeccomp;
  int cases = 0;
  for (const Case& c :
       {Case{"nothing can stand under a fresh name", false, false, false},
        Case{"a work name left in the folder", true, false, true},
        Case{"another run holds a claim on the folder", false, true, true},
        Case{"the probe's name left", false, false, true, "*/.quorvel-remove-*-6-f[0-9].txt"},
        Case{"a hidden name left after the link", false, false, true,
             "*/.quorvel-remove-*-6-12-f[0-9].txtTrip*", 1}}) {
    SCOPED_TRACE(c.what);
    if (*c.failed_removal != '\0' && !gate) continue;
    const std::string folder = "vol/w" + std::to_string(++cases);
    for (int i = 0; i < kFiles; ++i) make_file(folder + "/f" + std::to_string(i) + ".txt", "x");
    if (c.left_work_name) {
      make_file(folder + "/x", "other x");
      make_file(folder + "/y", "other y");
      make_file(folder + "/" + left, "the file put aside");
    }
    const int claim = ::open(path(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(claim, 0);
    if (c.other_claim) {
      ASSERT_EQ(::flock(claim, LOCK_SH), 0);
    }
    std::vector<std::string> args = {"rename", path(folder), "sequence", "Trip"};
    if (*c.failed_removal != '\0') {
      args.insert(args.begin(), std::string("--at=unlink:") + c.failed_removal + ":fail:EIO");
    }
    const std::vector<std::string> calls =
        traced_run(args, "trace=%file,%desc,flock", root(), path("trace.txt"), path("record.txt"));
    ::close(claim);
    const DriverRecord record = parse_record(read_file(path("record.txt")));
    ASSERT_TRUE(record.parsed);
    const int renamed = kFiles + (c.left_work_name ? 2 : 0);  // x and y too
    EXPECT_EQ(record.count, renamed);
    if (c.left_work_name) {
      EXPECT_EQ(read_file(path(folder + "/" + left)), "the file put aside");
    }

    const std::string base = path(folder) + "/";
    int noreplace = 0, put_aside = 0, links = 0, removals = 0, tests = 0, flocks = 0;
    std::set<long> folder_fds;  // descriptors open on the folder itself
    for (const std::string& call : calls) {
      const std::string from = first_path(call), to = second_path(call);
      const std::size_t eq = call.rfind(" = ");
      const long ret =
          eq == std::string::npos ? -1 : std::strtol(call.c_str() + eq + 3, nullptr, 10);
      const long fd = std::strtol(call.c_str() + call.find('(') + 1, nullptr, 10);
      if (call.starts_with("openat(") && from == path(folder) && ret >= 0) folder_fds.insert(ret);
      if (call.starts_with("close(")) folder_fds.erase(fd);
      if (call.starts_with("flock(") && folder_fds.count(fd) != 0) ++flocks;
      if (!from.starts_with(base)) continue;
      const bool work_from = is_work(from), work_to = is_work(to);
      if (call.starts_with("renameat2(") && call.find("RENAME_NOREPLACE") != std::string::npos &&
          !work_from)
        ++noreplace;
      // A plain rename reaches the system as rename(), or as renameat() where an architecture
      // has no rename() (arm64, and so the emulator's own calls for it).
      if ((call.starts_with("rename(") || call.starts_with("renameat(") ||
           call.starts_with("renameat2(")) &&
          call.find("RENAME_NOREPLACE") == std::string::npos && !work_from && work_to)
        ++put_aside;
      if ((call.starts_with("link(") || call.starts_with("linkat(")) && work_from && !work_to)
        ++links;
      if (call.starts_with("unlink") && work_from) ++removals;
      if ((call.starts_with("lstat(") || call.starts_with("newfstatat(") ||
           call.starts_with("statx(")) &&
          work_from && from != base + left)
        ++tests;
    }
    EXPECT_EQ(noreplace, 1) << "the first file's, which learns that the flag is missing";
    EXPECT_EQ(put_aside, renamed);
    EXPECT_EQ(links, renamed);
    EXPECT_EQ(removals, renamed + 1) << "each hidden name, and the probe for links";
    EXPECT_EQ(tests, c.tested ? renamed - c.untested : 0);
    // The run's claim: an exclusive try and the shared claim, once; cleanup's try when a work
    // name stands there.
    EXPECT_EQ(flocks, 2 + (c.left_work_name ? 1 : 0));
  }
}

// Organize onto NTFS through ntfs-3g from another volume: each file is copied, and its copy's
// temporary (ntfs-3g makes no file without a name) takes its name by a hard link. The volume's
// lack of the no-replace flag is learned from the first copy and not asked again; a name taken
// is still never replaced.
TEST_F(VolumeFactsTest, ACopyTakesItsNameByLinkWithoutAskingForTheFlagAgain) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is missing (package strace)";
  constexpr int kFiles = 6;
  testing::LoopMount ntfs("ntfs", path("ntfs.img"), path("src/documents"));
  if (!ntfs.ok()) GTEST_SKIP() << ntfs.why();
  for (int i = 0; i < kFiles; ++i) make_file("src/f" + std::to_string(i) + ".txt", "x");
  make_file("src/documents/f9.txt", "kept");
  make_file("src/f9.txt", "new");
  const std::vector<std::string> calls =
      traced_run({"organize", path("src")}, "trace=renameat2,link,linkat", root(),
                 path("trace.txt"), path("record.txt"));
  const DriverRecord record = parse_record(read_file(path("record.txt")));
  ASSERT_TRUE(record.parsed);
  EXPECT_EQ(record.count, kFiles);
  EXPECT_EQ(record.errors, std::vector<std::string>{"Target exists: documents/f9.txt"});
  EXPECT_EQ(read_file(path("src/documents/f9.txt")), "kept");
  int noreplace = 0, links = 0;
  const std::string copies = path("src/documents") + "/";
  for (const std::string& call : calls) {
    const std::string from = first_path(call);
    if (!from.starts_with(copies) || !platform::is_copy_temp_name(from.substr(copies.size())))
      continue;
    if (call.starts_with("renameat2(") && call.find("RENAME_NOREPLACE") != std::string::npos)
      ++noreplace;
    if (call.starts_with("link(") || call.starts_with("linkat(")) ++links;
  }
  EXPECT_EQ(noreplace, 1);
  EXPECT_EQ(links, kFiles);
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(read_file(path("src/documents/f" + std::to_string(i) + ".txt")), "x");
  }
}

}  // namespace
}  // namespace quorvel::reliability
