// Races: two to four runs at once over one folder, on several folders at a time so that the
// runs also contend for the processors. The runs of a round are threads on one engine object,
// or, every other round, processes of their own. Whatever the interleaving, no file is lost or
// replaced, the counts agree with the log and with the disk, and every log line is whole. The
// images and videos folders lead to a tmpfs, so organize runs copy while the other runs rename.
//
// QUORVEL_RACE_ROUNDS sets the rounds of each scenario (default 5), QUORVEL_RACE_FOLDERS the
// folders raced on at once in each round (default 3).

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
    // Renames that give the files the names they already carry, or each other's, while two
    // organize runs copy them away: a source renamed and replaced between its copy and its
    // removal.
    {"two sequence renames against two organize runs",
     {{true, "", ""}, {false, "sequence", "Trip"}, {true, "", ""}, {false, "sequence", "Trip"}},
     "Trip_"},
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
    tmpfs_ = std::make_unique<testing::TmpfsMount>(path("other-fs"), 512u << 20);
  }
  void TearDown() override {
    tmpfs_.reset();
    TempDirTest::TearDown();
  }
  // Failures recorded by the test so far.
  static int failures_so_far() {
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  }

  // Lays out folder: files with unique contents, so each can be traced wherever it ends.
  // Returns the name of each content.
  std::map<std::uint64_t, std::string> lay_out(const std::string& folder, const char* prefix,
                                               std::uint64_t key) {
    fs::create_directories(folder);
    if (tmpfs_->ok()) {
      for (const char* c : {"images", "videos"}) {
        const std::string other = tmpfs_->path() + "/" + folder + "/" + c;
        fs::create_directories(other);
        fs::create_directory_symlink(other, folder + "/" + c);
      }
    }
    std::map<std::uint64_t, std::string> originals;
    for (int i = 0; i < kCount; ++i) {
      char number[16];
      std::snprintf(number, sizeof number, "%03d", i + 1);
      const std::string name = prefix + std::string(number) + kExts[i % 8];
      const std::string content = make_content(key * 1000 + i, i % 17 == 0 ? 1 << 20 : 2000);
      write_file(folder + "/" + name, content);
      originals[fingerprint(content)] = name;
    }
    return originals;
  }

  // One run, on this thread or in a process of its own.
  RunResult run_one(FileManager& fm, const RunOf& run, const std::string& folder, bool in_process) {
    if (in_process) {
      const ChildRun child = run_driver(
          run.organize ? std::vector<std::string>{"organize", folder}
                       : std::vector<std::string>{"rename", folder, run.pattern, run.replacement},
          root());
      const DriverRecord r = parse_record(child.output);
      EXPECT_TRUE(child.exit_code == 0 && r.parsed && !r.thrown) << child.output;
      return {r.count, r.errors};
    }
    if (run.organize) {
      OrganizeResult r = fm.organize_files(folder);
      return {r.moved, std::move(r.errors)};
    }
    RenameResult r = fm.bulk_rename(folder, run.pattern, run.replacement);
    return {r.success, std::move(r.errors)};
  }

  // Checks one folder after its runs. Adds to the figures; returns the moves and renames that
  // the runs counted, for the check against the log.
  std::pair<int, int> check_folder(const Scenario& scenario, const std::string& folder,
                                   const std::map<std::uint64_t, std::string>& originals,
                                   const std::vector<RunResult>& results, int round) {
    // Every content is there once; more than once only where an organize run copied a file
    // that a rename took away from under it, and said so.
    std::map<std::uint64_t, std::vector<std::string>> found;
    int in_categories = 0;
    for (const FoundFile& f : census(folder)) {
      const std::string name = fs::path(f.rel).filename().string();
      EXPECT_NE(name.rfind(".quorvel-move-", 0), 0u) << "a temporary was left behind: " << f.rel;
      EXPECT_NE(name.rfind(".quorvel-remove-", 0), 0u) << "a file was left aside: " << f.rel;
      EXPECT_TRUE(originals.count(f.print)) << f.rel << " is no complete original";
      found[f.print].push_back(f.rel);
      in_categories += f.rel.find('/') != std::string::npos;
    }
    int moved = 0, renamed = 0;
    std::set<std::string> organize_errors;
    // The other run's doing, in the words of the system or of the move that saw its source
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
    // An organize run copied a file, and a rename took the source's name away before the
    // source was removed: the copy stays, the renamed source too, and the copy has its "Failed
    // to move" entry. With two organize runs that can happen to one file twice.
    const long organize_runs = std::count_if(scenario.runs.begin(), scenario.runs.end(),
                                             [](const RunOf& r) { return r.organize; });
    int copies_left = 0;
    for (const auto& [print, name] : originals) {
      ++files_checked_;
      const std::vector<std::string>& where = found[print];
      if (where.empty()) {
        ++lost_;
        ADD_FAILURE() << folder << ", round " << round << ": lost " << name;
        continue;
      }
      EXPECT_LE(where.size(), static_cast<std::size_t>(1 + organize_runs)) << name;
      const int extra = static_cast<int>(where.size()) - 1;
      copies_left += extra;
      const long explained = std::count_if(where.begin(), where.end(), [&](const std::string& w) {
        if (w.find('/') == std::string::npos) return false;
        const std::string head = "Failed to move " + fs::path(w).filename().string() + ": ";
        return std::any_of(organize_errors.begin(), organize_errors.end(),
                           [&](const std::string& e) { return e.rfind(head, 0) == 0; });
      });
      EXPECT_GE(explained, extra) << name << " is in " << where.size()
                                  << " places, with too few entries for its copies";
    }
    EXPECT_EQ(in_categories, moved + copies_left);
    copies_left_ += copies_left;

    if (std::string(scenario.label) == "rename against rename, disjoint targets") {
      // Exactly one run renamed each file; each run's count is the number of its names.
      for (std::size_t t = 0; t < results.size(); ++t) {
        const std::string to = std::string(scenario.runs[t].replacement).substr(4);
        int with_prefix = 0;
        for (const auto& [print, where] : found) with_prefix += where.front().rfind(to, 0) == 0;
        EXPECT_EQ(results[t].count, with_prefix) << to;
      }
      EXPECT_EQ(renamed, kCount);
    }
    return {moved, renamed};
  }

  static constexpr int kCount = 120;
  std::unique_ptr<testing::TmpfsMount> tmpfs_;
  long files_checked_ = 0, lost_ = 0, copies_left_ = 0;
};

