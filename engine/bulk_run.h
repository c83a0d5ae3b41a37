#pragma once

// The skeleton that bulk_rename and organize_files share: take the list, and end the run at a
// failure to get it; then one step per listed item, in list order, until a stop is requested;
// each step that succeeded is counted and logged, and a log line that cannot be written adds
// an entry that says so; at the end, however the run ends, what it changed is flushed to disk
// (RunFlushes).

#include <new>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/file_manager.h"
#include "engine/flushes.h"
#include "engine/oplog.h"

namespace quorvel {

// What one item's step came to.
struct StepSkipped {};  // nothing to do: no entry, no log line
struct StepFailed {     // not done: the item's one error entry
  std::string entry;
};
struct StepDone {  // done and counted: what was done, as the log line names it
  std::string what;
};
struct StepOuterFailure {  // a failure outside the per-file step: the run ends here
  std::string reason;
};
using StepOutcome = std::variant<StepSkipped, StepFailed, StepDone, StepOuterFailure>;

// How an operation's log names a step done: "{done}{what}", and, when that line cannot be
// written, the entry "Log failed after {doing}{what}: {reason}".
struct StepWords {
  std::string_view done;   // "Renamed: "
  std::string_view doing;  // "renaming "
};

// Ends a run that failed outside its per-file step: one entry "Operation failed: {reason}" and
// one "ERROR: {reason}" line. When that line cannot be written either, throws LogError with
// the log's own failure, which then reaches the caller instead of the record.
inline void fail_operation(std::vector<std::string>& errors, const std::string& log_file,
                           const std::string& reason) {
  errors.push_back("Operation failed: " + reason);
  if (std::optional<Error> failed = append_log_line(log_file, "ERROR: " + reason)) {
    throw LogError(failed->message);
  }
}

// Appends "{words.done}{what}" to the log, once the changes it tells of are where the log's
// order needs them (RunFlushes::before_line); a line that cannot be written adds the entry
// "Log failed after {words.doing}{what}: {reason}".
inline void log_step(const std::string& log_file, const StepWords& words, std::string_view what,
                     RunFlushes& flushes, std::vector<std::string>& errors) {
  flushes.before_line();
  std::string message(words.done);
  message += what;
  if (std::optional<Error> not_logged = append_log_line(log_file, message)) {
    errors.push_back("Log failed after " + std::string(words.doing) + std::string(what) + ": " +
                     not_logged->message);
  }
}

// Calls list() for a Result holding the items, then step(item) for each in list order; a stop
// requested is seen between items, so the one in progress is finished. list() is to end early
// at the same stop, so that a run stopped while its list is taken returns at once, having done
// nothing. Adds the entries to errors and returns how many steps were done, also after an
// outer failure. Running out of memory while listing is an outer failure too.
template <typename List, typename Step>
int run_steps(const std::string& log_file, const StepWords& words, std::vector<std::string>& errors,
              const std::stop_token& stop, RunFlushes& flushes, List&& list, Step&& step) {
  std::remove_cvref_t<decltype(*list())> items;
  try {
    auto listed = list();
    if (!listed) {
      fail_operation(errors, log_file, listed.error().message);
      return 0;
    }
    items = std::move(*listed);
  } catch (const std::bad_alloc& e) {
    fail_operation(errors, log_file, e.what());
    return 0;
  }

  int done = 0;
  for (const auto& item : items) {
    if (stop.stop_requested()) break;
    StepOutcome outcome = step(item);
    if (auto* failed = std::get_if<StepFailed>(&outcome)) {
      errors.push_back(std::move(failed->entry));
    } else if (auto* ok = std::get_if<StepDone>(&outcome)) {
      ++done;
      log_step(log_file, words, ok->what, flushes, errors);
    } else if (auto* outer = std::get_if<StepOuterFailure>(&outcome)) {
      fail_operation(errors, log_file, outer->reason);
      break;
    }
  }
  return done;
}

// run_steps, and then the flushes. Each step that changes something notes the folders it changed in
// flushes; once the last step is done (or the run stopped, or failed as a whole), they are flushed
// to disk, and a flush that failed adds the entry "Failed to flush changes to disk: {reason}".
template <typename List, typename Step>
int run_bulk(const std::string& log_file, const StepWords& words, std::vector<std::string>& errors,
             const std::stop_token& stop, RunFlushes& flushes, List&& list, Step&& step) {
  int done = 0;
  try {
    done = run_steps(log_file, words, errors, stop, flushes, list, step);
  } catch (...) {
    (void)flushes.finish();  // the log's failure goes to the caller in place of the record
    throw;
  }
  for (const Error& failed : flushes.finish()) {
    errors.push_back("Failed to flush changes to disk: " + failed.message);
  }
  return done;
}

}  // namespace quorvel
