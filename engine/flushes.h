#pragma once

// When the changes of a run reach the disk, so that a power cut can neither undo what the
// report tells nor leave a log line for a change it undid.
//
// Two promises, and the order that keeps both:
// - The log never tells of a change that a power cut undid. A line is appended right after its
//   change, so that a killed run's log still holds every change it made; the system writes
//   both to the disk later, each in its own time. Where the log lies on the same volume as the
//   changed folder, and that volume's one journal commits every change in order
//   (platform::Durability::OrderedJournal), the line can reach the disk only with its change or
//   after it, and nothing need be flushed for it. Anywhere else (the log in the home folder, the
//   files on a memory card; a volume without such a journal) the folders a change touched are
//   flushed before its line is appended: one flush of a folder per file, a cost that only such
//   runs pay. Two kinds of volume are spared it: a network volume, whose server has each change
//   when its call returns, and a FUSE volume of this machine (NTFS through ntfs-3g), where the
//   flush would double the run's time; on the latter a power cut in the middle of a run can
//   leave a line for a change it undid.
// - A finished run is on the disk when its report shows: at the end of a run, stopped or not,
//   what it changed is flushed, then the log. On a volume whose journal commits in order, a
//   flush of the folder changed last commits every change before it: one flush, however many
//   folders the run changed. Elsewhere each folder is flushed, or, where the run changed more
//   than kFoldersFlushedOneByOne folders on a volume of the kernel's own, that volume is synced
//   in one call. A folder's flush costs a flush of the disk's cache (about 0.1 ms on a fast
//   disk, far more on a memory card): a deep rename of 1,000 folders on ext4 took 110 ms longer
//   with a flush of every folder; a sync of a volume costs one, but also writes out every other
//   program's data there.
// A volume that cannot flush (most FUSE volumes over a network) is taken as it is.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/error.h"
#include "engine/platform/platform.h"

namespace quorvel {

class RunFlushes {
 public:
  static constexpr std::size_t kFoldersFlushedOneByOne = 16;

  // memo: the run's, which holds what each volume is.
  RunFlushes(const std::string& log_file, platform::VolumeMemo& memo)
      : log_file_(log_file), memo_(memo) {}

  // The entries of folder were changed by a change that a line will tell.
  void changed(std::string_view folder);

  // Right before the line that tells of the changes noted since the last line: flushes their
  // folders where the log's volume does not order the line after them. A failed flush is
  // tried again at the end of the run, which reports it.
  void before_line();

  // The end of the run: flushes what it changed since the last flush, then the log. The
  // reasons of the flushes that failed, each once.
  std::vector<Error> finish();

 private:
  struct Folder {
    bool dirty = false;    // changed since its last flush
    bool ordered = false;  // a line after a change here needs no flush of the folder first
    platform::VolumeDurability volume{0, platform::Durability::FolderByFolder};
  };
  Folder& folder(std::string_view path);

  const std::string& log_file_;
  platform::VolumeMemo& memo_;
  std::optional<std::optional<std::uint64_t>> log_device_;  // asked once, when first needed
  std::unordered_map<std::string, Folder> folders_;
  std::vector<const std::string*> pending_;  // changed since the last line, not ordered
  // Per volume, the folder changed last: on a volume whose journal commits in order its flush
  // commits every change before it.
  std::unordered_map<std::uint64_t, const std::string*> changed_last_;
  Folder* last_ = nullptr;  // the folder changed last, and its key in folders_
  const std::string* last_key_ = nullptr;
};

}  // namespace quorvel
