#pragma once

// The file operations engine: bulk rename, organize by file type and the duplicate finder.
// One FileManager serves any number of runs, one after another or at the same time: it holds
// nothing that a run changes, only the path of its operation log.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

namespace quorvel {

// What a bulk rename did: how many files it renamed, and one entry per problem, in the order
// in which the problems arose.
struct RenameResult {
  int success = 0;
  std::vector<std::string> errors;
};

// What an organize run did: how many files it moved, and one entry per problem.
struct OrganizeResult {
  int moved = 0;
  std::vector<std::string> errors;
};

// A file whose content has the same MD5 digest as a file met earlier in the walk.
struct DuplicateRecord {
  std::string original;     // the first file of the walk with this digest
  std::string duplicate;    // the later file
  std::uintmax_t size = 0;  // size of the later file in bytes
};

struct DuplicateResult {
  std::vector<DuplicateRecord> duplicates;
  std::optional<std::string> error;  // the reason, when the walk stopped early
};

// Thrown by bulk_rename and organize_files when the operation failed as a whole and the
// "ERROR: ..." line that records it could not be appended to the log either. what() is the
// log's own failure reason.
class LogError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class FileManager {
 public:
  FileManager();  // log_file is "operations.log", in the working directory of every append
  // Appends go to log_file instead; a relative path, too, is resolved at every append.
  explicit FileManager(std::string log_file);

  const std::string log_file;

  // Renames every file of folder_path (and, with include_subfolders, of every folder below it)
  // by one of the patterns "sequence", "date_prefix", "date_suffix" and "replace". Never
  // replaces an existing entry. When stop is requested, the file in progress is finished and
  // the record returned at once; a stop that comes while the files are still being listed ends
  // the listing, and the run then returns having renamed nothing.
  RenameResult bulk_rename(const std::string& folder_path, const std::string& pattern,
                           const std::string& replacement, bool include_subfolders = false,
                           std::stop_token stop = {});

  // Moves every regular file directly in source_path into a category folder beside it
  // ("images", "documents", ...), chosen by its extension. Never replaces an existing entry;
  // a move across file systems leaves the file complete at its source or at its destination.
  // A stop is seen as bulk_rename sees it.
  OrganizeResult organize_files(const std::string& source_path, std::stop_token stop = {});

  // Every file of the tree below folder_path whose content has the digest of a file met
  // earlier. Only reads. A walk cut short by an unreadable file carries the reason in error.
  DuplicateResult find_duplicates(const std::string& folder_path);

 private:
  // The new name of one file; equal to file_name when the pattern changes nothing.
  std::string _apply_naming_pattern(const std::string& file_name, const std::string& pattern,
                                    const std::string& replacement, int sequence_num = 1) const;
  // The category folder name for a file, by the extension of the path's last component.
  std::string _get_target_folder(const std::string& file_path) const;
  // 32 lower-case hex digits of the MD5 of the file's bytes; throws on a read failure.
  std::string _get_file_hash(const std::string& file_path) const;
  // Appends one time-stamped line to the log; throws LogError with the reason on failure.
  void _log(const std::string& message) const;
};

}  // namespace quorvel
