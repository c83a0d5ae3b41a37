// Kill at any moment: an organize or bulk rename run in a child process is sent SIGKILL at a
// random moment, and the folder must still hold every file, complete, exactly once. Two of the
// category folders lead to a tmpfs, so those moves take the copy path and a kill can land in
// the middle of a copy. A second harness renames on a volume that renames by hard link (NTFS
// through ntfs-3g, or sshfs), where a kill can leave a file under a hidden work name. After the
// follow-up run over the folder, no work name may be left, and every file stands under a
// visible name. The log holds whole lines, but for the last one a kill may cut, which the
// follow-up run takes back before it logs.
//
// QUORVEL_KILLS sets the number of kills (default 5); QUORVEL_KILL_SEED fixes the random moments;
// QUORVEL_LINK_VOLUME chooses the rename-by-link volume: "ntfs" (default) or "sshfs".

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/reliability/harness.h"
#include "tests/support/network_mount.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel::reliability {
namespace {

constexpr std::string_view kTempPrefix = ".quorvel-move-";
constexpr std::string_view kAsidePrefix = ".quorvel-remove-";

// Whether line is the start of one of the log's lines: its time stamp, or a prefix of it, and
// then the start of a message.
bool is_start_of_log_line(std::string_view line) {
  constexpr std::string_view kStamp = "dddd-dd-ddTdd:dd:dd.dddddd: ";
  if (line.empty()) return false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (i >= kStamp.size()) continue;
    if (kStamp[i] == 'd' ? !std::isdigit(c) : c != static_cast<unsigned char>(kStamp[i])) {
      return false;
    }
  }
  const std::string_view message = line.size() > kStamp.size() ? line.substr(kStamp.size()) : "";
  for (std::string_view kind : {"Renamed: ", "Moved: ", "ERROR: "}) {
    if (kind.starts_with(message) || message.starts_with(kind)) return true;
  }
  return false;
}

struct Original {
  std::string dir;  // "" for the folder itself, else a subfolder such as "sub"
  std::string name;
  std::string category;  // where organize must put it
  std::uint64_t print;
};

struct Figures {
  int kills = 0;
  int finished_first = 0;  // the run ended before its kill came
  long files_checked = 0;
  int lost = 0;
  int partial = 0;      // a real name whose content is no complete original
  int duplicated = 0;   // complete at source and destination: killed between the two steps
  int aside = 0;        // complete at destination and beside its source under the hidden name
  int hidden_only = 0;  // under a hidden work name alone (a rename killed between its steps)
  int temporaries = 0;  // left by a kill inside a copy
  int work_names = 0;   // entries under the engine's work names, temporaries included
  int malformed_log_lines = 0;
  int cut_log_lines = 0;  // a last line cut short by the kill

  Figures& operator+=(const Figures& o) {
    kills += o.kills;
    finished_first += o.finished_first;
    files_checked += o.files_checked;
    lost += o.lost;
    partial += o.partial;
    duplicated += o.duplicated;
    aside += o.aside;
    hidden_only += o.hidden_only;
    temporaries += o.temporaries;
    work_names += o.work_names;
    malformed_log_lines += o.malformed_log_lines;
    cut_log_lines += o.cut_log_lines;
    return *this;
  }
};

// Extensions and the category of each; ".jpg" and ".mp4" lead to the tmpfs.
struct Kind {
  const char* ext;
  const char* category;
  bool big_ok;  // some files of this kind are several MiB
};
constexpr Kind kKinds[] = {
    {".jpg", "images", true},     {".png", "images", false},   {".mp4", "videos", true},
    {".txt", "documents", false}, {".pdf", "documents", true}, {".mp3", "audio", false},
    {".zip", "archives", false},  {".dat", "others", false},   {".JPG", "images", false},
    {".mkv", "videos", false},    {"", "others", false},
};
const std::set<std::string> kCopiedCategories = {"images", "videos"};

