// The census of exactly once on folders made by hand: each fault it is there to find is found,
// at the moment it counts as one, and a folder in order shows none. The crash tests lean on it;
// a census that missed a fault would let them pass on a broken engine.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/reliability/exactly_once.h"
#include "tests/reliability/harness.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace quorvel::reliability {
namespace {

struct CensusCase {
  const char* label;
  // Entries below the folder and the original whose bytes each holds (-1: the first one's
  // bytes cut short).
  std::vector<std::pair<std::string, int>> files;
  // Hard links: an entry, and a further name for it ("../" leads out of the folder).
  std::vector<std::pair<std::string, std::string>> links;
  std::vector<std::string> log;  // messages, each given a time stamp
  Moment moment;
  const char* fault;  // a piece of one of the faults expected; nullptr: none
};

const std::string kA = "images/a.jpg", kB = "documents/b.txt";
const std::string kMovedA = "Moved: a.jpg -> images/", kMovedB = "Moved: b.txt -> documents/";
const std::string kAside = ".quorvel-remove-Q1w2E3-5-a.jpg";

const CensusCase kCensusCases[] = {
    {"in_order", {{kA, 0}, {kB, 1}}, {}, {kMovedA, kMovedB}, Moment::Settled, nullptr},
    {"in_order_after_a_crash", {{"a.jpg", 0}, {kB, 1}}, {}, {kMovedB}, Moment::Crashed, nullptr},
    {"lost", {{kA, 0}}, {}, {kMovedA}, Moment::Settled, "lost: b.txt"},
    {"lost_after_a_crash", {{kA, 0}}, {}, {}, Moment::Crashed, "lost: b.txt"},
    {"two_copies",
     {{"a.jpg", 0}, {kA, 0}, {kB, 1}},
     {},
     {},
     Moment::Settled,
     "a.jpg in two places, as two copies: a.jpg and images/a.jpg"},
    {"two_copies_wait_for_the_next_run",
     {{"a.jpg", 0}, {kA, 0}, {kB, 1}},
     {},
     {},
     Moment::Crashed,
     nullptr},
    {"two_names",
     {{kA, 0}, {kB, 1}},
     {{kA, "a.jpg"}},
     {},
     Moment::Settled,
     "a.jpg under two names of one file: a.jpg and images/a.jpg"},
    {"a_second_name_outside",
     {{kA, 0}, {kB, 1}},
     {{kA, "../elsewhere"}},
     {kMovedA, kMovedB},
     Moment::Settled,
     "images/a.jpg has 2 names"},
    {"a_work_name_beside_its_file",
     {{kA, 0}, {kB, 1}},
     {{kA, kAside}},
     {},
     Moment::Settled,
     "a.jpg under two names of one file: images/a.jpg and .quorvel-remove-Q1w2E3-5-a.jpg"},
    {"under_a_work_name_alone",
     {{kAside, 0}, {kB, 1}},
     {},
     {},
     Moment::Settled,
     "a.jpg stands under a work name alone"},
    {"under_a_work_name_after_a_crash", {{kAside, 0}, {kB, 1}}, {}, {}, Moment::Crashed, nullptr},
    {"a_temporary_left",
     {{kA, 0}, {kB, 1}, {"images/.quorvel-move-x", -1}},
     {},
     {},
     Moment::Settled,
     "a work name is left: images/.quorvel-move-x"},
    {"cut_short", {{kA, -1}, {kB, 1}}, {}, {}, Moment::Crashed, "no original's bytes"},
    {"not_moved",
     {{kA, 0}, {"b.txt", 1}},
     {},
     {},
     Moment::Settled,
     "b.txt is not at its new place"},
    {"a_false_log_line",
     {{kA, 0}, {"b.txt", 1}},
     {},
     {kMovedA, kMovedB},
     Moment::Crashed,
     "the log says \"Moved: b.txt -> documents/\", but the file stands at b.txt"},
    {"a_log_line_for_a_move_the_source_came_back_from",
     {{kA, 0}, {"a.jpg", 0}, {kB, 1}},
     {},
     {kMovedA},
     Moment::Crashed,
     "the log says \"Moved: a.jpg -> images/\", but the file stands at a.jpg and images/a.jpg"},
    {"a_log_line_for_no_file",
     {{kA, 0}, {kB, 1}},
     {},
     {"Moved: c.mp3 -> audio/"},
     Moment::Crashed,
     "a log line for no file of the folder"},
    {"a_malformed_log_line",
     {{kA, 0}, {kB, 1}},
     {},
     {"Moved: a.jpg"},
     Moment::Crashed,
     "a malformed log line"},
};

class Census : public testing::TempDirTest {};

TEST_F(Census, FindsEachFaultAtTheMomentItCounts) {
  for (const CensusCase& c : kCensusCases) {
    SCOPED_TRACE(c.label);
    const std::string base = path(c.label), folder = base + "/folder";
    const std::vector<Original> files = {
        {"a.jpg", kA, fingerprint(make_content(1, 300))},
        {"b.txt", kB, fingerprint(make_content(2, 300))},
    };
    fs::create_directories(folder);
    for (const auto& [rel, which] : c.files) {
      write_file(folder + "/" + rel,
                 which < 0 ? make_content(1, 300).substr(0, 100) : make_content(which + 1, 300));
    }
    for (const auto& [existing, name] : c.links) {
      ASSERT_EQ(::link((folder + "/" + existing).c_str(), (folder + "/" + name).c_str()), 0);
    }
    std::string log;
    for (const std::string& m : c.log) log += "2027-01-05T00:00:00.123456: " + m + "\n";
    write_file(base + "/operations.log", log);
    const std::vector<std::string> faults =
        census_faults(folder, files, base + "/operations.log", c.moment);
    if (c.fault == nullptr) {
      EXPECT_TRUE(faults.empty()) << faults.front();
    } else {
      std::string all;
      for (const std::string& f : faults) all += "\n  " + f;
      EXPECT_NE(all.find(c.fault), std::string::npos) << "found:" << all;
    }
  }
}

}  // namespace
}  // namespace quorvel::reliability
