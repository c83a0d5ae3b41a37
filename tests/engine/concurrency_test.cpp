// Runs at the same time on one engine object and one folder: nothing lost, nothing replaced,
// every log line whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/file_manager.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel {
namespace {

// Races several runs over one folder through a shared FileManager, then checks what they left
// behind. Each test hands race() its runs; a round fills a new folder, starts one thread per run,
// joins them all and compares file contents, reported counts and new log lines. The engine object
// and the log carry over between rounds, the folder does not.
constexpr int kFiles = 150;
constexpr int kRounds = 4;
const char* const kExtensions[] = {".jpg", ".txt", ".mp3", ".zip", ".xyz", ""};

struct Outcome {
  int done = 0;  // renamed or moved
  std::vector<std::string> errors;
};

using RunFn = std::function<Outcome(FileManager&, const std::string&)>;

RunFn rename_run(const std::string& base) {
  return [base](FileManager& fm, const std::string& folder) {
    RenameResult r = fm.bulk_rename(folder, "sequence", base, false);
    return Outcome{r.success, r.errors};
  };
}

Outcome organize_run(FileManager& fm, const std::string& folder) {
  OrganizeResult r = fm.organize_files(folder);
  return Outcome{r.moved, r.errors};
}

class ConcurrencyTest : public testing::TempDirTest {
 protected:
  // Every file below folder: its content, which names it uniquely.
  std::multiset<std::string> contents(const std::string& folder) {
    // A multiset, so a content that turns up twice differs from one that turns up once.
    std::multiset<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.is_regular_file()) {
        std::ifstream in(e.path());
        out.insert(std::string((std::istreambuf_iterator<char>(in)), {}));
      }
    }
    return out;
  }

  void race(const std::vector<RunFn>& runs) {
    FileManager fm;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::string folder = path("round" + std::to_string(round));
      std::multiset<std::string> before;
      for (int i = 0; i < kFiles; ++i) {
        // The index keeps names apart and the extensions take turns: f0.jpg, f1.txt, f5 with none,
        // f6.jpg again.
        const std::string name = "f" + std::to_string(i) + kExtensions[i % 6];
        make_file("round" + std::to_string(round) + "/" + name, "content " + std::to_string(i));
        before.insert("content " + std::to_string(i));
      }
      const std::size_t lines_before = log_lines().size();
      // Sized before the threads start: each writes only its own element, so no lock is needed and
      // nothing reallocates.
      std::vector<Outcome> outcomes(runs.size());
      {
        // The jthreads join at the end of this block, so the checks below see finished runs and
        // complete outcomes.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < runs.size(); ++i)
          threads.emplace_back([&, i] { outcomes[i] = runs[i](fm, folder); });
      }
      EXPECT_EQ(contents(folder), before) << "a file was lost or replaced";
      int done = 0;
      for (const Outcome& o : outcomes) {
        done += o.done;
        for (const std::string& e : o.errors) {
          // Losing a file to another run is a fair result; an error of another kind, such as a
          // failed log append, is not.
          EXPECT_TRUE(e.starts_with("Target exists: ") || e.starts_with("Failed to rename ") ||
                      e.starts_with("Failed to move "))
              << e;
        }
      }
      const std::vector<std::string> messages = log_messages();  // checks every stamp
      // One new line per reported success. The sum may exceed kFiles, since one run can rename a
      // file that another has already renamed.
      ASSERT_EQ(messages.size() - lines_before, static_cast<std::size_t>(done));
      for (std::size_t i = lines_before; i < messages.size(); ++i) {
        EXPECT_TRUE(messages[i].starts_with("Renamed: ") || messages[i].starts_with("Moved: "))
            << messages[i];
      }
    }
  }
};

TEST_F(ConcurrencyTest, RenameAgainstRename) { race({rename_run("A"), rename_run("B")}); }

TEST_F(ConcurrencyTest, RenameAgainstOrganize) { race({rename_run("A"), organize_run}); }

TEST_F(ConcurrencyTest, OrganizeAgainstOrganize) {
  race({organize_run, organize_run, organize_run, rename_run("C")});
}

}  // namespace
}  // namespace quorvel
