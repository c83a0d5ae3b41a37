// Races: two to four runs at once on one engine object over one folder. Whatever the
// interleaving, no file is lost or replaced, the counts agree with the log and with the disk,
// and every log line is whole. The images and videos folders lead to a tmpfs, so organize runs
// copy while the other runs rename.
//
// QUORVEL_RACE_ROUNDS sets the rounds of each scenario (default 5).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <latch>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/file_manager.h"
#include "tests/reliability/harness.h"
#include "tests/support/system.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel::reliability {
namespace {

struct RunOf {
  bool organize;
  const char* pattern;
  const char* replacement;
};

struct Scenario {
  const char* label;
  std::vector<RunOf> runs;
  const char* prefix;  // of the files laid out
};

const Scenario kScenarios[] = {
    {"rename against rename, disjoint targets",
     {{false, "replace", "a_->b_"}, {false, "replace", "a_->c_"}, {false, "replace", "a_->d_"}},
     "a_"},
    {"rename against rename, colliding targets",
     {{false, "sequence", "Trip"},
      {false, "sequence", "Trip"},
      {false, "replace", "Trip_0->Trip_1"}},
     "Trip_"},
    {"rename against organize", {{false, "replace", "a_->b_"}, {true, "", ""}}, "a_"},
    {"sequence rename against organize",
     {{false, "sequence", "Trip"}, {true, "", ""}, {false, "sequence", "Trip"}},
     "Trip_"},
    {"organize against organize",
     {{true, "", ""}, {true, "", ""}, {true, "", ""}, {true, "", ""}},
     "a_"},
};

constexpr const char* kExts[] = {".jpg", ".txt", ".mp4", ".pdf", ".zip", ".mp3", ".bin", ".png"};

struct RunResult {
  int count = 0;
  std::vector<std::string> errors;
};

class Races : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    tmpfs_ = std::make_unique<testing::TmpfsMount>(path("other-fs"), 128u << 20);
  }
  void TearDown() override {
    tmpfs_.reset();
    TempDirTest::TearDown();
  }
  // Failures recorded by the test so far.
  static int failures_so_far() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }
  std::unique_ptr<testing::TmpfsMount> tmpfs_;
};

