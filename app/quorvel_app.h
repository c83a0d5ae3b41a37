#pragma once

// The Quorvel window: a header band, the "Bulk Rename" and "Organize Files" tabs, and the
// results pane where every run reports. Runs work on detached worker threads; the window's
// thread only reads the form, starts them and shows what they post.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "app/tcl_bridge.h"
#include "engine/file_manager.h"

namespace quorvel::app {

class QuorvelApp {
 public:
  // Builds the whole window on the main window of root, an interpreter on which Tcl_Init and
  // Tk_Init have succeeded, and creates the engine. One app per interpreter. Throws TclError
  // when Tk refuses a widget.
  explicit QuorvelApp(Tcl_Interp* root);
  // Requests a stop of the run under way, if any, and waits for the file it is working on;
  // nothing it posts afterwards is shown.
  ~QuorvelApp();
  QuorvelApp(const QuorvelApp&) = delete;
  QuorvelApp& operator=(const QuorvelApp&) = delete;

  // Appends message and an empty line to the results pane, scrolls to its end and processes
  // pending events, so the text is drawn at once. Window thread only.
  void log_result(const std::string& message);

  // The commands of the window's controls; each runs on the window's thread.
  void browse_rename_folder();
  void on_pattern_change();  // shows the text fields the selected pattern needs
  void browse_organize_folder();
  void execute_rename();
  void execute_organize();

 private:
  struct Runs;
  struct RenameValues {
    std::string folder;
    std::string pattern;
    std::string replacement;
    bool include_subfolders;
  };

  void setup_ui();
  void create_rename_tab();
  void create_organize_tab();

  // Refuses the press when a run is under way; otherwise marks one as under way and posts its
  // start line. Both happen under one lock with the report's posting, so the pane reads in the
  // order of events.
  bool begin_run(const char* start_line);
  void launch(std::function<void()> body);
  void show_folder_missing();

  // Worker bodies: call the engine, then post the report or "Error: {reason}".
  static void run_rename(Runs& runs, FileManager& file_manager, const RenameValues& values,
                         std::stop_token stop);
  static void run_organize(Runs& runs, FileManager& file_manager, const std::string& folder,
                           std::stop_token stop);
  static void finish_run(Runs& runs, std::string report);

  // Shared with every worker, so a run still finishing after the window is gone keeps what it
  // uses alive.
  const std::shared_ptr<FileManager> file_manager_;
  TclBridge bridge_;
  const std::shared_ptr<Runs> runs_;
};

}  // namespace quorvel::app

// The window is known by this name wherever it is used.
using quorvel::app::QuorvelApp;
