/*
 * Static methods forward to FileManager's underscore-named members on the manager the caller
 * passes, keeping no state.
 */
#pragma once

// Reaches the engine's private helpers from tests.

#include <string>

#include "engine/file_manager.h"

namespace quorvel {

// Private access depends on FileManager befriending this class by name, so renaming it or moving
// it to another namespace would stop these calls compiling.
class FileManagerTestAccess {
 public:
  static std::string apply_naming_pattern(const FileManager& fm, const std::string& file_name,
                                          const std::string& pattern,
                                          const std::string& replacement, int sequence_num = 1) {
    return fm._apply_naming_pattern(file_name, pattern, replacement, sequence_num);
  }
  static std::string get_target_folder(const FileManager& fm, const std::string& file_path) {
    return fm._get_target_folder(file_path);
  }
  static std::string get_file_hash(const FileManager& fm, const std::string& file_path) {
    return fm._get_file_hash(file_path);
  }
  static void log(const FileManager& fm, const std::string& message) { fm._log(message); }
};

}  // namespace quorvel
