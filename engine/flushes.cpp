#include "engine/flushes.h"

#include <optional>

#include "engine/platform/platform.h"

namespace quorvel {

RunFlushes::Folder& RunFlushes::folder(std::string_view path) {
  auto [at, first] = folders_.try_emplace(std::string(path));
  if (first) {
    // Whether the log's volume orders a line after a change here is a fact of the folder's
    // volume, asked once per volume in a run.
    const Result<platform::FileStatus> st = platform::status(at->first);
    if (!st) {
      at->second.ordered = false;
    } else if (const auto known = ordered_by_device_.find(st->device);
               known != ordered_by_device_.end()) {
      at->second.ordered = known->second;
    } else {
      at->second.ordered = platform::journal_orders(log_file_, at->first);
      ordered_by_device_.emplace(st->device, at->second.ordered);
    }
  }
  return at->second;
}

void RunFlushes::changed(std::string_view path) {
  Folder& f = folder(path);
  if (f.dirty) return;
  f.dirty = true;
  if (!f.ordered) pending_.emplace_back(path);
}

void RunFlushes::before_line() {
  for (const std::string& path : pending_) {
    if (!platform::flush_folder(path)) folders_.find(path)->second.dirty = false;
  }
  pending_.clear();
}

std::vector<Error> RunFlushes::finish() {
  std::vector<Error> failed;
  for (auto& [path, f] : folders_) {
    if (!f.dirty) continue;
    if (std::optional<Error> err = platform::flush_folder(path)) failed.push_back(std::move(*err));
    f.dirty = false;
  }
  pending_.clear();
  if (std::optional<Error> err = platform::flush_file(log_file_)) failed.push_back(std::move(*err));
  return failed;
}

}  // namespace quorvel
