#pragma once

// The census of a folder after a crash (a kill, a power cut) and after the run that follows
// it: each of the user's files stands exactly once, under a name of the user's, and the
// operation log claims only changes that are there. Also the steps of a traced driver run,
// for the tests that crash a run before each of them. No test framework in here.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::reliability {

// One of the user's files: its place before the run and the place the run gives it, both
// relative to the folder ("a.jpg" to "images/a.jpg", "src_1.txt" to "dst_1.txt"), and its bytes.
struct Original {
  std::string from;
  std::string to;
  std::uint64_t print = 0;
};

// Writes count files into folder, their content made from key and their index: for organize,
// names of several categories ("file_3.jpg" for "images/file_3.jpg"); for a rename,
// "src_N.txt" that the pattern "replace" with "src_->dst_" makes "dst_N.txt". Sizes vary
// between a few bytes and size_limit.
std::vector<Original> lay_out_originals(const std::string& folder, bool rename, int count,
                                        std::uint64_t key, std::size_t size_limit = 8 << 10);

// When the census is taken.
enum class Moment : std::uint8_t {
  // Right after the crash, before any other run: a file may still be under a work name or at
  // both its places, for the next run to finish; nothing may be lost or cut short, and every
  // line of the log must be true.
  Crashed,
  // After a run that went to its end: besides, every file stands at its new place alone,
  // under one name, and no work name is left.
  Settled,
};

// What is wrong with folder and the log at log_path: one line per fault, none when all is
// well. The census enters linked category folders that lead to another volume.
std::vector<std::string> census_faults(const std::string& folder,
                                       const std::vector<Original>& files,
                                       const std::string& log_path, Moment moment);

// How many of files stand at their new place and no longer at their old one.
int count_at_new_places(const std::string& folder, const std::vector<Original>& files);

// A call of a traced run that changes a name or flushes: one that a crash can come before.
struct Step {
  std::string call;  // as the driver names it: "renameat2", "unlinkat", "fsync", ...
  int nth = 0;       // its rank among the run's calls of that name, from 1: "--die-at=CALL:NTH"
  std::string text;  // the trace's line, with the paths below each of the places made short
};
// The steps in the driver's trace file (--trace). places: a path and the short name that
// stands for it in a step's text, such as {"/tmp/x/f/t1/folder", "folder"}.
std::vector<Step> traced_steps(const std::string& trace_path,
                               const std::vector<std::pair<std::string, std::string>>& places);

}  // namespace quorvel::reliability
