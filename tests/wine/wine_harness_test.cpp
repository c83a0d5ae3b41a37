// The kill and race harness for the Windows form, run on the Linux host: it starts the Windows
// driver (quorvel_windows_driver.exe) under Wine, sends SIGKILL to the process that runs the
// .exe at random moments, or starts two and three of them at once over one folder, and then
// looks at the folder from Linux. Some category folders lead to a folder on another volume
// (the tmpfs behind Wine's drive Q:), so those moves copy, and a kill can land in a copy.
//
// What it counts: files lost (under no visible name), partial (a visible name whose content is
// no complete original), in two places, work names (".quorvel-move-*", ".quorvel-remove-*")
// after a follow-up run, and files reported done by two runs (the same log line twice).
//
// scripts/windows/run-tests.sh builds and runs it. Its environment:
//   QUORVEL_WINE_DRIVER       the driver .exe (Linux path)            required, else skip
//   QUORVEL_WINE              the Wine loader (default /usr/lib/wine/wine64)
//   QUORVEL_WINE_OTHER_DIR    a folder on another volume, behind a drive letter  else skip
//   QUORVEL_WINE_KILLS        kills (default 10)
//   QUORVEL_WINE_RACE_ROUNDS  rounds of each race scenario (default 5)
//   QUORVEL_WINE_SEED         fixes the random moments and sizes
// WINEPREFIX and the rest of the environment pass on to Wine.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "tests/support/census.h"
#include "tests/support/child_process.h"

namespace fs = std::filesystem;

namespace {

using quorvel::testing::census;
using quorvel::testing::ChildRun;
using quorvel::testing::fingerprint;
using quorvel::testing::FoundFile;
using quorvel::testing::make_content;
using quorvel::testing::PipedChild;
using quorvel::testing::read_file;
using quorvel::testing::write_file;

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}
int env_count(const char* name, int fallback) {
  const int n = std::atoi(env_or(name, "").c_str());
  return n > 0 ? n : fallback;
}

bool is_work_name(const std::string& name) {
  return name.starts_with(".quorvel-move-") || name.starts_with(".quorvel-remove-");
}

// The path as Wine names it: drive Z: is the root of the Linux file system.
std::string wine_path(const fs::path& p) {
  std::string out = "Z:" + p.string();
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

struct Record {
  bool parsed = false;
  int count = -1;
  std::vector<std::string> errors;
};
Record parse_record(const std::string& output) {
  Record r;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a Windows program's line end
    if (line.starts_with("count ")) {
      r.count = std::atoi(line.c_str() + 6);
      r.parsed = true;
    } else if (line.starts_with("error: ")) {
      r.errors.push_back(line.substr(7));
    } else {
      r.parsed = false;
      break;
    }
  }
  return r;
}

// Starts the driver under Wine in cwd, its output coming here through a pipe.
PipedChild start_driver(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> argv = {env_or("QUORVEL_WINE", "/usr/lib/wine/wine64"),
                                   env_or("QUORVEL_WINE_DRIVER", "")};
  argv.insert(argv.end(), args.begin(), args.end());
  return quorvel::testing::start_piped(argv, {.cwd = cwd.string()});
}

// One driver run; with kill_after, SIGKILL goes to the process that runs the .exe that long
// after its start, unless it ended first.
ChildRun run_driver(const std::vector<std::string>& args, const fs::path& cwd,
                    std::optional<std::chrono::nanoseconds> kill_after = std::nullopt) {
  return quorvel::testing::finish_piped(start_driver(args, cwd), kill_after);
}

// The log's messages, time stamps cut off.
std::vector<std::string> log_messages(const fs::path& log) {
  std::vector<std::string> out;
  std::istringstream lines(fs::exists(log) ? read_file(log) : "");
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(": ");
    out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
  }
  return out;
}

// Extensions, and whether their category folder lies on the other volume.
struct Kind {
  const char* ext;
  const char* category;
};
constexpr Kind kKinds[] = {
    {".jpg", "images"}, {".mp4", "videos"},   {".txt", "documents"}, {".mp3", "audio"},
    {".png", "images"}, {".zip", "archives"}, {".dat", "others"},    {".mkv", "videos"},
};
const std::set<std::string> kOtherVolume = {"images", "videos", "audio", "archives"};

struct Original {
  std::string name;
  std::string category;
  std::uint64_t print;
};

class WineHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env_or("QUORVEL_WINE_DRIVER", "").empty())
      GTEST_SKIP() << "QUORVEL_WINE_DRIVER names no driver .exe";
    other_ = env_or("QUORVEL_WINE_OTHER_DIR", "");
    if (other_.empty() || !fs::is_directory(other_))
      GTEST_SKIP() << "QUORVEL_WINE_OTHER_DIR names no folder on another volume";
    char pattern[] = "/tmp/quorvel-wine-harness.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    const std::string seed = env_or("QUORVEL_WINE_SEED", "");
    seed_ = seed.empty() ? std::random_device{}() : std::strtoull(seed.c_str(), nullptr, 10);
    rng_.seed(seed_);
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty() && !HasFailure()) fs::remove_all(root_, ec);
  }

  // A fresh folder base/folder with count files; the categories of kOtherVolume lead to the
  // other volume. max_size bounds the largest files.
  std::vector<Original> lay_out(const fs::path& base, int count, std::size_t max_size,
                                const char* prefix) {
    const fs::path folder = base / "folder";
    fs::create_directories(folder);
    const fs::path away = other_ / base.filename();
    for (const std::string& c : kOtherVolume) {
      fs::create_directories(away / c);
      fs::create_directory_symlink(away / c, folder / c);
    }
    std::uniform_int_distribution<std::size_t> small(1, 64 << 10), big(1 << 20, max_size);
    std::vector<Original> files;
    for (int i = 0; i < count; ++i) {
      const Kind& kind = kKinds[i % std::size(kKinds)];
      char number[8];
      std::snprintf(number, sizeof number, "%03d", i + 1);
      const std::string content = make_content(++key_, i % 7 == 0 ? big(rng_) : small(rng_));
      files.push_back(
          {prefix + std::string(number) + kind.ext, kind.category, fingerprint(content)});
      write_file(folder / files.back().name, content);
    }
    return files;
  }
  void drop(const fs::path& base) {
    std::error_code ec;
    fs::remove_all(other_ / base.filename(), ec);
    if (!HasFailure()) fs::remove_all(base, ec);
  }

  fs::path root_, other_;
  unsigned long long seed_ = 0;
  std::mt19937_64 rng_;
  std::uint64_t key_ = 0;
};

struct Census {
  int lost = 0, partial = 0, two_places = 0, work_names = 0;
  std::set<std::string> duplicated;  // names complete at source and destination
};

// Where each original stands in folder, for organize: at its name or in its category folder.
Census look_at(const fs::path& folder, const std::vector<Original>& files) {
  Census c;
  std::map<std::string, const Original*> places;
  for (const Original& o : files) {
    places[o.name] = &o;
    places[o.category + "/" + o.name] = &o;
  }
  std::map<const Original*, int> seen;
  for (const FoundFile& f : census(folder)) {
    if (is_work_name(fs::path(f.rel).filename().string())) {
      ++c.work_names;
      ADD_FAILURE() << "a work name is left: " << f.rel << ", " << fs::file_size(folder / f.rel)
                    << " bytes";
      continue;
    }
    const auto it = places.find(f.rel);
    if (it == places.end() || it->second->print != f.print) {
      ++c.partial;
      ADD_FAILURE() << f.rel << " is no complete original";
      continue;
    }
    ++seen[it->second];
  }
  for (const Original& o : files) {
    const int n = seen[&o];
    if (n == 0) {
      ++c.lost;
      ADD_FAILURE() << "lost: " << o.name;
    } else if (n > 1) {
      ++c.two_places;
      c.duplicated.insert(o.name);
    }
  }
  return c;
}

// The same log line more than once: an event that two runs reported as their own.
int reported_twice(const std::vector<std::string>& messages) {
  std::map<std::string, int> n;
  for (const std::string& m : messages) ++n[m];
  int twice = 0;
  for (const auto& [m, k] : n) {
    if (k > 1) {
      twice += k - 1;
      ADD_FAILURE() << "reported by " << k << " runs: " << m;
    }
  }
  return twice;
}

