#pragma once

// When the changes of a run reach the disk, so that a power cut can neither undo what the
// report tells nor leave a log line for a change it undid.
//
// Two promises, and the order that keeps both:
// - The log never tells of a change that a power cut undid. A line is appended right after its
//   change, so that a killed run's log still holds every change it made; the system writes
//   both to the disk later, each in its own time. Where the log lies on the same volume as the
//   changed folder, and that volume's journal commits in order (platform::journal_orders), the
//   line can reach the disk only with its change or after it, and nothing need be flushed for
//   it. Anywhere else (the log in the home folder, the files on a memory card; a volume without
//   a journal) the folders a change touched are flushed before its line is appended: one flush
//   of a folder per file, a cost that only such runs pay.
// - A finished run is on the disk when its report shows: at the end of a run, stopped or not,
//   every folder it changed is flushed once, then the log. On a volume of the kernel's own the
//   first folder's flush commits the journal, and each one after it finds little or nothing
//   left to write; a sync of the whole volume would also write out every other program's data,
//   so folders are flushed one by one.
// A volume that cannot flush (most FUSE volumes over a network) is taken as it is.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/error.h"

namespace quorvel {

class RunFlushes {
 public:
  explicit RunFlushes(const std::string& log_file) : log_file_(log_file) {}

  // The entries of folder were changed, or are about to be, by a change that a line will tell.
  void changed(std::string_view folder);

  // Right before the line that tells of the changes noted since the last line: flushes their
  // folders where the log's volume does not order the line after them. A failed flush is
  // tried again at the end of the run, which reports it.
  void before_line();

  // The end of the run: flushes every folder changed since its last flush, then the log. The
  // reasons of the flushes that failed, each once.
  std::vector<Error> finish();

 private:
  struct Folder {
    bool ordered = false;  // the log's volume orders a line after a change here
    bool dirty = false;    // changed since its last flush
  };
  Folder& folder(std::string_view path);

  const std::string& log_file_;
  std::unordered_map<std::string, Folder> folders_;
  std::vector<std::string> pending_;  // changed since the last line, in the order first noted
  std::unordered_map<std::uint64_t, bool> ordered_by_device_;
};

}  // namespace quorvel
