#pragma once

// The skeleton that bulk_rename and organize_files share: take the list, and end the run at a
// failure to get it; then one step per listed item, in list order, until a stop is requested;
// each step that succeeded is counted and logged, and a log line that cannot be written adds
// an entry that says so.

#include <new>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "engine/file_manager.h"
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

// Calls list() for a Result holding the items, then step(item) for each in list order; a stop
// requested is seen between items, so the one in progress is finished. list() is to end early
// at the same stop, so that a run stopped while its list is taken returns at once, having done
// nothing. Adds the entries to errors and returns how many steps were done, also after an
// outer failure. Running out of memory while listing is an outer failure too.
template <typename List, typename Step>
int run_bulk(const std::string& log_file, const StepWords& words, std::vector<std::string>& errors,
             const std::stop_token& stop, List&& list, Step&& step) {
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
      std::string message(words.done);
      message += ok->what;
      if (std::optional<Error> not_logged = append_log_line(log_file, message)) {
        errors.push_back("Log failed after " + std::string(words.doing) + ok->what + ": " +
                         not_logged->message);
      }
    } else if (auto* outer = std::get_if<StepOuterFailure>(&outcome)) {
      fail_operation(errors, log_file, outer->reason);
      break;
    }
  }
  return done;
}

}  // namespace quorvel