class KillHarness : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    tmpfs_ = std::make_unique<testing::TmpfsMount>(path("other-fs"), 256u << 20);
    if (!tmpfs_->ok()) GTEST_SKIP() << "needs a tmpfs for cross-device moves: " << tmpfs_->why();
    const char* seed_text = std::getenv("QUORVEL_KILL_SEED");
    seed_ = seed_text ? std::strtoull(seed_text, nullptr, 10) : std::random_device{}();
    rng_.seed(seed_);
    fs::create_directories(path("empty"));
    named_temps_ = run_driver({"--no-tmpfile", "organize", path("empty")}, root()).exit_code == 0;
  }
  void TearDown() override {
    tmpfs_.reset();
    TempDirTest::TearDown();
  }

  // A fresh folder for run k: a few hundred files, a few of them several MiB.
  std::vector<Original> lay_out(int k, bool rename_mode) {
    const std::string base = run_base(k);
    const std::string other = tmpfs_->path() + "/run" + std::to_string(k);
    fs::create_directories(base + "/folder");
    std::vector<Original> files;
    if (rename_mode && !link_volume_) {
      fs::create_directories(other + "/sub");
      fs::create_directory_symlink(other + "/sub", base + "/folder/sub");
    } else if (rename_mode) {
      fs::create_directories(base + "/folder/sub");
    } else if (!link_volume_) {
      for (const std::string& c : kCopiedCategories) {
        fs::create_directories(other + "/" + c);
        fs::create_directory_symlink(other + "/" + c, base + "/folder/" + c);
      }
    }
    std::uniform_int_distribution<std::size_t> small(1, 64 << 10);
    std::uniform_int_distribution<std::size_t> big(2 << 20, 6 << 20);
    const int count = link_volume_ ? link_files_ : 300;
    for (int i = 0; i < count; ++i) {
      const Kind& kind = kKinds[i % std::size(kKinds)];
      const bool is_big = kind.big_ok && i % 29 == 0 && !link_volume_;  // a small volume
      Original o;
      o.dir = rename_mode && i % 3 == 0 ? "sub" : "";
      o.name = (rename_mode ? "src_" : "file_") + std::to_string(i) + kind.ext;
      o.category = kind.category;
      const std::string content =
          make_content(static_cast<std::uint64_t>(k) * 1000 + i, is_big ? big(rng_) : small(rng_));
      o.print = fingerprint(content);
      write_file(base + "/folder/" + (o.dir.empty() ? "" : o.dir + "/") + o.name, content);
      files.push_back(std::move(o));
    }
    return files;
  }

  std::string run_base(int k) const {
    return (link_volume_ ? link_volume_->path() : root()) + "/run" + std::to_string(k);
  }

  // Checks the folder of run k against its originals, adding to the figures. Returns the
  // originals found at their source and at their destination both.
  // aside_names receives the names of the originals found under a name put aside.
  // may_end_cut: the log may end inside its last line, which must then be the start of a line
  // as the engine writes them. A kill can cut a write of a few bytes where it crosses a page
  // (the kernel copies, and FUSE without big writes sends, a page at a time); the next run that
  // logs takes such a start back before its first line.
  std::set<std::string> check_folder(int k, const std::vector<Original>& files, bool rename_mode,
                                     Figures& fig, int* temporaries = nullptr,
                                     std::set<std::string>* aside_names = nullptr,
                                     bool may_end_cut = false) {
    const std::string folder = run_base(k) + "/folder";
    std::map<std::string, const Original*> by_place;  // every place an original may be
    std::map<std::uint64_t, const Original*> by_print;
    for (const Original& o : files) {
      const std::string dir = o.dir.empty() ? "" : o.dir + "/";
      if (rename_mode) {
        by_place[dir + o.name] = &o;
        by_place[dir + "dst_" + o.name.substr(4)] = &o;
      } else {
        by_place[o.name] = &o;
        by_place[o.category + "/" + o.name] = &o;
      }
      by_print[o.print] = &o;
    }
    std::map<const Original*, std::vector<std::string>> seen;
    std::map<const Original*, int> put_aside;
    int temps = 0;
    for (const FoundFile& f : census(folder)) {
      const fs::path rel(f.rel);
      if (rel.filename().string().rfind(kTempPrefix, 0) == 0) {
        ++temps;
        ++fig.work_names;
        EXPECT_FALSE(rename_mode) << "a rename left a temporary: " << f.rel;
        EXPECT_TRUE(kCopiedCategories.count(rel.parent_path().string()))
            << "a temporary outside a copied category folder: " << f.rel;
        continue;
      }
      if (rel.filename().string().rfind(kAsidePrefix, 0) == 0) {
        // Killed after the copy took its real name and the source was put aside to be removed,
        // or, on a volume that renames by link, between the steps of a rename.
        ++fig.work_names;
        const auto it = by_print.find(f.print);
        EXPECT_FALSE(rename_mode && !link_volume_) << "a rename put a file aside: " << f.rel;
        if (it == by_print.end()) {
          ++fig.partial;
          ADD_FAILURE() << "run " << k << ": " << f.rel << " is no complete original";
        } else {
          EXPECT_EQ(rel.parent_path(), fs::path(it->second->dir))
              << "put aside outside its folder: " << f.rel;
          EXPECT_EQ(++put_aside[it->second], 1) << f.rel;
          if (aside_names) aside_names->insert(it->second->name);
        }
        continue;
      }
      auto it = by_place.find(f.rel);
      if (it == by_place.end() || it->second->print != f.print) {
        ++fig.partial;
        ADD_FAILURE() << "run " << k << ": " << f.rel << " is no complete original";
        continue;
      }
      seen[it->second].push_back(f.rel);
    }
    std::set<std::string> duplicated;
    for (const Original& o : files) {
      ++fig.files_checked;
      const auto it = seen.find(&o);
      const std::size_t n = it == seen.end() ? 0 : it->second.size();
      if (put_aside.count(&o) && n == 0) {
        // Killed with the file put aside, under a name that records where it goes, before it
        // took its new name (a rename by link: no order of the steps avoids this moment) or
        // while its copy took its name: the next run gives the file its name back.
        ++fig.hidden_only;
      } else if (put_aside.count(&o) && rename_mode) {
        // A second, hidden name of a file that stands under one of its own names.
        ++fig.aside;
        EXPECT_EQ(n, 1u) << "run " << k << ": " << o.name;
      } else if (put_aside.count(&o)) {
        // Put aside beside its complete copy (or a second name of it): the next run finishes
        // the move.
        ++fig.aside;
        EXPECT_TRUE(n == 1 && it->second.front() == o.category + "/" + o.name)
            << "run " << k << ": " << o.name << " was put aside beside itself at its source";
      } else if (n == 0) {
        ++fig.lost;
        ADD_FAILURE() << "run " << k << ": lost " << o.name;
      } else if (n == 2 && !rename_mode) {
        duplicated.insert(o.name);
        ADD_FAILURE() << "run " << k << ": " << o.name << " is at its source and its destination";
      } else if (n != 1) {
        ADD_FAILURE() << "run " << k << ": " << o.name << " is there " << n << " times";
      }
    }
    if (temporaries) *temporaries = temps;
    LogReport log = check_log(run_base(k) + "/operations.log");
    if (may_end_cut && !log.ends_whole && !log.malformed.empty() &&
        is_start_of_log_line(log.malformed.back())) {
      ++fig.cut_log_lines;
      log.malformed.pop_back();
      log.ends_whole = true;
    }
    fig.malformed_log_lines += static_cast<int>(log.malformed.size());
    EXPECT_TRUE(log.malformed.empty()) << "run " << k << ": " << log.malformed.front();
    EXPECT_TRUE(log.ends_whole) << "run " << k << ": the log ends inside a line";
    // Every logged event happened: the file is where the line says.
    std::set<std::string> places;
    for (const auto& [o, where] : seen) places.insert(where.begin(), where.end());
    for (const std::string& m : log.messages) {
      if (rename_mode) {
        const std::size_t arrow = m.find(" -> ");
        const std::string to = m.substr(arrow + 4);
        EXPECT_TRUE(places.count(to) || places.count("sub/" + to)) << m;
      } else {
        const std::string name = m.substr(7, m.find(" -> ") - 7);
        const std::string category = m.substr(m.find(" -> ") + 4);
        EXPECT_TRUE(places.count(category + name)) << m;
      }
    }
    return duplicated;
  }

  // Every other group of organize runs copies through named temporaries, as on a volume that
  // cannot make a file without a name (where the driver can have a seccomp filter).
  std::vector<std::string> driver_args(int k, bool rename_mode) const {
    const std::string folder = run_base(k) + "/folder";
    if (rename_mode) return {"rename", folder, "replace", "src_->dst_", "deep"};
    if (named_temps_ && k / 4 % 2 == 1) return {"--no-tmpfile", "organize", folder};
    return {"organize", folder};
  }

  // One kill after another; rename_every says which runs rename (every fourth, or all).
  void run_kills(int rename_every);

  std::unique_ptr<testing::TmpfsMount> tmpfs_;
  bool named_temps_ = false;
  unsigned long long seed_ = 0;
  std::mt19937_64 rng_;
  // Where the renames run on a volume that renames by hard link; null: renames run beside the
  // organize runs, with a subfolder on the tmpfs.
  std::unique_ptr<testing::LoopMount> loop_;
  std::unique_ptr<testing::NetworkMount> network_;
  struct LinkVolume {
    std::string where;
    const std::string& path() const { return where; }
  };
  std::optional<LinkVolume> link_volume_;
  std::string link_kind_;
  int link_files_ = 300;
};

