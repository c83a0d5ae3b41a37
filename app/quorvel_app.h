#pragma once

// The Quorvel window: a header band, the "Bulk Rename" and "Organize Files" tabs, and the
// results pane where every run reports. The window builds the widgets and reads the form;
// Runs carries each run on a worker thread and hands its texts back.

#include <memory>
#include <string>

#include "app/accessibility/accessibility.h"
#include "app/background_runs.h"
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
  void setup_ui();
  void create_rename_tab();
  void create_organize_tab();
  void show_folder_missing();

  // Shared with every worker, so a run still finishing after the window is gone keeps what it
  // uses alive.
  const std::shared_ptr<FileManager> file_manager_;
  TclBridge bridge_;
  Runs runs_;
  // Null unless assistive technology can listen (an accessibility bus on Linux).
  std::unique_ptr<accessibility::Session> accessibility_;
};

}  // namespace quorvel::app

// The window is known by this name wherever it is used.
using quorvel::app::QuorvelApp;