TEST_F(Races, NoFileLostOrReplacedAndEveryCountAgrees) {
  const int rounds = env_count("QUORVEL_RACE_ROUNDS", 5);
  const int folders = env_count("QUORVEL_RACE_FOLDERS", 3);
  FileManager fm;  // one engine object for every threaded run of every round
  for (const Scenario& scenario : kScenarios) {
    SCOPED_TRACE(scenario.label);
    const int index = static_cast<int>(&scenario - kScenarios);
    for (int round = 0; round < rounds; ++round) {
      const bool in_process = round % 2 == 1;
      const int parts_before = failures_so_far();
      std::vector<std::string> names;
      std::vector<std::map<std::uint64_t, std::string>> originals;
      for (int f = 0; f < folders; ++f) {
        names.push_back("r" + std::to_string(round) + "-" + std::to_string(index) + "-" +
                        std::to_string(f));
        originals.push_back(lay_out(names.back(), scenario.prefix,
                                    static_cast<std::uint64_t>(round) * folders + f));
      }

      // Every run of every folder starts at once.
      const std::size_t per_folder = scenario.runs.size();
      std::vector<std::vector<RunResult>> results(folders, std::vector<RunResult>(per_folder));
      std::latch start(static_cast<std::ptrdiff_t>(per_folder * folders));
      std::vector<std::thread> threads;
      for (int f = 0; f < folders; ++f) {
        for (std::size_t t = 0; t < per_folder; ++t) {
          threads.emplace_back([&, f, t] {
            start.arrive_and_wait();
            results[f][t] = run_one(fm, scenario.runs[t], names[f], in_process);
          });
        }
      }
      for (std::thread& t : threads) t.join();

      int moved = 0, renamed = 0;
      for (int f = 0; f < folders; ++f) {
        SCOPED_TRACE(names[f] + (in_process ? " (processes)" : " (threads)"));
        const auto [m, r] = check_folder(scenario, names[f], originals[f], results[f], round);
        moved += m;
        renamed += r;
      }
      // The log is shared by every run of the round: each line whole, one per counted event.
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
      // A round that failed keeps its folders for a look; the tmpfs is emptied in any case.
      for (const std::string& folder : names) {
        if (failures_so_far() == parts_before) fs::remove_all(folder);
        if (tmpfs_->ok()) fs::remove_all(tmpfs_->path() + "/" + folder);
      }
    }
  }
  std::printf(
      "races: %d rounds of %zu scenarios on %d folders at once, threads and processes in turn, "
      "files checked %ld, files lost %ld, complete copies left beside a source that was renamed "
      "meanwhile %ld\n",
      rounds, std::size(kScenarios), folders, files_checked_, lost_, copies_left_);
  EXPECT_EQ(lost_, 0);
}

}  // namespace
}  // namespace quorvel::reliability
