// A program outside the Quorvel tree that uses the installed engine: it finds duplicates (MD5
// from libcrypto), organizes a folder and renames the result, and checks what it finds on disk.
// Exits 0 when everything holds; otherwise names each problem on standard error.

#include <engine/file_manager.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Failed checks so far; the exit status depends on it being zero.
int problems = 0;

// Does not stop the program, so one run names every problem. The message is built even when the
// check holds, so its arguments must be valid in both cases.
void check(bool ok, const std::string& what) {
  if (!ok) {
    std::cerr << "consumer: " << what << '\n';
    ++problems;
  }
}

// The temporary stream is flushed and closed at the end of the statement, so the engine sees the
// whole content.
void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Lists files and folders alike, one level deep. A folder that cannot be opened gives an empty
// set, which then fails the comparison in the caller.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "quorvel-consumer-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so pattern holds the real path from here
  // on.
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::cerr << "consumer: cannot make a temporary folder\n";
    return 1;
  }
  const fs::path dir = pattern;
  // The operation log goes to the working directory.
  fs::current_path(dir);
  fs::create_directory(dir / "photos");
  write_file(dir / "photos" / "a.txt", "same content");
  write_file(dir / "photos" / "b.txt", "same content");
  write_file(dir / "photos" / "c.jpg", "a picture");

  quorvel::FileManager manager;
  check(manager.log_file == "operations.log", "log_file is '" + manager.log_file + "'");

  const quorvel::DuplicateResult dups = manager.find_duplicates((dir / "photos").string());
  check(!dups.error, "find_duplicates stopped: " + dups.error.value_or(""));
  check(dups.duplicates.size() == 1,
        "find_duplicates found " + std::to_string(dups.duplicates.size()) + " records");
  // A failed check does not return, so front() needs its own guard against an empty list.
  if (dups.duplicates.size() == 1) {
    const quorvel::DuplicateRecord& d = dups.duplicates.front();
    // A set, because either file may be reported as the original.
    const std::set<std::string> pair = {fs::path(d.original).filename().string(),
                                        fs::path(d.duplicate).filename().string()};
    check(pair == std::set<std::string>{"a.txt", "b.txt"},
          "duplicate pair is " + d.original + ", " + d.duplicate);
    // "same content" is 12 bytes long.
    check(d.size == 12, "duplicate size is " + std::to_string(d.size));
  }

  const quorvel::OrganizeResult organized = manager.organize_files((dir / "photos").string());
  check(organized.moved == 3 && organized.errors.empty(),
        "organize_files moved " + std::to_string(organized.moved) + " files with " +
            std::to_string(organized.errors.size()) + " errors");
  // Equality also shows that no loose file stayed behind: the two .txt files went to documents and
  // the .jpg to images.
  check(names_in(dir / "photos") == std::set<std::string>{"documents", "images"},
        "organize left other entries in the folder");
  check(names_in(dir / "photos" / "images") == std::set<std::string>{"c.jpg"},
        "images/ does not hold c.jpg alone");

  // Works on the folder that organize_files has just made, so it depends on the step above. Which
  // file gets 001 is left open, as only the set of names is compared.
  const quorvel::RenameResult renamed =
      manager.bulk_rename((dir / "photos" / "documents").string(), "sequence", "Note");
  check(renamed.success == 2 && renamed.errors.empty(),
        "bulk_rename renamed " + std::to_string(renamed.success) + " files with " +
            std::to_string(renamed.errors.size()) + " errors");
  check(names_in(dir / "photos" / "documents") ==
            std::set<std::string>{"Note_001.txt", "Note_002.txt"},
        "documents/ does not hold Note_001.txt and Note_002.txt");

  // One line per move and per rename.
  std::ifstream log(dir / "operations.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  const auto count = [&](const std::string& what) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(what) != std::string::npos;
    });
  };
  // Three moves and two renames make five lines; the exact total also shows that the duplicate
  // search logged nothing.
  check(lines.size() == 5 && count(": Moved: ") == 3 && count(": Renamed: ") == 2,
        "the log holds " + std::to_string(lines.size()) + " lines, not 3 moves and 2 renames");

  // Steps out of the folder before deleting it, since some systems refuse to remove the working
  // directory. A failed removal is ignored and does not change the result.
  fs::current_path(fs::temp_directory_path());
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (problems == 0) std::cout << "consumer: the installed engine works\n";
  return problems == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
