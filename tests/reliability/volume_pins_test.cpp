// The moves' finer steps on every kind of volume a user's files live on (the volumes of the
// engine's volume tests, made here for each test alone), held or refused at their moment by the
// driver's gate. Each test skips, saying why, where its volume cannot be had.

#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/file_manager.h"
#include "engine/platform/path_rules.h"
#include "tests/reliability/harness.h"
#include "tests/support/network_mount.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel::reliability {
namespace {

using Entries = std::vector<std::string>;

struct Kind {
  const char* name;   // the test's parameter
  const char* mount;  // as the mount helpers name it
  bool network;
};
const Kind kKinds[] = {
    {"ext4", "ext4", false},
    {"tmpfs", "tmpfs", false},
    {"xfs", "xfs", false},
    {"btrfs", "btrfs", false},
    {"exfat", "exfat", false},
    {"ntfs", "ntfs", false},
    {"sshfs", "sshfs", true},
    {"smbnetfs", "smbnetfs", true},
    {"gvfs", "gvfs", true},
    {"rclone_writes", "rclone-writes", true},
    {"rclone_off", "rclone-off", true},
};
void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

// A volume of its kind on the test's folder vol, or the reason there is none.
class Volume {
 public:
  Volume(const Kind& kind, const std::string& root) {
    const std::string where = root + "/vol";
    if (std::string(kind.mount) == "tmpfs") {
      tmpfs_.emplace(where, 64 << 20);
      ok_ = tmpfs_->ok(), why_ = tmpfs_->why();
    } else if (kind.network) {
      network_.emplace(kind.mount, root + "/server/work", root + "/server/files", where);
      ok_ = network_->ok(), why_ = std::string(kind.name) + ": " + network_->why();
    } else {
      loop_.emplace(kind.mount, root + "/vol.img", where);
      ok_ = loop_->ok(), why_ = loop_->why();
    }
  }
  bool ok() const { return ok_; }
  const std::string& why() const { return why_; }
  // Where the server keeps the volume's files, for a network volume.
  std::optional<std::string> remote() const {
    return network_ ? std::optional(network_->remote()) : std::nullopt;
  }

 private:
  std::optional<testing::TmpfsMount> tmpfs_;
  std::optional<testing::LoopMount> loop_;
  std::optional<testing::NetworkMount> network_;
  bool ok_ = false;
  std::string why_;
};

// The work names (temporaries, names put aside) anywhere below dir.
Entries work_names_below(const std::string& dir) {
  Entries found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (platform::is_work_name(it->path().filename().string())) found.push_back(it->path());
  }
  return found;
}

class VolumePins : public testing::TempDirTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    volume_ = std::make_unique<Volume>(GetParam(), root());
    if (!volume_->ok()) GTEST_SKIP() << volume_->why();
    fs::create_directories(path("vol/w"));
  }
  void TearDown() override {
    images_.reset();
    volume_.reset();
    TempDirTest::TearDown();
  }
  // vol/w/folder/a.jpg of content, with the folder's images folder a tmpfs of its own, so
  // that the file's move is a copy off the volume.
  bool set_up_copy_off(const std::string& content) {
    fs::create_directories(path("vol/w/folder/images"));
    write_file(path("vol/w/folder/a.jpg"), content);
    images_.emplace(path("vol/w/folder/images"), 16 << 20);
    return images_->ok();
  }
  // Nothing of the engine's work is left, on the volume or on its server.
  void expect_no_work_names() {
    const Entries here = work_names_below(path("vol/w"));
    EXPECT_TRUE(here.empty()) << "left behind: " << here.front();
    if (const auto remote = volume_->remote()) {
      const Entries there = work_names_below(*remote);
      EXPECT_TRUE(there.empty()) << "left behind on the server: " << there.front();
    }
  }

  std::unique_ptr<Volume> volume_;
  std::optional<testing::TmpfsMount> images_;
};

