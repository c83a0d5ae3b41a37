#include "engine/flushes.h"

#include <optional>

#include "engine/oplog.h"

namespace quorvel {

namespace {

// The folder that holds file: its path less the last component, or "." for a bare name.
std::string folder_of(const std::string& file) {
  const std::string_view name = platform::last_component(file);
  return name.size() == file.size() ? std::string(".") : file.substr(0, file.size() - name.size());
}

}  // namespace

RunFlushes::Folder& RunFlushes::folder(std::string_view path) {
  auto found = folders_.find(std::string(path));
  if (found != folders_.end()) return found->second;
  Folder f;
  const std::string key(path);
  if (const std::optional<platform::VolumeDurability> volume =
          platform::durability_of(key, &memo_)) {
    f.volume = *volume;
    // On a network volume nothing is left here to flush, and no power cut here can undo a
    // change. On a FUSE volume of this machine a flush before each line would cost its run
    // twice its time (ntfs-3g: 1,000 renames in 0.59 s against 0.30 s); there the log is
    // flushed with the folders at the end of the run, and a power cut in the middle of a run
    // may leave a line for a change it undid.
    f.ordered = volume->way == platform::Durability::Remote ||
                volume->way == platform::Durability::FolderByFolder;
    if (volume->way == platform::Durability::OrderedJournal) {
      if (!log_device_) {
        const Result<platform::FileStatus> st = platform::status(folder_of(log_file_));
        log_device_ = st ? std::optional(st->device) : std::nullopt;
      }
      f.ordered = *log_device_ == volume->device;
    }
  }
  return folders_.emplace(key, f).first->second;
}

void RunFlushes::changed(std::string_view path) {
  // Files of one folder come one after another: the folder met last is asked for first.
  if (last_ == nullptr || *last_key_ != path) {
    last_ = &folder(path);
    last_key_ = &folders_.find(std::string(path))->first;
    changed_last_[last_->volume.device] = last_key_;
  }
  if (last_->dirty) return;
  last_->dirty = true;
  if (!last_->ordered) pending_.push_back(last_key_);
}

void RunFlushes::before_line() {
  // On a volume whose journal commits in order, the flush of the folder changed last commits the
  // others' changes too (a move changes two folders).
  for (const std::string* path : pending_) {
    Folder& f = folders_.find(*path)->second;
    const bool in_order = f.volume.way == platform::Durability::OrderedJournal;
    if (in_order && changed_last_[f.volume.device] != path) continue;
    if (platform::flush_folder(*path)) continue;
    f.dirty = false;
    if (!in_order) continue;
    for (const std::string* other : pending_) {
      Folder& o = folders_.find(*other)->second;
      if (o.volume.device == f.volume.device) o.dirty = false;
    }
  }
  pending_.clear();
}

std::vector<Error> RunFlushes::finish() {
  std::vector<Error> failed;
  const auto flush = [&failed](std::optional<Error> err) {
    if (err) failed.push_back(std::move(*err));
  };
  // The dirty folders of each volume.
  std::unordered_map<std::uint64_t, std::vector<const std::string*>> dirty;
  for (auto& [path, f] : folders_) {
    if (f.dirty && f.volume.way != platform::Durability::Remote) {
      dirty[f.volume.device].push_back(&path);
    }
    f.dirty = false;
  }
  for (const auto& [device, paths] : dirty) {
    const platform::Durability way = folders_.find(*paths.front())->second.volume.way;
    if (way == platform::Durability::OrderedJournal) {
      flush(platform::flush_folder(*changed_last_[device]));
    } else if (way == platform::Durability::WholeVolume && paths.size() > kFoldersFlushedOneByOne) {
      flush(platform::flush_volume(*paths.front()));
    } else {
      for (const std::string* path : paths) flush(platform::flush_folder(*path));
    }
  }
  pending_.clear();
  take_back_cut_log_end(log_file_);
  flush(platform::flush_file(log_file_));
  return failed;
}

}  // namespace quorvel
