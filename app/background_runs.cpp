#include "app/background_runs.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "app/report.h"
#include "engine/platform/platform.h"

namespace quorvel::app {
namespace {

std::string reason_of(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

std::string run_rename(FileManager& file_manager, const RenameValues& values,
                       std::stop_token stop) {
  return rename_report(file_manager.bulk_rename(values.folder, values.pattern, values.replacement,
                                                values.include_subfolders, std::move(stop)));
}

std::string run_organize(FileManager& file_manager, const std::string& folder,
                         std::stop_token stop) {
  return organize_report(file_manager.organize_files(folder, std::move(stop)));
}

struct Runs::State {
  explicit State(Post p) : post(std::move(p)) {}

  // Posts the run's last text and marks it ended, under the lock that start() takes.
  void finish(std::string text) {
    std::lock_guard lock(mu);
    post(std::move(text));
    under_way = false;
    idle.notify_all();
  }

  const Post post;
  std::stop_source stop;  // requested when the window goes; every run's engine call sees it
  std::mutex mu;
  std::condition_variable idle;
  bool under_way = false;  // from an accepted press until its last text is posted
};

Runs::Runs(Post post) : state_(std::make_shared<State>(std::move(post))) {}

Runs::~Runs() { close(); }

bool Runs::start(std::string_view start_line, Body body) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->stop.stop_requested()) return false;  // the window is going
    if (state_->under_way) {
      // Refused, not queued: a double click must not run an operation twice. Posted, so that
      // it lands after the start line of the run under way.
      state_->post(std::string(kRunUnderWay));
      return false;
    }
    state_->under_way = true;
    // Posted here rather than by the worker, so that it comes before anything a later press
    // posts.
    state_->post(std::string(start_line));
  }
  const std::optional<Error> not_started = platform::start_detached_thread(
      [state = state_, body = std::move(body), stop = state_->stop.get_token()] {
        std::string text;
        try {
          text = body(stop);
        } catch (...) {
          text = "Error: " + reason_of(std::current_exception());
        }
        state->finish(std::move(text));
      });
  if (not_started) state_->finish("Error: " + not_started->message);
  return true;
}

// The request is made outside the lock: it runs whatever stop callbacks the engine holds.
void Runs::stop() { state_->stop.request_stop(); }

void Runs::close() {
  stop();
  // The engine finishes the file in progress (a copy is completed or rolled back) and
  // returns; nothing else is waited for.
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [this] { return !state_->under_way; });
}

}  // namespace quorvel::app