// Another program swaps a new file in under the source's name at the moment it is to be put
// aside, its copy complete: the put-aside sees that what it put aside is not the file copied,
// and gives it its name back, on every volume, each with its own way of renaming without
// replacing (on rclone, whose renames onto it are refused otherwise, a name given back is no new
// name). The copy is dropped.
TEST_P(VolumePins, AFileSwappedInGetsItsNameBack) {
  const std::string content = make_content(31, 300 << 10);
  if (!set_up_copy_off(content)) GTEST_SKIP() << images_->why();
  const ChildRun run = run_driver(
      {"--no-tmpfile", "--swap=vol/w/folder/a.jpg,vol/w/folder/images/.quorvel-move-*,vol/w/held",
       "organize", "vol/w/folder"},
      root());
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const DriverRecord r = parse_record(run.output);
  ASSERT_TRUE(r.parsed) << run.output;
  ASSERT_TRUE(fs::exists(path("vol/w/held"))) << "the swap did not happen";
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.errors, Entries{"Failed to move a.jpg: 'vol/w/folder/a.jpg' was renamed or replaced "
                              "while it was being copied"});
  EXPECT_EQ(read_file(path("vol/w/folder/a.jpg")), "newcomer") << "the newcomer lost its name";
  EXPECT_EQ(read_file(path("vol/w/held")), content);
  EXPECT_FALSE(fs::exists(path("vol/w/folder/images/a.jpg")));
  expect_no_work_names();
}

// On rclone, which has no no-replace rename, the source is put aside by a plain rename right
// after a test of the fresh name. A source renamed away by another program at that moment is a
// file renamed meanwhile, not a removal the system refused; its copy is dropped.
class RclonePins : public VolumePins {};

TEST_P(RclonePins, ASourceRenamedAwayAtTheLastMomentIsRenamedMeanwhile) {
  const std::string content = make_content(32, 300 << 10);
  if (!set_up_copy_off(content)) GTEST_SKIP() << images_->why();
  const ChildRun run =
      run_driver({"--at=rename:*/vol/w/folder/a.jpg:move:vol/w/folder/a.jpg>vol/w/held", "organize",
                  "vol/w/folder"},
                 root());
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const DriverRecord r = parse_record(run.output);
  ASSERT_TRUE(r.parsed) << run.output;
  ASSERT_TRUE(fs::exists(path("vol/w/held"))) << "the source was not renamed away";
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.errors, Entries{"Failed to move a.jpg: 'vol/w/folder/a.jpg' was renamed or replaced "
                              "while it was being copied"});
  EXPECT_EQ(read_file(path("vol/w/held")), content);
  EXPECT_FALSE(fs::exists(path("vol/w/folder/images/a.jpg")));
  EXPECT_FALSE(fs::exists(path("vol/w/folder/a.jpg")));
  expect_no_work_names();
}

// A rename within rclone's volume is refused with its reason, and never tried again as a copy:
// the copy would end in the same refusal after writing the whole file anew.
TEST_P(RclonePins, ARefusedRenameIsNeverTurnedIntoACopy) {
  write_file(path("vol/w/top/notes.txt"), "n");
  const ChildRun run = run_driver({"--trace=" + path("trace"), "organize", "vol/w/top"}, root());
  SKIP_WITHOUT_SECCOMP(run);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const DriverRecord r = parse_record(run.output);
  ASSERT_TRUE(r.parsed) << run.output;
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(
      r.errors[0].starts_with("Failed to move notes.txt: This rclone mount cannot refuse "
                              "to replace a file"))
      << r.errors[0];
  for (const std::string& line : file_lines(path("trace"))) {
    EXPECT_EQ(line.find(".quorvel-move-"), std::string::npos) << "a copy was tried: " << line;
  }
  EXPECT_EQ(read_file(path("vol/w/top/notes.txt")), "n");
  expect_no_work_names();
}

std::string kind_name(const ::testing::TestParamInfo<Kind>& info) { return info.param.name; }
std::vector<Kind> rclone_kinds() {
  std::vector<Kind> out;
  for (const Kind& k : kKinds) {
    if (std::string(k.name).starts_with("rclone")) out.push_back(k);
  }
  return out;
}
// The device of each volume as the mount table writes it, "0:61".
std::string device_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