void KillHarness::run_kills(int rename_every) {
  const int wanted = env_count("QUORVEL_KILLS", 5);
  Figures fig;
  // By mode (organize, rename): what the kills left, and what the follow-up runs left.
  Figures killed_by_mode[2], after_by_mode[2];
  // How long the last whole run of each mode took: kills fall uniformly within it.
  std::chrono::nanoseconds window[2] = {std::chrono::milliseconds(5), std::chrono::milliseconds(5)};
  int k = 0;
  for (; fig.kills < wanted && k < 4 * wanted + 2; ++k) {
    const bool rename_mode = k % rename_every == rename_every - 1;
    const std::vector<Original> files = lay_out(k, rename_mode);
    // The first run of each mode goes whole, to learn how long a run takes.
    std::optional<std::chrono::nanoseconds> kill_after;
    if (k >= rename_every) {
      std::uniform_int_distribution<long long> moment(0, window[rename_mode].count());
      kill_after = std::chrono::nanoseconds(moment(rng_));
    }
    const ChildRun run = run_driver(driver_args(k, rename_mode), run_base(k), kill_after);
    Figures killed;
    if (run.killed) {
      ++killed.kills;
    } else {
      ASSERT_EQ(run.exit_code, 0) << run.output;
      ++killed.finished_first;
      window[rename_mode] = run.took;
    }
    int temps_after_kill = 0;
    std::set<std::string> aside_names;
    std::set<std::string> duplicated =
        check_folder(k, files, rename_mode, killed, &temps_after_kill, &aside_names,
                     /*may_end_cut=*/run.killed);
    killed.duplicated += static_cast<int>(duplicated.size());
    killed.temporaries += temps_after_kill;
    EXPECT_LE(killed.aside + killed.hidden_only, 1) << "one file is in progress at a time";
    EXPECT_LE(temps_after_kill, 1) << "one file is in progress at a time";
    fig += killed;
    killed_by_mode[rename_mode] += killed;

    // A later run over the folder finishes the work: it clears the work names the killed run
    // left, finishes the change of a file found beside its complete copy, gives a file found
    // under one alone its name back, and loses nothing: every file stands once, under one name.
    const ChildRun again = run_driver(driver_args(k, rename_mode), run_base(k));
    ASSERT_EQ(again.exit_code, 0) << again.output;
    const DriverRecord record = parse_record(again.output);
    ASSERT_TRUE(record.parsed) << again.output;
    EXPECT_FALSE(record.thrown) << *record.thrown;
    for (const std::string& e : record.errors) ADD_FAILURE() << "run " << k << ": " << e;
    int temps_after_recovery = 0;
    Figures recovery;
    // Its first line takes back a line the kill cut; a run with nothing to log leaves it.
    EXPECT_TRUE(check_folder(k, files, rename_mode, recovery, &temps_after_recovery, nullptr,
                             /*may_end_cut=*/killed.cut_log_lines > 0 && record.count == 0)
                    .empty());
    EXPECT_EQ(recovery.work_names, 0) << "run " << k << ": the follow-up run left work names";
    EXPECT_EQ(recovery.hidden_only, 0) << "run " << k << ": a file stands under a work name only";
    recovery.temporaries = temps_after_recovery;
    recovery.lost += recovery.hidden_only;
    after_by_mode[rename_mode] += recovery;
    // Now everything is where it belongs.
    for (const Original& o : files) {
      const std::string dir = o.dir.empty() ? "" : o.dir + "/";
      const std::string done =
          rename_mode ? dir + "dst_" + o.name.substr(4) : o.category + "/" + o.name;
      EXPECT_TRUE(fs::exists(run_base(k) + "/folder/" + done)) << "run " << k << ": " << done;
    }
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(run_base(k), ec);
      fs::remove_all(tmpfs_->path() + "/run" + std::to_string(k), ec);
    }
    if (HasFatalFailure()) return;
  }
  Figures after;
  for (int mode = 0; mode < 2; ++mode) {
    const Figures& f = killed_by_mode[mode];
    const Figures& a = after_by_mode[mode];
    after += a;
    if (f.kills + f.finished_first == 0) continue;
    std::printf(
        "kill harness (seed %llu), %s%s: kills done %d, runs that ended before their kill %d, "
        "files checked %ld; after the kills: files lost %d, partial files %d, left complete at "
        "source and destination %d, put aside beside a complete file (or a second hidden name) "
        "%d, under a hidden work name alone %d, temporaries %d, work names %d, malformed log "
        "lines %d, log lines cut %d; after the follow-up runs: files lost %d, partial files %d, "
        "work names %d, malformed log lines %d\n",
        seed_, mode ? "renames on " : "organize runs",
        mode ? (link_volume_ ? link_kind_.c_str() : "tmpfs and the test's folder") : "", f.kills,
        f.finished_first, f.files_checked, f.lost, f.partial, f.duplicated, f.aside, f.hidden_only,
        f.temporaries, f.work_names, f.malformed_log_lines, f.cut_log_lines, a.lost, a.partial,
        a.work_names, a.malformed_log_lines);
  }
  RecordProperty("kills", fig.kills);
  RecordProperty("files_checked", static_cast<int>(fig.files_checked));
  RecordProperty("files_lost", fig.lost + after.lost);
  RecordProperty("work_names_left", after.work_names);
  EXPECT_EQ(fig.kills, wanted) << "the runs kept ending before their kill";
  EXPECT_EQ(fig.lost, 0);
  EXPECT_EQ(fig.partial, 0);
  EXPECT_EQ(after.lost, 0);
  EXPECT_EQ(after.partial, 0);
  EXPECT_EQ(after.work_names, 0);
}

