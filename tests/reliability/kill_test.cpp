// Kill at any moment: an organize or bulk rename run in a child process is sent SIGKILL at a
// random moment, and the folder must still hold every file, complete, exactly once. Two of the
// category folders lead to a tmpfs, so those moves take the copy path and a kill can land in
// the middle of a copy.
//
// QUORVEL_KILLS sets the number of kills (default 5); QUORVEL_KILL_SEED fixes the random moments.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/reliability/harness.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel::reliability {
namespace {

constexpr std::string_view kTempPrefix = ".quorvel-move-";
constexpr std::string_view kAsidePrefix = ".quorvel-remove-";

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
  int temporaries = 0;  // left by a kill inside a copy
  int malformed_log_lines = 0;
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
    if (rename_mode) {
      fs::create_directories(other + "/sub");
      fs::create_directory_symlink(other + "/sub", base + "/folder/sub");
    } else {
      for (const std::string& c : kCopiedCategories) {
        fs::create_directories(other + "/" + c);
        fs::create_directory_symlink(other + "/" + c, base + "/folder/" + c);
      }
    }
    std::uniform_int_distribution<std::size_t> small(1, 64 << 10);
    std::uniform_int_distribution<std::size_t> big(2 << 20, 6 << 20);
    const int count = 300;
    for (int i = 0; i < count; ++i) {
      const Kind& kind = kKinds[i % std::size(kKinds)];
      const bool is_big = kind.big_ok && i % 29 == 0;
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

  std::string run_base(int k) const { return path("run" + std::to_string(k)); }

  // Checks the folder of run k against its originals, adding to the figures. Returns the
  // originals found at their source and at their destination both.
  std::set<std::string> check_folder(int k, const std::vector<Original>& files, bool rename_mode,
                                     Figures& fig, int* temporaries = nullptr) {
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
    std::set<const Original*> put_aside;
    int temps = 0;
    for (const FoundFile& f : census(folder)) {
      const fs::path rel(f.rel);
      if (rel.filename().string().rfind(kTempPrefix, 0) == 0) {
        ++temps;
        EXPECT_FALSE(rename_mode) << "a rename left a temporary: " << f.rel;
        EXPECT_TRUE(kCopiedCategories.count(rel.parent_path().string()))
            << "a temporary outside a copied category folder: " << f.rel;
        continue;
      }
      if (rel.filename().string().rfind(kAsidePrefix, 0) == 0) {
        // Killed after the copy took its real name and the source was put aside to be removed.
        const auto it = by_print.find(f.print);
        EXPECT_FALSE(rename_mode) << "a rename put a file aside: " << f.rel;
        EXPECT_EQ(rel.parent_path(), fs::path()) << "put aside outside its folder: " << f.rel;
        if (it == by_print.end()) {
          ++fig.partial;
          ADD_FAILURE() << "run " << k << ": " << f.rel << " is no complete original";
        } else {
          EXPECT_TRUE(put_aside.insert(it->second).second) << f.rel;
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
      if (put_aside.count(&o)) {
        // Only a file already complete at its destination is put aside.
        ++fig.aside;
        EXPECT_TRUE(n == 1 && it->second.front() == o.category + "/" + o.name)
            << "run " << k << ": " << o.name << " was put aside before it was in place";
      } else if (n == 0) {
        ++fig.lost;
        ADD_FAILURE() << "run " << k << ": lost " << o.name;
      } else if (n == 2 && !rename_mode) {
        // A kill after the copy took its real name and before the source was removed: both
        // complete. Nothing is lost; a later run reports "Target exists" for it.
        duplicated.insert(o.name);
      } else if (n != 1) {
        ADD_FAILURE() << "run " << k << ": " << o.name << " is there " << n << " times";
      }
    }
    if (temporaries) *temporaries = temps;
    const LogReport log = check_log(run_base(k) + "/operations.log");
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

  std::vector<std::string> driver_args(int k, bool rename_mode) const {
    const std::string folder = run_base(k) + "/folder";
    if (rename_mode) return {"rename", folder, "replace", "src_->dst_", "deep"};
    return {"organize", folder};
  }

  std::unique_ptr<testing::TmpfsMount> tmpfs_;
  unsigned long long seed_ = 0;
  std::mt19937_64 rng_;
};

TEST_F(KillHarness, NothingIsLostWhenARunIsKilledAtAnyMoment) {
  const int wanted = env_count("QUORVEL_KILLS", 5);
  Figures fig;
  // How long the last whole run of each mode took: kills fall uniformly within it.
  std::chrono::nanoseconds window[2] = {std::chrono::milliseconds(5), std::chrono::milliseconds(5)};
  int k = 0;
  for (; fig.kills < wanted && k < 4 * wanted + 2; ++k) {
    const bool rename_mode = k % 4 == 3;  // three organize runs for one rename run
    const std::vector<Original> files = lay_out(k, rename_mode);
    // The first run of each mode goes whole, to learn how long a run takes.
    std::optional<std::chrono::nanoseconds> kill_after;
    if (k >= 4) {
      std::uniform_int_distribution<long long> moment(0, window[rename_mode].count());
      kill_after = std::chrono::nanoseconds(moment(rng_));
    }
    const ChildRun run = run_driver(driver_args(k, rename_mode), run_base(k), kill_after);
    if (run.killed) {
      ++fig.kills;
    } else {
      ASSERT_EQ(run.exit_code, 0) << run.output;
      ++fig.finished_first;
      window[rename_mode] = run.took;
    }
    int temps_after_kill = 0;
    const int aside_before = fig.aside;
    const std::set<std::string> duplicated =
        check_folder(k, files, rename_mode, fig, &temps_after_kill);
    fig.duplicated += static_cast<int>(duplicated.size());
    fig.temporaries += temps_after_kill;
    EXPECT_LE(temps_after_kill + fig.aside - aside_before, 1)
        << "one file is in progress at a time";

    // A later run over the folder finishes the work, and neither trips on the temporary nor
    // loses anything.
    const ChildRun again = run_driver(driver_args(k, rename_mode), run_base(k));
    ASSERT_EQ(again.exit_code, 0) << again.output;
    const DriverRecord record = parse_record(again.output);
    ASSERT_TRUE(record.parsed) << again.output;
    EXPECT_FALSE(record.thrown) << *record.thrown;
    for (const std::string& e : record.errors) {
      const std::string name = e.substr(e.find('/') + 1);
      EXPECT_TRUE(e.rfind("Target exists: ", 0) == 0 && duplicated.count(name))
          << "run " << k << ": " << e;
    }
    int temps_after_recovery = 0;
    Figures recovery;
    EXPECT_EQ(check_folder(k, files, rename_mode, recovery, &temps_after_recovery), duplicated);
    EXPECT_EQ(temps_after_recovery, temps_after_kill);
    EXPECT_EQ(recovery.aside, fig.aside - aside_before) << "a later run took up a file put aside";
    fig.lost += recovery.lost;
    fig.partial += recovery.partial;
    fig.malformed_log_lines += recovery.malformed_log_lines;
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
  std::printf(
      "kill harness (seed %llu): kills done %d, runs that ended before their kill %d, files "
      "checked %ld, files lost %d, partial files %d, left complete at source and destination %d, "
      "left complete at destination and put aside beside the source %d, temporaries left by a "
      "killed copy %d, malformed log lines %d\n",
      seed_, fig.kills, fig.finished_first, fig.files_checked, fig.lost, fig.partial,
      fig.duplicated, fig.aside, fig.temporaries, fig.malformed_log_lines);
  RecordProperty("kills", fig.kills);
  RecordProperty("files_checked", static_cast<int>(fig.files_checked));
  RecordProperty("files_lost", fig.lost);
  EXPECT_EQ(fig.kills, wanted) << "the runs kept ending before their kill";
  EXPECT_EQ(fig.lost, 0);
  EXPECT_EQ(fig.partial, 0);
}

}  // namespace
}  // namespace quorvel::reliability