// The kind of a volume is looked up in the mount table by its device, matched whole: a volume
// never takes the kind of another whose device number begins with its own (0:6 and 0:60),
// whichever of the two was mounted later. A pair of such devices is made with tmpfs volumes
// until one has a number that begins with another's; rclone then takes the place of one of
// the two.
// One attempt in a folder of its own; "" when it was made, else why not (another program took
// a device number that was to be rclone's, or the volume's).
std::string device_attempt(const std::string& root) {
  std::vector<std::unique_ptr<testing::TmpfsMount>> fillers;
  std::map<unsigned, std::size_t> by_minor;           // minor -> index in fillers
  std::optional<std::pair<unsigned, unsigned>> pair;  // short, long
  for (int i = 0; i < 3000 && !pair; ++i) {
    auto m = std::make_unique<testing::TmpfsMount>(root + "/fill/" + std::to_string(i), 64 << 10);
    if (!m->ok()) return "skip: " + m->why();
    struct stat st;
    if (::stat(m->path().c_str(), &st) != 0) return "skip: cannot look at a tmpfs";
    if (major(st.st_dev) != 0) return "skip: tmpfs has no device numbers of its own here";
    const unsigned mine = minor(st.st_dev);
    by_minor[mine] = fillers.size();
    fillers.push_back(std::move(m));
    for (unsigned n = mine / 10; n > 0; n /= 10) {
      if (by_minor.count(n) != 0) {
        pair = std::pair{n, mine};
        break;
      }
    }
  }
  if (!pair) return "skip: no two device numbers where one begins with the other";
  const auto [shorter, longer] = *pair;
  const auto device = [](unsigned m) { return "0:" + std::to_string(m); };

  // What organize does with notes.txt in folder: moved, or refused as on rclone.
  const auto organize_in = [](const std::string& folder) {
    std::filesystem::remove_all(folder);
    write_file(folder + "/notes.txt", "n");
    return FileManager().organize_files(folder);
  };
  const std::string refused = "Failed to move notes.txt: This rclone mount cannot refuse";

  {
    // The shorter a local disk mounted first, the longer rclone mounted after it.
    const std::string local = fillers[by_minor[shorter]]->path();
    fillers[by_minor[longer]].reset();
    testing::NetworkMount rclone("rclone-off", root + "/server/work", root + "/server/files",
                                 root + "/vol");
    if (!rclone.ok()) return "skip: " + rclone.why();
    if (device_of(root + "/vol") != device(longer)) {
      return "another program took device " + device(longer);
    }
    const OrganizeResult on_local = organize_in(local + "/top");
    EXPECT_EQ(on_local.moved, 1) << "a local disk was refused as rclone";
    EXPECT_TRUE(on_local.errors.empty()) << on_local.errors.front();
    const OrganizeResult on_rclone = organize_in(root + "/vol/top");
    EXPECT_EQ(on_rclone.moved, 0);
    EXPECT_EQ(on_rclone.errors.size(), 1u);
    for (const std::string& e : on_rclone.errors) EXPECT_TRUE(e.starts_with(refused)) << e;
  }
  {
    // rclone on the shorter, a local disk on the longer mounted after it.
    fillers[by_minor[shorter]].reset();
    testing::NetworkMount rclone("rclone-off", root + "/server2/work", root + "/server2/files",
                                 root + "/vol2");
    if (!rclone.ok()) return "skip: " + rclone.why();
    if (device_of(root + "/vol2") != device(shorter)) {
      return "another program took device " + device(shorter);
    }
    testing::TmpfsMount local(root + "/late", 1 << 20);
    if (!local.ok()) return "skip: " + local.why();
    if (device_of(root + "/late") != device(longer)) {
      return "another program took device " + device(longer);
    }
    const OrganizeResult on_rclone = organize_in(root + "/vol2/top");
    EXPECT_EQ(on_rclone.moved, 0) << "rclone lost its refusal";
    EXPECT_EQ(on_rclone.errors.size(), 1u);
    for (const std::string& e : on_rclone.errors) EXPECT_TRUE(e.starts_with(refused)) << e;
    const OrganizeResult on_local = organize_in(root + "/late/top");
    EXPECT_EQ(on_local.moved, 1);
  }
  return "";
}

TEST(MountTable, AVolumeNeverTakesTheKindOfAnotherWhoseDeviceBeginsWithItsOwn) {
  // Other programs mount and unmount too: a device number taken meanwhile spoils an attempt,
  // and the next one starts afresh.
  std::string why;
  for (int attempt = 0; attempt < 8; ++attempt) {
    testing::TempDir dir;
    why = device_attempt(dir.path());
    if (why.empty()) return;
    if (why.starts_with("skip: ")) GTEST_SKIP() << why.substr(6);
  }
  GTEST_SKIP() << "every attempt was spoilt: " << why;
}

INSTANTIATE_TEST_SUITE_P(Volumes, VolumePins, ::testing::ValuesIn(kKinds), kind_name);
INSTANTIATE_TEST_SUITE_P(Volumes, RclonePins, ::testing::ValuesIn(rclone_kinds()), kind_name);

}  // namespace
}  // namespace quorvel::reliability