TEST_F(WineHarness, KilledOrganizeLeavesNoWorkFileAndLosesNothing) {
  const int wanted = env_count("QUORVEL_WINE_KILLS", 10);
  int kills = 0, ended_first = 0, lost = 0, partial = 0, duplicated = 0, work_names = 0,
      temps_at_kill = 0;
  std::chrono::nanoseconds window = std::chrono::milliseconds(400);
  for (int k = 0; kills < wanted && k < 3 * wanted + 1; ++k) {
    const fs::path base = root_ / ("kill" + std::to_string(k));
    const std::vector<Original> files = lay_out(base, 40, 6 << 20, "file_");
    const std::vector<std::string> args = {"organize", wine_path(base / "folder")};
    std::optional<std::chrono::nanoseconds> kill_after;
    // The first run goes whole, to learn how long a run takes; kills fall within that.
    if (k > 0)
      kill_after = std::chrono::nanoseconds(
          std::uniform_int_distribution<long long>(0, window.count())(rng_));
    const ChildRun run = run_driver(args, base, kill_after);
    if (run.killed) {
      ++kills;
    } else {
      ASSERT_EQ(run.exit_code, 0) << run.output;
      ++ended_first;
      window = run.took;
    }
    for (const FoundFile& f : census(base / "folder"))
      temps_at_kill += is_work_name(fs::path(f.rel).filename().string());

    // The follow-up run finishes the work: a source put aside beside its complete copy is
    // removed and its move logged, one put aside alone gets its name back and is moved, so that
    // every file stands once, in its category folder (a source that the killed run had marked
    // for deletion goes when the system closes the killed process's handles, a moment after its
    // death; the cleanup waits for a held name as long as a rename does).
    const ChildRun again = run_driver(args, base);
    ASSERT_EQ(again.exit_code, 0) << again.output;
    const Record record = parse_record(again.output);
    ASSERT_TRUE(record.parsed) << again.output;
    const Census c = look_at(base / "folder", files);
    for (const std::string& e : record.errors) ADD_FAILURE() << e;
    for (const std::string& name : c.duplicated) ADD_FAILURE() << "in two places: " << name;
    lost += c.lost;
    partial += c.partial;
    duplicated += c.two_places;
    work_names += c.work_names;
    // Every file reached its category folder, once by the log's account.
    for (const Original& o : files)
      EXPECT_TRUE(fs::exists(base / "folder" / o.category / o.name)) << o.name;
    reported_twice(log_messages(base / "operations.log"));
    drop(base);
    if (HasFatalFailure()) return;
  }
  std::printf(
      "wine kill harness (seed %llu): kills %d, runs that ended before their kill %d, work files "
      "right after the kills %d, after the follow-up runs: work files %d, files lost %d, partial "
      "%d, complete at source and destination %d\n",
      seed_, kills, ended_first, temps_at_kill, work_names, lost, partial, duplicated);
  EXPECT_EQ(kills, wanted) << "the runs kept ending before their kill";
  EXPECT_EQ(work_names, 0);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(partial, 0);
  EXPECT_EQ(duplicated, 0);
}

// The process id of the wineserver of WINEPREFIX: Wine names its folder, which the server works
// in, after the prefix's device and inode ("…/server-fe00-a90004"); -1 when none runs.
pid_t wineserver_of_prefix() {
  struct stat st;
  const char* prefix = std::getenv("WINEPREFIX");
  if (prefix == nullptr || ::stat(prefix, &st) != 0) return -1;
  char name[64];
  std::snprintf(name, sizeof name, "/server-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", ec);
    if (!ec && cwd.string().ends_with(name)) return static_cast<pid_t>(std::stol(pid));
  }
  return -1;
}

// Whether process pid has ended (a zombie, not yet reaped) or is gone.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const std::size_t close = text.rfind(')');
  return close == std::string::npos || text.compare(close + 2, 1, "Z") == 0;
}

