#pragma once

// The life of background runs, apart from the window that starts them: a press starts a run on
// a detached worker unless one is under way, the worker's texts are handed on in the order of
// their posting, and the end of the window stops the run under way and waits only for the file
// in progress. Nothing here touches Tcl or Tk; the window hands over its texts through the
// post function it gives.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "engine/file_manager.h"

namespace quorvel::app {

// Posted, in place of a run, for a press while another run is under way.
inline constexpr std::string_view kRunUnderWay =
    "A run is already under way; its report will follow.";

// What a rename run takes from the form, read once when it starts.
struct RenameValues {
  std::string folder;
  std::string pattern;      // a pattern identifier
  std::string replacement;  // for "replace": the find text, "->", the replace-with text
  bool include_subfolders = false;
};

// Worker bodies: call the engine and return the report of the result record. A failure that
// the engine lets through comes out as an exception, which Runs turns into "Error: {reason}".
std::string run_rename(FileManager& file_manager, const RenameValues& values, std::stop_token stop);
std::string run_organize(FileManager& file_manager, const std::string& folder,
                         std::stop_token stop);

class Runs {
 public:
  // Hands one text on to the window; any thread may call it, and texts must arrive in the
  // order of the calls.
  using Post = std::function<void(std::string)>;
  // What a worker does: returns the text to post when it ends. The token is the stop that
  // stop() and close() request.
  using Body = std::function<std::string(std::stop_token)>;

  explicit Runs(Post post);
  ~Runs();  // close()
  Runs(const Runs&) = delete;
  Runs& operator=(const Runs&) = delete;

  // Starts body on a detached worker and returns at once, having posted start_line; the
  // worker posts what body returns, or "Error: {reason}" when it throws. A press while a run is
  // under way posts kRunUnderWay instead, and one after stop() posts nothing; both return
  // false. Posting under one lock keeps the texts in the order of the events they tell of.
  bool start(std::string_view start_line, Body body);

  // Requests a stop of the run under way and refuses every later press. Returns at once.
  void stop();
  // stop(), then waits until the run under way, if any, has posted its last text.
  void close();

 private:
  struct State;  // shared with every worker, so a run that ends after the Runs keeps it alive
  std::shared_ptr<State> state_;
};

}  // namespace quorvel::app