TEST_F(Races, NoFileLostOrReplacedAndEveryCountAgrees) {
  const int rounds = env_count("QUORVEL_RACE_ROUNDS", 5);
  long files_checked = 0, lost = 0, left_twice = 0;
  FileManager fm;  // one engine object for every run of every round
  for (const Scenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.label);
    for (int round = 0; round < rounds; ++round) {
      const std::string folder =
          "r" + std::to_string(round) + "-" + std::to_string(&scenario - kScenarios);
      const int parts_before = failures_so_far();
      fs::create_directories(folder);
      if (tmpfs_->ok()) {
        for (const char* c : {"images", "videos"}) {
          const std::string other = tmpfs_->path() + "/" + folder + "/" + c;
          fs::create_directories(other);
          fs::create_directory_symlink(other, folder + "/" + c);
        }
      }
      // Contents are unique, so each file can be traced wherever it ends.
      std::map<std::uint64_t, std::string> originals;
      const int count = 120;
      for (int i = 0; i < count; ++i) {
        char number[16];
        std::snprintf(number, sizeof number, "%03d", i + 1);
        const std::string name = scenario.prefix + std::string(number) + kExts[i % 8];
        const std::string content = make_content(static_cast<std::uint64_t>(round) * 100000 + i,
                                                 i % 17 == 0 ? 1 << 20 : 2000);
        write_file(folder + "/" + name, content);
        originals[fingerprint(content)] = name;
      }

      std::vector<RunResult> results(scenario.runs.size());
      std::latch start(static_cast<std::ptrdiff_t>(scenario.runs.size()));
      std::vector<std::thread> threads;
      for (std::size_t t = 0; t < scenario.runs.size(); ++t) {
        threads.emplace_back([&, t] {
          const RunOf& run = scenario.runs[t];
          start.arrive_and_wait();
          if (run.organize) {
            OrganizeResult r = fm.organize_files(folder);
            results[t] = {r.moved, std::move(r.errors)};
          } else {
            RenameResult r = fm.bulk_rename(folder, run.pattern, run.replacement);
            results[t] = {r.success, std::move(r.errors)};
          }
        });
      }
      for (std::thread& t : threads) t.join();

      // Every content is there once; twice only where an organize run copied a file that a
      // rename took away from under it, and said so.
      std::map<std::uint64_t, std::vector<std::string>> found;
      int in_categories = 0;
      for (const FoundFile& f : census(folder)) {
        EXPECT_NE(fs::path(f.rel).filename().string().rfind(".quorvel-move-", 0), 0u)
            << "a temporary was left behind: " << f.rel;
        EXPECT_TRUE(originals.count(f.print)) << f.rel << " is no complete original";
        found[f.print].push_back(f.rel);
        in_categories += f.rel.find('/') != std::string::npos;
      }
      int moved = 0, renamed = 0;
      std::set<std::string> organize_errors;
      // The other run's doing, in the words of the system or of the copy that saw its source
      // change under it.
      static const std::regex kEntry(
          "Target exists: .+|"
          "Failed to (rename|move) [^:]+: \\[Errno (2|17)\\] (No such file or directory|File "
          "exists): '[^']+'( -> '[^']+')?|"
          "Failed to move [^:]+: '[^']+' [^\\[]+");
      for (std::size_t t = 0; t < results.size(); ++t) {
        (scenario.runs[t].organize ? moved : renamed) += results[t].count;
        for (const std::string& e : results[t].errors) {
          EXPECT_TRUE(std::regex_match(e, kEntry)) << e;
          if (scenario.runs[t].organize) organize_errors.insert(e);
        }
      }
      int twice = 0;
      for (const auto& [print, name] : originals) {
        ++files_checked;
        const std::vector<std::string>& where = found[print];
        if (where.empty()) {
          ++lost;
          ADD_FAILURE() << "round " << round << ": lost " << name;
        }
        EXPECT_LE(where.size(), 2u) << name;
        if (where.size() != 2) continue;
        // An organize run copied the file, and a rename took the source's name away before
        // the source was removed: the copy stays, the renamed source too, and the file has
        // its "Failed to move" entry.
        ++twice;
        const auto copied = std::find_if(where.begin(), where.end(), [](const std::string& w) {
          return w.find('/') != std::string::npos;
        });
        ASSERT_NE(copied, where.end()) << name;
        const std::string n = fs::path(*copied).filename().string();
        const std::string head = "Failed to move " + n + ": ";
        EXPECT_TRUE(std::any_of(organize_errors.begin(), organize_errors.end(),
                                [&](const std::string& e) { return e.rfind(head, 0) == 0; }))
            << *copied;
      }
      EXPECT_EQ(in_categories, moved + twice);
      left_twice += twice;

      const LogReport log = check_log("operations.log");
      EXPECT_TRUE(log.malformed.empty()) << log.malformed.front();
      EXPECT_TRUE(log.ends_whole);
      int renamed_lines = 0, moved_lines = 0;
      for (const std::string& m : log.messages) {
        renamed_lines += m.rfind("Renamed: ", 0) == 0;
        moved_lines += m.rfind("Moved: ", 0) == 0;
      }
      EXPECT_EQ(renamed_lines, renamed);
      EXPECT_EQ(moved_lines, moved);
      fs::remove("operations.log");
      // A round that failed keeps its folder for a look; the tmpfs is emptied in any case.
      if (failures_so_far() == parts_before) fs::remove_all(folder);
      if (tmpfs_->ok()) fs::remove_all(tmpfs_->path() + "/" + folder);

      if (std::string(scenario.label) == "rename against rename, disjoint targets") {
        // Exactly one run renamed each file; each run's count is the number of its names.
        for (std::size_t t = 0; t < results.size(); ++t) {
          const std::string to = std::string(scenario.runs[t].replacement).substr(4);
          int with_prefix = 0;
          for (const auto& [print, where] : found) with_prefix += where.front().rfind(to, 0) == 0;
          EXPECT_EQ(results[t].count, with_prefix) << to;
        }
        EXPECT_EQ(renamed, count);
      }
    }
  }
  std::printf(
      "races: %d rounds of %zu scenarios, files checked %ld, files lost %ld, left "
      "complete in two places after a failed removal %ld\n",
      rounds, std::size(kScenarios), files_checked, lost, left_twice);
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace quorvel::reliability
