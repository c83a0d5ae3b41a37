#pragma once

// The floor the engine is measured against: each operation written as a plain loop of the
// system calls it cannot do without, in the order the engine must make them, with no engine
// structure around them (no records of text, no quoting, no checks of the names).

#include <string>

namespace quorvel::bench::baseline {

struct Outcome {
  long done = 0;    // files renamed or moved, or duplicate records found
  long failed = 0;  // files that were not
};

// Every file of folder (and, when deep, of the folders below it) renamed to
// "{base}_{number:03}{extension}"; one time-stamped line appended to "operations.log" per file.
Outcome rename_sequence(const std::string& folder, const std::string& base, bool deep);

// Every regular file directly in folder moved into its category folder.
Outcome organize(const std::string& folder);

// The floor on a volume that lacks the no-replace flag (most network volumes): one plain
// rename(2) per file and one log line, with nothing tested before it. Renames as
// rename_sequence does, flat.
Outcome rename_plain(const std::string& folder, const std::string& base);

// The same for organize: each category folder made once, when its first file comes, then one
// plain rename(2) per file and one log line.
Outcome organize_plain(const std::string& folder);

// MD5 of every regular file below folder; done counts the files whose digest was met before.
Outcome duplicates(const std::string& folder);

}  // namespace quorvel::bench::baseline