// A kill at each step of a move, made exact. Under Wine the renames and removals of a run are
// made by the wineserver: strace stops the server (SIGSTOP) at its Nth call of one kind, the
// process that runs the .exe is killed while the server stands still, and the server goes on,
// making that one call for a process that is gone (a kill right after the step). Flushes are
// the process's own: strace kills it at its Nth one (a kill right before it; the flush of the
// copy's folder comes between the copy's placement and the source's removal). Whatever the
// step, the next run leaves every file once, in its category folder, with no work name and no
// entry, and no line of the log tells of a change that is not there.
TEST_F(WineHarness, AKillAtEachStepOfAMoveLeavesEveryFileOnce) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is missing (package strace)";
  const pid_t server = wineserver_of_prefix();
  if (server < 0) GTEST_SKIP() << "no wineserver runs for WINEPREFIX";
  int kills = 0;
  for (const char* call : {"rename", "unlink", "fsync", "fdatasync"}) {
    const bool own_call = std::string_view(call).starts_with("f");
    for (int n = 1;; ++n) {
      SCOPED_TRACE(std::string(call) + " #" + std::to_string(n));
      ASSERT_LT(n, 40) << "the runs never ended on their own";
      const fs::path base = root_ / ("step-" + std::string(call) + std::to_string(n));
      // Two files copied to the other volume, one that moves within this one.
      const std::vector<Original> files = lay_out(base, 3, 1 << 20, "step_");
      const std::vector<std::string> args = {"organize", wine_path(base / "folder")};
      const fs::path trace = base / "trace";
      const std::string inject = std::string("inject=") + call +
                                 (own_call ? ":signal=SIGKILL:when=" : ":signal=SIGSTOP:when=") +
                                 std::to_string(n);
      bool stopped = false;
      ChildRun first;
      if (own_call) {
        std::vector<std::string> argv = {"/usr/bin/strace",
                                         "-f",
                                         "-qq",
                                         "-o",
                                         trace.string(),
                                         "-e",
                                         std::string("trace=") + call,
                                         "-e",
                                         inject,
                                         env_or("QUORVEL_WINE", "/usr/lib/wine/wine64"),
                                         env_or("QUORVEL_WINE_DRIVER", "")};
        argv.insert(argv.end(), args.begin(), args.end());
        first = quorvel::testing::finish_piped(
            quorvel::testing::start_piped(argv, {.cwd = base.string()}));
        stopped = !parse_record(first.output).parsed;
      } else {
        PipedChild tracer = quorvel::testing::start_piped(
            {"/usr/bin/strace", "-qq", "-o", trace.string(), "-e", std::string("trace=") + call,
             "-e", inject, "-p", std::to_string(server)},
            {});
        for (int i = 0; i < 2000 && !fs::exists(trace); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // attached by now
        PipedChild client = start_driver(args, base);
        for (int i = 0; i < 4000 && !stopped && !has_ended(client.pid); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          stopped =
              fs::exists(trace) && read_file(trace).find("stopped by SIGSTOP") != std::string::npos;
        }
        if (stopped) ::kill(client.pid, SIGKILL);
        ::kill(tracer.pid, SIGINT);  // strace lets the server go, stopped as it is
        (void)quorvel::testing::finish_piped(tracer);
        ::kill(server, SIGCONT);
        first = quorvel::testing::finish_piped(client);
      }
      if (!stopped) {  // the run made fewer such calls: the next kind
        ASSERT_EQ(first.exit_code, 0) << first.output;
        drop(base);
        break;
      }
      ++kills;
      const ChildRun again = run_driver(args, base);
      ASSERT_EQ(again.exit_code, 0) << again.output;
      const Record record = parse_record(again.output);
      ASSERT_TRUE(record.parsed) << again.output;
      for (const std::string& e : record.errors) ADD_FAILURE() << e;
      fs::remove(trace);
      const Census c = look_at(base / "folder", files);
      for (const std::string& name : c.duplicated) ADD_FAILURE() << "in two places: " << name;
      for (const Original& o : files)
        EXPECT_TRUE(fs::exists(base / "folder" / o.category / o.name)) << o.name;
      const std::vector<std::string> messages = log_messages(base / "operations.log");
      reported_twice(messages);
      for (const std::string& m : messages) {
        const std::size_t arrow = m.find(" -> ");
        ASSERT_TRUE(m.starts_with("Moved: ") && arrow != std::string::npos) << m;
        EXPECT_TRUE(fs::exists(base / "folder" / (m.substr(arrow + 4) + m.substr(7, arrow - 7))))
            << m;
      }
      drop(base);
      if (HasFatalFailure()) return;
    }
  }
  std::printf("wine kill harness, a kill at each step: %d kills\n", kills);
  EXPECT_GT(kills, 0) << "no call of a run was ever met";
}

struct Scenario {
  const char* label;
  int runs;
  bool organize;  // else sequence renames with one base
};