// Organize runs (their images and videos copied across to the tmpfs) and renames, three for one.
TEST_F(KillHarness, NothingIsLostWhenARunIsKilledAtAnyMoment) { run_kills(4); }

// Renames and moves on a volume without the no-replace rename but with hard links, where each
// puts its file aside under a name that records where it goes, links it to its new name (or
// into its category folder) and removes the hidden name.
class LinkVolumeKillHarness : public KillHarness {
 protected:
  void SetUp() override {
    KillHarness::SetUp();
    if (IsSkipped()) return;
    const char* kind = std::getenv("QUORVEL_LINK_VOLUME");
    link_kind_ = kind ? kind : "ntfs";
    if (link_kind_ == "ntfs") {
      loop_ = std::make_unique<testing::LoopMount>("ntfs", path("link.img"), path("link"));
      if (!loop_->ok()) GTEST_SKIP() << "needs an NTFS volume through ntfs-3g: " << loop_->why();
      link_volume_ = LinkVolume{loop_->path()};
    } else if (link_kind_ == "sshfs") {
      network_ = std::make_unique<testing::NetworkMount>("sshfs", path("server/work"),
                                                         path("server/files"), path("link"));
      if (!network_->ok()) GTEST_SKIP() << "needs an sshfs mount: " << network_->why();
      link_volume_ = LinkVolume{network_->path()};
    } else {
      FAIL() << "QUORVEL_LINK_VOLUME is ntfs or sshfs, not " << link_kind_;
    }
    // Fewer files over the network: each rename there is a few round trips.
    link_files_ = link_kind_ == "sshfs" ? 60 : 300;
  }
  void TearDown() override {
    network_.reset();
    loop_.reset();
    KillHarness::TearDown();
  }
};

// Renames and organize runs, one for one; the organize runs move within the volume, by link.
TEST_F(LinkVolumeKillHarness, EveryFileStandsOnceWhenARenameOrAMoveIsKilled) { run_kills(2); }

}  // namespace
}  // namespace quorvel::reliability
