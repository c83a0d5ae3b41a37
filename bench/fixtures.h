#pragma once

// Fixtures for the benchmarks: folders of files made fresh for every round, always written as
// several identical copies in one pass, so that Quorvel and the baseline meet the same names
// in the same directory order and the same bytes.

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::bench {

// Empty files directly in each folder: photo, scan and clip names of mixed length and
// extension. Renames and moves never touch content, and empty files leave no blocks to free
// (on a file system mounted with discard, freeing blocks is what makes a fixture slow to remove).
// bytes gives each file that many bytes instead (the network benchmark's photos of 1 KB).
void make_flat_folder(const std::vector<std::string>& copies, int files, std::size_t bytes = 0);

// files spread evenly over `folders` folders: ten top folders, the rest below them.
void make_deep_tree(const std::vector<std::string>& copies, int files, int folders);

// Files for organize: mostly the 25 listed extensions (some in upper or mixed case), about a
// fifth with unknown extensions, a tenth with none.
void make_mixed_types(const std::vector<std::string>& copies, int files, std::size_t bytes = 0);

struct ContentTree {
  int files = 0;
  int duplicates = 0;       // files whose content equals an earlier file's (empty ones too)
  std::uint64_t bytes = 0;  // of one copy
};

// Files of 0 B to 4 MiB of pseudo-random bytes in 200 folders, about 15% of them holding the
// same content as an earlier file, summing to about 1.5 GB for 20,000 files.
ContentTree make_content_tree(const std::vector<std::string>& copies, int files);

// Removes a tree made here; quiet about what is already gone.
void remove_tree(const std::string& path);

// Makes path and its missing parents; fails the benchmark loudly if it cannot.
void make_dirs(const std::string& path);

}  // namespace quorvel::bench