TEST_F(WineHarness, RunsAtOnceNeverLeaveAFileInTwoPlacesNorReportOneTwice) {
  const int rounds = env_count("QUORVEL_WINE_RACE_ROUNDS", 5);
  const Scenario scenarios[] = {
      {"two organize runs", 2, true},
      {"three organize runs", 3, true},
      {"two sequence renames", 2, false},
      {"three sequence renames", 3, false},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.label);
    int lost = 0, two_places = 0, twice = 0, work_names = 0, failures = 0, late_removals = 0;
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const fs::path base = root_ / ("race-" + std::to_string(s.runs) + (s.organize ? "o" : "r") +
                                     std::to_string(round));
      const int count = s.organize ? 30 : 120;
      const std::vector<Original> files = lay_out(base, count, 2 << 20, s.organize ? "file_" : "s");
      const std::vector<std::string> args =
          s.organize
              ? std::vector<std::string>{"organize", wine_path(base / "folder")}
              : std::vector<std::string>{"rename", wine_path(base / "folder"), "sequence", "R"};
      std::vector<PipedChild> started;
      for (int r = 0; r < s.runs; ++r) started.push_back(start_driver(args, base));
      std::vector<Record> records;
      for (const PipedChild& child : started) {
        const ChildRun run = quorvel::testing::finish_piped(child);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        records.push_back(parse_record(run.output));
        EXPECT_TRUE(records.back().parsed) << run.output;
      }
      const std::vector<std::string> messages = log_messages(base / "operations.log");
      int counted = 0;
      for (const Record& r : records) {
        counted += r.count;
        for (const std::string& e : r.errors) {
          ++failures;
          EXPECT_TRUE(e.starts_with(s.organize ? "Failed to move " : "Failed to rename ") ||
                      e.starts_with("Target exists: "))
              << e;
        }
      }
      twice += reported_twice(messages);
      EXPECT_EQ(counted, static_cast<int>(messages.size())) << "counts and log disagree";
      if (s.organize) {
        // A second organize over the folder: nothing is left to move, and nothing is found in
        // two places. Under Wine a process's handles close a moment after the process has
        // ended, so a source that the winning run removed while a losing run still read it may
        // still be listed: the second run finds its copy in place ("Target exists"), and the
        // source must then be gone within a few seconds. One that stays is in two places.
        const ChildRun after = run_driver(args, base);
        const Record r = parse_record(after.output);
        EXPECT_TRUE(r.parsed && r.count == 0) << after.output;
        for (const std::string& e : r.errors) {
          const std::string where = e.substr(std::min(e.size(), std::strlen("Target exists: ")));
          EXPECT_TRUE(e.starts_with("Target exists: ")) << e;
          const fs::path source = base / "folder" / fs::path(where).filename();
          for (int i = 0; i < 500 && fs::exists(source); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          ++late_removals;
        }
        const Census c = look_at(base / "folder", files);
        lost += c.lost;
        two_places += c.two_places;
        work_names += c.work_names;
        for (const std::string& name : c.duplicated) ADD_FAILURE() << "in two places: " << name;
        EXPECT_EQ(counted, count) << "each file moved once, by one run";
      } else {
        // Every file ends under one name, its own or one of the pattern's. Which number it got
        // is the listing's affair: a run that lists the folder while another renames it may
        // see a name twice or miss one, and numbers the rest on from there.
        std::map<std::uint64_t, std::vector<std::string>> where;
        for (const FoundFile& f : census(base / "folder")) {
          work_names += is_work_name(f.rel);
          if (f.rel.find('/') == std::string::npos) where[f.print].push_back(f.rel);
        }
        for (const Original& o : files) {
          const std::vector<std::string>& at = where[o.print];
          const std::string ext = fs::path(o.name).extension().string();
          if (at.empty()) {
            ++lost;
            ADD_FAILURE() << "lost: " << o.name;
            continue;
          }
          two_places += static_cast<int>(at.size()) - 1;
          EXPECT_EQ(at.size(), 1u) << o.name << " is under " << at.size() << " names";
          const std::string& name = at.front();
          const bool patterned = name.size() == 5 + ext.size() && name.starts_with("R_") &&
                                 name.ends_with(ext) &&
                                 std::all_of(name.begin() + 2, name.begin() + 5, ::isdigit);
          EXPECT_TRUE(name == o.name || patterned) << o.name << " became " << name;
        }
        EXPECT_GE(counted, 1);
      }
      drop(base);
    }
    std::printf(
        "wine races, %s: %d rounds, files lost %d, in two places %d, reported done by two runs "
        "%d, work names %d, failure entries %d, sources still listed after the runs ended %d\n",
        s.label, rounds, lost, two_places, twice, work_names, failures, late_removals);
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(two_places, 0);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(work_names, 0);
  }
}

}  // namespace
