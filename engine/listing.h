#pragma once

// The flat and the deep listing: the regular files of a folder (and of every folder below it),
// in the file system's order, names beginning with "." left out and such folders not entered.

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/platform/platform.h"

namespace quorvel {

struct ListedFile {
  std::string path;         // the folder as given, the separator, the path below it
  std::size_t name_offset;  // where the file's own name begins in path

  std::string_view name() const { return std::string_view(path).substr(name_offset); }
  // The file's folder, ending in a separator (or exactly as the caller gave it).
  std::string_view folder() const { return std::string_view(path).substr(0, name_offset); }
};

// Folders that cannot be read, missing or not folders at all give no files and no failure;
// only an exhausted resource (descriptors, memory) makes the listing fail. The deep listing
// enters linked folders, but never one that is already an ancestor on the current walk.
// A stop requested ends the listing before the next folder or the next entry of a folder, and
// the listing then holds no file: however many were found, the run that asked stops before
// the first. work_folders, when given, receives the folders listed in which the engine's own
// work names (platform::is_work_name) were seen, in the order of the walk.
Result<std::vector<ListedFile>> list_files(const std::string& folder_path, bool deep,
                                           const std::stop_token& stop = {},
                                           std::vector<std::string>* work_folders = nullptr);

}  // namespace quorvel
